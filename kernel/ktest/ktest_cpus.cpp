/*
 * Kernel threads bound to online CPUs for tests. A thread stays after its
 * function returned until the waiter stops it, so that the waiter, not
 * the thread's exit, decides when the task goes.
 */
#include <tovek/cpumask.h>
#include <tovek/err.h>
#include <tovek/jiffies.h>
#include <tovek/ktest_cpus.h>
#include <tovek/kthread.h>
#include <tovek/sched.h>
#include <tovek/smp.h>

namespace {

int cpu_thread(void *data)
{
	auto *th = static_cast<struct ktest_cpu_thread *>(data);
	th->fn(th->arg);
	// th may be gone once the waiter has seen this.
	complete(&th->done);
	for (;;) {
		set_current_state(TSTATE_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TSTATE_RUNNING);
	return 0;
}

} // namespace

bool ktest_online_cpus(struct ktest *t, unsigned int n, unsigned int *cpus)
{
	unsigned int self = smp_processor_id();
	if (num_online_cpus() < n || !cpu_online(self)) {
		ktest_skip(t, "needs more online CPUs (--smp 4)");
		return false;
	}
	unsigned int i = 0;
	if (n)
		cpus[i++] = self;
	int cpu;
	for_each_online_cpu(cpu) {
		if (i == n)
			break;
		if (static_cast<unsigned int>(cpu) != self)
			cpus[i++] = static_cast<unsigned int>(cpu);
	}
	return true;
}

int ktest_cpu_thread_start(struct ktest_cpu_thread *th, unsigned int cpu, void (*fn)(void *), void *arg)
{
	th->fn = fn;
	th->arg = arg;
	th->cpu = cpu;
	init_completion(&th->done);
	struct task_struct *p = kthread_create_on_cpu(cpu_thread, th, cpu, "ktest-cpu/%u");
	if (IS_ERR(p)) {
		th->task = nullptr;
		return static_cast<int>(PTR_ERR(p));
	}
	th->task = p;
	wake_up_process(p);
	return 0;
}

bool ktest_cpu_thread_wait(struct ktest_cpu_thread *th, unsigned int timeout_ms)
{
	if (!th->task)
		return false;
	if (!wait_for_completion_timeout(&th->done, msecs_to_jiffies(timeout_ms)))
		return false;
	kthread_stop(th->task);
	th->task = nullptr;
	return true;
}

bool ktest_cpu_threads_run(struct ktest_cpu_thread *th, const unsigned int *cpus, unsigned int n,
			   void (*fn)(void *), unsigned int timeout_ms)
{
	bool all = true;
	unsigned int started = 0;
	for (; started < n; started++) {
		void *index = reinterpret_cast<void *>(static_cast<unsigned long>(started));
		if (ktest_cpu_thread_start(&th[started], cpus[started], fn, index)) {
			all = false;
			break;
		}
	}
	for (unsigned int i = 0; i < started; i++)
		all &= ktest_cpu_thread_wait(&th[i], timeout_ms);
	return all;
}
