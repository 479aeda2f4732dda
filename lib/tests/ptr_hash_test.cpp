/*
 * Plain %p: the placeholder until the key exists, the key filled through
 * the random generator's ready callback and its work item, the hash
 * after that, and the boot options that print addresses raw or weakly
 * hashed. %pK under each kptr_restrict policy and calling context.
 */
#include <tovek/hrtimer.h>
#include <tovek/jump_label.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_wait.h>
#include <tovek/list.h>
#include <tovek/mm_types.h>
#include <tovek/preempt.h>
#include <tovek/random.h>
#include <tovek/sched.h>
#include <tovek/siphash.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/timer.h>
#include <tovek/workqueue.h>
#include "../../kernel/tests/cred_fixture.h"
#include "../vsprintf.h"
#include "format_call.h"

namespace {

constexpr auto format = call_with_args<char, vsnprintf>;

int object, other_object;

bool is_hex(const char *s, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f')))
			return false;
	}
	return true;
}

/* Values that are not addresses print as they are, whatever the key's state. */
void check_non_addresses(struct ktest *t)
{
	char buf[32];

	format(buf, sizeof(buf), "%p", nullptr);
	EXPECT_STREQ(buf, "0000000000000000");
	format(buf, sizeof(buf), "%p", reinterpret_cast<void *>(-12L));
	EXPECT_STREQ(buf, "fffffffffffffff4");
	format(buf, sizeof(buf), "%px", reinterpret_cast<void *>(0xffff800008012340UL));
	EXPECT_STREQ(buf, "ffff800008012340");
	format(buf, sizeof(buf), "%px", reinterpret_cast<void *>(0x1234UL));
	EXPECT_STREQ(buf, "0000000000001234");
}

/*
 * Filling the key happens once per boot and every other case that prints
 * %p expects the placeholder, so this runs after them all. The generator
 * is never seeded yet, so the case does what its seeding will: take the
 * queued callback off the queue and call it, here with interrupts off as
 * the generator may.
 */
KTEST_LATE(ptr_hash, key_fills_through_the_ready_callback)
{
	char buf[32], again[32];

	if (no_hash_pointers || debug_boot_weak_hash) {
		ktest_skip(t, "booted with addresses unhashed or weakly hashed");
		return;
	}
	ASSERT_TRUE(static_key_enabled(&not_filled_random_ptr_key));
	EXPECT_EQ(format(buf, sizeof(buf), "%p", &object), 16);
	EXPECT_STREQ(buf, "(____ptrval____)");
	check_non_addresses(t);

	// Start-up found no random instruction's bytes and queued the callback.
	ASSERT_TRUE(!list_empty(&random_ready.list));
	del_random_ready_callback(&random_ready);
	local_irq_disable();
	random_ready.func(&random_ready);
	// The callback only queues the work: the static key changes in process context.
	EXPECT_TRUE(static_key_enabled(&not_filled_random_ptr_key));
	local_irq_enable();
	flush_work(&enable_ptr_key_work);
	ASSERT_TRUE(!static_key_enabled(&not_filled_random_ptr_key));
	EXPECT_TRUE(ptr_key.key[0] || ptr_key.key[1]);

	EXPECT_EQ(format(buf, sizeof(buf), "%p", &object), 16);
	EXPECT_EQ(memcmp(buf, "00000000", 8), 0);
	EXPECT_TRUE(is_hex(buf + 8, 8));
	format(again, sizeof(again), "%p", &object);
	EXPECT_STREQ(again, buf);	// stable per pointer

	char expect[32];
	u32 hash = static_cast<u32>(siphash_1u64(reinterpret_cast<unsigned long>(&object), &ptr_key));
	format(expect, sizeof(expect), "%016lx", static_cast<unsigned long>(hash));
	EXPECT_STREQ(buf, expect);
	format(again, sizeof(again), "%p", &other_object);
	EXPECT_TRUE(strcmp(again, buf) != 0);

	// Unknown letters and %pK under policy 0 hash too; the address is never shown.
	format(again, sizeof(again), "%pA", &object);
	EXPECT_STREQ(again, buf);
	format(again, sizeof(again), "%pK", &object);
	EXPECT_STREQ(again, buf);
	check_non_addresses(t);
}

/* Booted with "no_hash_pointers": plain %p is the address. */
KTEST(ptr_hash, unhashed_when_booted_so)
{
	char buf[32], raw[32];

	if (!no_hash_pointers) {
		ktest_skip(t, "booted without no_hash_pointers");
		return;
	}
	format(raw, sizeof(raw), "%px", &object);
	format(buf, sizeof(buf), "%p", &object);
	EXPECT_STREQ(buf, raw);
	format(buf, sizeof(buf), "%pK", &object);
	EXPECT_STREQ(buf, raw);
	check_non_addresses(t);
}

/* The weak hash is the golden-ratio multiplication, top 32 bits, with no key. */
KTEST(ptr_hash, weak_hash_multiplies)
{
	char buf[32];

	if (no_hash_pointers) {
		ktest_skip(t, "booted with addresses unhashed");
		return;
	}
	int saved = debug_boot_weak_hash;
	debug_boot_weak_hash = 1;
	format(buf, sizeof(buf), "%p", reinterpret_cast<void *>(0xffff000012345678UL));
	debug_boot_weak_hash = saved;

	char expect[32];
	format(expect, sizeof(expect), "%016llx", (0xffff000012345678ULL * 0x61C8864680B583EBULL) >> 32);
	EXPECT_STREQ(buf, expect);
}

/* kptr_restrict for one case. */
struct restrict_policy {
	int saved;
	explicit restrict_policy(int v) : saved(kptr_restrict) { WRITE_ONCE(kptr_restrict, v); }
	~restrict_policy() { WRITE_ONCE(kptr_restrict, saved); }
	restrict_policy(const restrict_policy &) = delete;
	restrict_policy &operator=(const restrict_policy &) = delete;
};

/* %pK as a task on the given credentials prints it. */
void format_as(const struct cred *cred, char *buf, size_t size, const void *p)
{
	scoped_cred as(cred);
	format(buf, size, "%pK", p);
}

KTEST(kptr_restrict, policy_decides_what_shows)
{
	char buf[32], raw[32];

	if (no_hash_pointers) {
		ktest_skip(t, "booted with addresses unhashed");
		return;
	}
	unprivileged_cred unprivileged;
	kernel_cap_t syslog = CAP_EMPTY_SET;
	cap_raise(syslog, CAP_SYSLOG);
	test_cred setuid(1000, 1000, syslog), setgid(1000, 1000, syslog);
	setuid.cred.euid = GLOBAL_ROOT_UID;
	setgid.cred.egid = GLOBAL_ROOT_GID;
	format(raw, sizeof(raw), "%px", &object);
	{
		restrict_policy p(2);
		format(buf, sizeof(buf), "%pK", &object);
		EXPECT_STREQ(buf, "0000000000000000");
		format_as(&unprivileged.cred, buf, sizeof(buf), &object);
		EXPECT_STREQ(buf, "0000000000000000");
	}
	{
		restrict_policy p(1);
		format(buf, sizeof(buf), "%pK", &object);
		EXPECT_STREQ(buf, raw);
		format(buf, sizeof(buf), "%8pK|", reinterpret_cast<void *>(0x1234UL));
		EXPECT_STREQ(buf, "    1234|");
		format_as(&unprivileged.cred, buf, sizeof(buf), &object);
		EXPECT_STREQ(buf, "0000000000000000");
		// CAP_SYSLOG is not enough while acting with other ids than the real ones.
		format_as(&setuid.cred, buf, sizeof(buf), &object);
		EXPECT_STREQ(buf, "0000000000000000");
		format_as(&setgid.cred, buf, sizeof(buf), &object);
		EXPECT_STREQ(buf, "0000000000000000");
	}
	{
		restrict_policy p(0);
		format(buf, sizeof(buf), "%pK", &object);
		format(raw, sizeof(raw), "%p", &object);
		EXPECT_STREQ(buf, raw);
	}
}

/* What %pK printed from a timer, in hard or soft interrupt context. */
struct irq_probe {
	struct hrtimer hr;
	struct timer_list tl;
	char hard[32], hard_wide[32], soft[32];
	bool hard_done, soft_done;
};
irq_probe probe;

enum hrtimer_restart probe_hard(struct hrtimer *timer)
{
	format(probe.hard, sizeof(probe.hard), "%pK", &object);
	format(probe.hard_wide, sizeof(probe.hard_wide), "%-20pK|", &object);
	WRITE_ONCE(probe.hard_done, true);
	return HRTIMER_NORESTART;
}

void probe_soft(struct timer_list *timer)
{
	format(probe.soft, sizeof(probe.soft), "%.4pK|", &object);
	WRITE_ONCE(probe.soft_done, true);
}

KTEST(kptr_restrict, interrupt_context_prints_pk_error)
{
	restrict_policy p(1);

	memset(&probe, 0, sizeof(probe));
	hrtimer_init(&probe.hr, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	probe.hr.function = probe_hard;
	timer_setup(&probe.tl, probe_soft, 0);
	hrtimer_start(&probe.hr, 1000, HRTIMER_MODE_REL_HARD);
	mod_timer(&probe.tl, jiffies + 1);
	bool done = ktest_wait_until([] { return READ_ONCE(probe.hard_done) && READ_ONCE(probe.soft_done); },
				     2000);
	hrtimer_cancel(&probe.hr);
	del_timer_sync(&probe.tl);
	ASSERT_TRUE(done);
	// Without a width, padded to 16; a precision of its own cuts it.
	EXPECT_STREQ(probe.hard, "        pK-error");
	EXPECT_STREQ(probe.hard_wide, "pK-error            |");
	EXPECT_STREQ(probe.soft, "            pK-e|");
}

} // namespace
