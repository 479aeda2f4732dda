/*
 * The generic %p forms that read an object: error pointers by name, flag
 * words by their tables, dates and times; and user strings, which are
 * never read through a plain load.
 */
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/gfp_types.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/mm_types.h>
#include <tovek/page-flags.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/time64.h>
#include <uapi/tovek/rtc.h>
#include "format_call.h"

namespace {

constexpr auto format = call_with_args<char, vsnprintf>;

int object;
const unsigned long page_word = (1UL << 61) | (2UL << 59);		// node 1, zone 2
const unsigned long page_word_set = page_word | (1UL << PG_locked) | (1UL << PG_dirty) |
				    (0x12UL << 39);		// lastcpupid 0x12
const unsigned long vma_word = VM_READ | VM_WRITE | 0x800000UL;	// and a bit with no name
const unsigned long vma_zero = 0;
const gfp_t gfp_word = GFP_KERNEL;
const struct rtc_time rtc = { 8, 7, 6, 5, 2, 124, 2, 64, 0 };		// 2024-03-05 06:07:08
const time64_t seconds = 1709618828;					// the same, UTC

struct form_case {
	const char *fmt;
	const void *arg;
	const char *text;
};

#define ERR(e) reinterpret_cast<const void *>(static_cast<long>(e))

const struct form_case form_cases[] = {
	{ "%pe", ERR(-ENOMEM), "-ENOMEM" },
	{ "%pe", ERR(-EPROBE_DEFER), "-EPROBE_DEFER" },
	{ "%pe", ERR(-520), "-520" },
	{ "%6pe|", ERR(-520), "  -520|" },
	{ "%-10pe|", ERR(-ENOMEM), "-ENOMEM   |" },
	{ "%.3pe|", ERR(-ENOMEM), "-EN|" },
	{ "%pe", ERR(-4095), "-4095" },
	{ "%pe", &object, "(____ptrval____)" },	// not an error value: a plain pointer
	{ "%pe", nullptr, "0000000000000000" },

	{ "%pGp", &page_word, "node=1|zone=2|lastcpupid=0x0" },
	{ "%pGp", &page_word_set, "locked|dirty|node=1|zone=2|lastcpupid=0x12" },
	{ "%pGv", &vma_word, "read|write|0x800000" },
	{ "%pGv", &vma_zero, "" },
	{ "%pGg", &gfp_word, "GFP_KERNEL" },
	{ "%pGx|", &gfp_word, "(%pG?)|" },
	{ "%pG|", &gfp_word, "(%pG?)|" },
	{ "%pGp", nullptr, "(null)" },
	{ "%pGv", ERR(4096), "(efault)" },

	{ "%ptR", &rtc, "2024-03-05T06:07:08" },
	{ "%ptRs", &rtc, "2024-03-05 06:07:08" },
	{ "%ptRd", &rtc, "2024-03-05" },
	{ "%ptRt", &rtc, "06:07:08" },
	{ "%ptRtr", &rtc, "06:07:08" },
	{ "%ptRr", &rtc, "0124-02-05T06:07:08" },
	{ "%ptRdr|", &rtc, "0124-02-05|" },
	{ "%ptRsx|", &rtc, "2024-03-05 06:07:08|" },
	{ "%ptT", &seconds, "2024-03-05T06:07:08" },
	{ "%ptTs", &seconds, "2024-03-05 06:07:08" },
	{ "%ptTd", &seconds, "2024-03-05" },
	{ "%ptX", &rtc, "(%pt?)" },
	{ "%pt", &rtc, "(%pt?)" },
	{ "%ptR", nullptr, "(null)" },
	// The value is read only after the pointer was found usable.
	{ "%ptT", nullptr, "(null)" },
	{ "%ptT", ERR(16), "(efault)" },
	{ "%ptT", ERR(-EINVAL), "(efault)" },
};

KTEST_TABLE(ptr_forms, generic_forms, form_cases, c)
{
	char buf[64];

	EXPECT_EQ(format(buf, sizeof(buf), c.fmt, c.arg), static_cast<int>(strlen(c.text)));
	EXPECT_STREQ(buf, c.text);
}

/*
 * A user string is not read by a plain load, which would fault under PAN
 * or follow a forged pointer into the kernel: until a fault-safe user
 * read exists it shows as a plain pointer, even for a kernel address.
 */
KTEST(ptr_forms, user_string_is_never_loaded)
{
	static const char secret[] = "kernel secret";
	char buf[64], plain[64];

	format(buf, sizeof(buf), "%pus", secret);
	format(plain, sizeof(plain), "%p", secret);
	EXPECT_TRUE(!strstr(buf, "secret"));
	EXPECT_STREQ(buf, plain);
	format(buf, sizeof(buf), "%20pus|", secret);
	EXPECT_TRUE(!strstr(buf, "secret"));
	// The kernel form reads it.
	format(buf, sizeof(buf), "%pks", secret);
	EXPECT_STREQ(buf, secret);
}

} // namespace
