/*
 * Resource usage and times: which selectors getrusage takes, that a
 * process's usage adds its living and dead threads while a thread's is
 * its own, the peak resident size in KiB, what wait4 reports of a child
 * (and of the children it reaped) and what times reports before and
 * after a wait. Cases run in a process of their own, whose counts and
 * children are the case's alone.
 */
#include <tovek/errno.h>
#include <tovek/jiffies.h>
#include <tovek/ktest.h>
#include <tovek/ktest_syscall.h>
#include <tovek/ktest_wait.h>
#include <tovek/preempt.h>
#include <tovek/resource.h>
#include <tovek/sched.h>
#include <tovek/sched/mm.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/task.h>
#include <tovek/string.h>
#include <tovek/syscalls.h>
#include <tovek/timer.h>
#include <tovek/wait_child.h>
#include "../../arch/arm64/kernel/tests/el0_harness.h"
#include "process_fixture.h"

using namespace proc_test;

namespace {

constexpr u64 MS = 1000 * 1000;

u64 uptr(const void *p)
{
	return reinterpret_cast<u64>(p);
}

u64 total_ns(const struct rusage &r)
{
	return static_cast<u64>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000 * MS +
	       static_cast<u64>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1000;
}

long sleeps(void *arg)
{
	for (long i = 0, n = reinterpret_cast<long>(arg); i < n; i++)
		msleep(1);
	return 0;
}

/* Busy in the kernel until the tick charged it ms of CPU time (or five seconds passed). */
void spin_for_cpu_time(u64 ms)
{
	u64 start = current->utime + current->stime;
	unsigned long deadline = jiffies + 5 * HZ;
	while (current->utime + current->stime - start < ms * MS && time_before(jiffies, deadline))
		cpu_relax();
}

} // namespace

static const struct {
	int who;
	long result;
} selectors[] = {
	{ RUSAGE_SELF, 0 }, { RUSAGE_CHILDREN, 0 }, { RUSAGE_THREAD, 0 },
	{ 2, -EINVAL }, { RUSAGE_BOTH, -EINVAL }, { -3, -EINVAL },
};

KTEST_TABLE(sys_rusage, getrusage_takes_self_children_and_thread, selectors, c)
{
	struct rusage r;
	memset(&r, 0xaa, sizeof(r));
	EXPECT_EQ(ktest_syscall(__NR_getrusage, static_cast<u64>(c.who), uptr(&r)), c.result);
	if (c.result)
		EXPECT_EQ(r.ru_nswap, static_cast<long>(0xaaaaaaaaaaaaaaaaUL)); // nothing written
	else
		EXPECT_EQ(r.ru_nswap, 0L);
}

namespace {
int live_thread_ready, live_thread_go;

long spins_then_sleeps(void *arg)
{
	spin_for_cpu_time(20);
	return sleeps(arg);
}

long sleeps_then_waits(void *arg)
{
	sleeps(arg);
	WRITE_ONCE(live_thread_ready, 1);
	wait_for(&live_thread_go);
	return 0;
}
} // namespace

/* A process counts the threads that ended and those still running; a thread only itself. */
KTEST(sys_rusage, process_usage_adds_living_and_dead_threads)
{
	EXPECT_TRUE(run_in_parent(t, [](struct ktest *t, void *) {
		struct task_struct *dead = fork_thread(spins_then_sleeps, reinterpret_cast<void *>(6));
		ASSERT_TRUE(dead != nullptr);
		EXPECT_TRUE(wait_gone(dead));
		put_task_struct(dead);

		live_thread_ready = live_thread_go = 0;
		struct task_struct *live = fork_thread(sleeps_then_waits, reinterpret_cast<void *>(4));
		ASSERT_TRUE(live != nullptr);
		EXPECT_TRUE(ktest_wait_until([] { return READ_ONCE(live_thread_ready) != 0; }, 10000));

		struct rusage thread, self, children;
		getrusage(current, RUSAGE_THREAD, &thread);
		getrusage(current, RUSAGE_SELF, &self);
		getrusage(current, RUSAGE_CHILDREN, &children);
		// Counts only grow: the process's, read later, has ours and at least 6 + 4 more.
		EXPECT_GE(self.ru_nvcsw, thread.ru_nvcsw + 10);
		EXPECT_LE(thread.ru_nvcsw, static_cast<long>(current->nvcsw));
		EXPECT_GE(total_ns(self), total_ns(thread) + 10 * MS); // the dead thread's CPU time
		EXPECT_EQ(children.ru_nvcsw, 0L); // no child was waited for
		EXPECT_EQ(total_ns(children), 0ULL);

		WRITE_ONCE(live_thread_go, 1);
		EXPECT_TRUE(wait_gone(live));
		put_task_struct(live);
	}));
}

namespace {

/*
 * For a scope that does not sleep, the caller owns mm as a user process
 * would, so that get_task_mm finds it.
 */
struct owns_address_space {
	struct mm_struct *saved;
	explicit owns_address_space(struct mm_struct *mm)
	{
		preempt_disable();
		task_lock(current);
		saved = current->mm;
		current->mm = mm;
		current->flags &= ~PF_KTHREAD;
		task_unlock(current);
	}
	~owns_address_space()
	{
		task_lock(current);
		current->mm = saved;
		current->flags |= PF_KTHREAD;
		task_unlock(current);
		preempt_enable();
	}
	owns_address_space(const owns_address_space &) = delete;
	owns_address_space &operator=(const owns_address_space &) = delete;
};

struct peak_case {
	const char *name;
	int who;
	unsigned long maxrss, cmaxrss;	// pages, as the process keeps them
	unsigned long hiwater, anon, file; // the address space's
	unsigned long pages;		// the peak reported
};

const peak_case peaks[] = {
	{ "the resident pages", RUSAGE_SELF, 0, 0, 0, 3, 0, 3 },
	{ "file and anonymous pages alike", RUSAGE_SELF, 0, 0, 0, 2, 4, 6 },
	{ "the high-water mark above the resident count", RUSAGE_SELF, 0, 0, 5, 3, 0, 5 },
	{ "the peak an earlier address space left", RUSAGE_SELF, 9, 0, 5, 3, 0, 9 },
	{ "a thread: the process's peak", RUSAGE_THREAD, 0, 0, 0, 4, 0, 4 },
	{ "children: their own peak, not the address space's", RUSAGE_CHILDREN, 9, 2, 5, 3, 0, 2 },
	{ "process and children together", RUSAGE_BOTH, 1, 7, 0, 3, 0, 7 },
};

} // namespace

KTEST_TABLE(sys_rusage, peak_resident_size_is_64_kib_per_page, peaks, c)
{
	EXPECT_TRUE(run_in_parent(t, [](struct ktest *t, void *arg) {
		const auto &c = *static_cast<const peak_case *>(arg);
		struct mm_struct *mm = mm_alloc();
		ASSERT_TRUE(mm != nullptr);
		atomic_long_set(&mm->rss_stat.count[MM_ANONPAGES], static_cast<long>(c.anon));
		atomic_long_set(&mm->rss_stat.count[MM_FILEPAGES], static_cast<long>(c.file));
		mm->hiwater_rss = c.hiwater;
		current->signal->maxrss = c.maxrss;
		current->signal->cmaxrss = c.cmaxrss;
		struct rusage r;
		{
			owns_address_space own(mm);
			getrusage(current, c.who, &r);
		}
		EXPECT_EQ(r.ru_maxrss, static_cast<long>(c.pages * 64));
		// Nothing was mapped: the counters go back before the address space does.
		atomic_long_set(&mm->rss_stat.count[MM_ANONPAGES], 0);
		atomic_long_set(&mm->rss_stat.count[MM_FILEPAGES], 0);
		mmput(mm);
	}, const_cast<peak_case *>(&c)));
}

namespace {

/* Reaps a child that slept 8 times, then burns CPU time of its own. */
long reaps_a_sleeper_then_spins(void *)
{
	struct task_struct *grandchild = fork_process(sleeps, reinterpret_cast<void *>(8));
	if (!grandchild)
		return 1;
	pid_t pid = grandchild->pid;
	put_task_struct(grandchild);
	int status;
	if (kernel_wait4(pid, &status, 0, nullptr) != pid)
		return 2;
	spin_for_cpu_time(30);
	return 0;
}

} // namespace

/* wait4 reports the child's own usage and its reaped children's; times then counts the child. */
KTEST(sys_rusage, wait4_and_times_report_the_reaped_child)
{
	EXPECT_TRUE(run_in_parent(t, [](struct ktest *t, void *) {
		struct tms before;
		memset(&before, 0xaa, sizeof(before));
		unsigned long j0 = jiffies;
		long ticks = ktest_syscall(__NR_times, uptr(&before));
		EXPECT_GE(ticks, static_cast<long>(j0));
		EXPECT_LE(ticks, static_cast<long>(jiffies));
		EXPECT_EQ(before.tms_cutime, 0L);
		EXPECT_EQ(before.tms_cstime, 0L);

		struct task_struct *child = fork_process(reaps_a_sleeper_then_spins, nullptr);
		ASSERT_TRUE(child != nullptr);
		pid_t pid = child->pid;
		put_task_struct(child);
		int status = -1;
		struct rusage ru;
		memset(&ru, 0xaa, sizeof(ru));
		ASSERT_EQ(kernel_wait4(pid, &status, 0, &ru), static_cast<long>(pid));
		EXPECT_EQ(status, 0);
		EXPECT_GE(ru.ru_nvcsw, 8L); // the grandchild's sleeps, through the child's totals
		EXPECT_GE(total_ns(ru), 10 * MS);
		EXPECT_EQ(ru.ru_maxrss, 0L); // kernel threads have no address space of their own

		struct tms after;
		EXPECT_GE(ktest_syscall(__NR_times, uptr(&after)), ticks);
		// 30 ms at 100 ticks a second, user and system part each rounded down.
		EXPECT_GE(after.tms_cutime + after.tms_cstime, 1L);
		EXPECT_GE(after.tms_utime + after.tms_stime, before.tms_utime + before.tms_stime);

		j0 = jiffies;
		ticks = ktest_syscall(__NR_times, 0); // no record: only the ticks
		EXPECT_GE(ticks, static_cast<long>(j0));
		EXPECT_LE(ticks, static_cast<long>(jiffies));
	}));
}

static const struct {
	const char *name;
	unsigned int nr;
	u64 a0, a1;
} unwritable[] = {
	{ "getrusage into an unmapped page", __NR_getrusage, static_cast<u64>(RUSAGE_SELF), EL0_DATA_END },
	{ "getrusage running off the data page", __NR_getrusage, static_cast<u64>(RUSAGE_CHILDREN), EL0_DATA_END - 8 },
	{ "times into an unmapped page", __NR_times, EL0_DATA_END, 0 },
};

KTEST_TABLE(sys_rusage, records_it_cannot_write_are_refused, unwritable, c)
{
	el0_user_pages pages;
	EXPECT_EQ(ktest_syscall(c.nr, c.a0, c.a1), -EFAULT);
}
