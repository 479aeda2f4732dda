/*
 * The portable string library: bounded copies that must neither overrun
 * nor lose the terminator, the word-at-a-time paths against their byte
 * fallbacks, and the Latin-1 character classes.
 */
#include <asm/fixmap.h>
#include <asm/memory.h>
#include <tovek/ctype.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/string.h>

namespace {

constexpr unsigned char UNTOUCHED = 0x5a;

// Destination with room to spare: anything written past count shows up.
struct dst_buffer {
	alignas(8) char bytes[80];

	dst_buffer() { memset(bytes, UNTOUCHED, sizeof(bytes)); }
	bool untouched_from(size_t from) const
	{
		for (size_t i = from; i < sizeof(bytes); i++)
			if (static_cast<unsigned char>(bytes[i]) != UNTOUCHED)
				return false;
		return true;
	}
};

// A source placed at a chosen distance from an 8-byte boundary.
struct src_buffer {
	alignas(8) char bytes[80];

	const char *place(const char *text, unsigned int offset)
	{
		memset(bytes, 'Q', sizeof(bytes));
		memcpy(bytes + offset, text, strlen(text) + 1);
		return bytes + offset;
	}
};

} // namespace

static const struct {
	const char *src;
	unsigned int src_offset;
	size_t count;
	bool pad;
	ssize_t ret;
	const char *dst;
} strscpy_cases[] = {
	{ "abc", 0, 4, false, 3, "abc" },
	{ "abc", 0, 3, false, -E2BIG, "ab" },
	{ "abc", 0, 0, false, -E2BIG, nullptr },
	{ "abc", 3, 64, false, 3, "abc" },
	// Terminator at the last byte of the first word, then at the first of the second.
	{ "abcdefg", 0, 64, false, 7, "abcdefg" },
	{ "abcdefgh", 0, 64, false, 8, "abcdefgh" },
	{ "abcdefgh", 5, 64, false, 8, "abcdefgh" },
	// Cut inside the word loop, inside the byte tail, and exactly at a word.
	{ "0123456789abcdef", 0, 16, false, -E2BIG, "0123456789abcde" },
	{ "0123456789abcdef", 1, 9, false, -E2BIG, "01234567" },
	{ "0123456789abcdef", 0, 17, false, 16, "0123456789abcdef" },
	{ "01234567", 0, 8, false, -E2BIG, "0123456" },
	// High and 0x01 bytes must not look like a terminator.
	{ "\x80\x81\xff\x01\x7f\xfe\x02\x03xyz", 0, 64, false, 11, "\x80\x81\xff\x01\x7f\xfe\x02\x03xyz" },
	{ "\x01\x01\x01\x01\x01\x01\x01\x01\x01", 2, 64, false, 9, "\x01\x01\x01\x01\x01\x01\x01\x01\x01" },
	{ "ab", 0, 8, true, 2, "ab" },
	{ "ab", 3, 40, true, 2, "ab" },
	{ "abcdef", 0, 4, true, -E2BIG, "abc" },
	{ "abcdefg", 0, 8, true, 7, "abcdefg" },
	{ "", 0, 1, true, 0, "" },
};

KTEST_TABLE(string, strscpy_bounds, strscpy_cases, c)
{
	src_buffer src;
	dst_buffer dst;
	const char *s = src.place(c.src, c.src_offset);
	ssize_t ret = c.pad ? strscpy_pad(dst.bytes, s, c.count) : strscpy(dst.bytes, s, c.count);
	EXPECT_EQ(ret, c.ret);
	EXPECT_TRUE(dst.untouched_from(c.count));
	if (!c.dst)
		return;
	EXPECT_STREQ(dst.bytes, c.dst);
	if (c.pad)
		for (size_t i = strlen(c.dst) + 1; i < c.count; i++)
			EXPECT_EQ(dst.bytes[i], 0);
}

/*
 * A 64 KB page mapped in the fixmap with the next slot unmapped: a word
 * read that strays past the string's page faults instead of passing.
 */
namespace {
alignas(SZ_64K) char edge_page[SZ_64K];
constexpr enum fixed_addresses EDGE_SLOT = FIX_BTMAP_BEGIN;
constexpr enum fixed_addresses GUARD_SLOT = static_cast<enum fixed_addresses>(FIX_BTMAP_BEGIN - 1);
static_assert(fix_to_virt(GUARD_SLOT) == fix_to_virt(EDGE_SLOT) + PAGE_SIZE);
} // namespace

static const struct {
	const char *text;
	unsigned int from_end;
	size_t count;
	ssize_t ret;
	const char *dst;
} page_end_cases[] = {
	{ "ab", 3, 16, 2, "ab" },
	{ "abcd", 5, 3, -E2BIG, "ab" },
	{ "0123456789", 11, 32, 10, "0123456789" },
	{ "abcdefg", 8, 32, 7, "abcdefg" },
	{ "abcdefghijklmno", 16, 64, 15, "abcdefghijklmno" },
	{ "abcdefghijklmnopqrstu", 22, 64, 21, "abcdefghijklmnopqrstu" },
};

KTEST_TABLE(string, strscpy_stops_word_reads_at_page_end, page_end_cases, c)
{
	clear_fixmap(GUARD_SLOT);
	__set_fixmap(EDGE_SLOT, __pa_symbol(edge_page), prot_kernel(PROT_NORMAL));
	char *page = reinterpret_cast<char *>(fix_to_virt(EDGE_SLOT));
	char *src = page + PAGE_SIZE - c.from_end;
	memcpy(src, c.text, c.from_end);

	dst_buffer dst;
	EXPECT_EQ(strscpy(dst.bytes, src, c.count), c.ret);
	EXPECT_STREQ(dst.bytes, c.dst);
	clear_fixmap(EDGE_SLOT);
}

static const struct {
	const char *src;
	size_t size;
	size_t ret;
	const char *dst;
} strlcpy_cases[] = {
	{ "hello", 0, 5, nullptr },
	{ "hello", 3, 5, "he" },
	{ "hello", 6, 5, "hello" },
	{ "", 1, 0, "" },
};

KTEST_TABLE(string, strlcpy_truncates, strlcpy_cases, c)
{
	dst_buffer dst;
	EXPECT_EQ(strlcpy(dst.bytes, c.src, c.size), c.ret);
	EXPECT_TRUE(dst.untouched_from(c.size));
	if (c.dst)
		EXPECT_STREQ(dst.bytes, c.dst);
}

static const struct {
	const char *dst;
	const char *src;
	size_t count;
	size_t ret;
	const char *result;
} strlcat_cases[] = {
	{ "ab", "cd", 4, 4, "abc" },
	{ "ab", "cd", 3, 4, "ab" },
	{ "ab", "cd", 5, 4, "abcd" },
	{ "", "xyz", 2, 3, "x" },
	{ "abc", "", 4, 3, "abc" },
};

KTEST_TABLE(string, strlcat_truncates, strlcat_cases, c)
{
	dst_buffer dst;
	strcpy(dst.bytes, c.dst);
	EXPECT_EQ(strlcat(dst.bytes, c.src, c.count), c.ret);
	EXPECT_STREQ(dst.bytes, c.result);
	EXPECT_TRUE(dst.untouched_from(c.count));
}

static const struct {
	const char *src;
	size_t count;
	const char *bytes; // exactly count bytes expected
} strncpy_cases[] = {
	{ "ab", 5, "ab\0\0\0" },
	{ "abcdef", 3, "abc" },
	{ "abc", 3, "abc" },
	{ "abc", 0, "" },
};

KTEST_TABLE(string, strncpy_fills_exactly_count, strncpy_cases, c)
{
	dst_buffer dst;
	EXPECT_EQ(strncpy(dst.bytes, c.src, c.count), dst.bytes);
	EXPECT_EQ(memcmp(dst.bytes, c.bytes, c.count), 0);
	// No terminator of its own when src filled count.
	EXPECT_TRUE(dst.untouched_from(c.count));
}

static const struct {
	const char *dst;
	const char *src;
	size_t count;
	const char *result;
} strncat_cases[] = {
	{ "ab", "cdef", 2, "abcd" },
	{ "ab", "c", 5, "abc" },
	{ "ab", "cd", 2, "abcd" },
	{ "ab", "cd", 0, "ab" },
};

KTEST_TABLE(string, strncat_always_terminates, strncat_cases, c)
{
	dst_buffer dst;
	strcpy(dst.bytes, c.dst);
	EXPECT_EQ(strncat(dst.bytes, c.src, c.count), dst.bytes);
	EXPECT_STREQ(dst.bytes, c.result);
	EXPECT_TRUE(dst.untouched_from(strlen(c.result) + 1));
}

KTEST(string, strcpy_stpcpy_strcat)
{
	dst_buffer dst;
	EXPECT_EQ(strcpy(dst.bytes, "ab"), dst.bytes);
	EXPECT_EQ(strcat(dst.bytes, "cd"), dst.bytes);
	EXPECT_STREQ(dst.bytes, "abcd");
	EXPECT_TRUE(dst.untouched_from(5));
	char *end = stpcpy(dst.bytes + 4, "ef");
	EXPECT_EQ(end, dst.bytes + 6);
	EXPECT_EQ(*end, 0);
	EXPECT_STREQ(dst.bytes, "abcdef");
}

static const struct {
	const char *s1;
	const char *s2;
	long len; // -1: strcasecmp
	int sign;
} casecmp_cases[] = {
	{ "\xc9", "\xe9", -1, 0 },
	{ "HeLLo", "hello", -1, 0 },
	{ "abc", "abd", -1, -1 },
	{ "a", "", -1, 1 },
	// Multiplication and division signs are not letters: no folding.
	{ "\xd7", "\xf7", -1, -1 },
	{ "\xc9", "\xe9", 1, 0 },
	{ "abcX", "ABCy", 3, 0 },
	{ "abcX", "ABCy", 4, -1 },
	{ "ab", "abc", 3, -1 },
	{ "x", "y", 0, 0 },
};

KTEST_TABLE(string, case_insensitive_compare, casecmp_cases, c)
{
	int r = c.len < 0 ? strcasecmp(c.s1, c.s2) : strncasecmp(c.s1, c.s2, c.len);
	EXPECT_EQ((r > 0) - (r < 0), c.sign);
}

KTEST(string, case_compare_differences_use_unsigned_bytes)
{
	// The difference of the first mismatch, not only its sign.
	EXPECT_EQ(strcasecmp("a\xe0", "A\x10"), 0xe0 - 0x10);
	EXPECT_EQ(strncasecmp("ab", "abc", 5), -'c');
	EXPECT_EQ(strncasecmp("a\xff", "A\x01", 2), 0xff - 0x01);
}

static const struct {
	const char *s;
	size_t count;
	int c;
	long at; // -1: null
} strnchr_cases[] = {
	{ "abc", 10, 0, 3 },
	{ "abc", 2, 'c', -1 },
	{ "abc", 3, 'c', 2 },
	{ "abc", 3, 0, -1 },
	{ "abc", 0, 'a', -1 },
	{ "abc", 10, 'z', -1 },
	{ "abc", 10, 0x100 | 'b', 1 },
};

KTEST_TABLE(string, strnchr_bounded, strnchr_cases, c)
{
	char *r = strnchr(c.s, c.count, c.c);
	EXPECT_EQ(r, c.at < 0 ? nullptr : const_cast<char *>(c.s) + c.at);
}

KTEST(string, strchrnul_and_spans)
{
	const char *s = "abc";
	EXPECT_EQ(strchrnul(s, 'b'), s + 1);
	EXPECT_EQ(strchrnul(s, 'z'), s + 3);
	EXPECT_EQ(strchrnul(s, 0x100 | 'c'), s + 2);
	EXPECT_EQ(strspn("aabxa", "ab"), 3UL);
	EXPECT_EQ(strspn("xab", "ab"), 0UL);
	EXPECT_EQ(strcspn("abcxd", "dx"), 3UL);
	EXPECT_EQ(strcspn("abc", ""), 3UL);
	EXPECT_EQ(strpbrk(s, "zc"), s + 2);
	EXPECT_EQ(strpbrk(s, "z"), nullptr);
}

static const struct {
	const char *s1;
	size_t s1_bytes; // for text with an inner terminator
	const char *s2;
	long len; // -1: strstr
	long at;
} strstr_cases[] = {
	{ "abc", 4, "", -1, 0 },
	{ "abcabd", 7, "abd", -1, 3 },
	{ "ab", 3, "abc", -1, -1 },
	{ "abcdef", 7, "", 0, 0 },
	{ "abcdef", 7, "cd", 4, 2 },
	{ "abcdef", 7, "cd", 3, -1 },
	// strnstr looks past the terminator: len alone bounds it.
	{ "ab\0cd", 6, "cd", 5, 3 },
	{ "ab\0cd", 6, "cd", -1, -1 },
};

KTEST_TABLE(string, substring_search, strstr_cases, c)
{
	char s1[16];
	memcpy(s1, c.s1, c.s1_bytes);
	char *r = c.len < 0 ? strstr(s1, c.s2) : strnstr(s1, c.s2, c.len);
	EXPECT_EQ(r, c.at < 0 ? nullptr : s1 + c.at);
}

KTEST(string, memscan_returns_end_when_absent)
{
	unsigned char buf[] = { 'a', 'b', 'c', 'd', 'e' };
	EXPECT_EQ(memscan(buf, 'c', sizeof(buf)), buf + 2);
	EXPECT_EQ(memscan(buf, 'z', sizeof(buf)), buf + sizeof(buf));
	// Not reduced to a byte: 0x161 is not 'a'.
	EXPECT_EQ(memscan(buf, 0x100 | 'a', sizeof(buf)), buf + sizeof(buf));
	EXPECT_EQ(memscan(buf, 'a', 0), buf);
}

KTEST(string, memchr_inv_finds_every_position)
{
	alignas(8) unsigned char area[160];
	static const size_t lengths[] = { 0, 1, 15, 16, 17, 24, 63, 100, 151 };
	EXPECT_EQ(memchr_inv(area, 0, 0), nullptr);
	for (unsigned int start = 0; start < 8; start++) {
		for (size_t len : lengths) {
			unsigned char *p = area + start;
			memset(area, 0xa5, sizeof(area));
			EXPECT_EQ(memchr_inv(p, 0xa5, len), nullptr);
			// Only the low byte of c counts.
			EXPECT_EQ(memchr_inv(p, 0x7a5, len), nullptr);
			for (size_t at = 0; at < len; at++) {
				p[at] = 0xa4;
				if (!EXPECT_EQ(memchr_inv(p, 0xa5, len), p + at))
					return;
				// A second difference later must not win.
				if (at + 1 < len) {
					p[len - 1] = 0;
					EXPECT_EQ(memchr_inv(p, 0xa5, len), p + at);
					p[len - 1] = 0xa5;
				}
				p[at] = 0xa5;
			}
			// A difference just outside the area is not seen.
			p[len] = 0;
			EXPECT_EQ(memchr_inv(p, 0xa5, len), nullptr);
		}
	}
}

KTEST(string, memset_widths_store_count_values)
{
	u16 w16[6] = {};
	u32 w32[6] = {};
	u64 w64[6] = {};
	EXPECT_EQ(memset16(w16 + 1, 0xbeef, 4), w16 + 1);
	EXPECT_EQ(memset32(w32 + 1, 0xdeadbeef, 4), w32 + 1);
	EXPECT_EQ(memset64(w64 + 1, 0x0123456789abcdefULL, 4), w64 + 1);
	for (int i = 0; i < 6; i++) {
		bool inside = i >= 1 && i <= 4;
		EXPECT_EQ(w16[i], inside ? 0xbeef : 0);
		EXPECT_EQ(w32[i], inside ? 0xdeadbeefu : 0u);
		EXPECT_EQ(w64[i], inside ? 0x0123456789abcdefULL : 0ULL);
	}
}

static const struct {
	const char *in;
	unsigned int start;
	const char *out;
} strim_cases[] = {
	{ "  a b  ", 2, "a b" },
	{ "   ", 0, "" },
	{ "", 0, "" },
	{ "x", 0, "x" },
	{ "\t\n x\r\v\f", 3, "x" },
	// No-break space is white space in Latin-1.
	{ "\xa0y\xa0", 1, "y" },
};

KTEST_TABLE(string, strim_trims_both_ends, strim_cases, c)
{
	char buf[16];
	strcpy(buf, c.in);
	char *r = strim(buf);
	EXPECT_EQ(r, buf + c.start);
	EXPECT_STREQ(r, c.out);
}

KTEST(string, skip_spaces_stops_at_first_non_space)
{
	const char *s = " \t\n\xa0x y";
	EXPECT_EQ(skip_spaces(s), s + 4);
	EXPECT_EQ(skip_spaces(s + 4), s + 4);
	const char *blank = "  ";
	EXPECT_EQ(skip_spaces(blank), blank + 2);
}

KTEST(string, strsep_yields_empty_fields)
{
	char buf[] = "a,,b";
	char *s = buf;
	EXPECT_STREQ(strsep(&s, ","), "a");
	EXPECT_STREQ(strsep(&s, ","), "");
	EXPECT_STREQ(strsep(&s, ","), "b");
	EXPECT_EQ(s, nullptr);
	EXPECT_EQ(strsep(&s, ","), nullptr);
}

KTEST(string, strreplace_returns_terminator)
{
	char buf[] = "a.b.c";
	EXPECT_EQ(strreplace(buf, '.', '/'), buf + 5);
	EXPECT_STREQ(buf, "a/b/c");
}

static const struct {
	const char *s1;
	const char *s2;
	bool equal;
} sysfs_streq_cases[] = {
	{ "on\n", "on", true },
	{ "on", "on\n", true },
	{ "on\n", "on\n", true },
	{ "on", "on", true },
	{ "", "\n", true },
	{ "on\n\n", "on", false },
	{ "on", "on\n\n", false },
	{ "on", "o", false },
	{ "o", "on\n", false },
	{ "on\nx", "on", false },
};

KTEST_TABLE(string, sysfs_streq_one_newline, sysfs_streq_cases, c)
{
	EXPECT_EQ(sysfs_streq(c.s1, c.s2), c.equal);
}

KTEST(string, match_string_stops_at_null_entry)
{
	static const char *const words[] = { "off", nullptr, "on" };
	EXPECT_EQ(match_string(words, 3, "off"), 0);
	EXPECT_EQ(match_string(words, 3, "on"), -EINVAL);
	EXPECT_EQ(__sysfs_match_string(words, 3, "on\n"), -EINVAL);
	EXPECT_EQ(__sysfs_match_string(words, 3, "off\n"), 0);

	static const char *const modes[] = { "auto", "on", "off" };
	EXPECT_EQ(match_string(modes, 3, "off"), 2);
	EXPECT_EQ(match_string(modes, 2, "off"), -EINVAL);
	EXPECT_EQ(match_string(modes, 3, "off\n"), -EINVAL);
	EXPECT_EQ(__sysfs_match_string(modes, 3, "off\n"), 2);
}

// A null array is the one call that must return (and free nothing).
KTEST(string, kfree_strarray_of_null_does_nothing)
{
	kfree_strarray(nullptr, 3);
}

/*
 * Classes by letter: U upper, L lower, D digit, C control, P punctuation,
 * S white space, X hexadecimal letter, H hard space.
 */
static const struct {
	unsigned char c;
	const char *classes;
	unsigned char lower, upper;
} ctype_cases[] = {
	{ 0x00, "C", 0x00, 0x00 },
	{ 0x08, "C", 0x08, 0x08 },
	{ '\t', "CS", '\t', '\t' },
	{ '\r', "CS", '\r', '\r' },
	{ 0x0e, "C", 0x0e, 0x0e },
	{ 0x1f, "C", 0x1f, 0x1f },
	{ ' ', "SH", ' ', ' ' },
	{ '!', "P", '!', '!' },
	{ '/', "P", '/', '/' },
	{ '0', "D", '0', '0' },
	{ '9', "D", '9', '9' },
	{ ':', "P", ':', ':' },
	{ '@', "P", '@', '@' },
	{ 'A', "UX", 'a', 'A' },
	{ 'F', "UX", 'f', 'F' },
	{ 'G', "U", 'g', 'G' },
	{ 'Z', "U", 'z', 'Z' },
	{ '[', "P", '[', '[' },
	{ '`', "P", '`', '`' },
	{ 'a', "LX", 'a', 'A' },
	{ 'f', "LX", 'f', 'F' },
	{ 'g', "L", 'g', 'G' },
	{ 'z', "L", 'z', 'Z' },
	{ '{', "P", '{', '{' },
	{ '~', "P", '~', '~' },
	{ 0x7f, "C", 0x7f, 0x7f },
	{ 0x80, "", 0x80, 0x80 },
	{ 0x9f, "", 0x9f, 0x9f },
	{ 0xa0, "SH", 0xa0, 0xa0 },
	{ 0xa1, "P", 0xa1, 0xa1 },
	{ 0xbf, "P", 0xbf, 0xbf },
	{ 0xc0, "U", 0xe0, 0xc0 },
	{ 0xc9, "U", 0xe9, 0xc9 },
	{ 0xd6, "U", 0xf6, 0xd6 },
	{ 0xd7, "P", 0xd7, 0xd7 },
	{ 0xd8, "U", 0xf8, 0xd8 },
	{ 0xde, "U", 0xfe, 0xde },
	// Sharp s and y diaeresis have no Latin-1 capital.
	{ 0xdf, "L", 0xdf, 0xdf },
	{ 0xe9, "L", 0xe9, 0xc9 },
	{ 0xf6, "L", 0xf6, 0xd6 },
	{ 0xf7, "P", 0xf7, 0xf7 },
	{ 0xf8, "L", 0xf8, 0xd8 },
	{ 0xfe, "L", 0xfe, 0xde },
	{ 0xff, "L", 0xff, 0xff },
};

KTEST_TABLE(string, ctype_latin1_classes, ctype_cases, c)
{
	auto has = [&](char k) { return strchr(c.classes, k) != nullptr; };
	bool U = has('U'), L = has('L'), D = has('D'), P = has('P');
	unsigned char bits = (U ? 0x01 : 0) | (L ? 0x02 : 0) | (D ? 0x04 : 0) | (has('C') ? 0x08 : 0) |
			     (P ? 0x10 : 0) | (has('S') ? 0x20 : 0) | (has('X') ? 0x40 : 0) |
			     (has('H') ? 0x80 : 0);
	EXPECT_EQ(_ctype[c.c], bits);

	// Plain char is signed here: the class must not depend on it.
	const int forms[] = { c.c, static_cast<char>(c.c) };
	for (int ch : forms) {
		EXPECT_EQ(isupper(ch), U);
		EXPECT_EQ(islower(ch), L);
		EXPECT_EQ(isalpha(ch), U || L);
		EXPECT_EQ(isdigit(ch), D);
		EXPECT_EQ(isalnum(ch), U || L || D);
		EXPECT_EQ(isxdigit(ch), D || has('X'));
		EXPECT_EQ(isspace(ch), has('S'));
		EXPECT_EQ(ispunct(ch), P);
		EXPECT_EQ(iscntrl(ch), has('C'));
		EXPECT_EQ(isgraph(ch), U || L || D || P);
		EXPECT_EQ(isprint(ch), U || L || D || P || has('H'));
		EXPECT_EQ(tolower(ch), c.lower);
		EXPECT_EQ(toupper(ch), c.upper);
	}
}
