/* The register dump's PSTATE line, and the first frame of a new task. */
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/gfp.h>
#include <tovek/sched.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <asm/sysreg.h>
#include <uapi/tovek/sched.h>

static const struct {
	u64 pstate;
	const char *line;
} pstate_lines[] = {
	{ 0x600003c5, "pstate: 600003c5 (nZCv DAIF -PAN -UAO BTYPE=--)\n" },
	{ 0x90c00c00, "pstate: 90c00c00 (NzcV daif +PAN +UAO BTYPE=j-)\n" },
	{ 0x00000405, "pstate: 00000405 (nzcv daif -PAN -UAO BTYPE=jc)\n" },
	{ 0x00000805, "pstate: 00000805 (nzcv daif -PAN -UAO BTYPE=-c)\n" },
	{ 0x08000230, "pstate: 08000230 (nzcv Q T32 BE aif)\n" },	// AArch32 user
	{ 0xf00001d0, "pstate: f00001d0 (NZCV q A32 LE AIF)\n" },
};

KTEST_TABLE(process, show_regs_pstate_line, pstate_lines, c)
{
	struct pt_regs regs = {};
	regs.pstate = c.pstate;

	ktest_capture_start();
	__show_regs(&regs);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count(c.line), 1);
}

/* A new task's first frame: a user child returns 0 with its stack and TLS, a kernel thread runs its function. */
static const struct {
	const char *what;
	bool kthread;
	unsigned long clone_flags, stack_start, arg;
} new_frames[] = {
	{ "user child on the parent's stack", false, 0, 0, 0 },
	{ "user child on its own stack with TLS", false, CLONE_SETTLS, 0x7fff0000, 0 },
	{ "kernel thread", true, 0, 0x1234, 0x5678 },
};

extern "C" void ret_from_fork(void);

KTEST_TABLE(process, copy_thread_first_frame, new_frames, c)
{
	auto *p = static_cast<struct task_struct *>(kzalloc(sizeof(struct task_struct), GFP_KERNEL));
	unsigned long stack = __get_free_pages(GFP_KERNEL, 1);
	ASSERT_TRUE(p && stack);
	p->stack = reinterpret_cast<void *>(stack);
	p->flags = c.kthread ? PF_KTHREAD : 0;
	memset(task_pt_regs(p), 0xa5, sizeof(struct pt_regs));
	memset(&p->thread.cpu_context, 0xa5, sizeof(p->thread.cpu_context));

	ASSERT_EQ(copy_thread(c.clone_flags, c.stack_start, c.arg, p), 0);
	struct pt_regs *child = task_pt_regs(p);
	const struct pt_regs *parent = current_pt_regs();
	EXPECT_EQ(p->thread.cpu_context.pc, reinterpret_cast<unsigned long>(ret_from_fork));
	EXPECT_EQ(p->thread.cpu_context.sp, reinterpret_cast<unsigned long>(child));
	EXPECT_EQ(p->thread.cpu_context.x21, 0UL);
	if (c.kthread) {
		EXPECT_EQ(p->thread.cpu_context.x19, c.stack_start);
		EXPECT_EQ(p->thread.cpu_context.x20, c.arg);
		EXPECT_EQ(child->pstate & PSR_MODE_MASK, static_cast<u64>(PSR_MODE_EL1h));
		int nonzero = 0;
		for (u64 r : child->regs)
			nonzero += r != 0;
		EXPECT_EQ(nonzero, 0);
	} else {
		EXPECT_EQ(child->regs[0], 0ULL);
		EXPECT_EQ(child->regs[1], parent->regs[1]);
		EXPECT_EQ(child->pc, parent->pc);
		EXPECT_EQ(child->sp, c.stack_start ? c.stack_start : parent->sp);
		u64 tls = (c.clone_flags & CLONE_SETTLS) ? parent->regs[3] : read_sysreg(tpidr_el0);
		EXPECT_EQ(p->thread.uw.tp_value, tls);
	}
	free_pages(stack, 1);
	kfree(p);
}
