/*
 * Fault dispatch: memory aborts, SP/PC alignment faults and debug
 * exceptions, each turned into a resolved fault, an exception-table
 * fix-up, a signal to the user task or a kernel oops. Also the decoding
 * and page-table dump an oops prints, and the access-flag update.
 */
#include <asm/boot.h>
#include <asm/debug-monitors.h>
#include <asm/esr.h>
#include <asm/exception.h>
#include <asm/extable.h>
#include <asm/irqflags.h>
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/sections.h>
#include <asm/spectre.h>
#include <asm/sysreg.h>
#include <asm/thread_info.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>
#include <tovek/atomic.h>
#include <tovek/bug.h>
#include <tovek/kernel.h>
#include <tovek/memblock.h>
#include <tovek/mm_types.h>
#include <tovek/preempt.h>
#include <tovek/sched.h>
#include <tovek/signal.h>

extern "C" {
int do_bad(unsigned long far, unsigned long esr, struct pt_regs *regs);
int do_translation_fault(unsigned long far, unsigned long esr, struct pt_regs *regs);
int do_page_fault(unsigned long far, unsigned long esr, struct pt_regs *regs);
int do_sea(unsigned long far, unsigned long esr, struct pt_regs *regs);
int do_alignment_fault(unsigned long far, unsigned long esr, struct pt_regs *regs);
void do_bad_area(unsigned long far, unsigned long esr, struct pt_regs *regs);
void __do_kernel_fault(unsigned long addr, unsigned long esr, struct pt_regs *regs);
__noreturn void die_kernel_fault(const char *msg, unsigned long addr, unsigned long esr,
				 struct pt_regs *regs);
void mem_abort_decode(unsigned long esr);
void show_pte(unsigned long addr);
void set_thread_esr(unsigned long address, unsigned long esr);
}

struct fault_info {
	int (*fn)(unsigned long far, unsigned long esr, struct pt_regs *regs);
	int sig;
	int code;
	const char *name;
};

/* Indexed by the fault status code, ESR bits 5-0. */
static const struct fault_info fault_info[] = {
	{ do_bad, SIGKILL, SI_KERNEL, "ttbr address size fault" },
	{ do_bad, SIGKILL, SI_KERNEL, "level 1 address size fault" },
	{ do_bad, SIGKILL, SI_KERNEL, "level 2 address size fault" },
	{ do_bad, SIGKILL, SI_KERNEL, "level 3 address size fault" },
	{ do_translation_fault, SIGSEGV, SEGV_MAPERR, "level 0 translation fault" },
	{ do_translation_fault, SIGSEGV, SEGV_MAPERR, "level 1 translation fault" },
	{ do_translation_fault, SIGSEGV, SEGV_MAPERR, "level 2 translation fault" },
	{ do_translation_fault, SIGSEGV, SEGV_MAPERR, "level 3 translation fault" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 8" },
	{ do_page_fault, SIGSEGV, SEGV_ACCERR, "level 1 access flag fault" },
	{ do_page_fault, SIGSEGV, SEGV_ACCERR, "level 2 access flag fault" },
	{ do_page_fault, SIGSEGV, SEGV_ACCERR, "level 3 access flag fault" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 12" },
	{ do_page_fault, SIGSEGV, SEGV_ACCERR, "level 1 permission fault" },
	{ do_page_fault, SIGSEGV, SEGV_ACCERR, "level 2 permission fault" },
	{ do_page_fault, SIGSEGV, SEGV_ACCERR, "level 3 permission fault" },
	{ do_sea, SIGBUS, BUS_OBJERR, "synchronous external abort" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 17" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 18" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 19" },
	{ do_sea, SIGKILL, SI_KERNEL, "level 0 (translation table walk)" },
	{ do_sea, SIGKILL, SI_KERNEL, "level 1 (translation table walk)" },
	{ do_sea, SIGKILL, SI_KERNEL, "level 2 (translation table walk)" },
	{ do_sea, SIGKILL, SI_KERNEL, "level 3 (translation table walk)" },
	{ do_sea, SIGBUS, BUS_OBJERR, "synchronous parity or ECC error" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 25" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 26" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 27" },
	{ do_sea, SIGKILL, SI_KERNEL, "level 0 synchronous parity error (translation table walk)" },
	{ do_sea, SIGKILL, SI_KERNEL, "level 1 synchronous parity error (translation table walk)" },
	{ do_sea, SIGKILL, SI_KERNEL, "level 2 synchronous parity error (translation table walk)" },
	{ do_sea, SIGKILL, SI_KERNEL, "level 3 synchronous parity error (translation table walk)" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 32" },
	{ do_alignment_fault, SIGBUS, BUS_ADRALN, "alignment fault" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 34" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 35" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 36" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 37" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 38" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 39" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 40" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 41" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 42" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 43" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 44" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 45" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 46" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 47" },
	{ do_bad, SIGKILL, SI_KERNEL, "TLB conflict abort" },
	{ do_bad, SIGKILL, SI_KERNEL, "Unsupported atomic hardware update fault" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 50" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 51" },
	{ do_bad, SIGKILL, SI_KERNEL, "implementation fault (lockdown abort)" },
	{ do_bad, SIGBUS, BUS_OBJERR, "implementation fault (unsupported exclusive)" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 54" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 55" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 56" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 57" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 58" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 59" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 60" },
	{ do_bad, SIGKILL, SI_KERNEL, "section domain fault" },
	{ do_bad, SIGKILL, SI_KERNEL, "page domain fault" },
	{ do_bad, SIGKILL, SI_KERNEL, "unknown 63" },
};
static_assert(ARRAY_SIZE(fault_info) == ESR_ELx_FSC + 1);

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

/* Outcomes of a page-fault lookup that found no usable region. */
#define VM_FAULT_BADMAP 0x010000
#define VM_FAULT_BADACCESS 0x020000

static inline const struct fault_info *esr_to_fault_info(unsigned long esr)
{
	return &fault_info[esr & ESR_ELx_FSC];
}

static inline bool is_ttbr0_addr(unsigned long addr)
{
	return addr < TASK_SIZE_64;
}

static inline bool is_ttbr1_addr(unsigned long addr)
{
	return addr >= PAGE_OFFSET;
}

/* A permission fault taken at EL1 (data abort or instruction abort). */
static bool is_el1_permission_fault(unsigned long esr)
{
	unsigned int ec = ESR_ELx_EC(esr);
	return (ec == ESR_ELx_EC_DABT_CUR || ec == ESR_ELx_EC_IABT_CUR) &&
	       (esr & ESR_ELx_FSC_TYPE) == ESR_ELx_FSC_PERM;
}

extern "C" void hook_debug_fault_code(int nr, int (*fn)(unsigned long, unsigned long, struct pt_regs *),
				      int sig, int code, const char *name)
{
	BUG_ON(static_cast<unsigned int>(nr) >= ARRAY_SIZE(debug_fault_info));

	debug_fault_info[nr].fn = fn;
	debug_fault_info[nr].sig = sig;
	debug_fault_info[nr].code = code;
	debug_fault_info[nr].name = name;
}

extern "C" int do_bad(unsigned long far, unsigned long esr, struct pt_regs *regs)
{
	return 1; // not handled: the caller reports it
}

/* ------------------------------------------------------------ oops output */

static void data_abort_decode(unsigned long esr)
{
	pr_alert("Data abort info:\n");
	if (esr & ESR_ELx_ISV) {
		pr_alert("  Access size = %u byte(s)\n", 1U << ((esr >> 22) & 3));
		pr_alert("  SSE = %lu, SRT = %lu\n", (esr >> 21) & 1, (esr >> 16) & 0x1f);
		pr_alert("  SF = %lu, AR = %lu\n", (esr >> 15) & 1, (esr >> 14) & 1);
	} else {
		pr_alert("  ISV = 0, ISS = 0x%08lx\n", esr & 0x1ffffff);
	}
	pr_alert("  CM = %lu, WnR = %lu\n", (esr >> 8) & 1, (esr >> 6) & 1);
}

extern "C" void mem_abort_decode(unsigned long esr)
{
	unsigned long ec = ESR_ELx_EC(esr);

	pr_alert("Mem abort info:\n");
	pr_alert("  ESR = 0x%08x\n", static_cast<u32>(esr));
	pr_alert("  EC = 0x%02lx: %s, IL = %u bits\n", ec, esr_get_class_string(static_cast<u32>(esr)),
		 (esr & ESR_ELx_IL) ? 32 : 16);
	pr_alert("  SET = %lu, FnV = %lu\n", (esr >> 11) & 3, (esr >> 10) & 1);
	pr_alert("  EA = %lu, S1PTW = %lu\n", (esr >> 9) & 1, (esr >> 7) & 1);

	if (ec == ESR_ELx_EC_DABT_LOW || ec == ESR_ELx_EC_DABT_CUR)
		data_abort_decode(esr);
}

static inline bool image_phys(phys_addr_t pa)
{
	return pa >= __pa_symbol(_text) && pa < __pa_symbol(_end);
}

/*
 * A translation table as the kernel can read it, or NULL: tables in the
 * image (boot, fixmap and test tables) through the image mapping, tables
 * in mapped RAM through the linear map. Anything else (a corrupt entry,
 * device memory) is not read.
 */
static const u64 *table_virt(phys_addr_t pa)
{
	if (image_phys(pa))
		return static_cast<const u64 *>(__va_symbol(pa));
	if (memblock_is_map_memory(pa))
		return reinterpret_cast<const u64 *>(__phys_to_lm(pa));
	return nullptr;
}

static phys_addr_t table_phys(const u64 *table)
{
	unsigned long va = reinterpret_cast<unsigned long>(table);
	if (va >= reinterpret_cast<unsigned long>(_text) && va < reinterpret_cast<unsigned long>(_end))
		return __pa_symbol(va);
	if (__is_lm_address(va))
		return __lm_to_phys(va);
	return 0;
}

static inline bool desc_is_table(u64 desc)
{
	return desc & PMD_TABLE_BIT;
}

extern "C" void show_pte(unsigned long addr)
{
	struct mm_struct *mm;

	if (is_ttbr0_addr(addr)) {
		mm = current->active_mm;
		if (mm == &init_mm) {
			pr_alert("[%016lx] user address but active_mm is swapper\n", addr);
			return;
		}
	} else if (is_ttbr1_addr(addr)) {
		mm = &init_mm;
	} else {
		pr_alert("[%016lx] address between user and kernel address ranges\n", addr);
		return;
	}

	pr_alert("%s pgtable: %luk pages, %llu-bit VAs, pgdp=%016lx\n", mm == &init_mm ? "swapper" : "user",
		 PAGE_SIZE / 1024, static_cast<unsigned long long>(vabits_actual),
		 static_cast<unsigned long>(table_phys(mm->pgd)));

	u64 pgd = READ_ONCE(mm->pgd[pgd_index(addr)]);
	pr_alert("[%016lx] pgd=%016llx", addr, static_cast<unsigned long long>(pgd));
	// The upper level is folded into the top level.
	pr_cont(", pud=%016llx", static_cast<unsigned long long>(pgd));

	do {
		if (!desc_is_table(pgd))
			break;
		const u64 *pmdp = table_virt(pte_to_phys(pgd));
		if (!pmdp)
			break;
		u64 pmd = READ_ONCE(pmdp[pmd_index(addr)]);
		pr_cont(", pmd=%016llx", static_cast<unsigned long long>(pmd));
		if (!desc_is_table(pmd))
			break;
		const u64 *ptep = table_virt(pte_to_phys(pmd));
		if (!ptep)
			break;
		u64 pte = READ_ONCE(ptep[pte_index(addr)]);
		pr_cont(", pte=%016llx", static_cast<unsigned long long>(pte));
	} while (0);
	pr_cont("\n");
}

extern "C" __noreturn void die_kernel_fault(const char *msg, unsigned long addr, unsigned long esr,
					    struct pt_regs *regs)
{
	bust_spinlocks(1);
	pr_alert("Unable to handle kernel %s at virtual address %016lx\n", msg, addr);
	mem_abort_decode(esr);
	show_pte(addr);
	die("Oops", regs, static_cast<long>(esr));
	bust_spinlocks(0);
	do_exit(SIGKILL);
}

/* ------------------------------------------------------- kernel faults */

/*
 * A translation fault whose address translates when walked again raced
 * with a table update that has completed by now: nothing to repair.
 */
static bool is_spurious_el1_translation_fault(unsigned long addr, unsigned long esr)
{
	if (ESR_ELx_EC(esr) != ESR_ELx_EC_DABT_CUR || (esr & ESR_ELx_FSC_TYPE) != ESR_ELx_FSC_FAULT)
		return false;

	// PAR_EL1 must hold the result of this translation, not an interrupt's.
	unsigned long flags = local_daif_save_flags();
	asm volatile("msr daifset, #3" : : : "memory");
	asm volatile("at s1e1r, %0" : : "r"(addr) : "memory");
	isb();
	u64 par = read_sysreg(par_el1);
	local_daif_restore(flags);

	if (!(par & 1))
		return true;
	return (((par >> 1) & 0x3f) & ESR_ELx_FSC_TYPE) != ESR_ELx_FSC_FAULT;
}

extern "C" void __do_kernel_fault(unsigned long addr, unsigned long esr, struct pt_regs *regs)
{
	const char *msg;

	// A kernel access to user memory that failed continues at its fix-up.
	if (ESR_ELx_EC(esr) != ESR_ELx_EC_IABT_CUR && fixup_exception(regs))
		return;

	if (is_spurious_el1_translation_fault(addr, esr)) {
		pr_warn_ratelimited("Ignoring spurious kernel translation fault at virtual address %016lx\n",
				    addr);
		return;
	}

	if (is_el1_permission_fault(esr)) {
		if (esr & ESR_ELx_WNR)
			msg = "write to read-only memory";
		else if (ESR_ELx_EC(esr) == ESR_ELx_EC_IABT_CUR)
			msg = "execute from non-executable memory";
		else
			msg = "read from unreadable memory";
	} else if (addr < PAGE_SIZE) {
		msg = "NULL pointer dereference";
	} else {
		msg = "paging request";
	}
	die_kernel_fault(msg, addr, esr, regs);
}

/* --------------------------------------------------------- user faults */

/*
 * The fault as user space sees it. For an address outside user space only
 * a level-0 translation fault is reported, so the kernel layout stays
 * hidden.
 */
extern "C" void set_thread_esr(unsigned long address, unsigned long esr)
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
			WARN(1, "ESR 0x%x is not DABT or IABT from EL0\n", static_cast<u32>(esr));
			esr = 0;
			break;
		}
	}
	current->thread.fault_code = esr;
}

extern "C" void do_bad_area(unsigned long far, unsigned long esr, struct pt_regs *regs)
{
	if (user_mode(regs)) {
		const struct fault_info *inf = esr_to_fault_info(esr);

		set_thread_esr(far, esr);
		arm64_force_sig_fault(inf->sig, inf->code, far, inf->name);
	} else {
		__do_kernel_fault(far, esr, regs);
	}
}

/* Faults may not sleep here: atomic context or an explicit disable. */
static inline bool faulthandler_disabled(void)
{
	// PENDING(vma): the per-task pagefault_disable() count.
	return preempt_count() != 0;
}

extern "C" int do_page_fault(unsigned long far, unsigned long esr, struct pt_regs *regs)
{
	struct mm_struct *mm = current->mm;
	unsigned int ec = ESR_ELx_EC(esr);
	int fault;

	// PENDING(kprobes): the kprobe fault hook, once kprobes exist.

	if (faulthandler_disabled() || !mm)
		goto no_context;

	// Kernel permission faults on user memory are only expected inside
	// the uaccess routines, whose instructions all have a fix-up.
	if (is_ttbr0_addr(far) && is_el1_permission_fault(esr)) {
		if (regs->orig_addr_limit == KERNEL_DS)
			die_kernel_fault("access to user memory with fs=KERNEL_DS", far, esr, regs);
		if (ec == ESR_ELx_EC_IABT_CUR)
			die_kernel_fault("execution of user memory", far, esr, regs);
		if (!search_exception_tables(instruction_pointer(regs)))
			die_kernel_fault("access to user memory outside uaccess routines", far, esr,
					 regs);
	}

	/*
	 * PENDING(vma): the perf page-fault event, mmap_sem, find_vma, expand_stack
	 * and handle_mm_fault with its retry loop and OOM, SIGBUS and
	 * hardware-poison results. No address space has regions yet, so every
	 * lookup ends as a bad map.
	 */
	fault = VM_FAULT_BADMAP;

	if (!user_mode(regs))
		goto no_context;

	set_thread_esr(far, esr);
	arm64_force_sig_fault(SIGSEGV, fault == VM_FAULT_BADACCESS ? SEGV_ACCERR : SEGV_MAPERR, far,
			      esr_to_fault_info(esr)->name);
	return 0;

no_context:
	__do_kernel_fault(far, esr, regs);
	return 0;
}

extern "C" int do_translation_fault(unsigned long far, unsigned long esr, struct pt_regs *regs)
{
	if (is_ttbr0_addr(far))
		return do_page_fault(far, esr, regs);

	do_bad_area(far, esr, regs);
	return 0;
}

extern "C" int do_alignment_fault(unsigned long far, unsigned long esr, struct pt_regs *regs)
{
	do_bad_area(far, esr, regs);
	return 0;
}

extern "C" int do_sea(unsigned long far, unsigned long esr, struct pt_regs *regs)
{
	const struct fault_info *inf = esr_to_fault_info(esr);

	// PENDING(acpi): firmware-first handling (apei_claim_sea) for aborts from
	// user mode; without it no firmware claims the error.

	// The FAR is not valid when FnV is set: report no address.
	unsigned long siaddr = (esr & ESR_ELx_FnV) ? 0 : far;
	arm64_notify_die(inf->name, regs, inf->sig, inf->code, siaddr, esr);
	return 0;
}

/* ------------------------------------------------------- entry points */

extern "C" void do_mem_abort(unsigned long far, unsigned long esr, struct pt_regs *regs)
{
	const struct fault_info *inf = esr_to_fault_info(esr);

	if (!inf->fn(far, esr, regs))
		return;

	if (!user_mode(regs)) {
		pr_alert("Unhandled fault at 0x%016lx\n", far);
		mem_abort_decode(esr);
		show_pte(far);
	}
	arm64_notify_die(inf->name, regs, inf->sig, inf->code, far, esr);
}

extern "C" void do_sp_pc_abort(unsigned long addr, unsigned long esr, struct pt_regs *regs)
{
	arm64_notify_die("SP/PC alignment exception", regs, SIGBUS, BUS_ADRALN, addr, esr);
}

extern "C" void do_debug_exception(unsigned long addr_if_watchpoint, unsigned long esr,
				   struct pt_regs *regs)
{
	const struct fault_info *inf = &debug_fault_info[DBG_ESR_EVT(esr)];
	unsigned long pc = instruction_pointer(regs);

	// User code that jumped to a kernel address may have trained the predictor.
	if (user_mode(regs) && pc >= TASK_SIZE_64)
		arm64_apply_bp_hardening();
	if (inf->fn(addr_if_watchpoint, esr, regs))
		arm64_notify_die(inf->name, regs, inf->sig, inf->code, pc, esr);
}

/* ---------------------------------------------------- access-flag update */

/*
 * Grants the access flag, write permission and dirty state of entry to the
 * live entry at ptep. The hardware may be setting the access flag or
 * clearing the read-only bit of the same entry at the same time, so the
 * merge is a compare-and-exchange loop, never a plain store.
 */
extern "C" int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long address, u64 *ptep,
				     u64 entry, int dirty)
{
	u64 old = READ_ONCE(*ptep);

	if (old == entry)
		return 0;

	// Read-only is a negative permission: it survives only if both have it.
	entry &= PTE_RDONLY | PTE_AF | PTE_WRITE | PTE_DIRTY;
	entry ^= PTE_RDONLY;
	for (;;) {
		u64 merged = ((old ^ PTE_RDONLY) | entry) ^ PTE_RDONLY;
		u64 seen = cmpxchg(ptep, old, merged);
		if (seen == old)
			break;
		old = seen;
	}

	// Whatever dirty says: a stale read-only entry would fault again.
	tlb_flush_user_page(vma, address);
	return 1;
}
