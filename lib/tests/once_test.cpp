/* Run-once call sites: one run however often the site is reached. */
#include <tovek/ktest.h>
#include <tovek/once.h>
#include <tovek/slab.h>
#include <asm/irqflags.h>

namespace {

int runs;
bool irqs_off_while_running;

void count_run(int by)
{
	runs += by;
	irqs_off_while_running = irqs_disabled();
}

bool reach_site(void)
{
	return DO_ONCE(count_run, 2);
}

} // namespace

KTEST(once, do_once_runs_the_function_once_under_the_lock)
{
	unsigned long outer;

	local_irq_save(outer);
	local_irq_enable();
	runs = 0;
	EXPECT_TRUE(reach_site());
	EXPECT_EQ(runs, 2);
	EXPECT_TRUE(irqs_off_while_running);
	EXPECT_FALSE(irqs_disabled());
	EXPECT_FALSE(reach_site());
	EXPECT_FALSE(reach_site());
	EXPECT_EQ(runs, 2);
	local_irq_restore(outer);
}

KTEST(once, once_deferred_turns_the_key_off)
{
	struct static_key_true key = STATIC_KEY_TRUE_INIT;
	auto *work = static_cast<struct once_work *>(kmalloc(sizeof(struct once_work), GFP_KERNEL));
	ASSERT_TRUE(work != nullptr);
	INIT_WORK(&work->work, once_deferred);
	work->key = &key;

	once_deferred(&work->work);	// frees the record
	EXPECT_FALSE(static_key_enabled(&key));
}
