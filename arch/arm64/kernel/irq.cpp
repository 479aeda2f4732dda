/*
 * The root interrupt handlers and the per-CPU interrupt stacks. The
 * interrupt-controller driver found at init_IRQ installs the root handler
 * once; without one, an interrupt is a fatal error.
 */
#include <tovek/gfp.h>
#include <tovek/mm.h>
#include <tovek/topology.h>
#include <tovek/cpumask.h>
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <asm/stacktrace.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/irqchip.h>
#include <tovek/kernel.h>
#include <tovek/percpu.h>

/*
 * Spurious interrupts seen by the controller drivers.
 * PENDING(procfs): arch_show_interrupts (the IPI lines and "Err" in
 * /proc/interrupts) once /proc and sequence files exist.
 */
extern "C" {
unsigned long irq_err_count;
}

DEFINE_PER_CPU(unsigned long *, irq_stack_ptr)

/*
 * The boot CPU's IRQ stack is static; every other possible CPU gets one
 * from the page allocator, an order-1 block of 64 KB pages being aligned
 * as the entry code needs.
 * PENDING(task): vmalloc'ed IRQ stacks with guard pages, together with
 * the vmapped task stacks of fork (vmap stacks).
 */
static_assert(IRQ_STACK_SIZE == THREAD_SIZE);
static_assert((PAGE_SIZE << 1) == THREAD_ALIGN);
static char boot_irq_stack_area[STACK_AREA_SIZE] __aligned(THREAD_SIZE);

static void default_handle_irq(struct pt_regs *regs)
{
	panic("IRQ taken without a root IRQ handler\n");
}

static void default_handle_fiq(struct pt_regs *regs)
{
	panic("FIQ taken without a root FIQ handler\n");
}

extern "C" {
void (*handle_arch_irq)(struct pt_regs *) = default_handle_irq;
void (*handle_arch_fiq)(struct pt_regs *) = default_handle_fiq;

}

typedef void (*root_handler_t)(struct pt_regs *);

/* The first handler other than the default stays installed. */
static int __init set_root_handler(root_handler_t *slot, root_handler_t boot_default,
				   root_handler_t handler, const char *kind)
{
	if (*slot != boot_default)
		return -EBUSY;
	*slot = handler;
	pr_info("Root %s handler: %ps\n", kind, reinterpret_cast<void *>(handler));
	return 0;
}

extern "C" {
int __init set_handle_irq(void (*handle_irq)(struct pt_regs *))
{
	return set_root_handler(&handle_arch_irq, default_handle_irq, handle_irq, "IRQ");
}

int __init set_handle_fiq(void (*handle_fiq)(struct pt_regs *))
{
	return set_root_handler(&handle_arch_fiq, default_handle_fiq, handle_fiq, "FIQ");
}

void __init init_IRQ(void)
{
	__this_cpu_write(irq_stack_ptr, stack_in_area(boot_irq_stack_area));
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (cpu == static_cast<unsigned int>(smp_processor_id()))
			continue;
		struct page *stack = alloc_pages_node(cpu_to_node(static_cast<int>(cpu)), GFP_KERNEL, 1);
		if (!stack)
			panic("IRQ stack for CPU%u: out of memory\n", cpu);
		per_cpu(irq_stack_ptr, cpu) = static_cast<unsigned long *>(page_address(stack));
	}
	irqchip_init();
	if (irqs_masked_by_priority()) {
		// From here on the priority mask, not PSTATE.I, keeps interrupts
		// off, so that pseudo-NMIs get in. SErrors stay unmasked: a
		// firmware that left them masked is worth a report.
		WARN_ON(read_sysreg(daif) & PSR_A_BIT);
		local_daif_restore(DAIF_PROCCTX_NOIRQ);
	}
}
}
