/*
 * Starting secondary CPUs for tests: the CPUs the device tree lists with
 * the "psci" enable method, numbered 1.. in tree order after the boot
 * CPU, each with a static stack and task. PSCI CPU_ON enters one at
 * ktest_secondary_entry; after its function it calls CPU_OFF itself.
 */
#include "secondary_harness.h"
#include <asm/barrier.h>
#include <asm/cacheflush.h>
#include <asm/irqflags.h>
#include <asm/memory.h>
#include <asm/mmu_context.h>
#include <asm/pgtable-hwdef.h>
#include <asm/processor.h>
#include <asm/sysreg.h>
#include <tovek/arm-smccc.h>
#include <tovek/compiler.h>
#include <tovek/cpumask.h>
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/kthread.h>
#include <tovek/kernel.h>
#include <tovek/libfdt.h>
#include <tovek/of_fdt.h>
#include <tovek/psci.h>
#include <tovek/sched.h>
#include <tovek/sched_clock.h>
#include <tovek/string.h>

/*
 * What a starting CPU reads: the first two words with its MMU off (so the
 * boot CPU cleans the record to memory before CPU_ON), the rest through
 * the kernel map.
 */
struct ktest_secondary_boot {
	u64 ttbr1_table;	// physical address of the kernel's translation table
	u64 self;		// this record's kernel address
	u64 stack_top;
	struct task_struct *task;
	unsigned long daif;	// the boot CPU's masks, IRQ and FIQ always masked
	void (*fn)(void *);
	void *arg;
	u32 done;		// set (release) once fn has returned
	int off_error;		// CPU_OFF's answer if it came back
};
static_assert(__builtin_offsetof(ktest_secondary_boot, ttbr1_table) == 0);
static_assert(__builtin_offsetof(ktest_secondary_boot, self) == 8);
static_assert(__builtin_offsetof(ktest_secondary_boot, stack_top) == 16);
static_assert(__builtin_offsetof(ktest_secondary_boot, task) == 24);

extern "C" {
void ktest_secondary_entry(void);
__noreturn void ktest_secondary_main(struct ktest_secondary_boot *boot);
}

namespace {

constexpr unsigned long PSCI_FN_CPU_OFF = 0x84000002;
constexpr unsigned long PSCI_FN64_CPU_ON = 0xc4000003;
constexpr unsigned long PSCI_FN64_AFFINITY_INFO = 0xc4000004;
constexpr long PSCI_AFFINITY_OFF = 1;

/* Enough for the machines the tests boot (QEMU virt with GICv2 has 8). */
constexpr unsigned int MAX_SECONDARY = 7;

enum class slot_state { idle, running };

struct secondary_slot {
	u64 mpidr;
	slot_state state;
	bool online; // the kernel brought the CPU up: a bound thread runs the function
	u32 started;  // runs started on the CPU, and the last one whose thread may end
	u32 released;
	struct ktest_secondary_boot boot;
	struct task_struct task;
};

/*
 * Stacks as the exception entry expects them: THREAD_SIZE on THREAD_ALIGN
 * boundaries, picked at run time inside an area (the image may run at a
 * 64 KB phase).
 */
alignas(THREAD_SIZE) char stack_areas[MAX_SECONDARY][STACK_AREA_SIZE];
secondary_slot slots[MAX_SECONDARY];
unsigned int nr_secondary;
bool enumerated;

int psci_to_errno(long ret)
{
	switch (ret) {
	case 0:
		return 0;
	case PSCI_RET_NOT_SUPPORTED:
		return -ENODEV;
	case PSCI_RET_INVALID_PARAMS:
		return -EINVAL;
	case PSCI_RET_ALREADY_ON:
	case PSCI_RET_ON_PENDING:
		return -EBUSY;
	case PSCI_RET_INVALID_ADDRESS:
		return -EFAULT;
	default:
		return -EIO;
	}
}

long psci_call(unsigned long fn, unsigned long a1, unsigned long a2, unsigned long a3)
{
	// PSCI's own conduit: firmware with only SMCCC 1.0 still has PSCI.
	struct arm_smccc_res res;
	if (psci_conduit == SMCCC_CONDUIT_HVC)
		__arm_smccc_hvc(fn, a1, a2, a3, 0, 0, 0, 0, &res, nullptr);
	else
		__arm_smccc_smc(fn, a1, a2, a3, 0, 0, 0, 0, &res, nullptr);
	return static_cast<long>(res.a0);
}

bool fdt_node_enabled(const void *fdt, int node)
{
	const char *status = static_cast<const char *>(fdt_getprop(fdt, node, "status", nullptr));
	return !status || !strcmp(status, "okay") || !strcmp(status, "ok");
}

/* The startable CPUs of the tree other than this one, in tree order. */
void enumerate_secondaries(void)
{
	enumerated = true;
	const void *fdt = initial_boot_params;
	if (!fdt || psci_conduit == SMCCC_CONDUIT_NONE)
		return;
	int cpus = fdt_path_offset(fdt, "/cpus");
	if (cpus < 0)
		return;
	int cells = fdt_address_cells(fdt, cpus);
	if (cells < 1 || cells > 2)
		return;
	u64 self = read_sysreg(mpidr_el1) & MPIDR_HWID_BITMASK;

	int node;
	fdt_for_each_subnode(node, fdt, cpus) {
		const char *type = static_cast<const char *>(fdt_getprop(fdt, node, "device_type", nullptr));
		const char *method = static_cast<const char *>(fdt_getprop(fdt, node, "enable-method", nullptr));
		int len;
		const fdt32_t *reg = static_cast<const fdt32_t *>(fdt_getprop(fdt, node, "reg", &len));
		if (!type || strcmp(type, "cpu") || !method || strcmp(method, "psci") || !reg ||
		    len < cells * 4 || !fdt_node_enabled(fdt, node))
			continue;
		u64 hwid = fdt32_to_cpu(reg[0]);
		if (cells == 2)
			hwid = (hwid << 32) | fdt32_to_cpu(reg[1]);
		hwid &= MPIDR_HWID_BITMASK;
		if (hwid == self)
			continue;
		if (nr_secondary == MAX_SECONDARY) {
			pr_warn("ktest: only %u secondary CPUs can be started\n", MAX_SECONDARY);
			return;
		}
		slots[nr_secondary++].mpidr = hwid;
	}
}

secondary_slot *slot_of(unsigned int cpu)
{
	if (cpu < 1 || cpu > ktest_secondary_cpus())
		return nullptr;
	return &slots[cpu - 1];
}

/* TTBR1 holds the table's address in the TTBR form (PA[51:48] in bits 5:2). */
u64 ttbr_to_phys(u64 ttbr)
{
	u64 baddr = ttbr & TTBR_BADDR_MASK_52;
	return (baddr & ~0x3cUL) | ((baddr & 0x3cUL) << 46);
}

void prepare_task(unsigned int cpu, secondary_slot *s)
{
	struct task_struct *tsk = &s->task;
	*tsk = init_task;
	tsk->thread_info.flags = 0;
	// Not the scheduler's task: its rescheduling points must never switch.
	tsk->thread_info.preempt.count = 0;
	tsk->thread_info.preempt.need_resched = 1;
	tsk->thread_info.cpu = static_cast<int>(cpu);
	tsk->__state = 0;
	tsk->flags = PF_KTHREAD;
	tsk->mm = nullptr;
	tsk->pid = static_cast<int>(1000 + cpu); // no pid allocator: far from the boot and user tasks
	tsk->pending_signal = {};
	tsk->thread = {};
	scnprintf(tsk->comm, sizeof(tsk->comm), "ktest/%u", cpu);
	tsk->stack = stack_in_area(stack_areas[cpu - 1]);
	set_task_stack_end_magic(tsk);
}

} // namespace

unsigned int ktest_secondary_cpus(void)
{
	if (!enumerated)
		enumerate_secondaries();
	return nr_secondary;
}

/* On a CPU the kernel brought up: a thread bound to it runs the function. */
static int harness_thread(void *data)
{
	auto *s = static_cast<secondary_slot *>(data);
	u32 run = READ_ONCE(s->started);
	unsigned long flags;
	local_irq_save(flags);
	s->boot.fn(s->boot.arg);
	local_irq_restore(flags);
	smp_store_release(&s->boot.done, 1U);
	// The stack stays in use until the wait has seen the result, as a
	// started CPU's does until it is off.
	while (static_cast<s32>(smp_load_acquire(&s->released) - run) < 0)
		schedule_timeout_uninterruptible(1);
	return 0;
}

static int start_on_online_cpu(unsigned int cpu, secondary_slot *s, void (*fn)(void *), void *arg)
{
	s->boot.fn = fn;
	s->boot.arg = arg;
	s->boot.done = 0;
	s->boot.off_error = 0;
	WRITE_ONCE(s->started, s->started + 1);
	struct task_struct *tsk = kthread_create_on_cpu(harness_thread, s, cpu, "ktest/%u");
	if (IS_ERR(tsk))
		return static_cast<int>(PTR_ERR(tsk));
	s->state = slot_state::running;
	s->online = true;
	wake_up_process(tsk);
	return 0;
}

int ktest_start_secondary(unsigned int cpu, void (*fn)(void *), void *arg)
{
	secondary_slot *s = slot_of(cpu);
	if (!s || !fn)
		return -EINVAL;
	if (s->state != slot_state::idle)
		return -EBUSY;
	if (cpu_online(cpu))
		return start_on_online_cpu(cpu, s, fn, arg);
	s->online = false;

	prepare_task(cpu, s);
	struct ktest_secondary_boot *boot = &s->boot;
	boot->ttbr1_table = ttbr_to_phys(read_sysreg(ttbr1_el1));
	boot->self = reinterpret_cast<u64>(boot);
	boot->stack_top = task_stack_page(&s->task) + THREAD_SIZE;
	boot->task = &s->task;
	boot->daif = local_daif_save_flags() | DAIF_PROCCTX_NOIRQ;
	boot->fn = fn;
	boot->arg = arg;
	boot->done = 0;
	boot->off_error = 0;

	// The new CPU reads the first words of the record with its caches off;
	// the rest it reads through the kernel map, coherent with ours. The
	// clean must be complete before CPU_ON can let it run.
	__clean_dcache_area_poc(boot, sizeof(*boot));
	dsb(sy);

	s->state = slot_state::running;
	long ret = psci_call(PSCI_FN64_CPU_ON, s->mpidr, __pa_symbol(ktest_secondary_entry),
			     __pa_symbol(boot));
	if (ret) {
		s->state = slot_state::idle;
		return psci_to_errno(ret);
	}
	return 0;
}

bool ktest_wait_secondary(unsigned int cpu, unsigned long timeout_ms)
{
	secondary_slot *s = slot_of(cpu);
	if (!s || s->state != slot_state::running)
		return false;

	constexpr u64 NS_PER_MS = 1000000;
	u64 now = local_clock();
	u64 deadline = timeout_ms < (~0ULL - now) / NS_PER_MS ? now + timeout_ms * NS_PER_MS : ~0ULL;
	while (!smp_load_acquire(&s->boot.done)) {
		if (local_clock() > deadline)
			return false;
		cpu_relax();
	}
	// The thread ends by itself: the CPU stays online for the next function.
	if (s->online) {
		smp_store_release(&s->released, s->started);
		s->state = slot_state::idle;
		return true;
	}
	// Only once the firmware reports the CPU off may it be started again:
	// until then it still runs on its stack towards CPU_OFF.
	for (;;) {
		if (READ_ONCE(s->boot.off_error))
			return false;
		if (psci_call(PSCI_FN64_AFFINITY_INFO, s->mpidr, 0, 0) == PSCI_AFFINITY_OFF)
			break;
		if (local_clock() > deadline)
			return false;
		cpu_relax();
	}
	s->state = slot_state::idle;
	return true;
}

extern "C" __noreturn void ktest_secondary_main(struct ktest_secondary_boot *boot)
{
	// Run with the same empty TTBR0 as the boot CPU.
	cpu_uninstall_idmap();
	local_daif_restore(boot->daif);

	boot->fn(boot->arg);

	smp_store_release(&boot->done, 1U);
	long ret = psci_call(PSCI_FN_CPU_OFF, 0, 0, 0);
	// CPU_OFF only returns on failure: say so and park.
	WRITE_ONCE(boot->off_error, psci_to_errno(ret) ?: -EIO);
	for (;;)
		wfe();
}
