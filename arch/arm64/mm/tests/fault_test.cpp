/*
 * Fault dispatch: user faults through the real vectors, the ESR a user
 * task is shown, exception-table fix-ups of kernel faults, the oops
 * decoding and page-table dump, debug-fault hooks and the access-flag
 * update.
 */
#include "../../kernel/tests/el0_harness.h"
#include "asid_sandbox.h"
#include "fault_probe.h"
#include <asm/esr.h>
#include <asm/exception.h>
#include <asm/extable.h>
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/sections.h>
#include <tovek/gfp.h>
#include <tovek/kernel.h>
#include <tovek/kstrtox.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/mm_types.h>
#include <tovek/sched.h>
#include <tovek/signal.h>
#include <tovek/string.h>

extern "C" {
extern const char el0_load_start[], el0_load_end[];
int do_bad(unsigned long far, unsigned long esr, struct pt_regs *regs);
void mem_abort_decode(unsigned long esr);
void __do_kernel_fault(unsigned long addr, unsigned long esr, struct pt_regs *regs);
void show_pte(unsigned long addr);
void set_thread_esr(unsigned long address, unsigned long esr);
}

namespace {

// Far from anything the linear map will ever hold on this machine.
constexpr unsigned long UNMAPPED_KERNEL_VA = 0xffff7ffffffe0000UL;

} // namespace

/* ---------------------------------------------------- user faults (EL0) */

static const struct {
	const char *what;
	unsigned long addr;
} user_loads[] = {
	{ "unmapped user address", 0x500000UL },
	{ "unmapped kernel address", UNMAPPED_KERNEL_VA },
	{ "kernel image (mapped, no user access)", 0 },	// _text, filled in at run time
	{ "between the two halves", 0x0001000000000000UL },
};

KTEST_TABLE(fault, el0_load_gives_segv_maperr, user_loads, c)
{
	unsigned long addr = c.addr ? c.addr : reinterpret_cast<unsigned long>(_text);
	struct el0_result res;
	ASSERT_TRUE(el0_run_code(el0_load_start, el0_load_end, addr, &res));
	EXPECT_EQ(res.signo, SIGSEGV);
	EXPECT_EQ(res.code, SEGV_MAPERR);
	EXPECT_EQ(res.addr, addr);
}

/* The ESR a user task is shown hides the kernel's translation state. */
static const struct {
	unsigned long addr, esr, shown;
} thread_esrs[] = {
	// Data abort at a kernel address: class, IL, CM and WnR kept, level-0 translation.
	{ UNMAPPED_KERNEL_VA, 0x93c88147, 0x92000144 },
	{ UNMAPPED_KERNEL_VA, 0x9200000f, 0x92000004 },
	// Instruction abort at a kernel address: class and IL only.
	{ UNMAPPED_KERNEL_VA, 0x8200014f, 0x82000004 },
	// A user address is reported as it is.
	{ 0x500000, 0x93c88147, 0x93c88147 },
	{ 0x0000fffffffff000, 0x8200000f, 0x8200000f },
	// Just above user space is not user space.
	{ 0x0001000000000000, 0x92000045, 0x92000044 },
};

KTEST_TABLE(fault, set_thread_esr_sanitises_kernel_addresses, thread_esrs, c)
{
	struct thread_struct saved = current->thread;
	set_thread_esr(c.addr, c.esr);
	unsigned long addr = current->thread.fault_address, code = current->thread.fault_code;
	current->thread = saved;
	EXPECT_EQ(addr, c.addr);
	EXPECT_EQ(code, c.shown);
}

/* -------------------------------------------------- kernel fault fix-ups */

/* Every path of a kernel fault reaches the fix-up before any oops. */
static const struct {
	const char *what;
	unsigned long addr;
} fixup_loads[] = {
	{ "unmapped kernel address", UNMAPPED_KERNEL_VA },
	{ "user address, no user address space", 0x500000UL },
	{ "NULL page", 0x8UL },
	{ "between the two halves", 0x0001000000000000UL },
};

KTEST_TABLE(fault, kernel_fault_with_extable_entry_lands_in_fixup, fixup_loads, c)
{
	u64 value = 1;
	EXPECT_TRUE(ktest_load_faults(c.addr, &value));
	EXPECT_EQ(value, 0ULL);
}

KTEST(fault, load_with_extable_entry_on_mapped_memory)
{
	u64 value = 1;
	// The same instruction on a mapped address takes no fix-up.
	static const u64 word = 0x1234abcd5678ef00ULL;
	EXPECT_FALSE(ktest_load_faults(reinterpret_cast<unsigned long>(&word), &value));
	EXPECT_EQ(value, word);
}

KTEST(fault, fixup_exception_only_for_covered_pc)
{
	struct pt_regs regs = {};
	regs.pc = reinterpret_cast<unsigned long>(_text);	// no entry there
	EXPECT_FALSE(fixup_exception(&regs));
	EXPECT_EQ(regs.pc, reinterpret_cast<unsigned long>(_text));
}

/* A translation fault on an address that translates when walked again is ignored. */
KTEST(fault, spurious_translation_fault_is_ignored)
{
	static u64 word;
	char expect[96];
	unsigned long addr = reinterpret_cast<unsigned long>(&word);
	struct pt_regs regs = {};
	regs.pstate = PSR_MODE_EL1h;
	regs.pc = reinterpret_cast<unsigned long>(_text);	// no fix-up there

	ktest_capture_start();
	__do_kernel_fault(addr, 0x96000007, &regs);	// level 3 translation fault, read
	const char *out = ktest_capture_stop();

	snprintf(expect, sizeof(expect),
		 "Ignoring spurious kernel translation fault at virtual address %016lx\n", addr);
	EXPECT_STREQ(out, expect);
	EXPECT_EQ(regs.pc, reinterpret_cast<unsigned long>(_text));
}

/* --------------------------------------------------------- oops output */

static const struct {
	unsigned long esr;
	const char *text;
} decodes[] = {
	{ 0x96000045, "Mem abort info:\n"
		      "  ESR = 0x96000045\n"
		      "  EC = 0x25: DABT (current EL), IL = 32 bits\n"
		      "  SET = 0, FnV = 0\n"
		      "  EA = 0, S1PTW = 0\n"
		      "Data abort info:\n"
		      "  ISV = 0, ISS = 0x00000045\n"
		      "  CM = 0, WnR = 1\n" },
	{ 0x93c88606, "Mem abort info:\n"
		      "  ESR = 0x93c88606\n"
		      "  EC = 0x24: DABT (lower EL), IL = 32 bits\n"
		      "  SET = 0, FnV = 1\n"
		      "  EA = 1, S1PTW = 0\n"
		      "Data abort info:\n"
		      "  Access size = 8 byte(s)\n"
		      "  SSE = 0, SRT = 8\n"
		      "  SF = 1, AR = 0\n"
		      "  CM = 0, WnR = 0\n" },
	{ 0x84001987, "Mem abort info:\n"
		      "  ESR = 0x84001987\n"
		      "  EC = 0x21: IABT (current EL), IL = 16 bits\n"
		      "  SET = 3, FnV = 0\n"
		      "  EA = 0, S1PTW = 1\n" },
};

KTEST_TABLE(fault, mem_abort_decode_lines, decodes, c)
{
	ktest_capture_start();
	mem_abort_decode(c.esr);
	EXPECT_STREQ(ktest_capture_stop(), c.text);
}

KTEST(fault, show_pte_walks_kernel_tables)
{
	char head[64];
	unsigned long addr = reinterpret_cast<unsigned long>(_text);

	ktest_capture_start();
	show_pte(addr);
	const char *out = ktest_capture_stop();

	// The table the walk starts from is the one the CPU translates with.
	snprintf(head, sizeof(head), "swapper pgtable: 64k pages, 48-bit VAs, pgdp=%016lx\n",
		 static_cast<unsigned long>(read_sysreg(ttbr1_el1) & 0x0000fffffffffffeUL));
	EXPECT_TRUE(strstr(out, head) == out);
	snprintf(head, sizeof(head), "[%016lx] pgd=", addr);
	const char *walk = strstr(out, head);
	ASSERT_TRUE(walk != nullptr);
	EXPECT_TRUE(strstr(walk, ", pud=") != nullptr);
	EXPECT_TRUE(strstr(walk, ", pmd=") != nullptr);
	// The image is mapped, so the walk reaches a valid leaf.
	const char *pte = strstr(walk, ", pte=");
	ASSERT_TRUE(pte != nullptr);
	EXPECT_EQ(simple_strtoul(pte + 6, nullptr, 16) & PTE_VALID, static_cast<u64>(PTE_VALID));
	EXPECT_EQ(out[strlen(out) - 1], '\n');
}

/* Tables allocated from RAM (the linear map's own) are read through the linear map. */
KTEST(fault, show_pte_walks_linear_map_tables)
{
	char head[64];
	// A page of RAM: the linear map covers it.
	unsigned long addr = __get_free_page(GFP_KERNEL);
	ASSERT_TRUE(addr != 0);
	ASSERT_TRUE(__is_lm_address(addr));

	ktest_capture_start();
	show_pte(addr);
	const char *out = ktest_capture_stop();

	snprintf(head, sizeof(head), "[%016lx] pgd=", addr);
	const char *walk = strstr(out, head);
	ASSERT_TRUE(walk != nullptr);
	const char *pmd = strstr(walk, ", pmd=");
	ASSERT_TRUE(pmd != nullptr);
	// The memory is mapped: a block, or a table leading to a valid page.
	u64 pmdval = simple_strtoul(pmd + 6, nullptr, 16);
	EXPECT_EQ(pmdval & PTE_VALID, static_cast<u64>(PTE_VALID));
	const char *pte = strstr(walk, ", pte=");
	EXPECT_EQ(pte != nullptr, (pmdval & 3) == 3);
	if (pte)
		EXPECT_EQ(simple_strtoul(pte + 6, nullptr, 16) & PTE_VALID, static_cast<u64>(PTE_VALID));
	free_page(addr);
}

/* A user address walks the running address space's tables, as far as they go. */
static const struct {
	const char *what;
	unsigned long addr;
	bool has_pte;
} user_walks[] = {
	{ "down to the page", TEST_VA, true },
	{ "no level-3 table", TEST_VA + PMD_SIZE, false },
};

KTEST_TABLE(fault, show_pte_walks_user_tables, user_walks, c)
{
	char expect[256];
	struct mm_struct_storage mm_storage = {};
	struct mm_struct &mm = mm_storage.mm;
	empty_mm(&mm);
	mm.pgd = test_pgd;
	build_test_tables();
	unsigned long pgd = test_pgd[0];
	unsigned long pmd = test_pmd[pmd_index(c.addr)];
	int n = snprintf(expect, sizeof(expect),
			 "user pgtable: 64k pages, 48-bit VAs, pgdp=%016lx\n"
			 "[%016lx] pgd=%016lx, pud=%016lx, pmd=%016lx",
			 static_cast<unsigned long>(__pa_symbol(test_pgd)), c.addr, pgd, pgd, pmd);
	if (c.has_pte)
		n += snprintf(expect + n, sizeof(expect) - n, ", pte=%016lx",
			      static_cast<unsigned long>(test_pte[pte_index(c.addr)]));
	snprintf(expect + n, sizeof(expect) - n, "\n");

	struct mm_struct *saved = current->active_mm;
	current->active_mm = &mm;
	ktest_capture_start();
	show_pte(c.addr);
	const char *out = ktest_capture_stop();
	current->active_mm = saved;

	EXPECT_STREQ(out, expect);
}

static const struct {
	unsigned long addr;
	const char *text;
} pte_refusals[] = {
	{ 0x10000, "[0000000000010000] user address but active_mm is swapper\n" },
	{ 0x0001000000000000,
	  "[0001000000000000] address between user and kernel address ranges\n" },
};

KTEST_TABLE(fault, show_pte_outside_the_kernel_tables, pte_refusals, c)
{
	if (current->active_mm != &init_mm && c.addr < TASK_SIZE_64) {
		ktest_skip(t, "the test task has its own address space");
		return;
	}
	ktest_capture_start();
	show_pte(c.addr);
	EXPECT_STREQ(ktest_capture_stop(), c.text);
}

/* ------------------------------------------------- debug fault hooks */

namespace {
struct {
	unsigned long addr, esr;
	struct pt_regs *regs;
	int calls;
} hooked;

int record_debug_fault(unsigned long addr, unsigned long esr, struct pt_regs *regs)
{
	hooked.addr = addr;
	hooked.esr = esr;
	hooked.regs = regs;
	hooked.calls++;
	return 0;
}
} // namespace

KTEST(fault, hook_debug_fault_code_routes_its_event)
{
	// Event 3 (classes 0x36 and 0x37) is never raised by the hardware.
	constexpr unsigned long esr = (0x37UL << ESR_ELx_EC_SHIFT) | ESR_ELx_IL | 0x42;
	struct pt_regs regs = {};
	regs.pstate = PSR_MODE_EL1h;
	regs.pc = 0xffff800008123450UL;

	hooked = {};
	hook_debug_fault_code(3, record_debug_fault, SIGTRAP, TRAP_HWBKPT, "test hook");
	do_debug_exception(0xdead0000, esr, &regs);
	hook_debug_fault_code(3, do_bad, SIGKILL, SI_KERNEL, "unknown 3");

	EXPECT_EQ(hooked.calls, 1);
	EXPECT_EQ(hooked.addr, 0xdead0000UL);
	EXPECT_EQ(hooked.esr, esr);
	EXPECT_TRUE(hooked.regs == &regs);
}

/* ------------------------------------------------- access-flag update */

static const struct {
	const char *what;
	u64 old, entry, result;
	int ret;
} access_updates[] = {
	{ "same entry", 0x0060000040000f93, 0x0060000040000f93, 0x0060000040000f93, 0 },
	{ "access flag granted", 0x0060000040000b93, 0x0060000040000f93, 0x0060000040000f93, 1 },
	{ "write granted clears read-only",
	  0x0068000040000f93, 0x0068000040000f13 | PTE_DIRTY, 0x0068000040000f13 | PTE_DIRTY, 1 },
	{ "address and attributes of entry ignored",
	  0x0060000040000b93, 0x00600000ffff0f9f, 0x0060000040000f93, 1 },
	{ "write bit granted", 0x0060000040000f93, 0x0068000040000f93, 0x0068000040000f93, 1 },
	{ "never takes a permission away",
	  0x0068000040000f13 | PTE_DIRTY, 0x0060000040000b93, 0x0068000040000f13 | PTE_DIRTY, 1 },
};

KTEST_TABLE(fault, ptep_set_access_flags_merges, access_updates, c)
{
	// An address space no CPU runs: the update needs no invalidation.
	static struct mm_struct_storage mm_storage = {};
	static struct mm_struct &mm = mm_storage.mm;
	struct vm_area_struct vma = { .vm_start = 0x400000, .vm_end = 0x410000, .vm_mm = &mm, .vm_flags = VM_READ | VM_WRITE };
	u64 pte = c.old;
	EXPECT_EQ(ptep_set_access_flags(&vma, 0x400000, &pte, c.entry, 1), c.ret);
	EXPECT_EQ(pte, c.result);
}
