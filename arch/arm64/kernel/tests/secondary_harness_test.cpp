/*
 * The secondary-CPU harness: each CPU runs its function as itself (own
 * number, MPIDR, stack and task), its writes reach the boot CPU, it can
 * be started again after it turned off, and bad requests are refused.
 */
#include "secondary_harness.h"
#include <asm/barrier.h>
#include <asm/debug-monitors.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/sysreg.h>
#include <asm/traps.h>
#include <tovek/atomic.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/sched.h>
#include <tovek/string.h>

namespace {

constexpr unsigned long WAIT_MS = 2000;
constexpr unsigned int MAX_CPUS = 8;
constexpr unsigned int PATTERN_WORDS = 512;
constexpr int ATOMIC_ROUNDS = 20000;

struct cpu_record {
	int cpu;
	u64 mpidr;
	unsigned long sp, stack_lo, stack_hi;
	const struct task_struct *task;
	char comm[TASK_COMM_LEN];
	unsigned long daif;
	u64 current_el;
	unsigned int runs;
	u64 pattern[PATTERN_WORDS];
};

cpu_record records[MAX_CPUS];
atomic_t shared_counter;
int start_gate;

u64 pattern_word(unsigned int cpu, unsigned int i)
{
	return (static_cast<u64>(cpu) << 32) ^ (i * 0x9e3779b97f4a7c15ULL);
}

void record_self(void *arg)
{
	cpu_record *r = static_cast<cpu_record *>(arg);
	unsigned long sp;
	asm volatile("mov %0, sp" : "=r"(sp));
	r->cpu = smp_processor_id();
	r->mpidr = read_sysreg(mpidr_el1) & MPIDR_HWID_BITMASK;
	r->sp = sp;
	r->task = current;
	r->stack_lo = task_stack_page(current);
	r->stack_hi = r->stack_lo + THREAD_SIZE;
	memcpy(r->comm, current->comm, sizeof(r->comm));
	r->daif = local_daif_save_flags();
	r->current_el = read_sysreg(CurrentEL);
	for (unsigned int i = 0; i < PATTERN_WORDS; i++)
		r->pattern[i] = pattern_word(static_cast<unsigned int>(r->cpu), i);
	r->runs++;
}

/* Every CPU waits at the gate, then all add at once. */
void add_to_shared(void *arg)
{
	while (!smp_load_acquire(&start_gate))
		cpu_relax();
	for (int i = 0; i < ATOMIC_ROUNDS; i++)
		atomic_inc(&shared_counter);
}

void spin_until_released(void *arg)
{
	int *released = static_cast<int *>(arg);
	while (!smp_load_acquire(released))
		cpu_relax();
}

/* Which CPU took the BRK, on which stack. */
struct brk_record {
	int cpu;
	unsigned int hits;
	unsigned long frame;
	unsigned long stack_lo;
};
brk_record brk_records[MAX_CPUS];
constexpr u16 HARNESS_BRK_IMM = 0x7a1;

int harness_brk_fn(struct pt_regs *regs, unsigned long esr)
{
	brk_record *r = &brk_records[smp_processor_id()];
	r->cpu = smp_processor_id();
	r->hits++;
	r->frame = reinterpret_cast<unsigned long>(regs);
	r->stack_lo = task_stack_page(current);
	arm64_skip_faulting_instruction(regs, 4);
	return DBG_HOOK_HANDLED;
}

void take_brk(void *arg)
{
	asm volatile("brk %0" : : "i"(HARNESS_BRK_IMM) : "memory");
}

/* Records are indexed by CPU number: at most MAX_CPUS - 1 secondaries take part. */
unsigned int cpus_or_skip(struct ktest *t)
{
	unsigned int n = ktest_secondary_cpus();
	if (!n)
		ktest_skip(t, "no secondary CPU (boot with -smp)");
	return n < MAX_CPUS ? n : MAX_CPUS - 1;
}

} // namespace

/*
 * Catches a CPU that runs with the wrong identity, stack or task, or whose
 * writes the boot CPU cannot see (a mapping with other attributes).
 */
KTEST(secondary_harness, each_cpu_runs_as_itself)
{
	unsigned int n = cpus_or_skip(t);
	if (!n)
		return;
	memset(records, 0, sizeof(records));
	for (unsigned int cpu = 1; cpu <= n; cpu++)
		EXPECT_EQ(ktest_start_secondary(cpu, record_self, &records[cpu]), 0);
	bool all_returned = true;
	for (unsigned int cpu = 1; cpu <= n; cpu++)
		all_returned &= EXPECT_TRUE(ktest_wait_secondary(cpu, WAIT_MS));
	if (!all_returned)
		return;

	u64 boot_mpidr = read_sysreg(mpidr_el1) & MPIDR_HWID_BITMASK;
	unsigned long boot_stack = task_stack_page(current);
	for (unsigned int cpu = 1; cpu <= n; cpu++) {
		const cpu_record &r = records[cpu];
		char comm[TASK_COMM_LEN];
		scnprintf(comm, sizeof(comm), "ktest/%u", cpu);
		EXPECT_EQ(r.runs, 1U);
		EXPECT_EQ(r.cpu, static_cast<int>(cpu));
		EXPECT_NE(r.mpidr, boot_mpidr);
		EXPECT_TRUE(r.sp > r.stack_lo && r.sp <= r.stack_hi);
		EXPECT_NE(r.stack_lo, boot_stack);
		EXPECT_NE(r.task, current);
		EXPECT_STREQ(r.comm, comm);
		// IRQ and FIQ masked: there is no interrupt controller to serve them.
		EXPECT_EQ(r.daif & DAIF_PROCCTX_NOIRQ, static_cast<unsigned long>(DAIF_PROCCTX_NOIRQ));
		EXPECT_EQ(r.current_el, read_sysreg(CurrentEL));
		unsigned int bad = 0;
		for (unsigned int i = 0; i < PATTERN_WORDS; i++)
			bad += r.pattern[i] != pattern_word(cpu, i);
		EXPECT_EQ(bad, 0U);
		for (unsigned int other = 1; other < cpu; other++) {
			EXPECT_NE(r.mpidr, records[other].mpidr);
			EXPECT_NE(r.stack_lo, records[other].stack_lo);
		}
	}
}

/*
 * All CPUs at once, the boot CPU too: a lost increment means the CPUs do
 * not share the memory coherently (or one of them never ran).
 */
KTEST(secondary_harness, cpus_run_concurrently_and_coherently)
{
	unsigned int n = cpus_or_skip(t);
	if (!n)
		return;
	atomic_set(&shared_counter, 0);
	WRITE_ONCE(start_gate, 0);
	unsigned int started = 0;
	for (unsigned int cpu = 1; cpu <= n; cpu++)
		started += EXPECT_EQ(ktest_start_secondary(cpu, add_to_shared, nullptr), 0);
	smp_store_release(&start_gate, 1);
	add_to_shared(nullptr);
	for (unsigned int cpu = 1; cpu <= n; cpu++)
		EXPECT_TRUE(ktest_wait_secondary(cpu, WAIT_MS));
	EXPECT_EQ(atomic_read(&shared_counter), static_cast<int>((started + 1) * ATOMIC_ROUNDS));
}

/*
 * An exception on a secondary CPU goes through the real vectors on its
 * own stack (the entry's overflow check needs it THREAD_ALIGN-aligned)
 * and returns to the function.
 */
KTEST(secondary_harness, exceptions_are_taken_and_return_on_the_cpu)
{
	unsigned int n = cpus_or_skip(t);
	if (!n)
		return;
	memset(brk_records, 0, sizeof(brk_records));
	struct break_hook hook = {};
	hook.imm = HARNESS_BRK_IMM;
	hook.fn = harness_brk_fn;
	register_kernel_break_hook(&hook);
	for (unsigned int cpu = 1; cpu <= n; cpu++)
		EXPECT_EQ(ktest_start_secondary(cpu, take_brk, nullptr), 0);
	for (unsigned int cpu = 1; cpu <= n; cpu++)
		EXPECT_TRUE(ktest_wait_secondary(cpu, WAIT_MS));
	unregister_kernel_break_hook(&hook);

	for (unsigned int cpu = 1; cpu <= n; cpu++) {
		const brk_record &r = brk_records[cpu];
		EXPECT_EQ(r.hits, 1U);
		EXPECT_EQ(r.cpu, static_cast<int>(cpu));
		EXPECT_TRUE(r.frame > r.stack_lo && r.frame < r.stack_lo + THREAD_SIZE);
	}
}

/* CPU_OFF must leave the CPU startable: a second start of the same CPU runs again. */
KTEST(secondary_harness, same_cpu_starts_again_after_it_returned)
{
	unsigned int n = cpus_or_skip(t);
	if (!n)
		return;
	memset(records, 0, sizeof(records));
	for (int round = 0; round < 3; round++) {
		ASSERT_EQ(ktest_start_secondary(n, record_self, &records[n]), 0);
		ASSERT_TRUE(ktest_wait_secondary(n, WAIT_MS));
	}
	EXPECT_EQ(records[n].runs, 3U);
	EXPECT_EQ(records[n].cpu, static_cast<int>(n));
}

/*
 * A CPU still running its function is neither restarted nor reported
 * done; the wait times out instead of hanging, and succeeds once the
 * function returns.
 */
KTEST(secondary_harness, busy_cpu_is_refused_and_wait_times_out)
{
	unsigned int n = cpus_or_skip(t);
	if (!n)
		return;
	int released = 0;
	ASSERT_EQ(ktest_start_secondary(1, spin_until_released, &released), 0);
	EXPECT_EQ(ktest_start_secondary(1, record_self, &records[1]), -EBUSY);
	EXPECT_FALSE(ktest_wait_secondary(1, 20));
	smp_store_release(&released, 1);
	EXPECT_TRUE(ktest_wait_secondary(1, WAIT_MS));
	// Waiting again for a CPU nobody started: nothing to wait for.
	EXPECT_FALSE(ktest_wait_secondary(1, 0));
}

/* The boot CPU, CPUs the machine does not have and a missing function are refused. */
KTEST(secondary_harness, bad_requests_are_refused)
{
	unsigned int n = ktest_secondary_cpus();
	const unsigned int bad_cpus[] = { 0, n + 1, 4096, ~0U };
	cpu_record r = {};
	for (unsigned int cpu : bad_cpus) {
		EXPECT_EQ(ktest_start_secondary(cpu, record_self, &r), -EINVAL);
		EXPECT_FALSE(ktest_wait_secondary(cpu, 0));
	}
	if (n)
		EXPECT_EQ(ktest_start_secondary(1, nullptr, nullptr), -EINVAL);
	EXPECT_FALSE(ktest_wait_secondary(1, 0));
	EXPECT_EQ(r.runs, 0U);
}
