/*
 * What the interrupt core's files share: the internal state bits of a
 * descriptor, the accessors of its settings, the start-up, enable and
 * mask steps, and the hooks into subsystems that are not built yet.
 */
#pragma once

#include <tovek/irqdesc.h>
#include <tovek/irqdomain.h>

/* Internal state in core_internal_state__do_not_mess_with_it. */
enum {
	IRQS_AUTODETECT = 0x1,
	IRQS_SPURIOUS_DISABLED = 0x2,
	IRQS_POLL_INPROGRESS = 0x8,
	IRQS_ONESHOT = 0x20,
	IRQS_REPLAY = 0x40,
	IRQS_WAITING = 0x80,
	IRQS_PENDING = 0x200,
	IRQS_SUSPENDED = 0x800,
	IRQS_TIMINGS = 0x1000,
	IRQS_NMI = 0x2000,
};

#define istate core_internal_state__do_not_mess_with_it

/* The outermost level of a descriptor in the state-word accessors' terms. */
static inline struct irq_data *desc_data(struct irq_desc *desc)
{
	return &desc->irq_data;
}

static inline unsigned int irqd_state(struct irq_desc *desc)
{
	return desc->irq_common_data.state_use_accessors;
}

static inline void irqd_set_state(struct irq_desc *desc, unsigned int mask)
{
	desc->irq_common_data.state_use_accessors |= mask;
}

static inline void irqd_clear_state(struct irq_desc *desc, unsigned int mask)
{
	desc->irq_common_data.state_use_accessors &= ~mask;
}

/*
 * Settings (status_use_accessors). They change only under the lock, but
 * are tested without it too: the request and free paths test bits that
 * the chip's set-up fixed before any driver could ask for the line, and a
 * word is read whole, so a test sees the old or the new settings.
 */
static inline bool irq_settings_test(struct irq_desc *desc, unsigned int bit)
{
	return racy_read(desc->status_use_accessors) & bit;
}

static inline void irq_settings_set(struct irq_desc *desc, unsigned int bits) __must_hold(desc->lock)
{
	desc->status_use_accessors |= bits;
}

static inline void irq_settings_clear(struct irq_desc *desc, unsigned int bits) __must_hold(desc->lock)
{
	desc->status_use_accessors &= ~bits;
}

static inline unsigned int irq_settings_get_trigger_mask(struct irq_desc *desc) __must_hold(desc->lock)
{
	return desc->status_use_accessors & IRQ_TYPE_SENSE_MASK;
}

static inline void irq_settings_set_trigger_mask(struct irq_desc *desc, unsigned int type)
	__must_hold(desc->lock)
{
	desc->status_use_accessors &= ~IRQ_TYPE_SENSE_MASK;
	desc->status_use_accessors |= type & IRQ_TYPE_SENSE_MASK;
}


/* Locked lookups. */
static inline struct irq_desc *irq_get_desc_lock(unsigned int irq, unsigned long *flags,
						 unsigned int check)
{
	return __irq_get_desc_lock(irq, flags, false, check);
}

static inline struct irq_desc *irq_get_desc_buslock(unsigned int irq, unsigned long *flags,
						    unsigned int check)
{
	return __irq_get_desc_lock(irq, flags, true, check);
}

static inline void irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags)
	__releases(desc->lock)
{
	__irq_put_desc_unlock(desc, flags, false);
}

static inline void irq_put_desc_busunlock(struct irq_desc *desc, unsigned long flags)
	__releases(desc->lock)
{
	__irq_put_desc_unlock(desc, flags, true);
}

/* Statistics of the locked flows; the per-CPU flows leave tot_count alone. */
void __kstat_incr_irqs_this_cpu(struct irq_desc *desc);
static inline void kstat_incr_irqs_this_cpu(struct irq_desc *desc)
{
	__kstat_incr_irqs_this_cpu(desc);
	desc->tot_count++;
}

/* The reverse map of one domain level; the tree half may fail for memory. */
int irq_domain_set_mapping(struct irq_domain *domain, irq_hw_number_t hwirq,
			   struct irq_data *irq_data);
void irq_domain_clear_mapping(struct irq_domain *domain, irq_hw_number_t hwirq);

extern "C" {
extern struct irqaction chained_action;
extern struct mutex irq_domain_mutex;
extern bool noirqdebug;

/* The line's state changes: each runs under the descriptor's lock. */
int irq_startup(struct irq_desc *desc, bool resend, bool force) __must_hold(desc->lock);
int irq_activate(struct irq_desc *desc) __must_hold(desc->lock);
int irq_activate_and_startup(struct irq_desc *desc, bool resend) __must_hold(desc->lock);
void irq_shutdown(struct irq_desc *desc) __must_hold(desc->lock);
void irq_shutdown_and_deactivate(struct irq_desc *desc) __must_hold(desc->lock);
void irq_enable(struct irq_desc *desc) __must_hold(desc->lock);
void irq_disable(struct irq_desc *desc) __must_hold(desc->lock);
/* Each CPU changes only its own bit, also from the spurious-interrupt path without the lock. */
void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu);
void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu);
void mask_irq(struct irq_desc *desc) __must_hold(desc->lock);
void unmask_irq(struct irq_desc *desc) __must_hold(desc->lock);
void unmask_threaded_irq(struct irq_desc *desc) __must_hold(desc->lock);
void mask_ack_irq(struct irq_desc *desc) __must_hold(desc->lock);

int __irq_set_trigger(struct irq_desc *desc, unsigned long flags) __must_hold(desc->lock);
int irq_setup_affinity(struct irq_desc *desc) __must_hold(desc->lock);
void __disable_irq(struct irq_desc *desc) __must_hold(desc->lock);
void __enable_irq(struct irq_desc *desc) __must_hold(desc->lock);
/* A report for a line that misbehaves: called with or without the lock, it reads what it finds. */
void print_irq_desc(unsigned int irq, struct irq_desc *desc);

/* Interrupt entry and exit accounting around the root handler. */
void irq_enter(void);
void irq_exit(void);
}

/*
 * PENDING(irq-spurious): spurious-interrupt detection, polling of
 * misrouted interrupts and the replay of lost edges. Nothing polls a
 * line yet, so a line is never "in progress" because of the poller, and
 * an edge lost while a line was disabled stays lost.
 */
static inline void note_interrupt(struct irq_desc *desc, irqreturn_t action_ret)
{
	(void)desc;
	(void)action_ret;
}

static inline bool irq_wait_for_poll(struct irq_desc *desc)
{
	(void)desc;
	return false;
}

static inline void check_irq_resend(struct irq_desc *desc, bool inject)
{
	(void)desc;
	(void)inject;
}

/* PENDING(pm): wake-up interrupts during suspend (system suspend of interrupts). */
static inline bool irq_pm_check_wakeup(struct irq_desc *desc)
{
	(void)desc;
	return false;
}


/* PENDING(pm): the suspend counters of a line's actions (suspend of interrupts). */
static inline void irq_pm_install_action(struct irq_desc *desc, struct irqaction *action)
{
	(void)desc;
	(void)action;
}

static inline void irq_pm_remove_action(struct irq_desc *desc, struct irqaction *action)
{
	(void)desc;
	(void)action;
}

/* PENDING(procfs): /proc/irq/N and its per-action entries (procfs). */
static inline void register_irq_proc(unsigned int irq, struct irq_desc *desc)
{
	(void)irq;
	(void)desc;
}

static inline void register_handler_proc(unsigned int irq, struct irqaction *action)
{
	(void)irq;
	(void)action;
}

static inline void unregister_handler_proc(unsigned int irq, struct irqaction *action)
{
	(void)irq;
	(void)action;
}

/* Request and free, shared by the plain, per-CPU and NMI variants. */

/*
 * The first action, seen by a request or free: the chain changes only
 * under both request_mutex and the lock, so either keeps it still.
 */
static inline struct irqaction *irq_desc_first_action(struct irq_desc *desc)
	__must_hold(desc->request_mutex)
{
	return racy_read(desc->action);
}

/*
 * Installs the action with a power reference on the chip, held for as
 * long as the action stays; when installing fails, nothing is kept.
 */
int setup_irq_with_pm(unsigned int irq, struct irq_desc *desc, struct irqaction *act);
/*
 * A request's own action: allocated, given the cookie and installed, or,
 * when any step fails, nothing kept. A line with per-CPU device
 * identifiers gets the cookie as the per-CPU one each CPU's handler sees.
 */
int irq_request_action(unsigned int irq, struct irq_desc *desc, irq_handler_t handler,
		       irq_handler_t thread_fn, unsigned long flags, const char *name,
		       void *dev_id);

extern "C" {
int __setup_irq(unsigned int irq, struct irq_desc *desc, struct irqaction *action);
struct irqaction *__free_percpu_irq(unsigned int irq, void *percpu_dev_id);
void irq_release_resources(struct irq_desc *desc);
/* Waits for running hard handlers, and with sync_chip for the chip's active state. */
void __synchronize_hardirq(struct irq_desc *desc, bool sync_chip);
int __irq_get_irqchip_state(struct irq_data *data, enum irqchip_irq_state which, bool *state);
}

static inline bool irq_settings_can_request(struct irq_desc *desc)
{
	return !irq_settings_test(desc, IRQ_NOREQUEST);
}

static inline bool irq_settings_can_autoenable(struct irq_desc *desc)
{
	return !irq_settings_test(desc, IRQ_NOAUTOEN);
}

static inline bool irq_settings_is_per_cpu_devid(struct irq_desc *desc)
{
	return irq_settings_test(desc, IRQ_PER_CPU_DEVID);
}

/*
 * A line becomes or stops being an NMI only while its owner requests or
 * frees it, so the owner's own checks without the lock see a settled mark.
 */
static inline bool irq_is_nmi(struct irq_desc *desc)
{
	return racy_read(desc->istate) & IRQS_NMI;
}

/* The chip's bus lock brackets slow-bus chips' register updates. */
static inline void chip_bus_lock(struct irq_desc *desc)
{
	if (desc->irq_data.chip->irq_bus_lock)
		desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
}

static inline void chip_bus_sync_unlock(struct irq_desc *desc)
{
	if (desc->irq_data.chip->irq_bus_sync_unlock)
		desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}
