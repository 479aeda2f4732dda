/*
 * Fixtures of the interrupt-core tests: a controller that records every
 * operation it is asked for, and a line on it that is freed when the
 * test ends.
 */
#pragma once

#include <asm/irqflags.h>
#include <tovek/interrupt.h>
#include <tovek/irq.h>
#include <tovek/irqdesc.h>
#include <tovek/irqdomain.h>
#include <tovek/string.h>

/* The operations a recording chip was asked for, as "mask ack eoi ...". */
struct chip_log {
	char text[256];
	int eois;

	void add(const char *op)
	{
		size_t len = strlen(text);
		if (len + strlen(op) + 2 < sizeof(text)) {
			if (len)
				text[len++] = ' ';
			strcpy(text + len, op);
		}
	}
	void clear()
	{
		text[0] = '\0';
		eois = 0;
	}
};

extern chip_log recording_log;

static inline void rec_mask(struct irq_data *) { recording_log.add("mask"); }
static inline void rec_unmask(struct irq_data *) { recording_log.add("unmask"); }
static inline void rec_ack(struct irq_data *) { recording_log.add("ack"); }
static inline void rec_eoi(struct irq_data *)
{
	recording_log.add("eoi");
	recording_log.eois++;
}

/* A chip with the operations a GIC-like or a level controller has. */
static inline struct irq_chip recording_chip(unsigned long flags = 0)
{
	struct irq_chip c = {};
	c.name = "recorder";
	c.irq_mask = rec_mask;
	c.irq_unmask = rec_unmask;
	c.irq_ack = rec_ack;
	c.irq_eoi = rec_eoi;
	c.flags = flags;
	return c;
}

/*
 * A chip for request tests: besides masking it records resource claims,
 * trigger and wake changes and affinity requests. set_type_result and
 * affinity_result choose what those operations answer.
 */
struct managing_chip_state {
	int set_type_result;
	int set_wake_result;
	int affinity_result;
	unsigned int last_type;
	int wake_calls;
	struct cpumask last_affinity;
};
extern managing_chip_state managing_state;

static inline int rec_request_resources(struct irq_data *)
{
	recording_log.add("req");
	return 0;
}
static inline void rec_release_resources(struct irq_data *) { recording_log.add("rel"); }
static inline int rec_set_type_result(struct irq_data *, unsigned int type)
{
	recording_log.add("type");
	managing_state.last_type = type;
	return managing_state.set_type_result;
}
static inline int rec_set_wake(struct irq_data *, unsigned int)
{
	managing_state.wake_calls++;
	return managing_state.set_wake_result;
}
static inline int rec_set_affinity(struct irq_data *d, const struct cpumask *dest, bool)
{
	recording_log.add("aff");
	cpumask_copy(&managing_state.last_affinity, dest);
	// Like a real chip, whatever it accepts becomes the effective target.
	if (managing_state.affinity_result >= 0)
		irq_data_update_effective_affinity(d, dest);
	return managing_state.affinity_result;
}

static inline struct irq_chip managing_chip(unsigned long flags = 0)
{
	struct irq_chip c = recording_chip(flags);
	c.irq_request_resources = rec_request_resources;
	c.irq_release_resources = rec_release_resources;
	c.irq_set_type = rec_set_type_result;
	c.irq_set_wake = rec_set_wake;
	c.irq_set_affinity = rec_set_affinity;
	return c;
}

static inline void managing_reset()
{
	managing_state = {};
	recording_log.clear();
}

/* Stages a line's actions the way the core changes them: under its lock. */
static inline void set_desc_action(struct irq_desc *desc, struct irqaction *action)
{
	raw_spin_lock_irqsave_guard g(&desc->lock);
	desc->action = action;
}

/* One descriptor, freed again at the end of the scope. */
class scoped_irq {
public:
	scoped_irq() : irq_(irq_alloc_desc(-1)) {}
	~scoped_irq()
	{
		if (irq_ > 0) {
			set_desc_action(irq_to_desc(static_cast<unsigned int>(irq_)), nullptr);
			irq_free_desc(static_cast<unsigned int>(irq_));
		}
	}
	scoped_irq(const scoped_irq &) = delete;
	scoped_irq &operator=(const scoped_irq &) = delete;

	bool ok() const { return irq_ > 0; }
	unsigned int irq() const { return static_cast<unsigned int>(irq_); }
	struct irq_desc *desc() const { return irq_to_desc(irq()); }

private:
	int irq_;
};

/* Runs the line's flow as the root handler would: interrupts masked. */
static inline int fire(unsigned int irq)
{
	unsigned long flags = arch_local_irq_save();
	int ret = generic_handle_irq(irq);
	arch_local_irq_restore(flags);
	return ret;
}

/* A requestable line on a managing chip with a fast-EOI flow. */
struct managed_line {
	scoped_irq line;
	struct irq_chip chip;

	explicit managed_line(unsigned long chip_flags = 0) : chip(managing_chip(chip_flags))
	{
		if (line.ok())
			irq_set_chip_and_handler(line.irq(), &chip, handle_fasteoi_irq);
		managing_reset();
	}
	unsigned int irq() const { return line.irq(); }
	struct irq_desc *desc() const { return line.desc(); }
};
