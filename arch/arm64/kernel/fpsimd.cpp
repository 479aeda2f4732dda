/*
 * FP/SIMD and SVE register state of user tasks, kernel-mode NEON and EFI
 * calls, and the FP/SIMD and SVE traps from user mode.
 *
 * The registers are switched lazily: a task's state stays in the CPU when
 * it is switched out and is loaded only when it returns to user mode on a
 * CPU that no longer holds it. Task T's registers are live in CPU C
 * exactly when C's fpsimd_last_state.st is T's state and T's fpsimd_cpu
 * is C; while T runs, TF_FOREIGN_FPSTATE says the CPU's registers are not
 * T's and must be loaded before T returns to user mode.
 *
 * The per-CPU busy flag serialises ownership changes on a CPU against
 * themselves and against kernel-mode NEON; its holders run with
 * preemption disabled.
 *
 * PENDING(pm): the CPU power-management notifier (CPU idle states) that saves
 * and flushes the state on entry to a low-power state.
 */
#include <asm/cpufeature.h>
#include <asm/esr.h>
#include <asm/exception.h>
#include <asm/fpsimd.h>
#include <asm/hwcap.h>
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/sysreg.h>
#include <asm/traps.h>
#include <tovek/bottom_half.h>
#include <tovek/bug.h>
#include <tovek/compiler.h>
#include <tovek/cpuhotplug.h>
#include <tovek/hardirq.h>
#include <tovek/init.h>
#include <tovek/percpu.h>
#include <tovek/preempt.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/signal.h>
#include <tovek/slab.h>
#include <tovek/string.h>

#define ESR_ELx_FP_EXC_TFV (1UL << 23)

DEFINE_PER_CPU(struct fpsimd_last_state_struct, fpsimd_last_state);
DEFINE_PER_CPU(bool, fpsimd_context_busy);

/* For EFI calls made where kernel-mode NEON is not allowed. */
DEFINE_PER_CPU(struct user_fpsimd_state, efi_fpsimd_state);
DEFINE_PER_CPU(bool, efi_fpsimd_state_used);
DEFINE_PER_CPU(bool, efi_sve_state_used);
DEFINE_PER_CPU(void *, efi_sve_state);

namespace {

void __get_cpu_fpsimd_context(void)
{
	bool busy = __this_cpu_read(fpsimd_context_busy);
	__this_cpu_write(fpsimd_context_busy, true);
	WARN_ON(busy);
}

/* Takes the busy flag: the caller may then change this CPU's FP/SIMD ownership. */
void get_cpu_fpsimd_context(void)
{
	preempt_disable();
	__get_cpu_fpsimd_context();
}

void __put_cpu_fpsimd_context(void)
{
	bool busy = __this_cpu_read(fpsimd_context_busy);
	__this_cpu_write(fpsimd_context_busy, false);
	WARN_ON(!busy);
}

void put_cpu_fpsimd_context(void)
{
	__put_cpu_fpsimd_context();
	preempt_enable();
}

bool preemptible_here(void)
{
	return preempt_count() == 0 && !irqs_disabled();
}

bool have_cpu_fpsimd_context(void)
{
	return __this_cpu_read(fpsimd_context_busy);
}

void sve_user_enable(void)
{
	u64 cpacr = read_sysreg(cpacr_el1);
	if (!(cpacr & CPACR_EL1_ZEN_EL0EN))
		write_sysreg(cpacr | CPACR_EL1_ZEN_EL0EN, cpacr_el1);
}

void sve_user_disable(void)
{
	u64 cpacr = read_sysreg(cpacr_el1);
	if (cpacr & CPACR_EL1_ZEN_EL0EN)
		write_sysreg(cpacr & ~CPACR_EL1_ZEN_EL0EN, cpacr_el1);
}

void *sve_pffr(void *sve_state, unsigned int vl)
{
	return static_cast<char *>(sve_state) + sve_ffr_offset(vl);
}

/* Loads the current task's registers from its saved state. */
void task_fpsimd_load(void)
{
	struct thread_struct *t = &current->thread;

	WARN_ON(!system_supports_fpsimd());
	WARN_ON(!have_cpu_fpsimd_context());
	if (system_supports_sve() && test_thread_flag(TF_SVE))
		sve_load_state(sve_pffr(t->sve_state, t->sve_vl), &t->uw.fpsimd_state.fpsr,
			       sve_vq_from_vl(t->sve_vl) - 1);
	else
		fpsimd_load_state(&t->uw.fpsimd_state);
}

/*
 * Saves the current task's registers if they are live in this CPU, to
 * where this CPU's ownership record says they belong.
 */
void fpsimd_save(void)
{
	struct fpsimd_last_state_struct *last = this_cpu_ptr(&fpsimd_last_state);

	WARN_ON(!system_supports_fpsimd());
	WARN_ON(!have_cpu_fpsimd_context());
	// A task that never loaded its state (the boot task) has nothing bound here.
	if (test_thread_flag(TF_FOREIGN_FPSTATE) || !last->st)
		return;
	if (system_supports_sve() && test_thread_flag(TF_SVE)) {
		// The state cannot be saved at another length: the task cannot go on.
		if (WARN_ON(sve_get_vl() != last->sve_vl)) {
			force_sig(SIGKILL);
			return;
		}
		sve_save_state(sve_pffr(last->sve_state, last->sve_vl), &last->st->fpsr);
	} else {
		fpsimd_save_state(last->st);
	}
}

/* Records the current task as the owner of this CPU's registers. */
void fpsimd_bind_task_to_cpu(void)
{
	struct fpsimd_last_state_struct *last = this_cpu_ptr(&fpsimd_last_state);

	WARN_ON(!system_supports_fpsimd());
	last->st = &current->thread.uw.fpsimd_state;
	last->sve_state = current->thread.sve_state;
	last->sve_vl = current->thread.sve_vl;
	current->thread.fpsimd_cpu = smp_processor_id();
	if (system_supports_sve()) {
		if (test_thread_flag(TF_SVE))
			sve_user_enable();
		else
			sve_user_disable();
	}
}

/* This CPU's registers belong to nobody: whoever runs next loads its own. */
void fpsimd_flush_cpu_state(void)
{
	WARN_ON(!system_supports_fpsimd());
	__this_cpu_write(fpsimd_last_state.st, static_cast<struct user_fpsimd_state *>(nullptr));
	set_thread_flag(TF_FOREIGN_FPSTATE);
}

int fpsimd_cpu_dead(unsigned int cpu)
{
	per_cpu(fpsimd_last_state.st, cpu) = nullptr;
	return 0;
}

} // namespace

extern "C" void sve_user_discard(void)
{
	// EL0 access is granted only to a task with TF_SVE: without it there
	// is nothing to revoke. Other CPUs may change the task's flags, hence
	// the atomic clear.
	if (!test_thread_flag(TF_SVE))
		return;
	clear_thread_flag(TF_SVE);
	sve_user_disable();
}

extern "C" {

void fpsimd_thread_switch(struct task_struct *next)
{
	if (!system_supports_fpsimd())
		return;

	__get_cpu_fpsimd_context();
	fpsimd_save();
	// Next's registers are still here only if nobody took this CPU's since.
	bool wrong_task = __this_cpu_read(fpsimd_last_state.st) != &next->thread.uw.fpsimd_state;
	bool wrong_cpu = next->thread.fpsimd_cpu != static_cast<unsigned int>(smp_processor_id());
	if (wrong_task || wrong_cpu)
		set_tsk_thread_flag(next, TF_FOREIGN_FPSTATE);
	else
		clear_tsk_thread_flag(next, TF_FOREIGN_FPSTATE);
	__put_cpu_fpsimd_context();
}

void fpsimd_restore_current_state(void)
{
	if (!system_supports_fpsimd()) {
		clear_thread_flag(TF_FOREIGN_FPSTATE);
		return;
	}
	get_cpu_fpsimd_context();
	if (test_and_clear_thread_flag(TF_FOREIGN_FPSTATE)) {
		task_fpsimd_load();
		fpsimd_bind_task_to_cpu();
	}
	put_cpu_fpsimd_context();
}

void fpsimd_preserve_current_state(void)
{
	if (!system_supports_fpsimd())
		return;
	get_cpu_fpsimd_context();
	fpsimd_save();
	put_cpu_fpsimd_context();
}

/* Before a signal frame is written: its FP/SIMD record needs the V registers even of an SVE task. */
void fpsimd_signal_preserve_current_state(void)
{
	fpsimd_preserve_current_state();
	if (system_supports_sve() && test_thread_flag(TF_SVE))
		sve_to_fpsimd(current);
}

void fpsimd_update_current_state(const struct user_fpsimd_state *state)
{
	if (WARN_ON(!system_supports_fpsimd()))
		return;
	get_cpu_fpsimd_context();
	current->thread.uw.fpsimd_state = *state;
	if (system_supports_sve() && test_thread_flag(TF_SVE))
		fpsimd_to_sve(current);
	task_fpsimd_load();
	fpsimd_bind_task_to_cpu();
	clear_thread_flag(TF_FOREIGN_FPSTATE);
	put_cpu_fpsimd_context();
}

void fpsimd_flush_task_state(struct task_struct *t)
{
	t->thread.fpsimd_cpu = FPSIMD_NO_CPU;
	if (!system_supports_fpsimd())
		return;
	barrier();
	set_tsk_thread_flag(t, TF_FOREIGN_FPSTATE);
	barrier();
}

/* At exec: the new program starts with zeroed registers, no SVE and its vector length. */
void fpsimd_flush_thread(void)
{
	if (!system_supports_fpsimd())
		return;

	get_cpu_fpsimd_context();
	fpsimd_flush_task_state(current);
	memset(&current->thread.uw.fpsimd_state, 0, sizeof(current->thread.uw.fpsimd_state));
	if (system_supports_sve()) {
		clear_thread_flag(TF_SVE);
		sve_free(current);

		int vl = current->thread.sve_vl_onexec ? static_cast<int>(current->thread.sve_vl_onexec)
						       : get_sve_default_vl();
		if (WARN_ON(!sve_vl_valid(vl)))
			vl = SVE_VL_MIN;
		int supported_vl = find_supported_vector_length(vl);
		if (WARN_ON(supported_vl != vl))
			vl = supported_vl;
		current->thread.sve_vl = vl;
		if (!test_thread_flag(TF_SVE_VL_INHERIT))
			current->thread.sve_vl_onexec = 0;
	}
	put_cpu_fpsimd_context();
}

/* A task may die in the middle of SVE use: its buffer goes whatever its flags say. */
void fpsimd_release_task(struct task_struct *t)
{
	kfree(t->thread.sve_state);
	t->thread.sve_state = nullptr;
}

void fpsimd_save_and_flush_cpu_state(void)
{
	if (!system_supports_fpsimd())
		return;
	WARN_ON(preemptible_here());
	__get_cpu_fpsimd_context();
	fpsimd_save();
	fpsimd_flush_cpu_state();
	__put_cpu_fpsimd_context();
}

/* For a guest's registers: this CPU holds st (and sve_state) from now on. */
void fpsimd_bind_state_to_cpu(struct user_fpsimd_state *st, void *sve_state, unsigned int sve_vl)
{
	struct fpsimd_last_state_struct *last = this_cpu_ptr(&fpsimd_last_state);

	WARN_ON(!system_supports_fpsimd());
	WARN_ON(!in_softirq() && !irqs_disabled());
	last->st = st;
	last->sve_state = sve_state;
	last->sve_vl = sve_vl;
}

/* ------------------------------------------------ kernel-mode NEON */

bool may_use_simd(void)
{
	return system_capabilities_finalized() && system_supports_fpsimd() && !in_hardirq() &&
	       !irqs_disabled() && !in_nmi() && !this_cpu_read(fpsimd_context_busy);
}

void kernel_neon_begin(void)
{
	if (WARN_ON(!system_supports_fpsimd()))
		return;
	// Sections do not nest, and interrupt context never has one.
	BUG_ON(!may_use_simd());

	get_cpu_fpsimd_context();
	fpsimd_save();
	fpsimd_flush_cpu_state();
}

void kernel_neon_end(void)
{
	if (!system_supports_fpsimd())
		return;
	put_cpu_fpsimd_context();
}

void __efi_fpsimd_begin(void)
{
	if (!system_supports_fpsimd())
		return;
	WARN_ON(preemptible_here());

	if (may_use_simd()) {
		kernel_neon_begin();
		return;
	}
	// One slot per CPU: only an NMI could nest here, and none calls these.
	WARN_ON(__this_cpu_read(efi_fpsimd_state_used));
	void *sve_buf = __this_cpu_read(efi_sve_state);
	if (system_supports_sve() && sve_buf) {
		sve_save_state(sve_pffr(sve_buf, static_cast<unsigned int>(sve_max_vl)),
			       &this_cpu_ptr(&efi_fpsimd_state)->fpsr);
		__this_cpu_write(efi_sve_state_used, true);
	} else {
		fpsimd_save_state(this_cpu_ptr(&efi_fpsimd_state));
	}
	__this_cpu_write(efi_fpsimd_state_used, true);
}

void __efi_fpsimd_end(void)
{
	if (!system_supports_fpsimd())
		return;

	bool used = __this_cpu_read(efi_fpsimd_state_used);
	__this_cpu_write(efi_fpsimd_state_used, false);
	if (!used) {
		kernel_neon_end();
		return;
	}
	if (system_supports_sve() && __this_cpu_read(efi_sve_state_used)) {
		sve_load_state(sve_pffr(__this_cpu_read(efi_sve_state), static_cast<unsigned int>(sve_max_vl)),
			       &this_cpu_ptr(&efi_fpsimd_state)->fpsr, sve_vq_from_vl(sve_get_vl()) - 1);
		__this_cpu_write(efi_sve_state_used, false);
	} else {
		fpsimd_load_state(this_cpu_ptr(&efi_fpsimd_state));
	}
}

struct user_library_fpsimd user_library_fpsimd_begin(void)
{
	struct user_library_fpsimd saved = {};
	// Until the capabilities are final no task has run in user mode and no
	// kernel-mode NEON section exists (both need them): the registers hold
	// nothing to keep, and the per-CPU slots may not be reachable yet.
	if (!system_capabilities_finalized())
		return saved;
	// Nothing may switch this CPU's ownership while the library runs.
	preempt_disable();
	saved.bracketed = true;
	// Where kernel-mode NEON is not allowed the registers go to this CPU's
	// one slot: an interrupt that called a library meanwhile (from a soft
	// interrupt, say) would overwrite it, so none may come.
	if (!may_use_simd()) {
		saved.masked = true;
		local_irq_save(saved.flags);
	}
	__efi_fpsimd_begin();
	return saved;
}

void user_library_fpsimd_end(struct user_library_fpsimd saved)
{
	if (!saved.bracketed)
		return;
	__efi_fpsimd_end();
	if (saved.masked)
		local_irq_restore(saved.flags);
	preempt_enable();
}

/* ------------------------------------------------ traps from user mode */

/* FP/SIMD access is never trapped: a trap here is a kernel bug. */
void do_fpsimd_acc(unsigned long esr, struct pt_regs *regs)
{
	WARN_ON(1);
}

/* The first SVE instruction since the last system call, exec or length change. */
void do_sve_acc(unsigned long esr, struct pt_regs *regs)
{
	if (!system_supports_sve()) {
		force_signal_inject(SIGILL, ILL_ILLOPC, regs->pc, 0);
		return;
	}

	sve_alloc(current);
	// Without a buffer the task's SVE state has nowhere to live.
	if (!current->thread.sve_state) {
		force_sig(SIGKILL);
		return;
	}

	get_cpu_fpsimd_context();
	if (test_and_set_bit(TF_SVE, &current_thread_info()->flags))
		WARN_ON(1);

	if (!test_thread_flag(TF_FOREIGN_FPSTATE)) {
		// Live: keep V0-V31 and zero the rest, at the task's length.
		unsigned long vq_minus_one = sve_vq_from_vl(current->thread.sve_vl) - 1;
		sve_set_vq(vq_minus_one);
		sve_flush_live(vq_minus_one);
		fpsimd_bind_task_to_cpu();
	} else {
		// Saved: the return to user mode loads the state as SVE.
		fpsimd_to_sve(current);
		fpsimd_flush_task_state(current);
	}
	put_cpu_fpsimd_context();
}

void do_fpsimd_exc(unsigned long esr, struct pt_regs *regs)
{
	static constexpr int codes[] = { FPE_FLTINV, FPE_FLTDIV, FPE_FLTOVF, FPE_FLTUND, FPE_FLTRES };
	int si_code = FPE_FLTUNK;

	if (esr & ESR_ELx_FP_EXC_TFV) {
		for (unsigned int i = 0; i < ARRAY_SIZE(codes); i++) {
			if (esr & (1UL << i)) {
				si_code = codes[i];
				break;
			}
		}
	}
	force_sig_fault(SIGFPE, si_code, regs->pc);
}

} // extern "C"

/* ------------------------------------------------ start-up */

static int __init fpsimd_init(void)
{
	if (elf_hwcap & (1UL << KERNEL_HWCAP_FP)) {
		// PENDING(pm): the CPU power-management notifier (CPU idle states).
		int ret = cpuhp_setup_state_nocalls(CPUHP_ARM64_FPSIMD_DEAD, "arm64/fpsimd:dead", nullptr,
						    fpsimd_cpu_dead);
		WARN_ON(ret < 0);
	} else {
		pr_notice("Floating-point is not implemented\n");
	}
	if (!(elf_hwcap & (1UL << KERNEL_HWCAP_ASIMD)))
		pr_notice("Advanced SIMD is not implemented\n");
	// PENDING(sysctl): the "abi/sve_default_vector_length" sysctl (sysctl tables):
	// its read and write are sve_default_vector_length_read/_write.
	return 0;
}
core_initcall(fpsimd_init);
