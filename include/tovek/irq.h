/*
 * Interrupt lines as controller drivers see them: the per-level data of
 * an interrupt, the controller operations table, the settings and state
 * flags, the flow handlers and the helpers that configure a line.
 */
#pragma once

#include <tovek/compiler.h>
#include <tovek/cpumask.h>
#include <tovek/types.h>

struct irq_desc;
struct irq_domain;
struct irq_chip;
struct msi_desc;
struct msi_msg;
struct device;
struct seq_file;

typedef unsigned long irq_hw_number_t;

/* Trigger types: the low four bits of a line's settings. */
#define IRQ_TYPE_NONE 0x0
#define IRQ_TYPE_EDGE_RISING 0x1
#define IRQ_TYPE_EDGE_FALLING 0x2
#define IRQ_TYPE_EDGE_BOTH (IRQ_TYPE_EDGE_FALLING | IRQ_TYPE_EDGE_RISING)
#define IRQ_TYPE_LEVEL_HIGH 0x4
#define IRQ_TYPE_LEVEL_LOW 0x8
#define IRQ_TYPE_LEVEL_MASK (IRQ_TYPE_LEVEL_LOW | IRQ_TYPE_LEVEL_HIGH)
#define IRQ_TYPE_SENSE_MASK 0xf
#define IRQ_TYPE_DEFAULT IRQ_TYPE_SENSE_MASK
#define IRQ_TYPE_PROBE 0x10

/* Line settings in status_use_accessors. */
#define IRQ_LEVEL 0x100
#define IRQ_PER_CPU 0x200
#define IRQ_NOPROBE 0x400
#define IRQ_NOREQUEST 0x800
#define IRQ_NOAUTOEN 0x1000
#define IRQ_NO_BALANCING 0x2000
#define IRQ_MOVE_PCNTXT 0x4000
#define IRQ_NESTED_THREAD 0x8000
#define IRQ_NOTHREAD 0x10000
#define IRQ_PER_CPU_DEVID 0x20000
#define IRQ_IS_POLLED 0x40000
#define IRQ_DISABLE_UNLAZY 0x80000
#define IRQ_HIDDEN 0x100000

/* The settings irq_modify_status may change. */
#define IRQF_MODIFY_MASK                                                                   \
	(IRQ_TYPE_SENSE_MASK | IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOAUTOEN | IRQ_MOVE_PCNTXT | \
	 IRQ_LEVEL | IRQ_NO_BALANCING | IRQ_PER_CPU | IRQ_NESTED_THREAD | IRQ_NOTHREAD |      \
	 IRQ_PER_CPU_DEVID | IRQ_IS_POLLED | IRQ_DISABLE_UNLAZY | IRQ_HIDDEN)
static_assert(IRQF_MODIFY_MASK == 0x1fff0f);

/* Results of irq_set_affinity and irq_set_type. */
enum {
	IRQ_SET_MASK_OK = 0,
	IRQ_SET_MASK_OK_NOCOPY,
	IRQ_SET_MASK_OK_DONE,
};

/* Data shared by every level of one interrupt. */
struct irq_common_data {
	unsigned int state_use_accessors;
	unsigned int node;
	void *handler_data;
	struct msi_desc *msi_desc;
	cpumask_var_t affinity;
	cpumask_var_t effective_affinity;
};

/* One controller level of an interrupt; the outermost is in the descriptor. */
struct irq_data {
	u32 mask;
	unsigned int irq;
	unsigned long hwirq;
	struct irq_common_data *common;
	struct irq_chip *chip;
	struct irq_domain *domain;
	struct irq_data *parent_data;
	void *chip_data;
};

/* State flags in the common data's state_use_accessors. */
enum {
	IRQD_TRIGGER_MASK = 0xf,
	IRQD_SETAFFINITY_PENDING = 0x100,
	IRQD_ACTIVATED = 0x200,
	IRQD_NO_BALANCING = 0x400,
	IRQD_PER_CPU = 0x800,
	IRQD_AFFINITY_SET = 0x1000,
	IRQD_LEVEL = 0x2000,
	IRQD_WAKEUP_STATE = 0x4000,
	IRQD_MOVE_PCNTXT = 0x8000,
	IRQD_IRQ_DISABLED = 0x10000,
	IRQD_IRQ_MASKED = 0x20000,
	IRQD_IRQ_INPROGRESS = 0x40000,
	IRQD_WAKEUP_ARMED = 0x80000,
	IRQD_FORWARDED_TO_VCPU = 0x100000,
	IRQD_AFFINITY_MANAGED = 0x200000,
	IRQD_IRQ_STARTED = 0x400000,
	IRQD_MANAGED_SHUTDOWN = 0x800000,
	IRQD_SINGLE_TARGET = 0x1000000,
	IRQD_DEFAULT_TRIGGER_SET = 0x2000000,
	IRQD_CAN_RESERVE = 0x4000000,
	IRQD_MSI_NOMASK_QUIRK = 0x8000000,
	IRQD_HANDLE_ENFORCE_IRQCTX = 0x10000000,
	IRQD_IRQ_ENABLED_ON_SUSPEND = 0x20000000,
};

#define __irqd_to_state(d) ((d)->common->state_use_accessors)

#define IRQD_FLAG_ACCESSORS(name, flag)                                                  \
	static inline bool irqd_##name(const struct irq_data *d)                        \
	{                                                                               \
		return __irqd_to_state(d) & (flag);                                     \
	}
IRQD_FLAG_ACCESSORS(is_setaffinity_pending, IRQD_SETAFFINITY_PENDING)
IRQD_FLAG_ACCESSORS(is_activated, IRQD_ACTIVATED)
IRQD_FLAG_ACCESSORS(is_per_cpu, IRQD_PER_CPU)
IRQD_FLAG_ACCESSORS(affinity_was_set, IRQD_AFFINITY_SET)
IRQD_FLAG_ACCESSORS(is_level_type, IRQD_LEVEL)
IRQD_FLAG_ACCESSORS(is_wakeup_set, IRQD_WAKEUP_STATE)
IRQD_FLAG_ACCESSORS(can_move_in_process_context, IRQD_MOVE_PCNTXT)
IRQD_FLAG_ACCESSORS(irq_disabled, IRQD_IRQ_DISABLED)
IRQD_FLAG_ACCESSORS(irq_masked, IRQD_IRQ_MASKED)
IRQD_FLAG_ACCESSORS(irq_inprogress, IRQD_IRQ_INPROGRESS)
IRQD_FLAG_ACCESSORS(is_wakeup_armed, IRQD_WAKEUP_ARMED)
IRQD_FLAG_ACCESSORS(is_forwarded_to_vcpu, IRQD_FORWARDED_TO_VCPU)
IRQD_FLAG_ACCESSORS(affinity_is_managed, IRQD_AFFINITY_MANAGED)
IRQD_FLAG_ACCESSORS(is_started, IRQD_IRQ_STARTED)
IRQD_FLAG_ACCESSORS(is_managed_and_shutdown, IRQD_MANAGED_SHUTDOWN)
IRQD_FLAG_ACCESSORS(is_single_target, IRQD_SINGLE_TARGET)
IRQD_FLAG_ACCESSORS(trigger_type_was_set, IRQD_DEFAULT_TRIGGER_SET)
IRQD_FLAG_ACCESSORS(can_reserve, IRQD_CAN_RESERVE)
IRQD_FLAG_ACCESSORS(msi_nomask_quirk, IRQD_MSI_NOMASK_QUIRK)
IRQD_FLAG_ACCESSORS(is_handle_enforce_irqctx, IRQD_HANDLE_ENFORCE_IRQCTX)
IRQD_FLAG_ACCESSORS(is_enabled_on_suspend, IRQD_IRQ_ENABLED_ON_SUSPEND)
#undef IRQD_FLAG_ACCESSORS

static inline bool irqd_can_balance(const struct irq_data *d)
{
	return !(__irqd_to_state(d) & (IRQD_PER_CPU | IRQD_NO_BALANCING));
}

static inline void irqd_set(struct irq_data *d, unsigned int mask)
{
	__irqd_to_state(d) |= mask;
}

static inline void irqd_clear(struct irq_data *d, unsigned int mask)
{
	__irqd_to_state(d) &= ~mask;
}

static inline void irqd_set_activated(struct irq_data *d) { irqd_set(d, IRQD_ACTIVATED); }
static inline void irqd_clr_activated(struct irq_data *d) { irqd_clear(d, IRQD_ACTIVATED); }
static inline void irqd_set_single_target(struct irq_data *d) { irqd_set(d, IRQD_SINGLE_TARGET); }
static inline void irqd_set_forwarded_to_vcpu(struct irq_data *d) { irqd_set(d, IRQD_FORWARDED_TO_VCPU); }
static inline void irqd_clr_forwarded_to_vcpu(struct irq_data *d) { irqd_clear(d, IRQD_FORWARDED_TO_VCPU); }
static inline void irqd_set_can_reserve(struct irq_data *d) { irqd_set(d, IRQD_CAN_RESERVE); }
static inline void irqd_clr_can_reserve(struct irq_data *d) { irqd_clear(d, IRQD_CAN_RESERVE); }
static inline void irqd_set_msi_nomask_quirk(struct irq_data *d) { irqd_set(d, IRQD_MSI_NOMASK_QUIRK); }
static inline void irqd_clr_msi_nomask_quirk(struct irq_data *d) { irqd_clear(d, IRQD_MSI_NOMASK_QUIRK); }
static inline void irqd_set_handle_enforce_irqctx(struct irq_data *d) { irqd_set(d, IRQD_HANDLE_ENFORCE_IRQCTX); }

static inline u32 irqd_get_trigger_type(const struct irq_data *d)
{
	return __irqd_to_state(d) & IRQD_TRIGGER_MASK;
}

/* Must only be called from an irq_set_type callback or the core. */
static inline void irqd_set_trigger_type(struct irq_data *d, u32 type)
{
	__irqd_to_state(d) &= ~IRQD_TRIGGER_MASK;
	__irqd_to_state(d) |= type & IRQD_TRIGGER_MASK;
	__irqd_to_state(d) |= IRQD_DEFAULT_TRIGGER_SET;
}

static inline unsigned long irqd_to_hwirq(const struct irq_data *d) { return d->hwirq; }
static inline struct irq_chip *irq_data_get_irq_chip(const struct irq_data *d) { return d->chip; }
static inline void *irq_data_get_irq_chip_data(const struct irq_data *d) { return d->chip_data; }
static inline void *irq_data_get_irq_handler_data(const struct irq_data *d)
{
	return d->common->handler_data;
}
static inline struct msi_desc *irq_data_get_msi_desc(const struct irq_data *d)
{
	return d->common->msi_desc;
}
static inline struct cpumask *irq_data_get_affinity_mask(const struct irq_data *d)
{
	return d->common->affinity;
}
static inline struct cpumask *irq_data_get_effective_affinity_mask(const struct irq_data *d)
{
	return d->common->effective_affinity;
}
static inline void irq_data_update_effective_affinity(struct irq_data *d, const struct cpumask *m)
{
	cpumask_copy(d->common->effective_affinity, m);
}
static inline unsigned int irq_data_get_node(const struct irq_data *d) { return d->common->node; }

enum irqchip_irq_state {
	IRQCHIP_STATE_PENDING = 0,
	IRQCHIP_STATE_ACTIVE = 1,
	IRQCHIP_STATE_MASKED = 2,
	IRQCHIP_STATE_LINE_LEVEL = 3,
};

/* A controller's operations; every one receives the irq_data of its own level. */
struct irq_chip {
	struct device *parent_device;
	const char *name;
	unsigned int (*irq_startup)(struct irq_data *data);
	void (*irq_shutdown)(struct irq_data *data);
	void (*irq_enable)(struct irq_data *data);
	void (*irq_disable)(struct irq_data *data);
	void (*irq_ack)(struct irq_data *data);
	void (*irq_mask)(struct irq_data *data);
	void (*irq_mask_ack)(struct irq_data *data);
	void (*irq_unmask)(struct irq_data *data);
	void (*irq_eoi)(struct irq_data *data);
	int (*irq_set_affinity)(struct irq_data *data, const struct cpumask *dest, bool force);
	int (*irq_retrigger)(struct irq_data *data);
	int (*irq_set_type)(struct irq_data *data, unsigned int flow_type);
	int (*irq_set_wake)(struct irq_data *data, unsigned int on);
	void (*irq_bus_lock)(struct irq_data *data);
	void (*irq_bus_sync_unlock)(struct irq_data *data);
	void (*irq_cpu_online)(struct irq_data *data);
	void (*irq_cpu_offline)(struct irq_data *data);
	void (*irq_suspend)(struct irq_data *data);
	void (*irq_resume)(struct irq_data *data);
	void (*irq_pm_shutdown)(struct irq_data *data);
	void (*irq_calc_mask)(struct irq_data *data);
	void (*irq_print_chip)(struct irq_data *data, struct seq_file *p);
	int (*irq_request_resources)(struct irq_data *data);
	void (*irq_release_resources)(struct irq_data *data);
	void (*irq_compose_msi_msg)(struct irq_data *data, struct msi_msg *msg);
	void (*irq_write_msi_msg)(struct irq_data *data, struct msi_msg *msg);
	int (*irq_get_irqchip_state)(struct irq_data *data, enum irqchip_irq_state which,
				     bool *state);
	int (*irq_set_irqchip_state)(struct irq_data *data, enum irqchip_irq_state which,
				     bool state);
	int (*irq_set_vcpu_affinity)(struct irq_data *data, void *vcpu_info);
	void (*ipi_send_single)(struct irq_data *data, unsigned int cpu);
	void (*ipi_send_mask)(struct irq_data *data, const struct cpumask *dest);
	unsigned long flags;
};

/* Controller flags in irq_chip.flags. */
enum {
	IRQCHIP_SET_TYPE_MASKED = 0x1,
	IRQCHIP_EOI_IF_HANDLED = 0x2,
	IRQCHIP_MASK_ON_SUSPEND = 0x4,
	IRQCHIP_ONOFFLINE_ENABLED = 0x8,
	IRQCHIP_SKIP_SET_WAKE = 0x10,
	IRQCHIP_ONESHOT_SAFE = 0x20,
	IRQCHIP_EOI_THREADED = 0x40,
	IRQCHIP_SUPPORTS_LEVEL_MSI = 0x80,
	IRQCHIP_SUPPORTS_NMI = 0x100,
	IRQCHIP_ENABLE_WAKEUP_ON_SUSPEND = 0x200,
	IRQCHIP_GIC = 0x400,
};

typedef void (*irq_flow_handler_t)(struct irq_desc *desc);

extern "C" {
extern struct irq_chip no_irq_chip;
extern struct irq_chip dummy_irq_chip;

/* Flow handlers. */
void handle_level_irq(struct irq_desc *desc);
void handle_edge_irq(struct irq_desc *desc);
void handle_fasteoi_irq(struct irq_desc *desc);
void handle_simple_irq(struct irq_desc *desc);
void handle_untracked_irq(struct irq_desc *desc);
void handle_percpu_irq(struct irq_desc *desc);
void handle_percpu_devid_irq(struct irq_desc *desc);
void handle_fasteoi_nmi(struct irq_desc *desc);
void handle_percpu_devid_fasteoi_nmi(struct irq_desc *desc);
void handle_bad_irq(struct irq_desc *desc);
void handle_nested_irq(unsigned int irq);

/* Configuration: 0, or -EINVAL when the number has no descriptor. */
int irq_set_chip(unsigned int irq, struct irq_chip *chip);
int irq_set_handler_data(unsigned int irq, void *data);
int irq_set_chip_data(unsigned int irq, void *data);
int irq_set_irq_type(unsigned int irq, unsigned int type);
int irq_set_msi_desc(unsigned int irq, struct msi_desc *entry);
int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, struct msi_desc *entry);
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set);
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained,
		       const char *name);
void irq_set_chip_and_handler_name(unsigned int irq, struct irq_chip *chip,
				   irq_flow_handler_t handle, const char *name);
void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data);
struct irq_data *irq_get_irq_data(unsigned int irq);
u32 irq_get_trigger_type(unsigned int irq);
struct irq_chip *irq_get_chip(unsigned int irq);
void *irq_get_chip_data(unsigned int irq);
void *irq_get_handler_data(unsigned int irq);

/* Per-CPU lines with per-CPU device identifiers. */
int irq_set_percpu_devid(unsigned int irq);
int irq_set_percpu_devid_partition(unsigned int irq, const struct cpumask *affinity);
int irq_get_percpu_devid_partition(unsigned int irq, struct cpumask *affinity);

/* Walk all descriptors on CPU bring-up and take-down. */
void irq_cpu_online(void);
void irq_cpu_offline(void);

/* Forwarding to the parent level of a hierarchical interrupt. */
void irq_chip_enable_parent(struct irq_data *data);
void irq_chip_disable_parent(struct irq_data *data);
void irq_chip_ack_parent(struct irq_data *data);
void irq_chip_mask_parent(struct irq_data *data);
void irq_chip_unmask_parent(struct irq_data *data);
void irq_chip_eoi_parent(struct irq_data *data);
int irq_chip_set_affinity_parent(struct irq_data *data, const struct cpumask *dest, bool force);
int irq_chip_set_type_parent(struct irq_data *data, unsigned int type);
int irq_chip_set_wake_parent(struct irq_data *data, unsigned int on);
int irq_chip_set_vcpu_affinity_parent(struct irq_data *data, void *vcpu_info);
int irq_chip_retrigger_hierarchy(struct irq_data *data);
int irq_chip_compose_msi_msg(struct irq_data *data, struct msi_msg *msg);
int irq_chip_pm_get(struct irq_data *data);
int irq_chip_pm_put(struct irq_data *data);

/*
 * Affinity at the chip. The caller holds the descriptor's lock; no
 * annotation can name it through irq_data, so both check it at run time.
 */
int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *dest, bool force);
int irq_do_set_affinity(struct irq_data *data, const struct cpumask *dest, bool force);
/* On a dying CPU, interrupts masked, once it left the online mask. */
void irq_migrate_all_off_this_cpu(void);

/* The controller's own view of a line, from the first level that has one. */
int irq_get_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool *state);
int irq_set_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool val);
int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info);
}

static inline void irq_set_chip_and_handler(unsigned int irq, struct irq_chip *chip,
					    irq_flow_handler_t handle)
{
	irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}

static inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handle)
{
	__irq_set_handler(irq, handle, 0, nullptr);
}

static inline void irq_set_chained_handler(unsigned int irq, irq_flow_handler_t handle)
{
	__irq_set_handler(irq, handle, 1, nullptr);
}

static inline void irq_set_status_flags(unsigned int irq, unsigned long set)
{
	irq_modify_status(irq, 0, set);
}

static inline void irq_clear_status_flags(unsigned int irq, unsigned long clr)
{
	irq_modify_status(irq, clr, 0);
}

static inline void irq_set_noprobe(unsigned int irq) { irq_modify_status(irq, 0, IRQ_NOPROBE); }
static inline void irq_set_probe(unsigned int irq) { irq_modify_status(irq, IRQ_NOPROBE, 0); }
static inline void irq_set_nothread(unsigned int irq) { irq_modify_status(irq, 0, IRQ_NOTHREAD); }
static inline void irq_set_nested_thread(unsigned int irq, bool nest)
{
	if (nest)
		irq_modify_status(irq, 0, IRQ_NESTED_THREAD);
	else
		irq_modify_status(irq, IRQ_NESTED_THREAD, 0);
}
