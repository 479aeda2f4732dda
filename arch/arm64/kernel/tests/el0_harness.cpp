/*
 * The user-mode test harness: a private user address space of two pages
 * (code at EL0_CODE_VA, data at EL0_DATA_VA) in TTBR0, and user tasks
 * made from kernel threads as exec would make them, which end like any
 * user task; el0_run waits for its task's end and reads its record.
 */
#include "el0_harness.h"
#include <asm/fpsimd.h>
#include <asm/memory.h>
#include <asm/mmu_context.h>
#include <asm/pgtable-hwdef.h>
#include <asm/ptrace.h>
#include <asm/sysreg.h>
#include <asm/tlbflush.h>
#include <tovek/err.h>
#include <tovek/kernel.h>
#include <tovek/ktest_wait.h>
#include <tovek/mm_types.h>
#include <tovek/percpu.h>
#include <tovek/preempt.h>
#include <tovek/sched.h>
#include <tovek/sched/mm.h>
#include <tovek/sched/task.h>
#include <tovek/signal.h>
#include <tovek/wait_child.h>
#include <tovek/string.h>

extern "C" {
__noreturn void el0_harness_become_user(struct pt_regs *frame);
}

namespace {

alignas(PAGE_SIZE) u64 user_pgd[PTRS_PER_PGD];
alignas(PAGE_SIZE) u64 user_pmd[PTRS_PER_PMD];
alignas(PAGE_SIZE) u64 user_pte[PTRS_PER_PTE];
alignas(PAGE_SIZE) u8 user_code[EL0_PAGE_SIZE];
alignas(PAGE_SIZE) u64 user_data[EL0_PAGE_SIZE / sizeof(u64)];
/* A user task owns an address space; its faults are resolved against it. */
struct mm_struct_storage user_mm_storage = MM_STRUCT_STORAGE_INIT(user_mm_storage);
struct mm_struct &user_mm = user_mm_storage.mm;
/* The address space of the tasks of el0_become_user. */
struct mm_struct_storage shared_mm_storage = MM_STRUCT_STORAGE_INIT(shared_mm_storage);
struct mm_struct &shared_mm = shared_mm_storage.mm;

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

/*
 * Makes the current kernel thread a user of mm, as exec would, and leaves
 * for user mode; with own_state the program's TLS, vector base and
 * thread flags too.
 */
__noreturn void become_user(struct mm_struct *mm, const struct el0_program *prog, bool own_state)
{
	struct task_struct *tsk = current;
	struct pt_regs *frame = task_pt_regs(tsk);

	flush_thread();
	// The task becomes a user of the address space, as exec makes it, and
	// lets go of the one it borrowed; its exit drops the user reference.
	mmget(mm);
	preempt_disable();
	struct mm_struct *borrowed = tsk->active_mm;
	switch_user_mm(borrowed, mm, tsk);
	tsk->mm = mm;
	tsk->active_mm = mm;
	preempt_enable();
	if (borrowed)
		mmdrop(borrowed);
	tsk->flags &= ~PF_KTHREAD;
	tsk->thread_info.addr_limit = USER_DS;

	if (own_state) {
		// The page tables were rebuilt for this run: no CPU may keep old entries.
		tlb_flush_everything();
		if (prog->vbar) {
			write_sysreg(prog->vbar, vbar_el1);
			isb();
		}
		write_sysreg(prog->tpidr_el0, tpidr_el0);
		tls_preserve_current_state();
		write_sysreg(prog->tpidrro_el0, tpidrro_el0);
		current_thread_info()->flags |= prog->thread_flags;
	}
	init_user_frame(frame, prog);
	el0_harness_become_user(frame);
}

/* The task of el0_run. */
int el0_task(void *arg)
{
	become_user(&user_mm, static_cast<const struct el0_program *>(arg), true);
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
	user_mm.pgd = user_pgd;

	// The task runs on this CPU, whose vector base it may change, and
	// this CPU's is put back once the task has ended.
	migrate_disable();
	unsigned int cpu = smp_processor_id();
	u64 saved_vbar = read_sysreg(vbar_el1);
	struct task_struct *p = create_kernel_thread(el0_task, const_cast<struct el0_program *>(prog), SIGCHLD);
	if (IS_ERR(p)) {
		migrate_enable();
		return false;
	}
	// Its record is read after its end.
	get_task_struct(p);
	set_cpus_allowed_ptr(p, cpumask_of(cpu));
	int pid = p->pid;
	wake_up_new_task(p);

	// A caller that waits for its children reaps the task here; one that
	// ignores SIGCHLD has it reaped at its exit, and hears -ECHILD.
	int status = 0;
	kernel_wait(pid, &status);
	bool ended = ktest_wait_until([p] {
		return READ_ONCE(p->__state) == TSTATE_DEAD && !smp_load_acquire(&p->on_cpu);
	}, 10000);

	write_sysreg(saved_vbar, vbar_el1);
	isb();
	migrate_enable();

	res->exit_code = p->exit_code;
	res->signo = p->pending_signal.signo;
	res->code = p->pending_signal.code;
	res->addr = p->pending_signal.addr;
	res->thread_flags = p->thread_info.flags;
	put_task_struct(p);
	return ended;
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
	become_user(&shared_mm, prog, false);
}
