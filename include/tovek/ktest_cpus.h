/*
 * Test support: kernel threads bound to online CPUs, for tests that need
 * tasks running on several CPUs at once (locks, RCU readers, the tick of
 * one CPU while another keeps time). Each thread runs fn(arg) with
 * interrupts enabled and may sleep. Only the test image has it.
 */
#pragma once

#include <tovek/completion.h>
#include <tovek/ktest.h>

struct task_struct;

struct ktest_cpu_thread {
	void (*fn)(void *);
	void *arg;
	unsigned int cpu;
	struct task_struct *task;
	struct completion done; // completed once fn has returned
};

/*
 * Fills cpus[0..n) with n distinct online CPUs, the caller's own first.
 * False, with the case marked skipped, when fewer are online.
 */
bool ktest_online_cpus(struct ktest *t, unsigned int n, unsigned int *cpus);

/* Starts fn(arg) in a kernel thread bound to cpu: 0, or a negative error number. */
int ktest_cpu_thread_start(struct ktest_cpu_thread *th, unsigned int cpu, void (*fn)(void *), void *arg);

/*
 * Sleeps up to timeout_ms until fn has returned, then ends the thread:
 * true. False on a time-out: the thread still runs, so what it uses
 * (th, arg) must outlive the test (make it static).
 */
bool ktest_cpu_thread_wait(struct ktest_cpu_thread *th, unsigned int timeout_ms);

/*
 * Runs fn((void *)i) on cpus[i] for i < n, each in a thread of its own,
 * and waits for them all as ktest_cpu_thread_wait does: true when every
 * thread started and returned in time.
 */
bool ktest_cpu_threads_run(struct ktest_cpu_thread *th, const unsigned int *cpus, unsigned int n,
			   void (*fn)(void *), unsigned int timeout_ms);
