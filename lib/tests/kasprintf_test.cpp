/*
 * Allocated formatting: exactly the formatted text, terminated, and the
 * _const forms that hand back read-only text instead of copying it.
 */
#include <tovek/kasprintf.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/slab.h>
#include <tovek/string.h>

KTEST(kasprintf, formats_into_an_allocation_of_the_right_size)
{
	char *p = kasprintf(GFP_KERNEL, "%d", 12345);

	ASSERT_TRUE(p != nullptr);
	EXPECT_STREQ(p, "12345");
	EXPECT_GE(ksize(p), 6UL);
	kfree(p);

	// Longer than any small fixed buffer a shortcut might use.
	p = kasprintf(GFP_KERNEL, "%s-%0200d|", "pad", 7);
	ASSERT_TRUE(p != nullptr);
	EXPECT_EQ(strlen(p), 4UL + 200 + 1);
	EXPECT_EQ(memcmp(p, "pad-000", 7), 0);
	EXPECT_EQ(p[203], '7');
	EXPECT_EQ(p[204], '|');
	EXPECT_GE(ksize(p), 206UL);
	kfree(p);

	p = kasprintf(GFP_KERNEL, "%s", "");
	ASSERT_TRUE(p != nullptr);
	EXPECT_STREQ(p, "");
	kfree(p);
}

static const char *call_kvasprintf_const(const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	const char *p = kvasprintf_const(GFP_KERNEL, fmt, args);
	va_end(args);
	return p;
}

KTEST(kasprintf, const_forms_return_read_only_text_itself)
{
	static const char plain[] = "no conversions here";

	const char *p = call_kvasprintf_const(plain);
	EXPECT_TRUE(p == plain);
	kfree_const(p);

	p = call_kvasprintf_const("%s", plain);
	EXPECT_TRUE(p == plain);
	kfree_const(p);

	p = kasprintf_const(GFP_KERNEL, "%s", "literal");
	EXPECT_STREQ(p, "literal");
	kfree_const(p);
}

KTEST(kasprintf, const_forms_copy_writable_text_and_format_the_rest)
{
	char writable[] = "on the stack";

	const char *p = call_kvasprintf_const("%s", writable);
	ASSERT_TRUE(p != nullptr);
	EXPECT_TRUE(p != writable);
	EXPECT_STREQ(p, "on the stack");
	writable[0] = 'X';
	EXPECT_STREQ(p, "on the stack");
	kfree_const(p);

	// "%s" with anything more is formatted, not taken as the argument.
	p = call_kvasprintf_const("%s!", writable);
	ASSERT_TRUE(p != nullptr);
	EXPECT_STREQ(p, "Xn the stack!");
	kfree_const(p);

	p = kasprintf_const(GFP_KERNEL, "cpu%d", 3);
	ASSERT_TRUE(p != nullptr);
	EXPECT_STREQ(p, "cpu3");
	kfree_const(p);
}
