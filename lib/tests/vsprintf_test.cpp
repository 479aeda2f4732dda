/* Length qualifiers: L is the width of ll (the atomics self-test prints with it). */
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/string.h>

KTEST(vsprintf, L_qualifier_reads_a_long_long)
{
	char buf[32];

	snprintf(buf, sizeof(buf), "%Lx != %Lx", 0xaaa31337c001d00dULL, 0x1ULL);
	EXPECT_STREQ(buf, "aaa31337c001d00d != 1");
}
