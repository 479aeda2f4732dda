/*
 * The CPU state masks, and the hot-plug state machine that brings CPUs
 * online and takes them offline by walking the states of cpuhotplug.h:
 * the control CPU walks the prepare states and starts or stops the CPU,
 * which walks its starting and dying states itself with interrupts
 * masked, and its online states in its own "cpuhp/N" thread.
 * Lock order: cpu_add_remove_lock (one request at a time), then the CPU
 * hot-plug lock (written by the walks, read by whoever needs the online
 * CPUs to stay put, state registration included), then cpuhp_state_mutex.
 */
#include <tovek/bug.h>
#include <tovek/completion.h>
#include <tovek/cpu.h>
#include <tovek/cpuhotplug.h>
#include <tovek/cpumask.h>
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/irq.h>
#include <tovek/irqdesc.h>
#include <tovek/kthread.h>
#include <tovek/kernel.h>
#include <tovek/mm_types.h>
#include <tovek/mutex.h>
#include <tovek/percpu.h>
#include <tovek/percpu-rwsem.h>
#include <tovek/printk.h>
#include <tovek/rcutree.h>
#include <tovek/sched.h>
#include <tovek/slab.h>
#include <tovek/smp.h>
#include <tovek/smpboot.h>
#include <tovek/stop_machine.h>
#include <tovek/tick.h>
#include <tovek/hrtimer.h>
#include <tovek/timer.h>
#include <tovek/workqueue.h>
#include <asm/smp.h>

unsigned int nr_cpu_ids = NR_CPUS;

/* The boot CPU (0) starts as the one possible, present, online and active CPU. */
struct cpumask __cpu_possible_mask = { { 1UL } };
struct cpumask __cpu_online_mask = { { 1UL } };
struct cpumask __cpu_present_mask = { { 1UL } };
struct cpumask __cpu_active_mask = { { 1UL } };
struct cpumask __cpu_dying_mask;

#define CPU_BIT_ROW(n) { 1UL << (n) }
#define CPU_BIT_ROWS_8(n)                                                               \
	CPU_BIT_ROW(n), CPU_BIT_ROW((n) + 1), CPU_BIT_ROW((n) + 2), CPU_BIT_ROW((n) + 3), \
	CPU_BIT_ROW((n) + 4), CPU_BIT_ROW((n) + 5), CPU_BIT_ROW((n) + 6), CPU_BIT_ROW((n) + 7)

const unsigned long cpu_bit_bitmap[BITS_PER_LONG + 1][BITS_TO_LONGS(NR_CPUS)] = {
	{},
	CPU_BIT_ROWS_8(0), CPU_BIT_ROWS_8(8), CPU_BIT_ROWS_8(16), CPU_BIT_ROWS_8(24),
	CPU_BIT_ROWS_8(32), CPU_BIT_ROWS_8(40), CPU_BIT_ROWS_8(48), CPU_BIT_ROWS_8(56),
};

extern "C" {
/* Provided by the architecture. */
int __cpu_up(unsigned int cpu, struct task_struct *idle);
int __cpu_disable(void);
void __cpu_die(unsigned int cpu);

/* Serialises requests (one walk at a time). */
DEFINE_MUTEX(cpu_add_remove_lock);
}

namespace {

struct cpuhp_step {
	const char *name;
	int (*startup)(unsigned int cpu);
	int (*teardown)(unsigned int cpu);
	bool cant_stop;
};

struct cpuhp_cpu_state {
	enum cpuhp_state state;
	enum cpuhp_state target;
	enum cpuhp_state fail;
	struct task_struct *thread;  // the CPU's "cpuhp/N"
	bool should_run;             // the thread has work
	bool rollback;
	bool single;                 // the thread runs one callback, not a walk
	bool bringup;
	bool booted_once;
	unsigned int cpu;
	enum cpuhp_state cb_state;   // the state of a single call
	int result;
	struct completion done_up;
	struct completion done_down;
};

// Each CPU's walk (named apart from the state enumeration).
DEFINE_PER_CPU(struct cpuhp_cpu_state, cpuhp_cpu_states);

/* Guards the state table. */
DEFINE_MUTEX(cpuhp_state_mutex);
/* Taken for writing by the walks; it exists before the per-CPU allocator. */
DEFINE_STATIC_PERCPU_RWSEM(cpu_hotplug_lock);

int bringup_cpu(unsigned int cpu);
int takedown_cpu(unsigned int cpu);
int finish_cpu(unsigned int cpu);

struct cpuhp_step cpuhp_hp_states[CPUHP_ONLINE + 1];

/* The states every build fills; components add theirs at boot. */
void cpuhp_fill_builtin_states(void)
{
	auto set = [](enum cpuhp_state st, const char *name, int (*up)(unsigned int),
		      int (*down)(unsigned int), bool cant_stop = false) {
		cpuhp_hp_states[st] = { name, up, down, cant_stop };
	};
	set(CPUHP_OFFLINE, "offline", nullptr, nullptr);
	set(CPUHP_CREATE_THREADS, "threads:prepare", smpboot_create_threads, nullptr, true);
	set(CPUHP_SLUB_DEAD, "slub:dead", nullptr, slub_cpu_dead);
	set(CPUHP_WORKQUEUE_PREP, "workqueue:prepare", workqueue_prepare_cpu, nullptr);
	set(CPUHP_HRTIMERS_PREPARE, "hrtimers:prepare", hrtimers_prepare_cpu, hrtimers_dead_cpu);
	set(CPUHP_SMPCFD_PREPARE, "smpcfd:prepare", smpcfd_prepare_cpu, smpcfd_dead_cpu);
	set(CPUHP_RCUTREE_PREP, "RCU/tree:prepare", rcutree_prepare_cpu, rcutree_dead_cpu);
	set(CPUHP_TIMERS_PREPARE, "timers:dead", timers_prepare_cpu, timers_dead_cpu);
	set(CPUHP_BRINGUP_CPU, "cpu:bringup", bringup_cpu, finish_cpu, true);
	set(CPUHP_AP_IDLE_DEAD, "idle:dead", nullptr, nullptr);
	set(CPUHP_AP_OFFLINE, "ap:offline", nullptr, nullptr, true);
	set(CPUHP_AP_SCHED_STARTING, "sched:starting", sched_cpu_starting, sched_cpu_dying);
	set(CPUHP_AP_RCUTREE_DYING, "RCU/tree:dying", nullptr, rcutree_dying_cpu);
	set(CPUHP_AP_SMPCFD_DYING, "smpcfd:dying", nullptr, smpcfd_dying_cpu);
	set(CPUHP_AP_ONLINE, "ap:online", nullptr, nullptr);
	set(CPUHP_TEARDOWN_CPU, "cpu:teardown", nullptr, takedown_cpu, true);
	set(CPUHP_AP_ONLINE_IDLE, "ap:online-idle", nullptr, nullptr);
	set(CPUHP_AP_SCHED_WAIT_EMPTY, "sched:waitempty", nullptr, sched_cpu_wait_empty);
	set(CPUHP_AP_SMPBOOT_THREADS, "smpboot/threads:online", smpboot_unpark_threads,
	    smpboot_park_threads);
	set(CPUHP_AP_WORKQUEUE_ONLINE, "workqueue:online", workqueue_online_cpu, workqueue_offline_cpu);
	set(CPUHP_AP_RCUTREE_ONLINE, "RCU/tree:online", rcutree_online_cpu, rcutree_offline_cpu);
	set(CPUHP_AP_ACTIVE, "sched:active", sched_cpu_activate, sched_cpu_deactivate);
	set(CPUHP_ONLINE, "online", nullptr, nullptr);
	// PENDING(perf): the perf prepare and online states.
	// PENDING(trace): the relay prepare state (relay channels).
	// PENDING(msi): the interrupt affinity online state (managed interrupts).
	// The slab prepare state stays empty: SLUB has no callbacks for it.
}

int cpuhp_invoke_callback(unsigned int cpu, enum cpuhp_state state, bool bringup)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_cpu_states, cpu);
	struct cpuhp_step *step = &cpuhp_hp_states[state];
	int (*cb)(unsigned int) = bringup ? step->startup : step->teardown;

	if (st->fail == state) {
		st->fail = CPUHP_INVALID;
		return cb ? -EAGAIN : 0;
	}
	// PENDING(trace): the cpuhp_enter/cpuhp_exit trace events.
	// Multi-instance states are refused at set-up, so a state has one callback.
	return cb ? cb(cpu) : 0;
}

/* States run by the CPU itself, in its start, its death or its thread. */
bool cpuhp_is_ap_state(enum cpuhp_state state)
{
	return state > CPUHP_BRINGUP_CPU && state != CPUHP_TEARDOWN_CPU;
}

/* States run with interrupts masked: their callbacks must not fail. */
bool cpuhp_is_atomic_state(enum cpuhp_state state)
{
	return state >= CPUHP_AP_IDLE_DEAD && state < CPUHP_AP_ONLINE;
}

void cpuhp_set_dying(unsigned int cpu, bool dying)
{
	if (dying == cpu_dying(cpu))
		return;
	if (dying)
		cpumask_set_cpu(cpu, &__cpu_dying_mask);
	else
		cpumask_clear_cpu(cpu, &__cpu_dying_mask);
}

enum cpuhp_state cpuhp_set_state(unsigned int cpu, struct cpuhp_cpu_state *st, enum cpuhp_state target)
{
	enum cpuhp_state prev = st->state;
	bool dying = prev > target;

	st->rollback = false;
	st->target = target;
	st->single = false;
	st->bringup = !dying;
	cpuhp_set_dying(cpu, dying);
	return prev;
}

/* After a failed step: the walk turns back towards prev, from the last state that holds. */
void cpuhp_reset_state(unsigned int cpu, struct cpuhp_cpu_state *st, enum cpuhp_state prev)
{
	bool bringup = st->bringup;

	st->target = prev;
	if (st->rollback)
		return;
	st->rollback = true;
	st->state = static_cast<enum cpuhp_state>(bringup ? st->state - 1 : st->state + 1);
	st->bringup = !bringup;
	cpuhp_set_dying(cpu, !st->bringup);
}

/* Hands the walk, or a single call, to the CPU's thread and waits for it. */
void __cpuhp_kick_ap(struct cpuhp_cpu_state *st)
{
	if (!st->single && st->state == st->target)
		return;
	st->result = 0;
	// The thread sees the walk's fields before it sees work.
	smp_mb();
	WRITE_ONCE(st->should_run, true);
	wake_up_process(st->thread);
	wait_for_completion(st->bringup ? &st->done_up : &st->done_down);
}

/* The thread walks to target; a failure is walked back on the thread too. */
int cpuhp_kick_ap(unsigned int cpu, struct cpuhp_cpu_state *st, enum cpuhp_state target)
{
	enum cpuhp_state prev = cpuhp_set_state(cpu, st, target);
	__cpuhp_kick_ap(st);
	int ret = st->result;
	if (ret) {
		cpuhp_reset_state(cpu, st, prev);
		__cpuhp_kick_ap(st);
	}
	return ret;
}

/* The next state of the thread's walk: up runs the state above, down the current one. */
bool cpuhp_next_state(bool bringup, enum cpuhp_state *state_to_run, struct cpuhp_cpu_state *st,
		      enum cpuhp_state target)
{
	if (bringup) {
		if (st->state >= target)
			return false;
		st->state = static_cast<enum cpuhp_state>(st->state + 1);
		*state_to_run = st->state;
	} else {
		if (st->state <= target)
			return false;
		*state_to_run = st->state;
		st->state = static_cast<enum cpuhp_state>(st->state - 1);
	}
	return true;
}

/* "cpuhp/N": one state per call; the thread machinery calls again while should_run is set. */
void cpuhp_thread_fun(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_cpu_states);
	bool bringup = st->bringup;
	enum cpuhp_state state = CPUHP_INVALID;

	if (WARN_ON_ONCE(!READ_ONCE(st->should_run)))
		return;
	// Pairs with the kick: the walk's fields are those it published.
	smp_mb();
	if (st->single) {
		state = st->cb_state;
		st->should_run = false;
	} else {
		st->should_run = cpuhp_next_state(bringup, &state, st, st->target);
		if (!st->should_run)
			goto end;
	}
	if (cpuhp_is_atomic_state(state)) {
		local_irq_disable();
		st->result = cpuhp_invoke_callback(cpu, state, bringup);
		local_irq_enable();
		WARN_ON_ONCE(st->result);
	} else {
		st->result = cpuhp_invoke_callback(cpu, state, bringup);
	}
	if (st->result) {
		// Undoing a failure must not fail again.
		WARN_ON_ONCE(st->rollback);
		st->should_run = false;
	}
end:
	if (!st->should_run)
		complete(bringup ? &st->done_up : &st->done_down);
}

int cpuhp_should_run(unsigned int cpu)
{
	return READ_ONCE(per_cpu(cpuhp_cpu_states, cpu).should_run);
}

void cpuhp_create(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_cpu_states, cpu);
	init_completion(&st->done_up);
	init_completion(&st->done_down);
	st->cpu = cpu;
}

struct smp_hotplug_thread cpuhp_threads = {
	.store = &cpuhp_cpu_states.thread,
	.thread_should_run = cpuhp_should_run,
	.thread_fn = cpuhp_thread_fun,
	.create = cpuhp_create,
	.selfparking = true,
	.thread_comm = "cpuhp/%u",
};

/* Walks up from the current state to target; on failure walks back to where it began. */
int cpuhp_up_callbacks(unsigned int cpu, struct cpuhp_cpu_state *st, enum cpuhp_state target)
{
	enum cpuhp_state prev = st->state;
	int ret = 0;

	while (st->state < target) {
		st->state = static_cast<enum cpuhp_state>(st->state + 1);
		ret = cpuhp_invoke_callback(cpu, st->state, true);
		if (ret) {
			st->target = prev;
			st->rollback = true;
			st->bringup = false;
			cpuhp_set_dying(cpu, true);
			// The failed state undid its own work: tear down from the one below.
			for (st->state = static_cast<enum cpuhp_state>(st->state - 1); st->state > prev;
			     st->state = static_cast<enum cpuhp_state>(st->state - 1))
				WARN_ON_ONCE(cpuhp_invoke_callback(cpu, st->state, false));
			break;
		}
	}
	return ret;
}

/* Walks down to target; on failure walks back up to where it began. */
int cpuhp_down_callbacks(unsigned int cpu, struct cpuhp_cpu_state *st, enum cpuhp_state target)
{
	enum cpuhp_state prev = st->state;
	int ret = 0;

	for (; st->state > target; st->state = static_cast<enum cpuhp_state>(st->state - 1)) {
		ret = cpuhp_invoke_callback(cpu, st->state, false);
		if (ret) {
			st->target = prev;
			st->rollback = true;
			while (st->state < prev) {
				st->state = static_cast<enum cpuhp_state>(st->state + 1);
				WARN_ON_ONCE(cpuhp_invoke_callback(cpu, st->state, true));
			}
			break;
		}
	}
	return ret;
}

int bringup_cpu(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_cpu_states, cpu);
	struct task_struct *idle = idle_thread_get(cpu);
	if (IS_ERR(idle))
		return static_cast<int>(PTR_ERR(idle));

	// No interrupt is allocated or freed while the CPU comes up.
	irq_lock_sparse();
	reinit_completion(&st->done_up);
	int ret = __cpu_up(cpu, idle);
	irq_unlock_sparse();
	if (ret)
		return ret;
	// The new CPU walks its starting states, then reports from its idle loop.
	wait_for_completion(&st->done_up);
	if (WARN_ON_ONCE(!cpu_online(cpu)))
		return -ECANCELED;
	stop_machine_unpark(static_cast<int>(cpu));
	kthread_unpark(st->thread);
	// The online states run in the CPU's own thread.
	if (st->target <= CPUHP_AP_ONLINE_IDLE)
		return 0;
	return cpuhp_kick_ap(cpu, st, st->target);
}

/*
 * On the dying CPU, in its stopper, while every other online CPU spins
 * with interrupts masked: nothing runs anywhere while it leaves.
 */
int take_cpu_down(void *)
{
	struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_cpu_states);
	unsigned int cpu = smp_processor_id();
	enum cpuhp_state target = st->target > CPUHP_AP_OFFLINE ? st->target : CPUHP_AP_OFFLINE;

	int err = __cpu_disable();
	if (err < 0)
		return err;
	WARN_ON(st->state != CPUHP_TEARDOWN_CPU);
	st->state = static_cast<enum cpuhp_state>(st->state - 1);
	for (; st->state > target; st->state = static_cast<enum cpuhp_state>(st->state - 1))
		WARN_ON_ONCE(cpuhp_invoke_callback(cpu, st->state, false));
	// Jiffies must keep counting on a CPU that stays.
	tick_handover_do_timer();
	// PENDING(tick-broadcast): taking the CPU out of tick broadcasting (broadcast tick devices).
	// The stopper parks once this returns; works queued later are refused.
	stop_machine_park(static_cast<int>(cpu));
	return 0;
}

int takedown_cpu(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_cpu_states, cpu);

	// The thread has walked the online states down; it stays parked while the CPU is off.
	kthread_park(st->thread);
	// No interrupt is allocated or freed while the dying CPU moves its
	// interrupts to other CPUs.
	irq_lock_sparse();
	reinit_completion(&st->done_down);
	int err = stop_machine_cpuslocked(take_cpu_down, nullptr, cpumask_of(cpu));
	if (err) {
		irq_unlock_sparse();
		// The CPU refused to stop: it stays, with its thread.
		kthread_unpark(st->thread);
		return err;
	}
	BUG_ON(cpu_online(cpu));
	// The CPU leaves its idle loop for the firmware once it reports.
	wait_for_completion(&st->done_down);
	BUG_ON(st->state != CPUHP_AP_IDLE_DEAD);
	irq_unlock_sparse();
	__cpu_die(cpu);
	tick_cleanup_dead_cpu(static_cast<int>(cpu));
	rcutree_migrate_callbacks(cpu);
	return 0;
}

int finish_cpu(unsigned int cpu)
{
	// The idle task of a dead CPU borrows no address space.
	struct task_struct *idle = idle_thread_get(cpu);
	if (!IS_ERR(idle))
		idle->active_mm = &init_mm;
	return 0;
}

void cpuhp_complete_idle_dead(void *arg)
{
	auto *st = static_cast<struct cpuhp_cpu_state *>(arg);
	complete(&st->done_down);
}

struct cpuhp_remote_call {
	int (*cb)(unsigned int cpu);
	int ret;
};

void cpuhp_run_remote(void *arg)
{
	auto *call = static_cast<struct cpuhp_remote_call *>(arg);
	call->ret = call->cb(smp_processor_id());
}

/*
 * One state's callback for one CPU outside a walk. The CPU's own states
 * run in its thread; before the thread exists, the masked ones run on
 * that CPU with interrupts masked, the others here.
 */
int cpuhp_issue_call(unsigned int cpu, enum cpuhp_state state, bool bringup)
{
	struct cpuhp_step *step = &cpuhp_hp_states[state];
	int (*cb)(unsigned int) = bringup ? step->startup : step->teardown;

	if (!cb)
		return 0;
	if (!cpuhp_is_ap_state(state))
		return cb(cpu);
	if (!cpu_online(cpu))
		return 0;
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_cpu_states, cpu);
	if (st->thread) {
		st->rollback = false;
		st->bringup = bringup;
		st->cb_state = state;
		st->single = true;
		__cpuhp_kick_ap(st);
		st->single = false;
		return st->result;
	}
	if (!cpuhp_is_atomic_state(state))
		return cb(cpu);
	if (cpu != static_cast<unsigned int>(smp_processor_id())) {
		struct cpuhp_remote_call call = { cb, 0 };
		int err = smp_call_function_single(static_cast<int>(cpu), cpuhp_run_remote, &call, 1);
		return err ? err : call.ret;
	}
	unsigned long flags;
	local_irq_save(flags);
	int ret = cb(cpu);
	local_irq_restore(flags);
	return ret;
}

int do_cpu_up(unsigned int cpu, enum cpuhp_state target)
{
	if (cpu >= nr_cpu_ids || !cpu_possible(cpu))
		return -EINVAL;
	cpu_maps_update_begin();
	int err = _cpu_up(cpu, 0, target);
	cpu_maps_update_done();
	return err;
}

int do_cpu_down(unsigned int cpu, enum cpuhp_state target)
{
	if (cpu >= nr_cpu_ids)
		return -EINVAL;
	cpu_maps_update_begin();
	int err = _cpu_down(cpu, 0, target);
	cpu_maps_update_done();
	return err;
}

} // namespace

extern "C" {

bool cpuhp_tasks_frozen;

void cpu_maps_update_begin(void)
{
	mutex_lock(&cpu_add_remove_lock);
}

void cpu_maps_update_done(void)
{
	mutex_unlock(&cpu_add_remove_lock);
}

void cpus_read_lock(void)
{
	percpu_down_read(&cpu_hotplug_lock);
}

void cpus_read_unlock(void)
{
	percpu_up_read(&cpu_hotplug_lock);
}

bool cpus_read_trylock(void)
{
	return percpu_down_read_trylock(&cpu_hotplug_lock);
}

void cpus_write_lock(void)
{
	percpu_down_write(&cpu_hotplug_lock);
}

void cpus_write_unlock(void)
{
	percpu_up_write(&cpu_hotplug_lock);
}

void __init boot_cpu_hotplug_init(void)
{
	cpuhp_fill_builtin_states();
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_cpu_states, cpu);
		st->fail = CPUHP_INVALID;
		init_completion(&st->done_up);
		init_completion(&st->done_down);
	}
	struct cpuhp_cpu_state *boot = this_cpu_ptr(&cpuhp_cpu_states);
	boot->booted_once = true;
	boot->state = CPUHP_ONLINE;
	boot->target = CPUHP_ONLINE;
}

void __init cpuhp_threads_init(void)
{
	// Without them no CPU can come up or go down.
	BUG_ON(smpboot_register_percpu_thread(&cpuhp_threads));
	kthread_unpark(this_cpu_read(cpuhp_cpu_states.thread));
}

enum cpuhp_state cpuhp_get_state(unsigned int cpu)
{
	return cpu < nr_cpu_ids ? per_cpu(cpuhp_cpu_states, cpu).state : CPUHP_INVALID;
}

void cpuhp_set_fail(unsigned int cpu, enum cpuhp_state state)
{
	if (cpu < nr_cpu_ids)
		per_cpu(cpuhp_cpu_states, cpu).fail = state;
}

} // extern "C"

namespace {

/* Under the write side of the CPU hot-plug lock. */
int cpuhp_up_locked(unsigned int cpu, int tasks_frozen, enum cpuhp_state target)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_cpu_states, cpu);

	if (!cpu_present(cpu))
		return -EINVAL;
	if (st->state >= target)
		return 0;
	if (st->state == CPUHP_OFFLINE) {
		struct task_struct *idle = idle_thread_get(cpu);
		if (IS_ERR(idle))
			return static_cast<int>(PTR_ERR(idle));
	}
	cpuhp_tasks_frozen = tasks_frozen;
	cpuhp_set_state(cpu, st, target);

	// A CPU that runs its thread walks there; the thread rolls back a failure.
	if (st->state > CPUHP_BRINGUP_CPU)
		return cpuhp_kick_ap(cpu, st, st->target);
	// The control CPU runs up to and through the start of the CPU, whose
	// thread then walks the online states. A failure anywhere takes the
	// CPU back to where the request found it.
	enum cpuhp_state first = target < CPUHP_BRINGUP_CPU ? target : CPUHP_BRINGUP_CPU;
	return cpuhp_up_callbacks(cpu, st, first);
}

/* Under the write side of the CPU hot-plug lock. */
int cpuhp_down_locked(unsigned int cpu, int tasks_frozen, enum cpuhp_state target)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_cpu_states, cpu);

	cpuhp_tasks_frozen = tasks_frozen;
	enum cpuhp_state prev = cpuhp_set_state(cpu, st, target);

	// The CPU's thread walks the online states down to the tear-down.
	if (st->state > CPUHP_TEARDOWN_CPU) {
		int ret = cpuhp_kick_ap(cpu, st, target > CPUHP_TEARDOWN_CPU ? target : CPUHP_TEARDOWN_CPU);
		if (ret || st->state > CPUHP_TEARDOWN_CPU)
			return ret;
		cpuhp_set_state(cpu, st, target);
	}
	int ret = cpuhp_down_callbacks(cpu, st, target);
	if (ret && st->state < prev) {
		if (st->state == CPUHP_TEARDOWN_CPU) {
			// The CPU would not stop: its thread brings the online states back.
			st->target = prev;
			st->rollback = true;
			st->bringup = true;
			cpuhp_set_dying(cpu, false);
			__cpuhp_kick_ap(st);
		} else {
			WARN(1, "DEAD callback error for CPU%d", cpu);
		}
	}
	return ret;
}

} // namespace

extern "C" {

int _cpu_up(unsigned int cpu, int tasks_frozen, enum cpuhp_state target)
{
	cpus_write_lock();
	int ret = cpuhp_up_locked(cpu, tasks_frozen, target);
	cpus_write_unlock();
	return ret;
}

int _cpu_down(unsigned int cpu, int tasks_frozen, enum cpuhp_state target)
{
	if (num_online_cpus() == 1)
		return -EBUSY;
	if (!cpu_present(cpu))
		return -EINVAL;
	cpus_write_lock();
	int ret = 0;
	if (per_cpu(cpuhp_cpu_states, cpu).state > target)
		ret = cpuhp_down_locked(cpu, tasks_frozen, target);
	cpus_write_unlock();
	return ret;
}

int cpu_up(unsigned int cpu)
{
	return do_cpu_up(cpu, CPUHP_ONLINE);
}

int cpu_down(unsigned int cpu)
{
	return do_cpu_down(cpu, CPUHP_OFFLINE);
}

void __init bringup_nonboot_cpus(unsigned int max_cpus)
{
	unsigned int cpu;
	for_each_present_cpu(cpu) {
		if (num_online_cpus() >= max_cpus)
			break;
		if (!cpu_online(cpu))
			cpu_up(cpu);
	}
}

/* On the new CPU, interrupts masked: the states it runs itself. */
void notify_cpu_starting(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_cpu_states, cpu);
	enum cpuhp_state target = st->target < CPUHP_AP_ONLINE ? st->target : CPUHP_AP_ONLINE;

	rcu_cpu_starting(cpu);
	st->booted_once = true;
	while (st->state < target) {
		st->state = static_cast<enum cpuhp_state>(st->state + 1);
		WARN_ON_ONCE(cpuhp_invoke_callback(cpu, st->state, true));
	}
}

/* The new CPU reached its idle loop. */
void cpuhp_online_idle(enum cpuhp_state state)
{
	struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_cpu_states);

	if (state != CPUHP_AP_ONLINE_IDLE)
		return;
	st->state = CPUHP_AP_ONLINE_IDLE;
	complete(&st->done_up);
}

/* The dying CPU's idle loop, just before it leaves for the firmware. */
void cpuhp_report_idle_dead(void)
{
	struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_cpu_states);

	BUG_ON(st->state != CPUHP_AP_OFFLINE);
	rcu_report_dead(smp_processor_id());
	st->state = CPUHP_AP_IDLE_DEAD;
	// A CPU that RCU no longer watches must not wake anyone: a CPU that stays does.
	smp_call_function_single(static_cast<int>(cpumask_first(cpu_online_mask)),
				 cpuhp_complete_idle_dead, st, 0);
}

int __cpuhp_setup_state_cpuslocked(enum cpuhp_state state, const char *name, bool invoke,
				   int (*startup)(unsigned int cpu),
				   int (*teardown)(unsigned int cpu), bool multi_instance)
{
	if (state <= CPUHP_OFFLINE || state >= CPUHP_ONLINE || !name)
		return -EINVAL;
	// Multi-instance states (a callback per added instance) are not built.
	if (multi_instance)
		return -EINVAL;

	mutex_lock(&cpuhp_state_mutex);
	int ret = 0;
	bool dynamic = state == CPUHP_AP_ONLINE_DYN || state == CPUHP_BP_PREPARE_DYN;
	if (dynamic) {
		enum cpuhp_state last = state == CPUHP_AP_ONLINE_DYN ? CPUHP_AP_ONLINE_DYN_END
								      : CPUHP_BP_PREPARE_DYN_END;
		enum cpuhp_state st = state;
		while (st <= last && cpuhp_hp_states[st].name)
			st = static_cast<enum cpuhp_state>(st + 1);
		if (st > last) {
			WARN(1, "No more dynamic states available for CPU hotplug\n");
			ret = -ENOSPC;
			goto out;
		}
		ret = st;
		state = st;
	} else if (cpuhp_hp_states[state].name) {
		ret = -EBUSY;
		goto out;
	}
	cpuhp_hp_states[state] = { name, startup, teardown, false };
	// A new prepare state is used from the next CPU that comes up.
	if (dynamic && state <= CPUHP_BP_PREPARE_DYN_END)
		goto out;

	if (invoke && startup) {
		unsigned int cpu;
		for_each_present_cpu(cpu) {
			if (per_cpu(cpuhp_cpu_states, cpu).state < state)
				continue;
			int err = cpuhp_issue_call(cpu, state, true);
			if (!err)
				continue;
			unsigned int done;
			for_each_present_cpu(done) {
				if (done >= cpu)
					break;
				if (teardown && per_cpu(cpuhp_cpu_states, done).state >= state)
					cpuhp_issue_call(done, state, false);
			}
			cpuhp_hp_states[state] = {};
			ret = err;
			goto out;
		}
	}
out:
	mutex_unlock(&cpuhp_state_mutex);
	return ret;
}

int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
			int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
			bool multi_instance)
{
	cpus_read_lock();
	int ret = __cpuhp_setup_state_cpuslocked(state, name, invoke, startup, teardown, multi_instance);
	cpus_read_unlock();
	return ret;
}

void __cpuhp_remove_state_cpuslocked(enum cpuhp_state state, bool invoke)
{
	BUG_ON(state <= CPUHP_OFFLINE || state >= CPUHP_ONLINE);
	mutex_lock(&cpuhp_state_mutex);
	int (*teardown)(unsigned int) = cpuhp_hp_states[state].teardown;
	if (invoke && teardown) {
		unsigned int cpu;
		for_each_present_cpu(cpu)
			if (per_cpu(cpuhp_cpu_states, cpu).state >= state)
				BUG_ON(cpuhp_issue_call(cpu, state, false));
	}
	cpuhp_hp_states[state] = {};
	mutex_unlock(&cpuhp_state_mutex);
}

void __cpuhp_remove_state(enum cpuhp_state state, bool invoke)
{
	cpus_read_lock();
	__cpuhp_remove_state_cpuslocked(state, invoke);
	cpus_read_unlock();
}

}
