/*
 * The word-at-a-time string routines against byte-by-byte references, over
 * lengths and alignments, with bytes above 0x7f, and with strings that end
 * right before an unmapped page (a load past the string's last aligned
 * block faults there).
 */
#include "guard_page.h"

#include <tovek/ktest.h>
#include <tovek/string.h>

namespace {
// Volatile reads keep the compiler from turning the references back into
// calls to the routines under test.
int ref_memcmp(const unsigned char *a, const unsigned char *b, size_t n)
{
	const volatile unsigned char *x = a, *y = b;
	for (size_t i = 0; i < n; i++)
		if (x[i] != y[i])
			return x[i] - y[i];
	return 0;
}

size_t ref_strnlen(const char *s, size_t max)
{
	const volatile char *p = s;
	size_t n = 0;
	while (n < max && p[n])
		n++;
	return n;
}

int ref_strncmp(const char *a, const char *b, size_t n)
{
	const volatile unsigned char *x = reinterpret_cast<const unsigned char *>(a);
	const volatile unsigned char *y = reinterpret_cast<const unsigned char *>(b);
	for (size_t i = 0; i < n; i++) {
		if (x[i] != y[i])
			return x[i] - y[i];
		if (!x[i])
			return 0;
	}
	return 0;
}

// A byte pattern of every value but 0x00 and 0xff, half of them above 0x7f.
constexpr unsigned char absent_byte = 0xff;
unsigned char pattern(size_t i)
{
	return static_cast<unsigned char>(1 + i * 37 % 254);
}

alignas(64) unsigned char buf_a[256];
alignas(64) unsigned char buf_b[256];

void fill(unsigned char *p, size_t n, size_t seed)
{
	for (size_t i = 0; i < n; i++)
		p[i] = pattern(seed + i);
}

// Byte pairs whose difference has each sign, above and below 0x80.
const struct { unsigned char a, b; } diff_bytes[] = {
	{ 0x80, 0x7f }, { 0x7f, 0x80 }, { 0xff, 0x00 }, { 0x01, 0xff }, { 0x41, 0x42 },
};
} // namespace

KTEST(strasm, memcmp_lengths_alignments_and_first_difference)
{
	for (size_t ao = 0; ao < 8; ao++)
		for (size_t bo = 0; bo < 8; bo++)
			for (size_t len = 0; len <= 40; len++)
				for (long at = -1; at < static_cast<long>(len); at++)
					for (const auto &d : diff_bytes) {
						unsigned char *a = buf_a + ao, *b = buf_b + bo;
						fill(a, len + 8, 0);
						fill(b, len + 8, 0);
						// A later difference must not win over the first one.
						if (len)
							a[len - 1] ^= 0x10;
						if (at >= 0) {
							a[at] = d.a;
							b[at] = d.b;
						}
						// Bytes after the end differ and must not count.
						a[len] = 0x00;
						b[len] = 0xff;
						int want = ref_memcmp(a, b, len), got = memcmp(a, b, len);
						if (got != want) {
							ktest_check(t, __FILE__, __LINE__, false,
								    "memcmp(a+%zu, b+%zu, %zu) diff at %ld: %d, want %d",
								    ao, bo, len, at, got, want);
							return;
						}
						if (at < 0 || at == static_cast<long>(len) - 1)
							break; // the byte pairs only matter in the middle
					}
}

KTEST(strasm, memchr_finds_low_byte_within_limit)
{
	for (size_t off = 0; off < 8; off++)
		for (size_t len = 0; len <= 24; len++)
			for (long at = -1; at < static_cast<long>(len); at++) {
				unsigned char *s = buf_a + off;
				fill(s, len + 8, 3);
				for (size_t i = 0; i < len + 8; i++)
					if (s[i] == 0xe9)
						s[i] = 0xea;
				if (at >= 0)
					s[at] = 0xe9;
				s[len] = 0xe9; // just past the limit: never found
				// Only the low byte of c counts.
				void *got = memchr(s, 0x1e9, len);
				void *want = at >= 0 ? s + at : nullptr;
				if (got != want) {
					ktest_check(t, __FILE__, __LINE__, false,
						    "memchr(s+%zu, 0xe9, %zu) with it at %ld: %p, want %p",
						    off, len, at, got, want);
					return;
				}
			}
}

KTEST(strasm, strlen_strnlen_over_alignments)
{
	for (size_t off = 0; off < 32; off++)
		for (size_t len = 0; len <= 48; len++) {
			char *s = reinterpret_cast<char *>(buf_a + off);
			// Zero bytes before the start must not be taken for the end.
			memset(buf_a, 0, sizeof(buf_a));
			fill(buf_a + off, len, off);
			// 0x01 and 0x80 after a zero are the false marks of the zero test.
			s[len + 1] = 0x01;
			size_t got = strlen(s);
			if (got != len) {
				ktest_check(t, __FILE__, __LINE__, false, "strlen(s+%zu) of %zu: %zu", off,
					    len, got);
				return;
			}
			const size_t maxes[] = { 0, len ? len - 1 : 0, len, len + 1, len + 17, ~size_t(0) };
			for (size_t max : maxes) {
				size_t want = ref_strnlen(s, max), n = strnlen(s, max);
				if (n != want) {
					ktest_check(t, __FILE__, __LINE__, false,
						    "strnlen(s+%zu, %zu) of %zu: %zu, want %zu", off, max, len,
						    n, want);
					return;
				}
			}
		}
}

KTEST(strasm, strcmp_strncmp_sign_and_limit)
{
	for (size_t ao = 0; ao < 8; ao++)
		for (size_t bo = 0; bo < 8; bo++)
			for (size_t len = 0; len <= 24; len++)
				for (long at = -1; at <= static_cast<long>(len); at++)
					for (const auto &d : diff_bytes) {
						char *a = reinterpret_cast<char *>(buf_a + ao);
						char *b = reinterpret_cast<char *>(buf_b + bo);
						fill(buf_a + ao, len, 1);
						fill(buf_b + bo, len, 1);
						a[len] = b[len] = 0;
						// After the terminator nothing counts.
						a[len + 1] = 0x11;
						b[len + 1] = 0x22;
						if (at >= 0) {
							// at == len: one string is longer.
							a[at] = static_cast<char>(d.a);
							b[at] = static_cast<char>(d.b);
						}
						int want = ref_strncmp(a, b, ~size_t(0)), got = strcmp(a, b);
						if (got != want) {
							ktest_check(t, __FILE__, __LINE__, false,
								    "strcmp(a+%zu, b+%zu) len %zu diff at %ld: %d, want %d",
								    ao, bo, len, at, got, want);
							return;
						}
						const size_t limits[] = { 0, size_t(at > 0 ? at : 0), size_t(at + 1), len, len + 9 };
						for (size_t n : limits) {
							want = ref_strncmp(a, b, n);
							got = strncmp(a, b, n);
							if (got != want) {
								ktest_check(t, __FILE__, __LINE__, false,
									    "strncmp(a+%zu, b+%zu, %zu) len %zu diff at %ld: %d, want %d",
									    ao, bo, n, len, at, got, want);
								return;
							}
						}
					}
}

static const struct {
	const char *s;
	int c;
	long first, last; // -1: null
} chr_cases[] = {
	{ "hello", 'l', 2, 3 },
	{ "hello", 'h', 0, 0 },
	{ "hello", 'z', -1, -1 },
	// c = 0 finds the terminator, for both.
	{ "hello", 0, 5, 5 },
	{ "", 0, 0, 0 },
	{ "", 'a', -1, -1 },
	// c is taken as a char: 0xe9, -23 and 0x1e9 are the same byte.
	{ "caf\xe9 \xe9", 0xe9, 3, 5 },
	{ "caf\xe9 \xe9", -23, 3, 5 },
	{ "caf\xe9 \xe9", 0x1e9, 3, 5 },
	{ "a\x80" "b\x80", 0x80, 1, 3 },
};

KTEST_TABLE(strasm, strchr_strrchr, chr_cases, c)
{
	char *first = strchr(c.s, c.c), *last = strrchr(c.s, c.c);
	EXPECT_EQ(first, c.first < 0 ? nullptr : c.s + c.first);
	EXPECT_EQ(last, c.last < 0 ? nullptr : c.s + c.last);
}

/*
 * Each routine on strings and buffers whose last byte is the last mapped
 * byte: a read beyond the aligned block holding that byte faults.
 */
KTEST(strasm, nothing_read_past_the_last_block)
{
	guard_page guard(t);
	if (!guard.end)
		return;
	unsigned char *end = guard.end;
	for (size_t len = 1; len <= 40; len++) {
		unsigned char *s = end - len;
		char *cs = reinterpret_cast<char *>(s);
		// A terminated string of len - 1 bytes, and its twin elsewhere.
		fill(s, len - 1, 5);
		s[len - 1] = 0;
		fill(buf_b + (len & 7), len - 1, 5);
		buf_b[(len & 7) + len - 1] = 0;
		char *twin = reinterpret_cast<char *>(buf_b + (len & 7));

		EXPECT_EQ(strlen(cs), len - 1);
		EXPECT_EQ(strnlen(cs, len + 100), len - 1);
		EXPECT_EQ(strcmp(cs, twin), 0);
		EXPECT_EQ(strcmp(twin, cs), 0);
		EXPECT_EQ(strncmp(cs, twin, len + 100), 0);
		EXPECT_EQ(strchr(cs, 0), cs + len - 1);
		EXPECT_EQ(strrchr(cs, absent_byte), nullptr);
		EXPECT_EQ(memchr(s, absent_byte, len), nullptr);
		EXPECT_EQ(memcmp(s, twin, len), 0);
		EXPECT_EQ(memcmp(twin, s, len), 0);

		// No terminator at all: the limit is all that stops the scan.
		s[len - 1] = 0x99;
		twin[len - 1] = static_cast<char>(0x99);
		EXPECT_EQ(strnlen(cs, len), len);
		EXPECT_EQ(strncmp(cs, twin, len), 0);
		EXPECT_EQ(strncmp(twin, cs, len), 0);
		if (t->failures) {
			ktest_check(t, __FILE__, __LINE__, false, "at length %zu", len);
			break;
		}
	}
}
