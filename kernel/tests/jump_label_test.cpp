/*
 * Static keys: a site runs the path its key selects and holds the
 * instruction that selects it, holders are counted, init-text sites are
 * left alone once init text may be gone, and misuse is reported.
 */
#include <asm/insn.h>
#include <asm/sections.h>
#include <tovek/init.h>
#include <tovek/jump_label.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>

namespace {

DEFINE_STATIC_KEY_FALSE(test_key_off);
DEFINE_STATIC_KEY_TRUE(test_key_on);
DEFINE_STATIC_KEY_FALSE(count_key);
DEFINE_STATIC_KEY_FALSE(init_text_key);
DEFINE_STATIC_KEY_FALSE(siteless_key);

/* Each returns 1 when the key's block ran, 0 when the other one did. */
noinline int likely_off_site(void)
{
	return static_branch_likely(&test_key_off) ? 1 : 0;
}

noinline int unlikely_off_site(void)
{
	return static_branch_unlikely(&test_key_off) ? 1 : 0;
}

noinline int likely_on_site(void)
{
	return static_branch_likely(&test_key_on) ? 1 : 0;
}

noinline int unlikely_on_site(void)
{
	return static_branch_unlikely(&test_key_on) ? 1 : 0;
}

noinline int count_site(void)
{
	return static_branch_unlikely(&count_key) ? 1 : 0;
}

/* The same key tested from text that is freed after start-up, and from normal text. */
noinline __init int init_text_site(void)
{
	return static_branch_unlikely(&init_text_key) ? 1 : 0;
}

noinline int text_site(void)
{
	return static_branch_unlikely(&init_text_key) ? 1 : 0;
}

struct jump_entry *first_entry(struct static_key *key)
{
	return reinterpret_cast<struct jump_entry *>(key->type & ~JUMP_TYPE_MASK);
}

u32 site_insn(const struct jump_entry *entry)
{
	return *reinterpret_cast<const volatile u32 *>(jump_entry_code(entry));
}

/* The instruction a site must hold for the key's current state. */
u32 expected_insn(const struct jump_entry *entry)
{
	bool jump = static_key_enabled(jump_entry_key(entry)) != jump_entry_is_branch(entry);
	return jump ? aarch64_insn_gen_branch_imm(jump_entry_code(entry), jump_entry_target(entry),
						  AARCH64_INSN_BRANCH_NOLINK)
		    : aarch64_insn_gen_nop();
}

/* Every site of key holds the right instruction; returns how many there are. */
int check_sites(struct ktest *t, struct static_key *key)
{
	int n = 0;

	for (struct jump_entry *e = first_entry(key); e && e < __stop___jump_table && jump_entry_key(e) == key;
	     e++, n++)
		ktest_check(t, __FILE__, __LINE__, site_insn(e) == expected_insn(e),
			    "site %d of key %p: 0x%08x, expected 0x%08x", n, key, site_insn(e), expected_insn(e));
	return n;
}

/* The entry of the site inside [fn, fn + 64). */
struct jump_entry *entry_in(struct static_key *key, int (*fn)(void))
{
	unsigned long start = reinterpret_cast<unsigned long>(fn);

	for (struct jump_entry *e = first_entry(key); e && e < __stop___jump_table && jump_entry_key(e) == key; e++)
		if (jump_entry_code(e) >= start && jump_entry_code(e) < start + 64)
			return e;
	return nullptr;
}

/* Restores a global for the rest of the boot, whatever the test does. */
template <typename T>
struct scoped_value {
	T &var;
	T saved;
	scoped_value(T &v, T value) : var(v), saved(v) { var = value; }
	~scoped_value() { var = saved; }
};

} // namespace

KTEST(jump_label, start_up_sorted_the_table_and_found_each_keys_first_site)
{
	EXPECT_TRUE(static_key_initialized);
	for (struct jump_entry *e = __start___jump_table + 1; e < __stop___jump_table; e++) {
		unsigned long prev_key = reinterpret_cast<unsigned long>(jump_entry_key(e - 1));
		unsigned long key = reinterpret_cast<unsigned long>(jump_entry_key(e));
		if (!EXPECT_TRUE(prev_key < key || (prev_key == key && jump_entry_code(e - 1) < jump_entry_code(e))))
			break;
	}

	struct static_key *keys[] = { &test_key_off.key, &test_key_on.key, &count_key.key, &init_text_key.key };
	for (struct static_key *key : keys) {
		struct jump_entry *first = nullptr;
		for (struct jump_entry *e = __start___jump_table; e < __stop___jump_table && !first; e++)
			if (jump_entry_key(e) == key)
				first = e;
		EXPECT_TRUE(first != nullptr);
		EXPECT_EQ(first_entry(key), first);
	}
	EXPECT_EQ(first_entry(&siteless_key.key), nullptr);
	// Declared values survive in bit 0 beside the pointer.
	EXPECT_EQ(test_key_on.key.type & JUMP_TYPE_MASK, JUMP_TYPE_TRUE);
	EXPECT_EQ(test_key_off.key.type & JUMP_TYPE_MASK, JUMP_TYPE_FALSE);
}

KTEST(jump_label, enable_and_disable_switch_the_sites)
{
	// Built state: off key and on key, both sites of each.
	EXPECT_EQ(likely_off_site(), 0);
	EXPECT_EQ(unlikely_off_site(), 0);
	EXPECT_EQ(likely_on_site(), 1);
	EXPECT_EQ(unlikely_on_site(), 1);
	EXPECT_GE(check_sites(t, &test_key_off.key), 2);
	EXPECT_GE(check_sites(t, &test_key_on.key), 2);
	struct jump_entry *off_site = entry_in(&test_key_off.key, unlikely_off_site);
	struct jump_entry *on_site = entry_in(&test_key_on.key, unlikely_on_site);
	ASSERT_TRUE(off_site && on_site);
	u32 off_before = site_insn(off_site), on_before = site_insn(on_site);

	static_branch_enable(&test_key_off);
	static_branch_disable(&test_key_on);
	EXPECT_EQ(likely_off_site(), 1);
	EXPECT_EQ(unlikely_off_site(), 1);
	EXPECT_EQ(likely_on_site(), 0);
	EXPECT_EQ(unlikely_on_site(), 0);
	check_sites(t, &test_key_off.key);
	check_sites(t, &test_key_on.key);
	EXPECT_NE(site_insn(off_site), off_before);
	EXPECT_NE(site_insn(on_site), on_before);
	EXPECT_TRUE(aarch64_insn_is_branch_imm(site_insn(off_site)));
	EXPECT_EQ(site_insn(on_site), aarch64_insn_gen_nop());

	static_branch_disable(&test_key_off);
	static_branch_enable(&test_key_on);
	EXPECT_EQ(likely_off_site(), 0);
	EXPECT_EQ(unlikely_off_site(), 0);
	EXPECT_EQ(likely_on_site(), 1);
	EXPECT_EQ(unlikely_on_site(), 1);
	EXPECT_EQ(site_insn(off_site), off_before);
	EXPECT_EQ(site_insn(on_site), on_before);
}

KTEST(jump_label, holders_are_counted)
{
	struct static_key *key = &count_key.key;

	EXPECT_EQ(static_key_count(key), 0);
	static_branch_inc(&count_key);
	EXPECT_EQ(static_key_count(key), 1);
	EXPECT_EQ(count_site(), 1);
	static_branch_inc(&count_key);
	static_key_slow_inc_cpuslocked(key);
	EXPECT_EQ(static_key_count(key), 3);

	static_branch_dec(&count_key);
	static_key_slow_dec_cpuslocked(key);
	EXPECT_EQ(static_key_count(key), 1);
	EXPECT_EQ(count_site(), 1);	// one holder left: still on
	check_sites(t, key);

	static_branch_dec(&count_key);
	EXPECT_EQ(static_key_count(key), 0);
	EXPECT_EQ(count_site(), 0);
	check_sites(t, key);
}

KTEST(jump_label, decrement_below_zero_warns_and_patches_nothing)
{
	struct static_key *key = &count_key.key;
	struct jump_entry *site = entry_in(key, count_site);
	ASSERT_TRUE(site != nullptr);
	u32 before = site_insn(site);

	ktest_capture_start();
	static_key_slow_dec(key);
	ktest_capture_stop();
	EXPECT_EQ(atomic_read(&key->enabled), -1);
	EXPECT_EQ(ktest_capture_count("jump label: negative count!"), 1);
	EXPECT_EQ(site_insn(site), before);
	atomic_set(&key->enabled, 0);
}

KTEST(jump_label, count_reads_a_first_enabling_in_progress_as_one)
{
	struct static_key key = STATIC_KEY_INIT_FALSE;

	atomic_set(&key.enabled, -1);
	EXPECT_EQ(static_key_count(&key), 1);
	EXPECT_TRUE(static_key_enabled(&key));
}

KTEST(jump_label, enable_and_disable_leave_counted_keys_alone)
{
	struct static_key *key = &count_key.key;
	struct jump_entry *site = entry_in(key, count_site);
	ASSERT_TRUE(site != nullptr);

	// Already on or off: nothing happens, nothing is said.
	ktest_capture_start();
	static_key_disable(key);
	static_key_enable(key);
	static_key_enable(key);
	ktest_capture_stop();
	EXPECT_EQ(static_key_count(key), 1);
	EXPECT_EQ(ktest_capture_count("WARNING"), 0);
	static_key_disable(key);
	EXPECT_EQ(count_site(), 0);

	// With three holders enable must not reset the count; with two, disable must not drop it.
	static_key_slow_inc(key);
	static_key_slow_inc(key);
	static_key_slow_inc(key);
	ktest_capture_start();
	static_key_enable(key);
	static_key_enable(key);
	ktest_capture_stop();
	EXPECT_EQ(static_key_count(key), 3);
	EXPECT_EQ(ktest_capture_count("WARNING"), 1);

	static_key_slow_dec(key);
	ktest_capture_start();
	static_key_disable(key);
	static_key_disable(key);
	ktest_capture_stop();
	EXPECT_EQ(static_key_count(key), 2);
	EXPECT_EQ(ktest_capture_count("WARNING"), 1);
	EXPECT_EQ(count_site(), 1);

	static_key_slow_dec(key);
	static_key_slow_dec(key);
	EXPECT_EQ(count_site(), 0);
	check_sites(t, key);
}

KTEST(jump_label, init_text_sites_are_patched_only_during_start_up)
{
	struct jump_entry *init_site = entry_in(&init_text_key.key, init_text_site);
	struct jump_entry *text = entry_in(&init_text_key.key, text_site);
	ASSERT_TRUE(init_site && text);
	EXPECT_TRUE(jump_entry_is_init(init_site));
	EXPECT_FALSE(jump_entry_is_init(text));

	{
		// As after start-up: the init site must not be written any more.
		scoped_value<enum system_states> running(system_state, SYSTEM_RUNNING);
		static_branch_enable(&init_text_key);
		EXPECT_EQ(site_insn(init_site), aarch64_insn_gen_nop());
		EXPECT_EQ(text_site(), 1);
		static_branch_disable(&init_text_key);
	}

	static_branch_enable(&init_text_key);
	EXPECT_EQ(init_text_site(), 1);
	EXPECT_EQ(text_site(), 1);
	static_branch_disable(&init_text_key);
	EXPECT_EQ(init_text_site(), 0);
	check_sites(t, &init_text_key.key);
}

KTEST(jump_label, text_reserved_covers_each_site_word)
{
	struct jump_entry *site = entry_in(&count_key.key, count_site);
	ASSERT_TRUE(site != nullptr);
	char *code = reinterpret_cast<char *>(jump_entry_code(site));

	EXPECT_EQ(jump_label_text_reserved(code + 3, code + 3), 1);
	EXPECT_EQ(jump_label_text_reserved(code - 4, code), 1);
	EXPECT_EQ(jump_label_text_reserved(code - 64, code + 64), 1);
	EXPECT_EQ(jump_label_text_reserved(code + 4, code + 4), 0);
	EXPECT_EQ(jump_label_text_reserved(code - 4, code - 1), 0);
}

KTEST(jump_label, change_before_start_up_is_reported)
{
	scoped_value<bool> before(static_key_initialized, false);

	ktest_capture_start();
	static_branch_enable(&siteless_key);
	static_branch_disable(&siteless_key);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("static_key_enable(): static key '"), 1);
	EXPECT_EQ(ktest_capture_count("static_key_disable(): static key '"), 1);
	EXPECT_EQ(ktest_capture_count("' used before call to jump_label_init()"), 2);
	EXPECT_EQ(static_key_count(&siteless_key.key), 0);
}
