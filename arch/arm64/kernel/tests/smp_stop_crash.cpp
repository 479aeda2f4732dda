/*
 * Crash scenarios for stopping the other CPUs in a panic (four CPUs,
 * the panic on CPU 0): a panic notifier, which runs after the stop,
 * shows how many CPUs are still online and which stop IPIs each took.
 * "-stuck" variants first leave CPU 3 spinning with interrupts masked,
 * so it cannot answer; "smp-panic-race" has CPU 2 panic while CPU 0
 * already owns the panic. "smp-stop-offline" (two CPUs) panics on CPU 1
 * on its way out, after it went offline: the CPU that stays is the one
 * to stop.
 */
#include <asm/cpu_ops.h>
#include <asm/smp.h>
#include <tovek/atomic.h>
#include <tovek/console.h>
#include <tovek/cpuhotplug.h>
#include <tovek/cpumask.h>
#include <tovek/kernel.h>
#include <tovek/ktest_wait.h>
#include <tovek/notifier.h>
#include <tovek/panic.h>
#include <tovek/sched.h>
#include <tovek/smp.h>
#include <tovek/string.h>

extern "C" void ktest_crash_smp(const char *name);

namespace {

constexpr unsigned int STUCK_CPU = 3;
constexpr unsigned int RACING_CPU = 2;

int stuck;

/* Runs from the call-function IPI, so with interrupts masked, for good. */
void spin_masked(void *)
{
	smp_store_release(&stuck, 1);
	for (;;)
		cpu_relax();
}

void panic_here(void *)
{
	panic("ktest: a second panic on CPU%u", smp_processor_id());
}

int show_stopped_cpus(struct notifier_block *, unsigned long, void *)
{
	unsigned int self = smp_processor_id();

	printk("ktest: after the stop: %u CPUs online, crash stop failed: %d\n", num_online_cpus(),
	       smp_crash_stop_failed());
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (cpu != self)
			printk("ktest: CPU%u: %u stop, %u crash-stop IPIs\n", cpu, ipi_count_cpu(cpu, IPI_CPU_STOP),
			       ipi_count_cpu(cpu, IPI_CPU_CRASH_STOP));
	return NOTIFY_DONE;
}

struct notifier_block stop_watcher = { .notifier_call = show_stopped_cpus };

constexpr unsigned int DYING_CPU = 1;
struct cpu_operations dying_ops;
int survivor_waits;

/*
 * A firmware call that should have taken the CPU away and came back
 * instead; cpu_die then panics there. It comes back once the CPU that
 * took this one down has finished and waits: the panic finds it idle.
 */
void cpu_die_returns(unsigned int)
{
	while (!smp_load_acquire(&survivor_waits))
		cpu_relax();
}

__noreturn void stop_from_offline_cpu(void)
{
	set_cpus_allowed_ptr(current, cpumask_of(0));
	if (smp_processor_id() != 0 || num_online_cpus() != 2)
		panic("ktest: smp-stop-offline needs CPU 0 of two online CPUs (on CPU%u of %u)", smp_processor_id(),
		      num_online_cpus());
	atomic_notifier_chain_register(&panic_notifier_list, &stop_watcher);
	// An offline CPU prints only to consoles that allow it. The boot
	// console only writes a UART register: safe there, and the runner
	// needs what the dying CPU reports.
	console_lock();
	for (struct console *con = console_drivers; con; con = con->next)
		con->flags |= CONSOLE_ANYTIME;
	console_unlock();

	dying_ops = *get_cpu_ops(DYING_CPU);
	dying_ops.cpu_die = cpu_die_returns;
	// The firmware never had the CPU: nothing to ask it about.
	dying_ops.cpu_kill = nullptr;
	set_cpu_ops(DYING_CPU, &dying_ops);
	int err = cpu_down(DYING_CPU);
	if (err)
		panic("ktest: CPU%u did not go down: %d", DYING_CPU, err);
	smp_store_release(&survivor_waits, 1);
	ktest_wait_until([] { return false; }, 5000);
	panic("ktest: CPU%u never came back from the firmware", DYING_CPU);
}

} // namespace

extern "C" void ktest_crash_smp(const char *name)
{
	bool crash = !strncmp(name, "smp-crash-stop", 14);
	bool stuck_cpu = strstr(name, "-stuck") != nullptr;
	bool race = !strcmp(name, "smp-panic-race");

	if (!strcmp(name, "smp-stop-offline"))
		stop_from_offline_cpu();
	if (strncmp(name, "smp-stop", 8) && !crash && !race)
		return;
	set_cpus_allowed_ptr(current, cpumask_of(0));
	if (smp_processor_id() != 0 || num_online_cpus() != 4)
		panic("ktest: %s needs CPU 0 of four online CPUs (on CPU%u of %u)", name, smp_processor_id(),
		      num_online_cpus());

	// The crash-dump order: the notifiers run before the dump, after the stop.
	crash_kexec_post_notifiers = crash;
	atomic_notifier_chain_register(&panic_notifier_list, &stop_watcher);

	if (stuck_cpu) {
		smp_call_function_single(STUCK_CPU, spin_masked, nullptr, 0);
		if (!ktest_wait_until([] { return smp_load_acquire(&stuck) != 0; }, 2000))
			panic("ktest: CPU%u never started spinning", STUCK_CPU);
	}
	if (race) {
		// As if this CPU were in its panic already: the second one must give way.
		atomic_set(&panic_cpu, 0);
		smp_call_function_single(RACING_CPU, panic_here, nullptr, 0);
		bool parked = ktest_wait_until([] { return !cpu_online(RACING_CPU); }, 2000);
		printk("ktest: CPU%u %s\n", RACING_CPU, parked ? "stopped itself" : "is still online");
	}
	panic("ktest: stop the others");
}
