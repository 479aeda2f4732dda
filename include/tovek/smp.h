/*
 * Cross-CPU function calls: a request descriptor goes onto the target
 * CPU's lock-free call-single queue, and the first request in an empty
 * queue raises the call-function IPI there; the target drains its queue
 * with interrupts masked. The same queue carries irq_work items and the
 * scheduler's remote wake-ups, told apart by the type bits of the flags.
 */
#pragma once

#include <tovek/cpumask.h>
#include <tovek/irq_work.h>
#include <tovek/llist.h>
#include <tovek/percpu.h>
#include <tovek/types.h>

typedef void (*smp_call_func_t)(void *info);
typedef bool (*smp_cond_func_t)(int cpu, void *info);

/* The descriptor is queued or running; whoever finishes it clears the word. */
#define CSD_FLAG_LOCK 0x01

struct __call_single_data {
	struct __call_single_node node;
	smp_call_func_t func;
	void *info;
};

/* Aligned to its size, so a descriptor never straddles two cache lines. */
typedef struct __call_single_data call_single_data_t __aligned(sizeof(struct __call_single_data));

static_assert(sizeof(struct __call_single_data) == 32);
static_assert(__builtin_offsetof(struct __call_single_data, node.a_flags) == 0);
static_assert(__builtin_offsetof(struct __call_single_data, node.llist) == 8);

#define CSD_INIT(_func, _info) { { ATOMIC_INIT(0), { nullptr } }, (_func), (_info) }

static inline void INIT_CSD(call_single_data_t *csd, smp_call_func_t func, void *info)
{
	atomic_set(&csd->node.a_flags, 0);
	csd->node.llist.next = nullptr;
	csd->func = func;
	csd->info = info;
}

/* Each CPU's incoming requests: any CPU adds, only the owner takes them, all at once. */
DECLARE_PER_CPU(struct llist_head, call_single_queue);

extern "C" {
/* The most CPUs boot brings up ("maxcpus=", "nosmp"). */
extern unsigned int setup_max_cpus;

/*
 * Runs func(info) on cpu: at once with interrupts masked when cpu is this
 * CPU. 0, or -ENXIO (nothing runs) when cpu is not a valid online CPU.
 * With wait, returns once func has returned; waiting needs interrupts on.
 */
int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
/*
 * Queues the caller's own descriptor on cpu without waiting. -EBUSY while
 * the descriptor is still queued or running, -ENXIO as above.
 */
int smp_call_function_single_async(int cpu, call_single_data_t *csd);
/* One CPU of mask: this one if it is in mask, else one near it, else any online. */
int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait);
/* The online CPUs of mask other than this one. */
void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);
/* Every other online CPU. */
void smp_call_function(smp_call_func_t func, void *info, int wait);
/* Every online CPU, this one last with interrupts masked; 0. */
int on_each_cpu(smp_call_func_t func, void *info, int wait);
/* The CPUs of mask, this one included (interrupts masked) if it is in mask. */
void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);
/* Only the CPUs of mask for which cond_func(cpu, info), asked here, is true. */
void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait,
			   const struct cpumask *mask);
void on_each_cpu_cond(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait);
/* Returns once every other online CPU has taken an interrupt since the call. */
void kick_all_cpus_sync(void);
/* Every other online CPU that idles looks at its run queue again. */
void wake_up_all_idle_cpus(void);
/*
 * Runs func(par) in process context on cpu, from the system workqueue,
 * and returns its result once it finished; -ENXIO (nothing runs) when cpu
 * is not a valid online CPU. May sleep. phys asks to pin a virtual CPU to
 * its physical one, which means nothing here.
 */
int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool phys);

/* Adds node to cpu's queue, raising the IPI when the queue was empty. */
void __smp_call_single_queue(int cpu, struct llist_node *node);
/* The call-function IPI's handler. */
void generic_smp_call_function_single_interrupt(void);
/* For the idle loop: drains this CPU's queue if it holds anything. */
void flush_smp_call_function_queue(void);

/* CPU hot-plug steps: the incoming CPU's call data, the outgoing CPU's last drain. */
int smpcfd_prepare_cpu(unsigned int cpu);
/* Start-up: nr_cpu_ids from the possible CPUs, then the other CPUs brought up. */
void setup_nr_cpu_ids(void);
void smp_init(void);
int smpcfd_dying_cpu(unsigned int cpu);
int smpcfd_dead_cpu(unsigned int cpu);
/* Every possible CPU's queue and the boot CPU's call data. */
void call_function_init(void);

/*
 * Asks every other online CPU to stop for good and waits about a second
 * for them to go offline (halt, power-off, restart, panic).
 */
void smp_send_stop(void);
/* The same before a crash dump: the stopped CPUs save their registers. Only the first call acts. */
void crash_smp_send_stop(void);
/* Some CPU did not answer the crash stop. */
bool smp_crash_stop_failed(void);

/* The call-function IPI, to one CPU or to a mask (an empty mask sends nothing). */
void arch_send_call_function_single_ipi(int cpu);
void arch_send_call_function_ipi_mask(const struct cpumask *mask);
}
