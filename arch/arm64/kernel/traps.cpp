/*
 * Synchronous exceptions that are not memory faults: undefined
 * instructions (with hooks that may emulate them), system-register and
 * cache-maintenance instructions trapped from user mode, BTI and
 * pointer-authentication failures, the BRK of BUG and WARN sites, SErrors
 * and kernel stack overflow. Also the two ways out of a fault: a signal
 * to the user task, or the oops report of die() for the kernel.
 */
#include <asm/smp.h>
#include <asm/cpufeature.h>
#include <asm/debug-monitors.h>
#include <asm/esr.h>
#include <asm/exception.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/sections.h>
#include <asm/stacktrace.h>
#include <asm/sysreg.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <tovek/clocksource/arm_arch_timer.h>
#include <tovek/bug.h>
#include <tovek/init.h>
#include <tovek/kdebug.h>
#include <tovek/kernel.h>
#include <tovek/kexec.h>
#include <tovek/list.h>
#include <tovek/module.h>
#include <tovek/preempt.h>
#include <tovek/ratelimit.h>
#include <tovek/sched.h>
#include <tovek/signal.h>
#include <tovek/spinlock.h>

#define AARCH64_INSN_SIZE 4

/* ------------------------------------------------------ class names */

namespace {

struct esr_class_name {
	unsigned int ec;
	const char *name;
};

constexpr esr_class_name known_esr_classes[] = {
	{ ESR_ELx_EC_UNKNOWN, "Unknown/Uncategorized" },
	{ ESR_ELx_EC_WFx, "WFI/WFE" },
	{ ESR_ELx_EC_CP15_32, "CP15 MCR/MRC" },
	{ ESR_ELx_EC_CP15_64, "CP15 MCRR/MRRC" },
	{ ESR_ELx_EC_CP14_MR, "CP14 MCR/MRC" },
	{ ESR_ELx_EC_CP14_LS, "CP14 LDC/STC" },
	{ ESR_ELx_EC_FP_ASIMD, "ASIMD" },
	{ ESR_ELx_EC_CP10_ID, "CP10 MRC/VMRS" },
	{ ESR_ELx_EC_PAC, "PAC" },
	{ ESR_ELx_EC_CP14_64, "CP14 MCRR/MRRC" },
	{ ESR_ELx_EC_BTI, "BTI" },
	{ ESR_ELx_EC_ILL, "PSTATE.IL" },
	{ ESR_ELx_EC_SVC32, "SVC (AArch32)" },
	{ ESR_ELx_EC_HVC32, "HVC (AArch32)" },
	{ ESR_ELx_EC_SMC32, "SMC (AArch32)" },
	{ ESR_ELx_EC_SVC64, "SVC (AArch64)" },
	{ ESR_ELx_EC_HVC64, "HVC (AArch64)" },
	{ ESR_ELx_EC_SMC64, "SMC (AArch64)" },
	{ ESR_ELx_EC_SYS64, "MSR/MRS (AArch64)" },
	{ ESR_ELx_EC_SVE, "SVE" },
	{ ESR_ELx_EC_ERET, "ERET/ERETAA/ERETAB" },
	{ ESR_ELx_EC_FPAC, "FPAC" },
	{ ESR_ELx_EC_IMP_DEF, "EL3 IMP DEF" },
	{ ESR_ELx_EC_IABT_LOW, "IABT (lower EL)" },
	{ ESR_ELx_EC_IABT_CUR, "IABT (current EL)" },
	{ ESR_ELx_EC_PC_ALIGN, "PC Alignment" },
	{ ESR_ELx_EC_DABT_LOW, "DABT (lower EL)" },
	{ ESR_ELx_EC_DABT_CUR, "DABT (current EL)" },
	{ ESR_ELx_EC_SP_ALIGN, "SP Alignment" },
	{ ESR_ELx_EC_FP_EXC32, "FP (AArch32)" },
	{ ESR_ELx_EC_FP_EXC64, "FP (AArch64)" },
	{ ESR_ELx_EC_SERROR, "SError" },
	{ ESR_ELx_EC_BREAKPT_LOW, "Breakpoint (lower EL)" },
	{ ESR_ELx_EC_BREAKPT_CUR, "Breakpoint (current EL)" },
	{ ESR_ELx_EC_SOFTSTP_LOW, "Software Step (lower EL)" },
	{ ESR_ELx_EC_SOFTSTP_CUR, "Software Step (current EL)" },
	{ ESR_ELx_EC_WATCHPT_LOW, "Watchpoint (lower EL)" },
	{ ESR_ELx_EC_WATCHPT_CUR, "Watchpoint (current EL)" },
	{ ESR_ELx_EC_BKPT32, "BKPT (AArch32)" },
	{ ESR_ELx_EC_VECTOR32, "Vector catch (AArch32)" },
	{ ESR_ELx_EC_BRK64, "BRK (AArch64)" },
};

struct esr_class_table {
	const char *name[ESR_ELx_EC_MAX + 1];
};

consteval esr_class_table build_esr_class_str()
{
	esr_class_table t = {};
	for (auto &n : t.name)
		n = "UNRECOGNIZED EC";
	for (auto &k : known_esr_classes)
		t.name[k.ec] = k.name;
	return t;
}

} // namespace

static constexpr esr_class_table esr_class_str = build_esr_class_str();

extern "C" const char *esr_get_class_string(u32 esr)
{
	return esr_class_str.name[ESR_ELx_EC(esr)];
}

/* ------------------------------------------------- reading the code */

/* Register Rt of an instruction; 31 is the zero register here. */
static inline u64 pt_regs_read_reg(const struct pt_regs *regs, int r)
{
	return r == 31 ? 0 : regs->regs[r];
}

static inline void pt_regs_write_reg(struct pt_regs *regs, int r, u64 val)
{
	if (r != 31)
		regs->regs[r] = val;
}

static bool read_user_insn(unsigned long addr, u32 *insn)
{
	if (!IS_ALIGNED(addr, AARCH64_INSN_SIZE))
		return false;
	return copy_from_user(insn, reinterpret_cast<const void *>(addr), sizeof(*insn)) == 0;
}

static bool in_range(unsigned long addr, const char *start, const char *end)
{
	return addr >= reinterpret_cast<unsigned long>(start) && addr < reinterpret_cast<unsigned long>(end);
}

/*
 * PENDING(uaccess): aarch64_insn_read (a fault-tolerant kernel read); until it
 * exists only the image text and init text (never freed yet) are known
 * to be mapped, and any other address counts as unreadable.
 */
static bool read_kernel_insn(unsigned long addr, u32 *insn)
{
	if (!IS_ALIGNED(addr, AARCH64_INSN_SIZE) ||
	    (!in_range(addr, _text, _etext) && !in_range(addr, __inittext_begin, __inittext_end)))
		return false;
	*insn = *reinterpret_cast<const volatile u32 *>(addr);
	return true;
}

/* ------------------------------------------- undefined instructions */

static LIST_HEAD(undef_hook);
static DEFINE_RAW_SPINLOCK(undef_lock);

extern "C" void register_undef_hook(struct undef_hook *hook)
{
	raw_spin_lock_irqsave_guard g(&undef_lock);
	list_add(&hook->node, &undef_hook);
}

extern "C" void unregister_undef_hook(struct undef_hook *hook)
{
	raw_spin_lock_irqsave_guard g(&undef_lock);
	list_del(&hook->node);
}

/* 0 when a hook handled the instruction. */
static int call_undef_hook(struct pt_regs *regs)
{
	unsigned long pc = instruction_pointer(regs);
	int (*fn)(struct pt_regs *regs, u32 instr) = nullptr;
	struct undef_hook *hook;
	u32 instr;

	if (!(user_mode(regs) ? read_user_insn(pc, &instr) : read_kernel_insn(pc, &instr)))
		return 1;

	{
		raw_spin_lock_irqsave_guard g(&undef_lock);
		// Hooks are added at the head: the last match is the earliest registered.
		list_for_each_entry(hook, &undef_hook, node)
			if ((instr & hook->instr_mask) == hook->instr_val &&
			    (regs->pstate & hook->pstate_mask) == hook->pstate_val)
				fn = hook->fn;
	}
	return fn ? fn(regs, instr) : 1;
}

extern "C" void arm64_skip_faulting_instruction(struct pt_regs *regs, unsigned long size)
{
	regs->pc += size;

	// A stepping debugger must see the emulated instruction complete.
	if (user_mode(regs))
		user_fastforward_single_step(current);

	if (!compat_user_mode(regs))
		regs->pstate &= ~static_cast<u64>(PSR_BTYPE_MASK);
}

extern "C" void do_undefinstr(struct pt_regs *regs)
{
	// PENDING(compat): aarch32_break_handler, once AArch32 user tasks exist.
	if (call_undef_hook(regs) == 0)
		return;

	BUG_ON(!user_mode(regs));
	force_signal_inject(SIGILL, ILL_ILLOPC, regs->pc, 0);
}

extern "C" void do_bti(struct pt_regs *regs)
{
	BUG_ON(!user_mode(regs));
	force_signal_inject(SIGILL, ILL_ILLOPC, regs->pc, 0);
}

extern "C" void do_ptrauth_fault(struct pt_regs *regs, unsigned long esr)
{
	BUG_ON(!user_mode(regs));
	force_signal_inject(SIGILL, ILL_ILLOPN, regs->pc, esr);
}

extern "C" void bad_el0_sync(struct pt_regs *regs, int reason, unsigned long esr)
{
	current->thread.fault_address = 0;
	current->thread.fault_code = esr;
	arm64_force_sig_fault(SIGILL, ILL_ILLOPC, regs->pc, "Bad EL0 synchronous exception");
}

/* ------------------------------ system instructions trapped from EL0 */

static constexpr u32 sys64_esr(u32 op0, u32 op1, u32 crn, u32 crm, u32 op2)
{
	return (op0 << ESR_ELx_SYS64_ISS_OP0_SHIFT) | (op1 << ESR_ELx_SYS64_ISS_OP1_SHIFT) |
	       (crn << ESR_ELx_SYS64_ISS_CRN_SHIFT) | (crm << ESR_ELx_SYS64_ISS_CRM_SHIFT) |
	       (op2 << ESR_ELx_SYS64_ISS_OP2_SHIFT);
}

static constexpr u32 SYS64_OP0_MASK = sys64_esr(3, 0, 0, 0, 0);
static constexpr u32 SYS64_OP1_MASK = sys64_esr(0, 7, 0, 0, 0);
static constexpr u32 SYS64_CRN_MASK = sys64_esr(0, 0, 15, 0, 0);
static constexpr u32 SYS64_CRM_MASK = sys64_esr(0, 0, 0, 15, 0);
static constexpr u32 SYS64_OP2_MASK = sys64_esr(0, 0, 0, 0, 7);
static constexpr u32 SYS64_DIR_READ = ESR_ELx_SYS64_ISS_DIR_READ;

/* One system register read: everything but Rt. */
static constexpr u32 SYS64_MRS_MASK = SYS64_OP0_MASK | SYS64_OP1_MASK | SYS64_CRN_MASK |
				      SYS64_CRM_MASK | SYS64_OP2_MASK | SYS64_DIR_READ;
static constexpr u32 SYS64_CACHE_MASK = SYS64_OP0_MASK | SYS64_OP1_MASK | SYS64_CRN_MASK |
					SYS64_OP2_MASK | SYS64_DIR_READ;
static constexpr u32 SYS64_ID_SPACE_MASK = SYS64_OP0_MASK | SYS64_OP1_MASK | SYS64_CRN_MASK |
					   SYS64_DIR_READ;
static constexpr u32 WFx_WFI_MASK = ESR_ELx_EC_MASK | 1;

static_assert(SYS64_CACHE_MASK == 0x3ffc01 && sys64_esr(1, 3, 7, 0, 1) == 0x12dc00);
static_assert(SYS64_MRS_MASK == 0x3ffc1f);
static_assert((sys64_esr(3, 3, 0, 0, 1) | SYS64_DIR_READ) == 0x32c001);	// CTR_EL0
static_assert((sys64_esr(3, 3, 14, 0, 2) | SYS64_DIR_READ) == 0x34f801);	// CNTVCT_EL0
static_assert((sys64_esr(3, 3, 14, 0, 0) | SYS64_DIR_READ) == 0x30f801);	// CNTFRQ_EL0
static_assert(SYS64_ID_SPACE_MASK == 0x31fc01);
static_assert(WFx_WFI_MASK == 0xfc000001);

static inline int sys64_rt(unsigned long esr)
{
	return (esr & ESR_ELx_SYS64_ISS_RT_MASK) >> ESR_ELx_SYS64_ISS_RT_SHIFT;
}

static inline unsigned int sys64_field(unsigned long esr, unsigned int shift, unsigned int mask)
{
	return (esr >> shift) & mask;
}

/* CRm of DC and IC by VA. */
#define CRM_IC_IVAU 5
#define CRM_DC_CVAC 10
#define CRM_DC_CVAU 11
#define CRM_DC_CVAP 12
#define CRM_DC_CVADP 13
#define CRM_DC_CIVAC 14

/*
 * Whether user mode could read addr right now. Cache maintenance by VA
 * need not fault on an unmapped address (QEMU performs none at all), so
 * the address is translated first; the caller keeps interrupts masked
 * until its instruction is done, so that nothing on this CPU changes the
 * translation in between.
 */
static bool user_addr_readable(unsigned long addr)
{
	asm volatile("at s1e0r, %0" : : "r"(addr));
	isb();
	return !(read_sysreg(par_el1) & 1);
}

/* Performs the maintenance when user mode could have done it itself. */
static bool user_cache_maint(unsigned int crm, unsigned long addr)
{
	unsigned long flags = arch_local_irq_save();
	bool ok = user_addr_readable(addr);

	if (ok) {
		switch (crm) {
		case CRM_DC_CIVAC:
			asm volatile("dc civac, %0" : : "r"(addr) : "memory");
			break;
		case CRM_DC_CVAP:
			asm volatile("sys #3, c7, c12, #1, %0" : : "r"(addr) : "memory");
			break;
		case CRM_DC_CVADP:
			asm volatile("sys #3, c7, c13, #1, %0" : : "r"(addr) : "memory");
			break;
		case CRM_IC_IVAU:
			asm volatile("ic ivau, %0" : : "r"(addr) : "memory");
			break;
		}
	}
	arch_local_irq_restore(flags);
	return ok;
}

static void user_cache_maint_handler(unsigned long esr, struct pt_regs *regs)
{
	unsigned long address = untagged_addr(pt_regs_read_reg(regs, sys64_rt(esr)));
	unsigned int crm = sys64_field(esr, ESR_ELx_SYS64_ISS_CRM_SHIFT, 0xf);

	switch (crm) {
	case CRM_DC_CVAU: // a clean alone is not enough on the CPUs whose errata need these trapped
	case CRM_DC_CVAC:
	case CRM_DC_CIVAC:
		crm = CRM_DC_CIVAC;
		break;
	case CRM_DC_CVAP:
	case CRM_DC_CVADP:
	case CRM_IC_IVAU:
		break;
	default:
		force_signal_inject(SIGILL, ILL_ILLOPC, regs->pc, 0);
		return;
	}

	if (address >= current_thread_info()->addr_limit || !user_cache_maint(crm, address))
		arm64_notify_segfault(address);
	else
		arm64_skip_faulting_instruction(regs, AARCH64_INSN_SIZE);
}

/* The trapped register read answers val in Rt and goes on after it. */
static void emulate_read(unsigned long esr, struct pt_regs *regs, u64 val)
{
	pt_regs_write_reg(regs, sys64_rt(esr), val);
	arm64_skip_faulting_instruction(regs, AARCH64_INSN_SIZE);
}

static void ctr_read_handler(unsigned long esr, struct pt_regs *regs)
{
	u64 val = arm64_ftr_reg_user_value(&arm64_ftr_reg_ctrel0);

	// With erratum 1542419 user space must invalidate the I-cache itself
	// (DIC hidden), and an IminLine of 14 (64 KB) makes it do so once a page.
	if (cpus_have_const_cap(ARM64_WORKAROUND_1542419)) {
		val &= ~(1ULL << CTR_EL0_DIC_SHIFT);
		val = (val & ~(0xfULL << CTR_EL0_IMINLINE_SHIFT)) | (14ULL << CTR_EL0_IMINLINE_SHIFT);
	}
	emulate_read(esr, regs, val);
}

static void cntvct_read_handler(unsigned long esr, struct pt_regs *regs)
{
	emulate_read(esr, regs, arch_timer_read_counter());
}

static void cntfrq_read_handler(unsigned long esr, struct pt_regs *regs)
{
	emulate_read(esr, regs, arch_timer_get_rate());
}

/* The identifier of the system register a trapped MRS or MSR names. */
static u32 esr_sys64_to_sysreg(unsigned long esr)
{
	return sys_reg(sys64_field(esr, ESR_ELx_SYS64_ISS_OP0_SHIFT, 3),
		       sys64_field(esr, ESR_ELx_SYS64_ISS_OP1_SHIFT, 7),
		       sys64_field(esr, ESR_ELx_SYS64_ISS_CRN_SHIFT, 0xf),
		       sys64_field(esr, ESR_ELx_SYS64_ISS_CRM_SHIFT, 0xf),
		       sys64_field(esr, ESR_ELx_SYS64_ISS_OP2_SHIFT, 7));
}

static void mrs_handler(unsigned long esr, struct pt_regs *regs)
{
	if (do_emulate_mrs(regs, esr_sys64_to_sysreg(esr), sys64_rt(esr)) != 0)
		force_signal_inject(SIGILL, ILL_ILLOPC, regs->pc, 0);
}

static void wfi_handler(unsigned long esr, struct pt_regs *regs)
{
	arm64_skip_faulting_instruction(regs, AARCH64_INSN_SIZE);
}

struct sys64_hook {
	u32 esr_mask;
	u32 esr_val;
	void (*handler)(unsigned long esr, struct pt_regs *regs);
};

static constexpr sys64_hook sys64_hooks[] = {
	{ SYS64_CACHE_MASK, sys64_esr(1, 3, 7, 0, 1), user_cache_maint_handler },
	{ SYS64_MRS_MASK, sys64_esr(3, 3, 0, 0, 1) | SYS64_DIR_READ, ctr_read_handler },
	{ SYS64_MRS_MASK, sys64_esr(3, 3, 14, 0, 2) | SYS64_DIR_READ, cntvct_read_handler },
	{ SYS64_MRS_MASK, sys64_esr(3, 3, 14, 0, 0) | SYS64_DIR_READ, cntfrq_read_handler },
	{ SYS64_ID_SPACE_MASK, sys64_esr(3, 0, 0, 0, 0) | SYS64_DIR_READ, mrs_handler },
	{ WFx_WFI_MASK, ESR_ELx_EC_WFx << ESR_ELx_EC_SHIFT, wfi_handler },
};

extern "C" void do_sysinstr(unsigned long esr, struct pt_regs *regs)
{
	for (const auto &hook : sys64_hooks) {
		if ((esr & hook.esr_mask) == hook.esr_val) {
			hook.handler(esr, regs);
			return;
		}
	}
	// Instructions new to the trap may have been plainly undefined before.
	do_undefinstr(regs);
}

/* ------------------------------------------------ signalling a task */

extern "C" {
int show_unhandled_signals;
}

static void arm64_show_signal(int signo, const char *str)
{
	// At most 10 reports in 5 seconds, system-wide.
	static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	struct task_struct *tsk = current;
	unsigned long esr = tsk->thread.fault_code;

	if (!show_unhandled_signals || !unhandled_signal(tsk, signo) || !__ratelimit(&rs))
		return;

	pr_info("%s[%d]: unhandled exception: ", tsk->comm, tsk->pid);
	if (esr)
		pr_cont("%s, ESR 0x%08x, ", esr_get_class_string(static_cast<u32>(esr)),
			static_cast<unsigned int>(esr));
	pr_cont("%s", str);
	// PENDING(vma): print_vma_addr (" in " and the mapping holding the PC).
	pr_cont("\n");
	__show_regs(task_pt_regs(tsk));
}

extern "C" void arm64_force_sig_fault(int signo, int code, unsigned long far, const char *str)
{
	arm64_show_signal(signo, str);
	if (signo == SIGKILL)
		force_sig(SIGKILL);
	else
		force_sig_fault(signo, code, far);
}

extern "C" void arm64_force_sig_mceerr(int code, unsigned long far, short lsb, const char *str)
{
	arm64_show_signal(SIGBUS, str);
	force_sig_mceerr(code, far, lsb);
}

extern "C" void arm64_force_sig_ptrace_errno_trap(int errno, unsigned long far, const char *str)
{
	arm64_show_signal(SIGTRAP, str);
	force_sig_ptrace_errno_trap(errno, far);
}

extern "C" void arm64_notify_die(const char *str, struct pt_regs *regs, int signo, int sicode,
				 unsigned long far, unsigned long err)
{
	if (user_mode(regs)) {
		WARN_ON(regs != current_pt_regs());
		current->thread.fault_address = 0;
		current->thread.fault_code = err;
		arm64_force_sig_fault(signo, sicode, far, str);
	} else {
		die(str, regs, static_cast<long>(err));
	}
}

extern "C" void force_signal_inject(int signal, int code, unsigned long address, unsigned long err)
{
	struct pt_regs *regs = current_pt_regs();
	const char *desc;

	if (WARN_ON(!user_mode(regs)))
		return;

	switch (signal) {
	case SIGILL:
		desc = "undefined instruction";
		break;
	case SIGSEGV:
		desc = "illegal memory access";
		break;
	default:
		desc = "unknown or unrecoverable error";
		break;
	}

	// A signal whose siginfo would carry garbage is turned into SIGKILL.
	if (WARN_ON(signal != SIGKILL && !siginfo_layout_is_fault(signal, code)))
		signal = SIGKILL;

	arm64_notify_die(desc, regs, signal, code, address, err);
}

extern "C" void arm64_notify_segfault(unsigned long addr)
{
	// PENDING(vma): address spaces (find_vma under mmap_read_lock): SEGV_ACCERR
	// when a mapping ends above addr. No task has mappings yet, so every
	// address is unmapped.
	force_signal_inject(SIGSEGV, SEGV_MAPERR, addr, 0);
}

/* ------------------------------------------------------------- oops */

static DEFINE_RAW_SPINLOCK(die_lock);
static int die_owner = -1; // the CPU holding die_lock
static int die_counter;

static void dump_kernel_instr(const char *lvl, struct pt_regs *regs)
{
	unsigned long addr = instruction_pointer(regs);
	char str[sizeof("00000000 ") * 5 + 2 + 1] = "";
	size_t len = 0;

	if (user_mode(regs))
		return;

	for (int i = -4; i <= 0; i++) {
		u32 val;
		if (!read_kernel_insn(addr + i * AARCH64_INSN_SIZE, &val)) {
			len += scnprintf(str + len, sizeof(str) - len, "bad PC value");
			break;
		}
		len += scnprintf(str + len, sizeof(str) - len, i == 0 ? "(%08x) " : "%08x ", val);
	}
	printk("%sCode: %s\n", lvl, str);
}

static int __die(const char *str, long err, struct pt_regs *regs)
{
	int ret;

	pr_emerg("Internal error: %s: %x [#%d] SMP\n", str, static_cast<unsigned int>(err),
		 ++die_counter);

	ret = notify_die(DIE_OOPS, str, regs, err, 0, SIGSEGV);
	if (ret == NOTIFY_STOP)
		return ret;

	print_modules();
	show_regs(regs);
	dump_kernel_instr(KERN_EMERG, regs);
	return ret;
}

extern "C" void die(const char *str, struct pt_regs *regs, long err)
{
	int cpu = raw_smp_processor_id();
	unsigned long flags;
	int ret;

	// A fault inside this CPU's own report would wait for die_lock for ever.
	if (READ_ONCE(die_owner) == cpu)
		panic("%s: Fatal exception while reporting an oops", str);

	raw_spin_lock_irqsave(&die_lock, flags);
	WRITE_ONCE(die_owner, cpu);

	oops_enter();
	console_verbose();
	bust_spinlocks(1);
	ret = __die(str, err, regs);

	if (regs && kexec_should_crash(current))
		crash_kexec(regs);

	bust_spinlocks(0);
	add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
	oops_exit();

	if (in_interrupt())
		panic("%s: Fatal exception in interrupt", str);
	if (panic_on_oops)
		panic("%s: Fatal exception", str);

	WRITE_ONCE(die_owner, -1);
	raw_spin_unlock_irqrestore(&die_lock, flags);

	if (ret != NOTIFY_STOP)
		do_exit(SIGSEGV);
}

/* ------------------------------------------------ BUG, WARN and BRK */

extern "C" int is_valid_bugaddr(unsigned long addr)
{
	// Every BRK #0x800 is a bug site; the bug table tells which.
	return 1;
}

static int bug_handler(struct pt_regs *regs, unsigned long esr)
{
	if (user_mode(regs))
		return DBG_HOOK_ERROR;

	switch (report_bug(regs->pc, regs)) {
	case BUG_TRAP_TYPE_BUG:
		die("Oops - BUG", regs, 0);
		break;
	case BUG_TRAP_TYPE_WARN:
		break;
	default:
		return DBG_HOOK_ERROR;
	}

	// A warning (or an oops a notifier claimed) continues after the BRK.
	arm64_skip_faulting_instruction(regs, AARCH64_INSN_SIZE);
	return DBG_HOOK_HANDLED;
}

static int reserved_fault_handler(struct pt_regs *regs, unsigned long esr)
{
	pr_err("%s generated an invalid instruction at %pS!\n", "Kernel text patching",
	       reinterpret_cast<void *>(instruction_pointer(regs)));
	return DBG_HOOK_ERROR;
}

/* The BRK handler until trap_init: only BUG and WARN sites are known. */
extern "C" int early_brk64(unsigned long addr, unsigned long esr, struct pt_regs *regs)
{
	return bug_handler(regs, esr) != DBG_HOOK_HANDLED;
}

static struct break_hook bug_break_hook = {
	.node = {},
	.fn = bug_handler,
	.imm = BUG_BRK_IMM,
	.mask = 0,
};

static struct break_hook fault_break_hook = {
	.node = {},
	.fn = reserved_fault_handler,
	.imm = FAULT_BRK_IMM,
	.mask = 0,
};

/* ----------------------------------------------------------- SError */

/* Architected RAS syndromes only: an implementation-defined one is opaque. */
static bool arm64_is_ras_serror(unsigned long esr)
{
	if (esr & ESR_ELx_IDS)
		return false;
	return cpus_have_const_cap(ARM64_FEAT_RAS);
}

static unsigned int arm64_ras_serror_get_severity(unsigned long esr)
{
	if (!arm64_is_ras_serror(esr) || (esr & ESR_ELx_FSC) != ESR_ELx_FSC_SERROR)
		return ESR_ELx_AET_UC;
	return (esr & ESR_ELx_AET) >> ESR_ELx_AET_SHIFT;
}

extern "C" void arm64_serror_panic(struct pt_regs *regs, unsigned long esr)
{
	console_verbose();
	pr_crit("SError Interrupt on CPU%d, code 0x%08x -- %s\n", raw_smp_processor_id(),
		static_cast<unsigned int>(esr), esr_get_class_string(static_cast<u32>(esr)));
	if (regs)
		__show_regs(regs);

	nmi_panic(regs, "Asynchronous SError Interrupt");
	cpu_park_loop();
}

extern "C" bool arm64_is_fatal_ras_serror(struct pt_regs *regs, unsigned long esr)
{
	switch (arm64_ras_serror_get_severity(esr)) {
	case ESR_ELx_AET_CE:	// corrected
	case ESR_ELx_AET_UEO:	// restartable, not yet consumed
		return false;
	case ESR_ELx_AET_UEU:	// uncorrected, unrecoverable
	case ESR_ELx_AET_UER:	// uncorrected, recoverable
		return true;
	case ESR_ELx_AET_UC:	// uncontainable or uncategorised
	default:
		arm64_serror_panic(regs, esr);
	}
}

extern "C" void do_serror(struct pt_regs *regs, unsigned long esr)
{
	if (!arm64_is_ras_serror(esr) || arm64_is_fatal_ras_serror(regs, esr))
		arm64_serror_panic(regs, esr);
}

/* ------------------------------------------------ stack overflow */

extern "C" void panic_bad_stack(struct pt_regs *regs, unsigned long esr, unsigned long far)
{
	unsigned long tsk_stk = task_stack_page(current);
	unsigned long irq_stk = reinterpret_cast<unsigned long>(__this_cpu_read(irq_stack_ptr));
	unsigned long ovf_stk = reinterpret_cast<unsigned long>(this_cpu_ptr(&overflow_stack));

	console_verbose();
	pr_emerg("Insufficient stack space to handle exception!");
	pr_emerg("ESR: 0x%08x -- %s\n", static_cast<unsigned int>(esr),
		 esr_get_class_string(static_cast<u32>(esr)));
	pr_emerg("FAR: 0x%016lx\n", far);
	pr_emerg("Task stack:     [0x%016lx..0x%016lx]\n", tsk_stk, tsk_stk + THREAD_SIZE);
	pr_emerg("IRQ stack:      [0x%016lx..0x%016lx]\n", irq_stk, irq_stk + IRQ_STACK_SIZE);
	pr_emerg("Overflow stack: [0x%016lx..0x%016lx]\n", ovf_stk, ovf_stk + OVERFLOW_STACK_SIZE);

	__show_regs(regs);
	nmi_panic(nullptr, "kernel stack overflow");
	cpu_park_loop();
}

/* ----------------------------------------------- page-table errors */

extern "C" {

void __pte_error(const char *file, int line, unsigned long val)
{
	pr_err("%s:%d: bad pte %016lx.\n", file, line, val);
}

void __pmd_error(const char *file, int line, unsigned long val)
{
	pr_err("%s:%d: bad pmd %016lx.\n", file, line, val);
}

void __pud_error(const char *file, int line, unsigned long val)
{
	pr_err("%s:%d: bad pud %016lx.\n", file, line, val);
}

void __pgd_error(const char *file, int line, unsigned long val)
{
	pr_err("%s:%d: bad pgd %016lx.\n", file, line, val);
}

void __init trap_init(void)
{
	register_kernel_break_hook(&bug_break_hook);
	register_kernel_break_hook(&fault_break_hook);
	debug_traps_init();
}

}
