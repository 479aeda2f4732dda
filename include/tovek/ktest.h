/*
 * In-kernel tests: cases registered in a linker section, run at boot by
 * the test image, reported one TAP line each and summed up as
 * "N passed, N failed".
 */
#pragma once

#include <tovek/compiler.h>

struct ktest {
	const char *suite;
	const char *name;
	int failures;
	long row; // index into a KTEST_TABLE, or -1
	const char *skipped; // why the case does not apply here
};

struct ktest_case {
	const char *suite;
	const char *name;
	void (*run)(struct ktest *t);
	bool late; // runs at the end of start-up (KTEST_LATE)
};

extern "C" {
bool ktest_check(struct ktest *t, const char *file, int line, bool ok, const char *fmt, ...)
	__printf(5, 6);
/* The case does not apply to this machine: reported as skipped, not passed. */
void ktest_skip(struct ktest *t, const char *why);
/* The value of the last "name=value" on the kernel command line, or NULL. */
const char *ktest_param(const char *name, char *buf, size_t size);
bool ktest_param_ull(const char *name, unsigned long long *value);
/* Says that a timed measurement is taken once more. */
void ktest_note_retry(struct ktest *t, int next_try, int tries);
}

/*
 * The host can hold the emulated machine for a second or more, which the
 * guest sees as time that passed at once. A case that bounds elapsed time
 * runs its measurement through this: a try that fails is taken again, up
 * to `tries` times, and only the last try's failures count. A real fault
 * fails every try; a host's stall seldom hits twice.
 */
template <typename Measure> void ktest_timed(struct ktest *t, int tries, Measure measure)
{
	for (int i = 1;; i++) {
		int before = t->failures;
		measure(t);
		if (t->failures == before || i == tries)
			return;
		t->failures = before;
		ktest_note_retry(t, i + 1, tries);
	}
}

#define KTEST_CASE_(suite, name, late)                                                  \
	static void ktest_fn_##suite##_##name(struct ktest *t);                        \
	static const struct ktest_case ktest_case_##suite##_##name __used              \
		__section(".ktest.cases") __aligned(8) = { #suite, #name, ktest_fn_##suite##_##name, late }; \
	static void ktest_fn_##suite##_##name(struct ktest *t)

#define KTEST(suite, name) KTEST_CASE_(suite, name, false)

/*
 * A case that checks what start-up leaves behind: it runs after the other
 * cases, once init memory is freed and read-only data made read-only,
 * right before the result line. Its body must not be __init.
 */
#define KTEST_LATE(suite, name) KTEST_CASE_(suite, name, true)

/* One case over every row of a table; failures name the row. */
#define KTEST_TABLE(suite, name, table, entry)                                          \
	static void ktest_row_##suite##_##name(struct ktest *t, const __typeof__((table)[0]) &entry); \
	KTEST(suite, name)                                                              \
	{                                                                               \
		for (size_t i = 0; i < ARRAY_SIZE(table); i++) {                        \
			t->row = static_cast<long>(i);                                  \
			ktest_row_##suite##_##name(t, (table)[i]);                      \
		}                                                                       \
		t->row = -1;                                                            \
	}                                                                               \
	static void ktest_row_##suite##_##name(struct ktest *t, const __typeof__((table)[0]) &entry)

#define KTEST_CMP(a, op, b)                                                             \
	({                                                                              \
		auto _a = (a);                                                          \
		auto _b = (b);                                                          \
		ktest_check(t, __FILE__, __LINE__, _a op _b,                            \
			    "%s %s %s: 0x%llx vs 0x%llx", #a, #op, #b,                  \
			    (unsigned long long)_a, (unsigned long long)_b);            \
	})

#define EXPECT_EQ(a, b) KTEST_CMP(a, ==, b)
#define EXPECT_NE(a, b) KTEST_CMP(a, !=, b)
#define EXPECT_LT(a, b) KTEST_CMP(a, <, b)
#define EXPECT_LE(a, b) KTEST_CMP(a, <=, b)
#define EXPECT_GE(a, b) KTEST_CMP(a, >=, b)
#define EXPECT_TRUE(c) ktest_check(t, __FILE__, __LINE__, !!(c), "%s", #c)
#define EXPECT_FALSE(c) ktest_check(t, __FILE__, __LINE__, !(c), "!(%s)", #c)
#define EXPECT_STREQ(a, b)                                                              \
	({                                                                              \
		const char *_a = (a), *_b = (b);                                        \
		ktest_check(t, __FILE__, __LINE__, _a && _b && !strcmp(_a, _b),         \
			    "%s == %s: \"%s\" vs \"%s\"", #a, #b, _a, _b);              \
	})

#define ASSERT_EQ(a, b) do { if (!EXPECT_EQ(a, b)) return; } while (0)
#define ASSERT_NE(a, b) do { if (!EXPECT_NE(a, b)) return; } while (0)
#define ASSERT_TRUE(c) do { if (!EXPECT_TRUE(c)) return; } while (0)
