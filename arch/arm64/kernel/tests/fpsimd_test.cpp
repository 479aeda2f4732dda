/*
 * FP/SIMD and SVE state: traps, lazy switching between user tasks,
 * kernel-mode use, SVE discard at system calls, vector lengths.
 */
#include "el0_harness.h"
#include "../../../../kernel/sched/tests/ktask.h"
#include <asm/cpufeature.h>
#include <asm/exception.h>
#include <asm/fpsimd.h>
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/sysreg.h>
#include <asm/traps.h>
#include <tovek/bitmap.h>
#include <tovek/cpumask.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/sched.h>
#include <tovek/signal.h>
#include <tovek/string.h>
#include <tovek/timer.h>

/* FP exceptions trapped from user mode become SIGFPE with the right code. */

static const struct {
	unsigned long iss;
	int code;
} fp_exceptions[] = {
	{ 0, FPE_FLTUNK },			// no trapped-fault syndrome
	{ 0x1f, FPE_FLTUNK },			// flags without TFV say nothing
	{ (1UL << 23) | 0x01, FPE_FLTINV },
	{ (1UL << 23) | 0x02, FPE_FLTDIV },
	{ (1UL << 23) | 0x04, FPE_FLTOVF },
	{ (1UL << 23) | 0x08, FPE_FLTUND },
	{ (1UL << 23) | 0x10, FPE_FLTRES },
	{ (1UL << 23) | 0x06, FPE_FLTDIV },	// the lowest flag decides
	{ (1UL << 23), FPE_FLTUNK },
};

KTEST_TABLE(fpsimd, fp_exception_codes, fp_exceptions, c)
{
	struct task_struct *tsk = current;
	const struct pending_fault_signal saved = tsk->pending_signal;
	const bool was_pending = test_thread_flag(TF_SIGPENDING);
	struct pt_regs regs;

	memset(&regs, 0, sizeof(regs));
	regs.pc = 0x401234;
	tsk->pending_signal = {};
	do_fpsimd_exc((0x2cUL << 26) | c.iss, &regs);
	EXPECT_EQ(tsk->pending_signal.signo, SIGFPE);
	EXPECT_EQ(tsk->pending_signal.code, c.code);
	EXPECT_EQ(tsk->pending_signal.addr, 0x401234UL);

	// The boot task must not be left with a signal to act on.
	tsk->pending_signal = saved;
	if (!was_pending)
		clear_thread_flag(TF_SIGPENDING);
}

/* ------------------------------------------------ per-task state */

extern "C" {
extern const char fpsimd_switch_prog_start[], fpsimd_switch_prog_end[];
extern const char fpsimd_yield_once_prog_start[], fpsimd_yield_once_prog_end[];
extern const char fpsimd_sve_syscall_prog_start[], fpsimd_sve_syscall_prog_end[];
extern const char fpsimd_sve_yield_prog_start[], fpsimd_sve_yield_prog_end[];
void fpsimd_test_clobber_vregs(void);
}

namespace {

/* What the yield instruction of the programs does in the kernel. */
void (*yield_action)(struct pt_regs *regs);

int yield_hook_fn(struct pt_regs *regs, u32 instr)
{
	if (yield_action)
		yield_action(regs);
	arm64_skip_faulting_instruction(regs, 4);
	return 0;
}

struct undef_hook yield_hook = {
	.node = {},
	.instr_mask = 0xffffffff,
	.instr_val = 0x0000f5f5,
	.pstate_mask = PSR_MODE_MASK,
	.pstate_val = PSR_MODE_EL0t,
	.fn = yield_hook_fn,
};

/* The yield hook installed with an action, for the scope of a test. */
struct scoped_yield {
	explicit scoped_yield(void (*action)(struct pt_regs *))
	{
		yield_action = action;
		register_undef_hook(&yield_hook);
	}
	~scoped_yield()
	{
		unregister_undef_hook(&yield_hook);
		yield_action = nullptr;
	}
};

/* A kernel thread that becomes a user task running the shared program. */
struct user_task_arg {
	struct el0_program prog;
};

void user_task_fn(void *p)
{
	el0_become_user(&static_cast<struct user_task_arg *>(p)->prog);
}

struct task_struct *start_user_task(struct user_task_arg *arg, int cpu)
{
	struct task_struct *p = ktask_create(user_task_fn, arg, "fpsimd-user", 0);
	if (!p)
		return nullptr;
	if (cpu >= 0)
		set_cpus_allowed_ptr(p, cpumask_of(static_cast<unsigned int>(cpu)));
	ktask_start(p);
	return p;
}

constexpr unsigned long SLOT_BYTES = 64;
constexpr unsigned int SWITCH_TASKS = 8;
constexpr unsigned long SWITCH_ROUNDS = 40;

/* The kernel's own use of V0-V31, as a kernel-mode NEON user makes it. */
void clobber_in_kernel_neon(void)
{
	kernel_neon_begin();
	fpsimd_test_clobber_vregs();
	kernel_neon_end();
}

/* Odd rounds sleep (any task may take the CPU), even ones hand it to the next runnable task. */
void yield_or_sleep(struct pt_regs *regs)
{
	if (regs->regs[19] & 1)
		msleep(1);
	else
		yield();
}

} // namespace

/*
 * Several user tasks fill V0-V31 and FPSR with patterns of their own and
 * check them after every yield: pairs share a CPU, the rest go where the
 * scheduler puts them, so states meet on one CPU and move between CPUs.
 */
KTEST(fpsimd, state_never_crosses_between_tasks)
{
	ASSERT_TRUE(el0_shared_setup(fpsimd_switch_prog_start, fpsimd_switch_prog_end));
	scoped_yield y(yield_or_sleep);
	static struct user_task_arg args[SWITCH_TASKS];
	struct task_struct *tasks[SWITCH_TASKS];
	unsigned int cpus = num_online_cpus();

	for (unsigned int i = 0; i < SWITCH_TASKS; i++) {
		args[i] = {};
		args[i].prog.regs[0] = 0x100 + i;
		args[i].prog.regs[1] = SWITCH_ROUNDS;
		args[i].prog.regs[2] = EL0_DATA_VA + i * SLOT_BYTES;
		int cpu = i < SWITCH_TASKS / 2 ? static_cast<int>((i / 2) % cpus) : -1;
		tasks[i] = start_user_task(&args[i], cpu);
		ASSERT_TRUE(tasks[i] != nullptr);
	}
	for (unsigned int i = 0; i < SWITCH_TASKS; i++) {
		EXPECT_TRUE(ktask_wait_dead(tasks[i], 20000));
		ktask_free(tasks[i]);
		u64 *slot = el0_data() + i * SLOT_BYTES / sizeof(u64);
		EXPECT_EQ(slot[0], SWITCH_ROUNDS);
		EXPECT_EQ(slot[1], 0UL);
	}
}

namespace {

constexpr u64 LIVE_PATTERN = 0x5000;
constexpr u64 POKED = 0xdead0000beefUL;

enum kernel_use { NO_KERNEL_USE, KERNEL_NEON, LIBRARY, LIBRARY_IRQS_OFF };

struct lazy_case {
	const char *what;
	bool sleep;		// switch out and back in, no other user in between
	kernel_use use;		// the kernel overwrites V0-V31 meanwhile
	bool poke;		// then the saved V0 is changed
	u64 v0_lo;		// what the task reads in V0 afterwards
};

const struct lazy_case *lazy_current;

void lazy_action(struct pt_regs *)
{
	const struct lazy_case &c = *lazy_current;
	if (c.sleep)
		msleep(2);
	switch (c.use) {
	case NO_KERNEL_USE:
		break;
	case KERNEL_NEON:
		clobber_in_kernel_neon();
		break;
	case LIBRARY:
		call_user_library(fpsimd_test_clobber_vregs);
		break;
	case LIBRARY_IRQS_OFF: {
		unsigned long flags;
		local_irq_save(flags);
		call_user_library(fpsimd_test_clobber_vregs);
		local_irq_restore(flags);
		break;
	}
	}
	if (c.poke)
		current->thread.uw.fpsimd_state.vregs[0][0] = POKED;
}

/*
 * The saved copy is poked after the task came back: a task whose
 * registers are still live reads its own V0, one that is reloaded reads
 * the poke.
 */
const struct lazy_case lazy_cases[] = {
	{ "back with no other user: no reload", true, NO_KERNEL_USE, true, LIVE_PATTERN },
	{ "kernel NEON between: registers kept", true, KERNEL_NEON, false, LIVE_PATTERN },
	{ "kernel NEON between: reloaded", true, KERNEL_NEON, true, POKED },
	{ "library call: registers kept", false, LIBRARY, false, LIVE_PATTERN },
	{ "library call, interrupts off: kept", false, LIBRARY_IRQS_OFF, false, LIVE_PATTERN },
};

} // namespace

KTEST_TABLE(fpsimd, lazy_restore, lazy_cases, c)
{
	ASSERT_TRUE(el0_shared_setup(fpsimd_yield_once_prog_start, fpsimd_yield_once_prog_end));
	lazy_current = &c;
	scoped_yield y(lazy_action);
	static struct user_task_arg arg;
	arg = {};
	arg.prog.regs[10] = LIVE_PATTERN;
	arg.prog.regs[2] = EL0_DATA_VA;
	struct task_struct *p = start_user_task(&arg, 0);
	ASSERT_TRUE(p != nullptr);
	EXPECT_TRUE(ktask_wait_dead(p, 5000));
	ktask_free(p);

	const u64 *v = el0_data();
	EXPECT_EQ(v[0], c.v0_lo);
	// Every other register is the task's own whatever happened to V0.
	for (unsigned int i = 1; i < 32; i++) {
		EXPECT_EQ(v[2 * i], LIVE_PATTERN + i);
		EXPECT_EQ(v[2 * i + 1], ~(LIVE_PATTERN + i));
	}
}

KTEST(fpsimd, kernel_neon_sections_do_not_nest)
{
	EXPECT_TRUE(may_use_simd());
	kernel_neon_begin();
	// A second begin here would stop the kernel: callers test first.
	EXPECT_FALSE(may_use_simd());
	kernel_neon_end();
	EXPECT_TRUE(may_use_simd());

	unsigned long flags;
	local_irq_save(flags);
	EXPECT_FALSE(may_use_simd());
	local_irq_restore(flags);
}

/* ------------------------------------------------ SVE */

/*
 * One SVE instruction, a system call: the V registers survive it, and at
 * the next SVE use the Z bits above 128 are zero.
 */
KTEST(fpsimd, sve_state_is_discarded_at_system_calls)
{
	if (!system_supports_sve())
		return ktest_skip(t, "no SVE");
	struct el0_program prog = {};
	struct el0_result res = {};
	prog.code_start = fpsimd_sve_syscall_prog_start;
	prog.code_end = fpsimd_sve_syscall_prog_end;
	prog.regs[2] = EL0_DATA_VA;
	ASSERT_TRUE(el0_run(&prog, &res));
	EXPECT_EQ(res.signo, SIGTRAP);

	const u64 *d = el0_data();
	EXPECT_EQ(d[0], 0x5a5a5a5a5a5a5a5aUL);
	EXPECT_EQ(d[1], 0x5a5a5a5a5a5a5a5aUL);
	EXPECT_EQ(d[2], 0x1111UL);
	EXPECT_EQ(d[3], 0x2222UL);
	u64 vl = d[4];
	EXPECT_EQ(vl, static_cast<u64>(get_sve_default_vl()));
	ASSERT_TRUE(vl >= 16 && vl <= 256);
	const u8 *z0 = reinterpret_cast<const u8 *>(d + 8);
	const u8 *z1 = z0 + 256;
	unsigned int bad = 0;
	for (unsigned int i = 16; i < vl; i++)
		bad += (z0[i] != 0) + (z1[i] != 0);
	EXPECT_EQ(bad, 0U);
	EXPECT_EQ(z0[0], 0x5a);
}

namespace {

/* Switched out, then the kernel overwrites the V registers (and with them the upper Z bits). */
void sleep_and_clobber(struct pt_regs *)
{
	msleep(2);
	clobber_in_kernel_neon();
}

} // namespace

/* An SVE task's whole Z and P registers survive a switch and a kernel NEON section. */
KTEST(fpsimd, sve_state_survives_a_switch)
{
	if (!system_supports_sve())
		return ktest_skip(t, "no SVE");
	ASSERT_TRUE(el0_shared_setup(fpsimd_sve_yield_prog_start, fpsimd_sve_yield_prog_end));
	scoped_yield y(sleep_and_clobber);
	static struct user_task_arg arg;
	arg = {};
	arg.prog.regs[2] = EL0_DATA_VA;
	struct task_struct *p = start_user_task(&arg, 0);
	ASSERT_TRUE(p != nullptr);
	EXPECT_TRUE(ktask_wait_dead(p, 5000));
	ktask_free(p);

	const u8 *d = reinterpret_cast<const u8 *>(el0_data());
	u64 vl = el0_data()[544 / 8];
	EXPECT_EQ(vl, static_cast<u64>(get_sve_default_vl()));
	ASSERT_TRUE(vl >= 16 && vl <= 256);
	unsigned int bad = 0;
	for (unsigned int i = 0; i < vl; i++)
		bad += (d[i] != 0x3c) + (d[256 + i] != static_cast<u8>(i));
	// A predicate has a bit per byte: every other one set for halfwords.
	for (unsigned int i = 0; i < vl / 8; i++)
		bad += d[512 + i] != 0x55;
	EXPECT_EQ(bad, 0U);
}

namespace {

/* A map of {16, 32, 64} bytes. */
struct fake_vq_map {
	DECLARE_BITMAP(bits, SVE_VQ_MAX);
	fake_vq_map()
	{
		bitmap_zero(bits, SVE_VQ_MAX);
		set_bit(__vq_to_bit(1), bits);
		set_bit(__vq_to_bit(2), bits);
		set_bit(__vq_to_bit(4), bits);
	}
};

const struct {
	int max_vl, vl, found;
} supported_cases[] = {
	{ 64, 48, 32 },		// between two lengths: the shorter
	{ 64, 64, 64 },
	{ 64, 16, 16 },
	{ 64, 256, 64 },	// capped at the maximum
	{ 32, 64, 32 },
	{ 64, 112, 64 },
};

} // namespace

KTEST_TABLE(fpsimd, find_supported_vector_length, supported_cases, c)
{
	fake_vq_map m;
	EXPECT_EQ(__find_supported_vector_length(m.bits, c.max_vl, c.vl), c.found);
}

namespace {

const struct {
	unsigned long vl, flags;
	int ret;
} bad_requests[] = {
	{ 0x3000, 0, -EINVAL },			// beyond the longest valid length
	{ 0, 0, -EINVAL },
	{ 17, 0, -EINVAL },			// not a multiple of 16
	{ 32, 1UL << 16, -EINVAL },		// an unknown flag
	{ 32, 1UL << 19, -EINVAL },
};

/* A task that is not running, for the length requests (a tracee's, say). */
struct fake_task {
	struct task_struct tsk;
	fake_task()
	{
		memset(&tsk, 0, sizeof(tsk));
		tsk.thread.sve_vl = SVE_VL_MIN;
		tsk.thread.fpsimd_cpu = FPSIMD_NO_CPU;
	}
};

} // namespace

KTEST_TABLE(fpsimd, vector_length_rejects, bad_requests, c)
{
	if (!system_supports_sve())
		return ktest_skip(t, "no SVE");
	static fake_task f;
	f = fake_task();
	EXPECT_EQ(sve_set_vector_length(&f.tsk, c.vl, c.flags), c.ret);
	EXPECT_EQ(f.tsk.thread.sve_vl, static_cast<unsigned int>(SVE_VL_MIN));
}

/* Longer than any CPU has: the longest there is ("ktest.expect.sve_max_vl" where the boot says). */
KTEST(fpsimd, vector_length_clamps_to_the_longest)
{
	if (!system_supports_sve())
		return ktest_skip(t, "no SVE");
	static fake_task f;
	f = fake_task();
	unsigned long long expected = static_cast<unsigned long long>(sve_max_vl);
	// The CPU's own maximum is known only where the boot says it.
	if (ktest_param_ull("ktest.expect.sve_max_vl", &expected))
		EXPECT_EQ(static_cast<unsigned long long>(sve_max_vl), expected);
	EXPECT_EQ(sve_set_vector_length(&f.tsk, 512, 0), 0);
	EXPECT_EQ(static_cast<unsigned long long>(f.tsk.thread.sve_vl), expected);
	EXPECT_EQ(f.tsk.thread.sve_vl_onexec, 0U);
}

namespace {

/* The current task's FP/SIMD identity, put back after a test that execs in place. */
struct saved_vl_state {
	unsigned int vl, onexec;
	bool inherit;
	u64 tpidr;
	saved_vl_state()
	{
		vl = current->thread.sve_vl;
		onexec = current->thread.sve_vl_onexec;
		inherit = test_thread_flag(TF_SVE_VL_INHERIT);
		tpidr = read_sysreg(tpidr_el0);
	}
	~saved_vl_state()
	{
		current->thread.sve_vl = vl;
		current->thread.sve_vl_onexec = onexec;
		if (inherit)
			set_thread_flag(TF_SVE_VL_INHERIT);
		else
			clear_thread_flag(TF_SVE_VL_INHERIT);
		write_sysreg(tpidr, tpidr_el0);
	}
};

} // namespace

/* The next-exec flag leaves the length alone until exec; without inherit the exec after that resets it. */
KTEST(fpsimd, vector_length_on_next_exec)
{
	if (!system_supports_sve())
		return ktest_skip(t, "no SVE");
	saved_vl_state saved;
	int def = get_sve_default_vl();
	flush_thread();
	ASSERT_EQ(static_cast<int>(current->thread.sve_vl), def);

	int other = def == SVE_VL_MIN ? find_supported_vector_length(2 * SVE_VL_MIN) : SVE_VL_MIN;
	if (other == def)
		return ktest_skip(t, "a single vector length");

	EXPECT_EQ(sve_set_current_vl(other | PR_SVE_SET_VL_ONEXEC), other);
	EXPECT_EQ(sve_get_current_vl(), def);
	flush_thread();
	EXPECT_EQ(sve_get_current_vl(), other);
	flush_thread();
	EXPECT_EQ(sve_get_current_vl(), def);

	// With inherit the length holds now and across every exec.
	EXPECT_EQ(sve_set_current_vl(other | PR_SVE_VL_INHERIT), other | PR_SVE_VL_INHERIT);
	flush_thread();
	flush_thread();
	EXPECT_EQ(sve_get_current_vl(), other | PR_SVE_VL_INHERIT);
	EXPECT_EQ(sve_set_current_vl(def), def);
	flush_thread();
	EXPECT_EQ(sve_get_current_vl(), def);
}

KTEST(fpsimd, default_vector_length)
{
	if (!system_supports_sve())
		return ktest_skip(t, "no SVE");
	int def = sve_default_vector_length_read();
	EXPECT_EQ(sve_default_vector_length_write(-1), 0);
	EXPECT_EQ(sve_default_vector_length_read(), sve_max_vl);
	EXPECT_EQ(sve_default_vector_length_write(20), -EINVAL);
	EXPECT_EQ(sve_default_vector_length_write(def), 0);
	EXPECT_EQ(sve_default_vector_length_read(), def);
}
