/*
 * Walking kernel call stacks by their frame records. Every function keeps
 * {previous x29, x30} at x29 and every exception entry stores a record in
 * its pt_regs, so one chain leads from any point back to the task's first
 * kernel frame. The walk only ever reads words that lie on a stack the
 * task may be running on.
 */
#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include <tovek/compiler.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/sched.h>
#include <tovek/sched/task.h>
#include <tovek/spinlock.h>

namespace {

/*
 * Where a record may lie, in the order an unwind may visit the stacks: an
 * exception on the overflow stack came from the IRQ or the task stack, a
 * handler on the IRQ stack from the task stack, never the other way.
 */
enum stack_kind { STACK_NONE, STACK_OVERFLOW, STACK_IRQ, STACK_TASK };

static_assert(THREAD_SIZE % 16 == 0 && IRQ_STACK_SIZE % 16 == 0 && OVERFLOW_STACK_SIZE % 16 == 0);

stack_kind record_stack(const struct task_struct *tsk, unsigned long fp)
{
	// Stacks are 16-byte aligned and sized: an aligned record that starts
	// on one lies wholly on it.
	if (!IS_ALIGNED(fp, 16))
		return STACK_NONE;
	if (on_task_stack(tsk, fp))
		return STACK_TASK;
	// Other tasks are not running here: only their own stack holds their frames.
	if (tsk != current)
		return STACK_NONE;
	if (on_irq_stack(fp))
		return STACK_IRQ;
	if (on_overflow_stack(fp))
		return STACK_OVERFLOW;
	// PENDING(sdei): this CPU's SDEI stacks while in NMI context (SDEI).
	return STACK_NONE;
}

bool pc_in_sched_functions(unsigned long pc)
{
	return in_sched_functions(pc);
}

/* The first frame of a walk. */
void start_frame(struct stackframe *frame, unsigned long fp, unsigned long pc)
{
	frame->fp = fp;
	frame->pc = pc;
	// PENDING(trace): the task's return-stack index (function-graph tracer).
	frame->graph = 0;
}

struct stack_trace_data {
	struct stack_trace *trace;
	unsigned int no_sched_functions;
	int skip;
};

int save_trace(struct stackframe *frame, void *d)
{
	auto *data = static_cast<struct stack_trace_data *>(d);
	struct stack_trace *trace = data->trace;

	if (data->no_sched_functions && pc_in_sched_functions(frame->pc))
		return 0;
	if (data->skip > 0) {
		data->skip--;
		return 0;
	}
	// A full (or zero-sized) trace takes nothing more: never write past max_entries.
	if (trace->nr_entries >= trace->max_entries)
		return 1;
	trace->entries[trace->nr_entries++] = frame->pc;
	return trace->nr_entries >= trace->max_entries;
}

/*
 * Starts at its own frame, so it must stay a function of its own; the
 * skip of 2 drops it and its caller, and the trace begins where the
 * caller was called from.
 */
noinline void __save_stack_trace(struct task_struct *tsk, struct stack_trace *trace,
				 unsigned int nosched)
{
	struct stack_trace_data data = { trace, nosched, trace->skip };
	struct stackframe frame;

	if (!try_get_task_stack(tsk))
		return;
	if (tsk != current) {
		// A task that is switched out resumes where cpu_switch_to saved it.
		start_frame(&frame, tsk->thread.cpu_context.fp, tsk->thread.cpu_context.pc);
	} else {
		data.skip += 2;
		start_frame(&frame, reinterpret_cast<unsigned long>(__builtin_frame_address(0)),
			    reinterpret_cast<unsigned long>(__save_stack_trace));
	}
	walk_stackframe(tsk, &frame, save_trace, &data);
	put_task_stack(tsk);
}

} // namespace

extern "C" {

int unwind_frame(struct task_struct *tsk, struct stackframe *frame)
{
	if (!tsk)
		tsk = current;

	unsigned long fp = frame->fp;
	stack_kind here = record_stack(tsk, fp);
	if (here == STACK_NONE)
		return -EINVAL;

	const unsigned long *record = reinterpret_cast<const unsigned long *>(fp);
	unsigned long next_fp = READ_ONCE(record[0]);
	unsigned long pc = READ_ONCE(record[1]);

	// PENDING(trace): a pc equal to the function-graph tracer's return trampoline
	// is replaced from the task's return stack (function-graph tracer).

	// The terminal record of an entry from user mode.
	if (!next_fp && !pc) {
		frame->fp = 0;
		frame->pc = 0;
		return -EINVAL;
	}

	// Callers' records lie above their callees', or on a stack entered
	// earlier; a link anywhere else is corrupt and could loop forever.
	stack_kind next = record_stack(tsk, next_fp);
	if (next != STACK_NONE && (next < here || (next == here && next_fp <= fp)))
		return -EINVAL;

	frame->fp = next_fp;
	frame->pc = pc;
	return 0;
}

void walk_stackframe(struct task_struct *tsk, struct stackframe *frame,
		     int (*fn)(struct stackframe *, void *), void *data)
{
	for (;;) {
		if (fn(frame, data))
			break;
		if (unwind_frame(tsk, frame) < 0)
			break;
	}
}

void save_stack_trace(struct stack_trace *trace)
{
	__save_stack_trace(current, trace, 0);
	// Keeps this a frame of its own: a tail call would drop it from the
	// chain and the skip would eat the caller instead.
	barrier();
}

void save_stack_trace_tsk(struct task_struct *tsk, struct stack_trace *trace)
{
	__save_stack_trace(tsk, trace, 1);
	barrier();
}

void save_stack_trace_regs(struct pt_regs *regs, struct stack_trace *trace)
{
	struct stack_trace_data data = { trace, 0, trace->skip };
	struct stackframe frame;

	start_frame(&frame, regs->regs[29], regs->pc);
	walk_stackframe(current, &frame, save_trace, &data);
}

unsigned long profile_pc(struct pt_regs *regs)
{
	struct stackframe frame;

	if (!in_lock_functions(regs->pc))
		return regs->pc;

	start_frame(&frame, regs->regs[29], regs->pc);
	do {
		if (unwind_frame(nullptr, &frame) < 0)
			return 0;
	} while (in_lock_functions(frame.pc));
	return frame.pc;
}

/* Starts at its own frame: inlined, its first line would name its caller. */
noinline void dump_backtrace(struct pt_regs *regs, struct task_struct *tsk)
{
	struct stackframe frame;
	bool skip = false;

	if (regs) {
		if (user_mode(regs))
			return;
		skip = true;
	}
	if (!tsk)
		tsk = current;
	if (!try_get_task_stack(tsk))
		return;

	if (tsk != current)
		start_frame(&frame, tsk->thread.cpu_context.fp, tsk->thread.cpu_context.pc);
	else
		start_frame(&frame, reinterpret_cast<unsigned long>(__builtin_frame_address(0)),
			    reinterpret_cast<unsigned long>(dump_backtrace));

	printk("Call trace:\n");
	do {
		if (!skip) {
			printk(" %pS\n", reinterpret_cast<void *>(frame.pc));
		} else if (frame.fp == regs->regs[29]) {
			// The exception frame's record; its pc is where the fault
			// was taken, the frames above it the interrupted callers.
			skip = false;
			printk(" %pS\n", reinterpret_cast<void *>(regs->pc));
		}
	} while (!unwind_frame(tsk, &frame));
	put_task_stack(tsk);
}

void show_stack(struct task_struct *tsk, unsigned long *sp)
{
	dump_backtrace(nullptr, tsk);
	barrier();
}

}
