/* The root interrupt handlers are installed once; the IRQ stack exists. */
#include <asm/irq.h>
#include <asm/stacktrace.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>

static void first_handler(struct pt_regs *regs) {}
static void second_handler(struct pt_regs *regs) {}

KTEST(irq, second_root_handler_is_refused)
{
	void (*const boot_irq)(struct pt_regs *) = handle_arch_irq;
	void (*const boot_fiq)(struct pt_regs *) = handle_arch_fiq;

	// The interrupt controller installed its IRQ handler at boot: it stays.
	EXPECT_EQ(set_handle_irq(first_handler), -EBUSY);
	EXPECT_TRUE(handle_arch_irq == boot_irq);
	// Nothing takes FIQs: the first handler is taken, the second refused.
	EXPECT_EQ(set_handle_fiq(first_handler), 0);
	EXPECT_EQ(set_handle_fiq(second_handler), -EBUSY);
	EXPECT_TRUE(handle_arch_fiq == first_handler);

	handle_arch_irq = boot_irq;
	handle_arch_fiq = boot_fiq;
}

/* call_on_irq_stack runs the handler on this CPU's IRQ stack, then returns. */
static unsigned long handler_sp;
static void record_sp(struct pt_regs *regs)
{
	handler_sp = reinterpret_cast<unsigned long>(__builtin_frame_address(0));
}

KTEST(irq, handlers_run_on_the_irq_stack)
{
	unsigned long base = reinterpret_cast<unsigned long>(__this_cpu_read(irq_stack_ptr));
	ASSERT_TRUE(base != 0);
	EXPECT_EQ(base % (2 * IRQ_STACK_SIZE), 0UL);
	handler_sp = 0;
	call_on_irq_stack(nullptr, record_sp);
	EXPECT_TRUE(on_irq_stack(handler_sp));
	EXPECT_TRUE(on_task_stack(current, reinterpret_cast<unsigned long>(__builtin_frame_address(0))));
}
