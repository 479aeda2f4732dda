/* The "crashkernel=" forms: which occurrence counts, sizes, ranges and bases. */
#include <tovek/crash_core.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>

enum crash_form { PLAIN, HIGH, LOW };

#define M (1ULL << 20)
#define G (1ULL << 30)

static const struct {
	const char *cmdline;
	enum crash_form form;
	unsigned long long ram;
	int ret;
	unsigned long long size, base;
	const char *message; // a line the parse must print, or NULL
} crashkernel_cases[] = {
	{ "crashkernel=512M@1G", PLAIN, 2 * G, 0, 512 * M, 1 * G, nullptr },
	{ "root=/dev/vda crashkernel=64M quiet", PLAIN, 2 * G, 0, 64 * M, 0, nullptr },
	{ "crashkernel=256M crashkernel=128M", PLAIN, 2 * G, 0, 128 * M, 0, nullptr },
	// Ranges, matched against the memory size rounded up to 128 MB.
	{ "crashkernel=1G-4G:256M,4G-:512M", PLAIN, 6 * G, 0, 512 * M, 0, nullptr },
	{ "crashkernel=1G-4G:256M,4G-:512M", PLAIN, 700 * M, 0, 0, 0,
	  "crashkernel size resulted in zero bytes" },
	{ "crashkernel=512M-2G:64M,2G-:128M", PLAIN, 1 * G, 0, 64 * M, 0, nullptr },
	{ "crashkernel=512M-2G:64M,2G-:128M", PLAIN, 2 * G, 0, 128 * M, 0, nullptr },
	{ "crashkernel=512M-2G:64M,2G-:128M", PLAIN, 2 * G - 100 * M, 0, 128 * M, 0, nullptr },
	{ "crashkernel=512M-2G:64M,2G-:128M@16M", PLAIN, 1 * G, 0, 64 * M, 16 * M, nullptr },
	{ "crashkernel=auto", PLAIN, 2 * G, 0, 480 * M, 0,
	  "Using crashkernel=auto, the size chosen is a best effort estimation." },
	{ "crashkernel=auto", PLAIN, 3 * G / 2, 0, 0, 0, "crashkernel size resulted in zero bytes" },
	// Suffixed forms belong to their own parser only.
	{ "crashkernel=256M,high", PLAIN, 2 * G, -ENOENT, 0, 0, nullptr },
	{ "crashkernel=256M,high", HIGH, 2 * G, 0, 256 * M, 0, nullptr },
	{ "crashkernel=256M,high", LOW, 2 * G, -ENOENT, 0, 0, nullptr },
	{ "crashkernel=64M,low crashkernel=1G,high", LOW, 2 * G, 0, 64 * M, 0, nullptr },
	{ "crashkernel=256M crashkernel=128M,high", PLAIN, 2 * G, 0, 256 * M, 0, nullptr },
	{ "quiet", PLAIN, 2 * G, -ENOENT, 0, 0, nullptr },
	{ "", HIGH, 2 * G, -ENOENT, 0, 0, nullptr },
	// Malformed values leave size and base 0.
	{ "crashkernel=abc", PLAIN, 2 * G, -EINVAL, 0, 0, "crashkernel: memory value expected" },
	{ "crashkernel=64Mx", PLAIN, 2 * G, -EINVAL, 0, 0, "crashkernel: unrecognized char: x" },
	{ "crashkernel=256M@1G,high", HIGH, 2 * G, -EINVAL, 0, 0, "crashkernel: unrecognized char: @" },
	{ "crashkernel=,high", HIGH, 2 * G, -EINVAL, 0, 0, "crashkernel: memory value expected" },
	{ "crashkernel=4G-2G:64M", PLAIN, 6 * G, -EINVAL, 0, 0, "crashkernel: end <= start" },
	{ "crashkernel=1G2G:64M", PLAIN, 2 * G, -EINVAL, 0, 0, "crashkernel: '-' expected" },
	{ "crashkernel=1G-2G,2G-:64M", PLAIN, 2 * G, -EINVAL, 0, 0, "crashkernel: ':' expected" },
	{ "crashkernel=1G-x:64M", PLAIN, 2 * G, -EINVAL, 0, 0, "crashkernel: ':' expected" },
	{ "crashkernel=1G-2G:", PLAIN, 2 * G, -EINVAL, 0, 0, "Memory value expected" },
	{ "crashkernel=1G-:4G", PLAIN, 2 * G, -EINVAL, 0, 0, "crashkernel: invalid size" },
	{ "crashkernel=1G-2G:64M@", PLAIN, 1 * G, -EINVAL, 0, 0, "Memory value expected after '@'" },
};

KTEST_TABLE(crash_core, parse_crashkernel_forms, crashkernel_cases, c)
{
	unsigned long long size = 0x1234, base = 0x5678;
	int ret;

	ktest_capture_start();
	switch (c.form) {
	case PLAIN:
		ret = parse_crashkernel(c.cmdline, c.ram, &size, &base);
		break;
	case HIGH:
		ret = parse_crashkernel_high(c.cmdline, c.ram, &size, &base);
		break;
	default:
		ret = parse_crashkernel_low(c.cmdline, c.ram, &size, &base);
		break;
	}
	ktest_capture_stop();

	EXPECT_EQ(ret, c.ret);
	EXPECT_EQ(size, c.size);
	EXPECT_EQ(base, c.base);
	if (c.message)
		EXPECT_EQ(ktest_capture_count(c.message), 1);
}
