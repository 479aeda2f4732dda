/*
 * Fault dispatch: memory aborts, SP/PC alignment faults and debug
 * exceptions, each turned into a resolved fault, a signal to the user
 * task or a kernel oops.
 * PENDING: the fault_info table by fault status code, page faults
 * (do_page_fault and the address spaces behind it), exception-table
 * fix-ups, synchronous external aborts, the spurious translation fault
 * check, the ESR decoding and the page-table dump of an oops, and the
 * access-flag update. Until they exist every memory abort is fatal: an
 * oops from the kernel, SIGSEGV for a user task.
 */
#include <asm/debug-monitors.h>
#include <asm/esr.h>
#include <asm/exception.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <tovek/bug.h>
#include <tovek/kernel.h>
#include <tovek/sched.h>
#include <tovek/signal.h>

struct fault_info {
	int (*fn)(unsigned long far, unsigned long esr, struct pt_regs *regs);
	int sig;
	int code;
	const char *name;
};

static int do_bad(unsigned long far, unsigned long esr, struct pt_regs *regs)
{
	return 1; // not handled: the caller reports it
}

/* Indexed by ESR bits 29-27; the debug monitors and breakpoints replace entries at boot. */
static constinit struct fault_info debug_fault_info[] = {
	{ do_bad, SIGTRAP, TRAP_HWBKPT, "hardware breakpoint" },
	{ do_bad, SIGTRAP, TRAP_HWBKPT, "hardware single-step" },
	{ do_bad, SIGTRAP, TRAP_HWBKPT, "hardware watchpoint" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 3" },
	{ do_bad, SIGTRAP, TRAP_BRKPT, "aarch32 BKPT" },
	{ do_bad, SIGKILL, SI_KERNEL, "aarch32 vector catch" },
	{ early_brk64, SIGTRAP, TRAP_BRKPT, "aarch64 BRK" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 7" },
};
static_assert(ARRAY_SIZE(debug_fault_info) == 8);

extern "C" void hook_debug_fault_code(int nr, int (*fn)(unsigned long, unsigned long, struct pt_regs *),
				      int sig, int code, const char *name)
{
	BUG_ON(static_cast<unsigned int>(nr) >= ARRAY_SIZE(debug_fault_info));

	debug_fault_info[nr].fn = fn;
	debug_fault_info[nr].sig = sig;
	debug_fault_info[nr].code = code;
	debug_fault_info[nr].name = name;
}

extern "C" void do_debug_exception(unsigned long addr_if_watchpoint, unsigned long esr,
				   struct pt_regs *regs)
{
	const struct fault_info *inf = &debug_fault_info[DBG_ESR_EVT(esr)];
	unsigned long pc = instruction_pointer(regs);

	// PENDING: branch-predictor hardening for a user exception at a kernel
	// PC, once the "Branch predictor hardening" capability exists.
	if (inf->fn(addr_if_watchpoint, esr, regs))
		arm64_notify_die(inf->name, regs, inf->sig, inf->code, pc, esr);
}

extern "C" void do_sp_pc_abort(unsigned long addr, unsigned long esr, struct pt_regs *regs)
{
	arm64_notify_die("SP/PC alignment exception", regs, SIGBUS, BUS_ADRALN, addr, esr);
}

static inline bool is_ttbr0_addr(unsigned long addr)
{
	return addr < TASK_SIZE_64;
}

/*
 * The fault as user space sees it. For an address outside user space only
 * a level-0 translation fault is reported, so the kernel layout stays
 * hidden.
 */
static void set_thread_esr(unsigned long address, unsigned long esr)
{
	current->thread.fault_address = address;

	if (!is_ttbr0_addr(address)) {
		switch (ESR_ELx_EC(esr)) {
		case ESR_ELx_EC_DABT_LOW:
			esr &= ESR_ELx_EC_MASK | ESR_ELx_IL | ESR_ELx_CM | ESR_ELx_WNR;
			esr |= ESR_ELx_FSC_FAULT;
			break;
		case ESR_ELx_EC_IABT_LOW:
			esr &= ESR_ELx_EC_MASK | ESR_ELx_IL;
			esr |= ESR_ELx_FSC_FAULT;
			break;
		default:
			WARN(1, "ESR 0x%lx is not DABT or IABT from EL0\n", esr);
			esr = 0;
			break;
		}
	}
	current->thread.fault_code = esr;
}

/* The names of the status codes a user task can meet before page faults exist. */
static const char *user_fault_name(unsigned long esr)
{
	static constexpr const char *const names[16] = {
		nullptr, nullptr, nullptr, nullptr,
		"level 0 translation fault", "level 1 translation fault",
		"level 2 translation fault", "level 3 translation fault",
		nullptr, "level 1 access flag fault", "level 2 access flag fault",
		"level 3 access flag fault", nullptr, "level 1 permission fault",
		"level 2 permission fault", "level 3 permission fault",
	};
	unsigned long fsc = esr & ESR_ELx_FSC;
	return fsc < ARRAY_SIZE(names) && names[fsc] ? names[fsc] : "unhandled fault";
}

static bool is_el1_permission_fault(unsigned long esr)
{
	unsigned int ec = ESR_ELx_EC(esr);
	return (ec == ESR_ELx_EC_DABT_CUR || ec == ESR_ELx_EC_IABT_CUR) &&
	       (esr & ESR_ELx_FSC_TYPE) == ESR_ELx_FSC_PERM;
}

static __noreturn void die_kernel_fault(const char *msg, unsigned long addr, unsigned long esr,
					struct pt_regs *regs)
{
	bust_spinlocks(1);
	pr_alert("Unable to handle kernel %s at virtual address %016lx\n", msg, addr);
	// PENDING: mem_abort_decode and show_pte.
	die("Oops", regs, static_cast<long>(esr));
	bust_spinlocks(0);
	do_exit(SIGKILL);
}

static void __do_kernel_fault(unsigned long addr, unsigned long esr, struct pt_regs *regs)
{
	const char *msg;

	// PENDING: fixup_exception (no kernel access to user memory exists yet)
	// and the spurious translation fault check.
	if (is_el1_permission_fault(esr)) {
		if (esr & ESR_ELx_WNR)
			msg = "write to read-only memory";
		else if (ESR_ELx_EC(esr) == ESR_ELx_EC_IABT_CUR)
			msg = "execute from non-executable memory";
		else
			msg = "read from unreadable memory";
	} else if (addr < 0x10000) {
		msg = "NULL pointer dereference";
	} else {
		msg = "paging request";
	}
	die_kernel_fault(msg, addr, esr, regs);
}

extern "C" void do_mem_abort(unsigned long far, unsigned long esr, struct pt_regs *regs)
{
	if (!user_mode(regs)) {
		__do_kernel_fault(far, esr, regs);
		return;
	}

	// PENDING: the page-fault handler. No task has mappings it could
	// resolve, so a user fault is one on an unmapped address.
	set_thread_esr(far, esr);
	arm64_force_sig_fault(SIGSEGV, SEGV_MAPERR, far, user_fault_name(esr));
}
