/* Reading option values from a command line before the parameter parser runs. */
#include <tovek/cmdline.h>
#include <tovek/ktest.h>
#include <tovek/string.h>

static const struct {
	const char *line;
	const char *name;
	size_t size;
	const char *value; // NULL: not found
} option_cases[] = {
	{ "panic=5", "panic", 16, "5" },
	{ "  root=/dev/vda  panic=-1 quiet", "panic", 16, "-1" },
	{ "panic=1 panic=2", "panic", 16, "2" },		// the last word wins
	{ "xpanic=1 panic_on_taint=2", "panic", 16, nullptr },	// only whole names
	{ "a=panic=3", "panic", 16, nullptr },		// not inside a value
	{ "panic", "panic", 16, nullptr },			// no "=": no value
	{ "panic= quiet", "panic", 16, "" },
	{ "quiet\tpanic=7\n", "panic", 16, "7" },		// tabs and newlines separate too
	{ "ktest.suites=abcdef", "ktest.suites", 4, "abc" },	// cut to the buffer
	{ "", "panic", 16, nullptr },
};

KTEST_TABLE(cmdline, option_value, option_cases, c)
{
	char buf[16];
	const char *v = cmdline_option_value(c.line, c.name, buf, c.size);

	if (!c.value) {
		EXPECT_TRUE(v == nullptr);
		return;
	}
	ASSERT_TRUE(v == buf);
	EXPECT_STREQ(v, c.value);
}

KTEST(cmdline, next_word_splits_at_white_space)
{
	const char *pos = "  one two=2 \t three\n";
	const char *expected[] = { "one", "two=2", "three" };
	size_t len;

	for (const char *want : expected) {
		const char *w = cmdline_next_word(&pos, &len);
		ASSERT_TRUE(w != nullptr);
		EXPECT_EQ(len, strlen(want));
		EXPECT_TRUE(!strncmp(w, want, len));
	}
	EXPECT_TRUE(cmdline_next_word(&pos, &len) == nullptr);
	EXPECT_TRUE(cmdline_next_word(&pos, &len) == nullptr);
}
