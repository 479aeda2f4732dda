/*
 * The user-mode test harness: a private user address space of two pages
 * (code at EL0_CODE_VA, data at EL0_DATA_VA) in TTBR0, and one user task
 * whose exit hook returns to the test that started it.
 */
#include "el0_harness.h"
#include <asm/fpsimd.h>
#include <asm/memory.h>
#include <asm/mmu_context.h>
#include <asm/pgtable-hwdef.h>
#include <asm/ptrace.h>
#include <asm/sysreg.h>
#include <asm/tlbflush.h>
#include <tovek/kernel.h>
#include <tovek/mm_types.h>
#include <tovek/percpu.h>
#include <tovek/preempt.h>
#include <tovek/sched.h>
#include <tovek/sched/mm.h>
#include <tovek/string.h>

struct el0_context {
	u64 callee_saved[12];	// x19-x30
	u64 sp;
	u64 daif;
	u64 caller_task;
	u64 user_task;
};
static_assert(__builtin_offsetof(el0_context, sp) == 96);
static_assert(__builtin_offsetof(el0_context, daif) == 104);
static_assert(__builtin_offsetof(el0_context, caller_task) == 112);
static_assert(__builtin_offsetof(el0_context, user_task) == 120);

extern "C" {
long el0_harness_enter(struct el0_context *ctx, struct pt_regs *frame);
__noreturn void el0_harness_become_user(struct pt_regs *frame);
__noreturn void el0_harness_leave(struct el0_context *ctx, long code);
extern struct task_struct *__entry_task;
}

namespace {

alignas(PAGE_SIZE) u64 user_pgd[PTRS_PER_PGD];
alignas(PAGE_SIZE) u64 user_pmd[PTRS_PER_PMD];
alignas(PAGE_SIZE) u64 user_pte[PTRS_PER_PTE];
alignas(PAGE_SIZE) u8 user_code[EL0_PAGE_SIZE];
alignas(PAGE_SIZE) u64 user_data[EL0_PAGE_SIZE / sizeof(u64)];
alignas(THREAD_SIZE) char user_task_stack_area[STACK_AREA_SIZE];

/* A user task owns an address space; its faults are resolved against it. */
struct mm_struct_storage user_mm_storage = MM_STRUCT_STORAGE_INIT(user_mm_storage);
struct mm_struct &user_mm = user_mm_storage.mm;
/* The address space of the tasks of el0_become_user. */
struct mm_struct_storage shared_mm_storage = MM_STRUCT_STORAGE_INIT(shared_mm_storage);
struct mm_struct &shared_mm = shared_mm_storage.mm;
struct task_struct user_task;
struct el0_context context;

void user_task_exit(struct task_struct *tsk, long code)
{
	el0_harness_leave(&context, code);
}

constexpr u64 USER_PAGE = PTE_TYPE_PAGE | PTE_ATTRINDX(MT_NORMAL) | PTE_SHARED | PTE_AF |
			  PTE_NG | PTE_USER | PTE_PXN;

void build_tables(void)
{
	memset(user_pgd, 0, sizeof(user_pgd));
	memset(user_pmd, 0, sizeof(user_pmd));
	memset(user_pte, 0, sizeof(user_pte));
	user_pgd[0] = phys_to_pte(__pa_symbol(user_pmd)) | PMD_TYPE_TABLE;
	user_pmd[0] = phys_to_pte(__pa_symbol(user_pte)) | PMD_TYPE_TABLE;
	user_pte[EL0_CODE_VA / EL0_PAGE_SIZE] =
		phys_to_pte(__pa_symbol(user_code)) | USER_PAGE | PTE_RDONLY;
	user_pte[EL0_DATA_VA / EL0_PAGE_SIZE] =
		phys_to_pte(__pa_symbol(user_data)) | USER_PAGE | PTE_UXN;
	dsb(ishst);
}

/* The code page is fetched through another address: make it coherent. */
void sync_icache(const void *start, size_t len)
{
	unsigned long line = 4UL << ((read_sysreg(ctr_el0) >> 16) & 0xf);
	unsigned long p = reinterpret_cast<unsigned long>(start) & ~(line - 1);
	unsigned long end = reinterpret_cast<unsigned long>(start) + len;
	for (unsigned long a = p; a < end; a += line)
		asm volatile("dc cvau, %0" : : "r"(a) : "memory");
	dsb(ish);
	asm volatile("ic iallu" : : : "memory");
	dsb(ish);
	isb();
}

bool has_pan(void)
{
	return cpuid_field(read_sysreg(id_aa64mmfr1_el1), 20) != 0;
}

/* The harness's pages with the given code and a zeroed data page; false if the code does not fit. */
bool load_program(const void *code_start, const void *code_end)
{
	size_t len = static_cast<const char *>(code_end) - static_cast<const char *>(code_start);
	if (len > EL0_PAGE_SIZE)
		return false;
	build_tables();
	memset(user_code, 0, sizeof(user_code));
	memcpy(user_code, code_start, len);
	sync_icache(user_code, len);
	memset(user_data, 0, sizeof(user_data));
	return true;
}

/* The exception frame the first return to user mode starts prog from. */
void init_user_frame(struct pt_regs *frame, const struct el0_program *prog)
{
	memset(frame, 0, sizeof(*frame));
	memcpy(frame->regs, prog->regs, sizeof(frame->regs));
	frame->sp = prog->sp ? prog->sp : EL0_DATA_VA + EL0_PAGE_SIZE / 2;
	frame->pc = EL0_CODE_VA;
	frame->pstate = PSR_MODE_EL0t;
	frame->syscallno = NO_SYSCALL;
	frame->pmr_save = GIC_PRIO_IRQON;	// user mode runs with every priority open
}

} // namespace

u64 *el0_data(void)
{
	return user_data;
}

bool el0_run(const struct el0_program *prog, struct el0_result *res)
{
	if (!load_program(prog->code_start, prog->code_end))
		return false;

	memset(&user_task, 0, sizeof(user_task));
	user_task.thread_info.addr_limit = USER_DS;
	// Not the scheduler's task: its rescheduling points must never switch.
	user_task.thread_info.preempt.need_resched = 1;
	user_task.stack = stack_in_area(user_task_stack_area);
	refcount_set(&user_task.stack_refcount, 1);
	user_task.pid = 1;
	user_task.exit_hook = user_task_exit;
	// The CPU holds another task's FP/SIMD registers: the first return loads its own.
	user_task.thread_info.flags = prog->thread_flags | TF_BIT(TF_FOREIGN_FPSTATE);
	user_task.thread_info.cpu = smp_processor_id();
	user_task.thread.fpsimd_cpu = FPSIMD_NO_CPU;
	user_task.thread.sve_vl = get_sve_default_vl();
	user_mm = {};
	user_mm.pgd = user_pgd;
	user_task.mm = &user_mm;
	user_task.active_mm = &user_mm;
	strscpy(user_task.comm, "ktest-el0", sizeof(user_task.comm));
	set_task_stack_end_magic(&user_task);

	struct pt_regs *frame = reinterpret_cast<struct pt_regs *>(
		static_cast<char *>(user_task.stack) + THREAD_SIZE) - 1;
	init_user_frame(frame, prog);

	u64 saved_ttbr0 = read_sysreg(ttbr0_el1);
	u64 saved_vbar = read_sysreg(vbar_el1);
	u64 saved_pan = has_pan() ? read_sysreg(s3_0_c4_c2_3) : 0;
	struct task_struct *saved_entry_task = __this_cpu_read(__entry_task);

	write_sysreg(phys_to_ttbr(__pa_symbol(user_pgd)), ttbr0_el1);
	isb();
	tlb_flush_local_everything();
	if (prog->vbar) {
		write_sysreg(prog->vbar, vbar_el1);
		isb();
	}
	write_sysreg(prog->tpidr_el0, tpidr_el0);
	write_sysreg(prog->tpidrro_el0, tpidrro_el0);
	__this_cpu_write(__entry_task, &user_task);
	context.user_task = reinterpret_cast<u64>(&user_task);

	res->exit_code = el0_harness_enter(&context, frame);

	__this_cpu_write(__entry_task, saved_entry_task);
	write_sysreg(saved_vbar, vbar_el1);
	write_sysreg(saved_ttbr0, ttbr0_el1);
	isb();
	tlb_flush_local_everything();
	if (has_pan())
		write_sysreg(saved_pan, s3_0_c4_c2_3);

	// The task is gone: its registers stay in no CPU, its SVE buffer goes.
	preempt_disable();
	fpsimd_save_and_flush_cpu_state();
	preempt_enable();
	fpsimd_release_task(&user_task);

	res->signo = user_task.pending_signal.signo;
	res->code = user_task.pending_signal.code;
	res->addr = user_task.pending_signal.addr;
	res->thread_flags = user_task.thread_info.flags;
	return true;
}

bool el0_run_code(const void *code_start, const void *code_end, u64 x1, struct el0_result *res)
{
	struct el0_program prog = {};
	prog.code_start = code_start;
	prog.code_end = code_end;
	prog.regs[1] = x1;
	*res = {};
	return el0_run(&prog, res);
}

void ttbr0_map_device_for_test(unsigned long va, phys_addr_t pa)
{
	if (!user_pgd[0])
		build_tables();
	user_pte[va / EL0_PAGE_SIZE] = phys_to_pte(pa) | PTE_TYPE_PAGE | PTE_ATTRINDX(MT_DEVICE_nGnRE) |
				       PTE_AF | PTE_NG | PTE_PXN | PTE_UXN;
	dsb(ishst);
	write_sysreg(phys_to_ttbr(__pa_symbol(user_pgd)), ttbr0_el1);
	isb();
	tlb_flush_local_everything();
}

u64 ttbr0_map_user_pages_for_test(void)
{
	u64 saved_ttbr0 = read_sysreg(ttbr0_el1);

	build_tables();
	memset(user_data, 0, sizeof(user_data));
	write_sysreg(phys_to_ttbr(__pa_symbol(user_pgd)), ttbr0_el1);
	isb();
	tlb_flush_local_everything();
	return saved_ttbr0;
}

void ttbr0_restore_for_test(u64 saved_ttbr0)
{
	write_sysreg(saved_ttbr0, ttbr0_el1);
	isb();
	tlb_flush_local_everything();
}

bool el0_shared_setup(const void *code_start, const void *code_end)
{
	if (!load_program(code_start, code_end))
		return false;
	// The tasks run on every CPU: none may keep old lines of the code page.
	asm volatile("ic ialluis" : : : "memory");
	dsb(ish);
	isb();
	// One address space (and ASID) for every such test: the context is kept.
	shared_mm.pgd = user_pgd;
	return true;
}

void el0_become_user(const struct el0_program *prog)
{
	struct task_struct *tsk = current;
	struct pt_regs *frame = task_pt_regs(tsk);

	flush_thread();
	// The task becomes a user of the address space, as exec makes it, and
	// lets go of the one it borrowed; its exit drops the user reference.
	mmget(&shared_mm);
	preempt_disable();
	struct mm_struct *borrowed = tsk->active_mm;
	switch_user_mm(borrowed, &shared_mm, tsk);
	tsk->mm = &shared_mm;
	tsk->active_mm = &shared_mm;
	preempt_enable();
	if (borrowed)
		mmdrop(borrowed);
	tsk->thread_info.addr_limit = USER_DS;

	init_user_frame(frame, prog);
	el0_harness_become_user(frame);
}
