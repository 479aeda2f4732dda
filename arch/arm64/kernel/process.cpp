/*
 * The architecture's side of tasks: switching the register state from
 * one task to another, a new task's first frame, power-off, restart and
 * halt, and the register dump of crash reports.
 */
#include <tovek/kernel.h>
#include <tovek/percpu.h>
#include <tovek/reboot.h>
#include <tovek/sched.h>
#include <tovek/sched/task.h>
#include <tovek/smp.h>
#include <tovek/string.h>
#include <asm/arch_gicv3.h>
#include <asm/cpufeature.h>
#include <asm/fpsimd.h>
#include <asm/hwcap.h>
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/spectre.h>
#include <asm/stacktrace.h>
#include <asm/sysreg.h>
#include <uapi/tovek/sched.h>

/* MSR UAO, #imm: user accesses run with the kernel's permissions while set. */
#define SET_PSTATE_UAO(imm) ".inst " __stringify(0xd500407f | ((imm) << 8))
#define PSR_AA32_SSBS_BIT 0x00800000

extern "C" {
DECLARE_PER_CPU(struct task_struct *, __entry_task);
void ret_from_fork(void);
struct task_struct *cpu_switch_to(struct task_struct *prev, struct task_struct *next);

static void tls_thread_switch(struct task_struct *next)
{
	current->thread.uw.tp_value = read_sysreg(tpidr_el0);
	// With the kernel unmapped at EL0 the entry trampoline owns TPIDRRO_EL0.
	if (!arm64_kernel_unmapped_at_el0())
		write_sysreg(0, tpidrro_el0);
	write_sysreg(next->thread.uw.tp_value, tpidr_el0);
}

/* The kernel's user-access routines reach kernel memory only with a kernel limit. */
static void uao_thread_switch(struct task_struct *next)
{
	if (!cpus_have_const_cap(ARM64_FEAT_UAO))
		return;
	if (next->thread_info.addr_limit == KERNEL_DS)
		asm volatile(SET_PSTATE_UAO(1) : : : "memory");
	else
		asm volatile(SET_PSTATE_UAO(0) : : : "memory");
}

/*
 * A user task that was not asked to keep the store-bypass mitigation
 * returns with SSBS set, where the hardware bit is not given to it.
 */
static void ssbs_thread_switch(struct task_struct *next)
{
	if (next->flags & PF_KTHREAD)
		return;
	if (elf_hwcap & (1UL << KERNEL_HWCAP_SSBS))
		return;
	if (ssbd_state == ARM64_SSBD_FORCE_ENABLE || test_tsk_thread_flag(next, TF_SSBD))
		return;
	struct pt_regs *regs = task_pt_regs(next);
	if (compat_user_mode(regs))
		regs->pstate |= PSR_AA32_SSBS_BIT;
	else if (user_mode(regs))
		regs->pstate |= PSR_SSBS_BIT;
}

struct task_struct *__switch_to(struct task_struct *prev, struct task_struct *next)
{
	fpsimd_thread_switch(next);
	// PENDING(perf): hw_breakpoint_thread_switch (ptrace breakpoints).
	tls_thread_switch(next);
	__this_cpu_write(__entry_task, next);
	uao_thread_switch(next);
	ssbs_thread_switch(next);
	// The new task's loads and stores follow everything the old one did.
	dsb(ish);
	return cpu_switch_to(prev, next);
}

int copy_thread(unsigned long clone_flags, unsigned long stack_start, unsigned long stk_sz,
		struct task_struct *p)
{
	struct pt_regs *childregs = task_pt_regs(p);

	memset(&p->thread.cpu_context, 0, sizeof(p->thread.cpu_context));
	// The child's registers are in its saved state, not in any CPU.
	fpsimd_flush_task_state(p);
	if (!(p->flags & PF_KTHREAD)) {
		*childregs = *current_pt_regs();
		childregs->regs[0] = 0;
		p->thread.uw.tp_value = read_sysreg(tpidr_el0);
		if (stack_start)
			childregs->sp = stack_start;
		if (clone_flags & CLONE_SETTLS)
			p->thread.uw.tp_value = childregs->regs[3];
	} else {
		memset(childregs, 0, sizeof(*childregs));
		childregs->pstate = PSR_MODE_EL1h;
		if (cpus_have_const_cap(ARM64_FEAT_UAO))
			childregs->pstate |= PSR_UAO_BIT;
		if (ssbd_state == ARM64_SSBD_FORCE_DISABLE)
			childregs->pstate |= PSR_SSBS_BIT;
		// A new kernel thread starts with every interrupt priority let in.
		if (irqs_masked_by_priority())
			childregs->pmr_save = GIC_PRIO_IRQON;
		p->thread.cpu_context.x19 = stack_start;
		p->thread.cpu_context.x20 = stk_sz;
	}
	p->thread.cpu_context.pc = reinterpret_cast<unsigned long>(ret_from_fork);
	p->thread.cpu_context.sp = reinterpret_cast<unsigned long>(childregs);
	// PENDING(perf): ptrace_hw_copy_thread (ptrace breakpoints).
	return 0;
}

/* TPIDR_EL0 is authoritative while the task runs; keep its saved copy current. */
void tls_preserve_current_state(void)
{
	current->thread.uw.tp_value = read_sysreg(tpidr_el0);
}

/* A new program starts with no TLS and zeroed FP/SIMD state. PENDING(perf): the ptrace breakpoints. */
void flush_thread(void)
{
	fpsimd_flush_thread();
	write_sysreg(0, tpidr_el0);
}

void release_thread(struct task_struct *)
{
}

/* Nothing to size: the FP/SIMD state lives in the record, the SVE state in its own buffer. */
void arch_task_cache_init(void)
{
}

void arch_release_task_struct(struct task_struct *tsk)
{
	fpsimd_release_task(tsk);
}

/*
 * The child inherits the parent's FP/SIMD registers, so they are saved
 * first; it gets its own SVE buffer at its first SVE instruction.
 */
int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src)
{
	if (current->mm)
		fpsimd_preserve_current_state();
	*dst = *src;
	dst->thread.sve_state = nullptr;
	clear_tsk_thread_flag(dst, TF_SVE);
	return 0;
}

/*
 * Where a sleeping task waits: the first caller outside the scheduler's
 * own functions, at most 17 frames up from where it switched out.
 */
unsigned long get_wchan(struct task_struct *p)
{
	if (!p || p == current || task_is_running(p))
		return 0;
	// The stack goes with a task that ends meanwhile: hold it while it is read.
	if (!try_get_task_stack(p))
		return 0;
	unsigned long wchan = 0;
	struct stackframe frame = { p->thread.cpu_context.fp, p->thread.cpu_context.pc, 0 };
	for (int count = 0; count < 17; count++) {
		if (unwind_frame(p, &frame))
			break;
		if (!in_sched_functions(frame.pc)) {
			wchan = frame.pc;
			break;
		}
	}
	put_task_stack(p);
	return wchan;
}

/*
 * Waits for an interrupt with interrupts masked: a pending one ends the
 * wait. An interrupt the priority mask holds back never reaches the CPU
 * and would not end it, so with priority masking PSTATE masks instead
 * while the priority mask is open.
 */
void cpu_do_idle(void)
{
	if (irqs_masked_by_priority()) {
		unsigned long daif_bits;
		asm volatile("mrs %0, daif" : "=r"(daif_bits) : : "memory");
		write_daif(daif_bits | PSR_I_BIT | PSR_F_BIT);
		u32 pmr = gic_read_pmr();
		gic_write_pmr(GIC_PRIO_IRQON | GIC_PRIO_PSR_I_SET);
		dsb(sy);
		wfi();
		gic_write_pmr(pmr);
		write_daif(daif_bits);
		return;
	}
	dsb(sy);
	wfi();
}

void arch_cpu_idle(void)
{
	cpu_do_idle();
	local_irq_enable();
}

/* The other CPUs stop first, so nothing runs on while this one halts or resets. */
void machine_halt(void)
{
	local_daif_mask();
	smp_send_stop();
	for (;;)
		wfi();
}

void machine_power_off(void)
{
	local_daif_mask();
	smp_send_stop();
	// Declared not to return, so a machine still running halts here,
	// saying why: without a power-off method (no usable PSCI) the halt is
	// all it can do.
	if (pm_power_off) {
		pm_power_off();
		pr_emerg("Power off failed -- System halted\n");
	} else {
		pr_emerg("Power off not available -- System halted\n");
	}
	machine_halt();
}

void machine_restart(const char *cmd)
{
	local_daif_mask();
	smp_send_stop();
	// PENDING(efi): efi_reboot (EFI runtime services) before the restart handlers.
	do_kernel_restart(cmd);
	pr_emerg("Reboot failed -- System halted\n");
	machine_halt();
}

static void print_pstate(const struct pt_regs *regs)
{
	u64 pstate = regs->pstate;
	const char nzcv[] = {
		pstate & PSR_N_BIT ? 'N' : 'n', pstate & PSR_Z_BIT ? 'Z' : 'z',
		pstate & PSR_C_BIT ? 'C' : 'c', pstate & PSR_V_BIT ? 'V' : 'v', '\0',
	};

	if (compat_user_mode(regs)) {
		printk("pstate: %08llx (%s %c %s %s %c%c%c)\n", static_cast<unsigned long long>(pstate), nzcv,
		       pstate & PSR_AA32_Q_BIT ? 'Q' : 'q', pstate & PSR_AA32_T_BIT ? "T32" : "A32",
		       pstate & PSR_AA32_E_BIT ? "BE" : "LE", pstate & PSR_AA32_A_BIT ? 'A' : 'a',
		       pstate & PSR_AA32_I_BIT ? 'I' : 'i', pstate & PSR_AA32_F_BIT ? 'F' : 'f');
	} else {
		static constexpr const char *const btypes[] = { "--", "jc", "-c", "j-" };
		const char *btype_str = btypes[(pstate & PSR_BTYPE_MASK) >> PSR_BTYPE_SHIFT];

		printk("pstate: %08llx (%s %c%c%c%c %cPAN %cUAO BTYPE=%s)\n",
		       static_cast<unsigned long long>(pstate), nzcv,
		       pstate & PSR_D_BIT ? 'D' : 'd', pstate & PSR_A_BIT ? 'A' : 'a',
		       pstate & PSR_I_BIT ? 'I' : 'i', pstate & PSR_F_BIT ? 'F' : 'f',
		       pstate & PSR_PAN_BIT ? '+' : '-', pstate & PSR_UAO_BIT ? '+' : '-', btype_str);
	}
}

void __show_regs(struct pt_regs *regs)
{
	int i, top_reg;
	u64 lr, sp;

	if (compat_user_mode(regs)) {
		lr = regs->regs[14];
		sp = regs->regs[13];
		top_reg = 12;
	} else {
		lr = regs->regs[30];
		sp = regs->sp;
		top_reg = 29;
	}

	show_regs_print_info(KERN_DEFAULT);
	print_pstate(regs);

	if (!user_mode(regs)) {
		printk("pc : %pS\n", reinterpret_cast<void *>(regs->pc));
		printk("lr : %pS\n", reinterpret_cast<void *>(lr));
	} else {
		printk("pc : %016llx\n", static_cast<unsigned long long>(regs->pc));
		printk("lr : %016llx\n", static_cast<unsigned long long>(lr));
	}
	printk("sp : %016llx\n", static_cast<unsigned long long>(sp));
	if (irqs_masked_by_priority())
		printk("pmr_save: %08llx\n", static_cast<unsigned long long>(regs->pmr_save));

	// Two per line from the top; an odd top register pairs with the next one down.
	i = top_reg;
	while (i >= 0) {
		printk("x%-2d: %016llx ", i, static_cast<unsigned long long>(regs->regs[i]));
		i--;
		if (i % 2 == 0) {
			pr_cont("x%-2d: %016llx ", i, static_cast<unsigned long long>(regs->regs[i]));
			i--;
		}
		pr_cont("\n");
	}
}

void show_regs(struct pt_regs *regs)
{
	__show_regs(regs);
	dump_backtrace(regs, nullptr);
}

}
