/*
 * Option tables, their number and string pieces, and the two wild-card
 * matchers: a piece must end exactly where its hole ends, and the default
 * row must catch every text no pattern covers.
 */
#include <tovek/errno.h>
#include <tovek/glob.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/parser.h>
#include <tovek/slab.h>
#include <tovek/string.h>

namespace {

enum { OPT_MODE, OPT_SIZE, OPT_UID, OPT_PAIR, OPT_PERCENT, OPT_FLAG, OPT_LABEL, OPT_ERR };

const struct match_token options[] = {
	{ OPT_MODE, "mode=%o" },
	{ OPT_SIZE, "size=%s" },
	{ OPT_UID, "uid=%5s" },
	{ OPT_PAIR, "pair=%d:%x" },
	{ OPT_PERCENT, "ratio=%u%%" },
	{ OPT_FLAG, "noatime" },
	{ OPT_LABEL, "label=%0s%s" },
	{ OPT_ERR, nullptr },
};

/* The text of a captured piece, cut to fit. */
const char *piece_text(const substring_t &s, char (&buf)[32])
{
	match_strlcpy(buf, &s, sizeof(buf));
	return buf;
}

} // namespace

static const struct {
	const char *text;
	int token;
	const char *piece0, *piece1; // expected captures, NULL: not checked
} token_cases[] = {
	{ "mode=0755", OPT_MODE, "0755", nullptr },
	{ "mode=", OPT_ERR, nullptr, nullptr },		// no digits
	{ "mode=8", OPT_ERR, nullptr, nullptr },	// not an octal digit
	{ "mode=07x", OPT_ERR, nullptr, nullptr },	// the rest must match too
	{ "size=10M", OPT_SIZE, "10M", nullptr },
	{ "size=", OPT_ERR, nullptr, nullptr },		// an empty %s fails
	{ "uid=abc", OPT_UID, "abc", nullptr },
	{ "uid=abcde", OPT_UID, "abcde", nullptr },
	{ "uid=abcdefgh", OPT_ERR, nullptr, nullptr },	// five taken, "fgh" left over
	{ "pair=-12:ff", OPT_PAIR, "-12", "ff" },
	{ "pair=-:ff", OPT_ERR, nullptr, nullptr },	// a lone sign is no number
	{ "pair=12:", OPT_ERR, nullptr, nullptr },
	{ "ratio=50%", OPT_PERCENT, "50", nullptr },
	{ "ratio=50", OPT_ERR, nullptr, nullptr },	// the literal '%' is missing
	{ "noatime", OPT_FLAG, nullptr, nullptr },
	{ "noatimex", OPT_ERR, nullptr, nullptr },
	{ "noatim", OPT_ERR, nullptr, nullptr },
	{ "", OPT_ERR, nullptr, nullptr },
	{ "label=x", OPT_LABEL, "", "x" },		// a width of 0 takes nothing
};

KTEST_TABLE(parser, match_token_table, token_cases, c)
{
	char text[32], piece[32];
	substring_t args[MAX_OPT_ARGS];

	strscpy(text, c.text, sizeof(text));
	ASSERT_EQ(match_token(text, options, args), c.token);
	if (c.piece0)
		EXPECT_STREQ(piece_text(args[0], piece), c.piece0);
	if (c.piece1)
		EXPECT_STREQ(piece_text(args[1], piece), c.piece1);
}

KTEST(parser, fourth_piece_fails_the_pattern)
{
	static const struct match_token table[] = {
		{ 1, "%u,%u,%u,%u" },
		{ 2, "%u,%u,%u" },
		{ 0, nullptr },
	};
	char four[] = "1,2,3,4", three[] = "1,2,3";
	substring_t args[MAX_OPT_ARGS + 1] = {};

	EXPECT_EQ(match_token(four, table, args), 0);
	EXPECT_TRUE(args[MAX_OPT_ARGS].from == nullptr); // nothing written past the array
	EXPECT_EQ(match_token(three, table, args), 2);
}

static const struct {
	const char *piece;
	int (*convert)(substring_t *, int *);
	int err;
	int value;
} number_cases[] = {
	{ "-12", match_int, 0, -12 },
	{ "0x10", match_int, 0, 16 },		// base detected
	{ "010", match_int, 0, 8 },
	{ "2147483647", match_int, 0, 2147483647 },
	{ "-2147483648", match_int, 0, -2147483647 - 1 },
	{ "2147483648", match_int, -ERANGE, 0 },
	{ "-2147483649", match_int, -ERANGE, 0 },
	{ "18446744073709551617", match_int, -ERANGE, 0 },	// would wrap to 1
	{ "x", match_int, -EINVAL, 0 },
	{ "-", match_int, -EINVAL, 0 },
	{ "755", match_octal, 0, 0755 },
	{ "ff", match_hex, 0, 255 },
	{ "0xff", match_hex, 0, 255 },
	{ "80000000", match_hex, -ERANGE, 0 },
};

KTEST_TABLE(parser, match_number_pieces, number_cases, c)
{
	char buf[32];
	strscpy(buf, c.piece, sizeof(buf));
	substring_t s = { buf, buf + strlen(buf) };
	int value = 12345;

	EXPECT_EQ(c.convert(&s, &value), c.err);
	EXPECT_EQ(value, c.err ? 12345 : c.value); // written only on success
}

KTEST(parser, number_piece_stops_at_its_end)
{
	// The piece "12" of "1234": the digits after it are not the piece's.
	char buf[] = "1234";
	substring_t s = { buf, buf + 2 };
	int value = 0;
	u64 big = 0;

	EXPECT_EQ(match_int(&s, &value), 0);
	EXPECT_EQ(value, 12);
	EXPECT_EQ(match_u64(&s, &big), 0);
	EXPECT_EQ(big, 12u);

	char max[] = "18446744073709551615x";
	substring_t m = { max, max + 20 };
	EXPECT_EQ(match_u64(&m, &big), 0);
	EXPECT_EQ(big, ~0ULL);
	m.to++; // the x belongs to the piece now: not a number any more
	EXPECT_EQ(match_u64(&m, &big), -EINVAL);
}

KTEST(parser, strlcpy_and_strdup_of_a_piece)
{
	char text[] = "abcdef";
	substring_t s = { text + 1, text + 5 }; // "bcde"
	char out[8];

	memset(out, 'Z', sizeof(out));
	EXPECT_EQ(match_strlcpy(out, &s, 3), 4u);
	EXPECT_STREQ(out, "bc");
	EXPECT_EQ(out[3], 'Z');
	EXPECT_EQ(match_strlcpy(out, &s, 0), 4u);
	EXPECT_EQ(out[0], 'b'); // size 0 writes nothing

	char *copy = match_strdup(&s);
	ASSERT_TRUE(copy != nullptr);
	EXPECT_STREQ(copy, "bcde");
	kfree(copy);
}

static const struct {
	const char *pattern, *str;
	bool match;
} wildcard_cases[] = {
	{ "a*b?d", "axxbcd", true },
	{ "a*", "a", true },
	{ "a", "a", true },
	{ "a", "ab", false },
	{ "a", "", false },
	{ "*", "", true },
	{ "?", "", false },
	{ "*c", "abcbc", true },	// the star retries past the first c
	{ "a*b*c", "aXbYbZc", true },
	{ "a*b*c", "aXbYbZ", false },
	{ "*a", "b", false },
};

KTEST_TABLE(parser, match_wildcard, wildcard_cases, c)
{
	EXPECT_EQ(match_wildcard(c.pattern, c.str), c.match);
}

static const struct {
	const char *pattern, *str;
	bool match;
} glob_cases[] = {
	{ "[!a-c]x", "dx", true },
	{ "[!a-c]x", "bx", false },
	{ "[a-c]x", "cx", true },
	{ "[a-]z", "-z", true },		// '-' before ']' is literal
	{ "[a-]z", "bz", false },
	{ "[]]", "]", true },			// the first span may be ']'
	{ "[!]]", "]", false },
	{ "[c-a]", "b", false },		// an inverted range matches nothing
	{ "\\*", "*", true },
	{ "\\*", "a", false },
	{ "*.c", "a.b.c", true },
	{ "*.c", "a.b.h", false },
	{ "*", "a/b", true },			// '*' crosses slashes
	{ "[ab", "[ab", true },			// never closed: plain text
	{ "[ab", "a", false },
	{ "[a-", "[a-", true },
	{ "?", "", false },
	{ "[!a]", "", false },			// a class needs a character
	{ "x[!a]", "x", false },
	{ "*[!a]", "", false },
	{ "a\\", "a\\", true },			// a trailing backslash is itself
	{ "a\\", "a", false },
	{ "[a-\xff]", "\xe9", true },		// bytes compare unsigned
	{ "[!a-\xff]", "\xe9", false },
	{ "", "", true },
	{ "", "a", false },
};

KTEST_TABLE(parser, glob_match, glob_cases, c)
{
	EXPECT_EQ(glob_match(c.pattern, c.str), c.match);
}
