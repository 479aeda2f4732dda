/*
 * The unwinder: which records it accepts, where it stops, and the traces
 * it collects from real and hand-built chains.
 */
#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/sched.h>
#include <tovek/string.h>

namespace {

constexpr unsigned long MARK_PC = 0xffff800008abc000UL;
constexpr unsigned long START_PC = 0xffff800008def000UL;
constexpr unsigned long GUARD = 0x5a5a5a5a5a5a5a5aUL;

/* A task that is not running, with guard records on both sides of its stack. */
struct other_fixture {
	unsigned long below[2];
	unsigned long stack[THREAD_SIZE / sizeof(long)];
	unsigned long above[2];
} __aligned(16);
other_fixture other;
struct task_struct other_task;

__aligned(16) unsigned long data_record[2];

void put_record(unsigned long *rec, unsigned long fp, unsigned long pc)
{
	rec[0] = fp;
	rec[1] = pc;
}

enum where { OTHER_TOP, OTHER_BELOW, OTHER_ABOVE, OTHER_MISALIGNED, DATA, ON_STACK,
	     ON_STACK_MISALIGNED, IRQ_STACK, OVERFLOW_STACK };
enum whose { NONE, CURRENT, OTHER };

const struct {
	const char *what;
	whose task;
	where at;
	int err;
} placement_cases[] = {
	{ "record on the task's own stack", OTHER, OTHER_TOP, 0 },
	{ "another task's stack is not current's", CURRENT, OTHER_TOP, -EINVAL },
	{ "just below the stack", OTHER, OTHER_BELOW, -EINVAL },
	{ "just above the stack", OTHER, OTHER_ABOVE, -EINVAL },
	{ "misaligned on the stack", OTHER, OTHER_MISALIGNED, -EINVAL },
	{ "a record in .data", CURRENT, DATA, -EINVAL },
	{ "current stack", CURRENT, ON_STACK, 0 },
	{ "null task means current", NONE, ON_STACK, 0 },
	{ "misaligned on the current stack", CURRENT, ON_STACK_MISALIGNED, -EINVAL },
	{ "this CPU's IRQ stack, current", CURRENT, IRQ_STACK, 0 },
	{ "this CPU's IRQ stack, another task", OTHER, IRQ_STACK, -EINVAL },
	{ "overflow stack, current", CURRENT, OVERFLOW_STACK, 0 },
	{ "overflow stack, another task", OTHER, OVERFLOW_STACK, -EINVAL },
};

/* Each placement holds a plausible record {0, MARK_PC}: reading it would succeed. */
KTEST_TABLE(stacktrace, accepts_records_only_on_allowed_stacks, placement_cases, c)
{
	__aligned(16) unsigned long local[4];
	unsigned long *rec = nullptr;
	unsigned long fp = 0;
	unsigned long saved[2];

	other_task.stack = other.stack;
	switch (c.at) {
	case OTHER_TOP:
		rec = &other.stack[ARRAY_SIZE(other.stack) - 2];
		break;
	case OTHER_BELOW:
		rec = other.below;
		break;
	case OTHER_ABOVE:
		rec = other.above;
		break;
	case OTHER_MISALIGNED:
		rec = &other.stack[1];
		break;
	case DATA:
		rec = data_record;
		break;
	case ON_STACK:
		rec = local;
		break;
	case ON_STACK_MISALIGNED:
		rec = &local[1];
		break;
	case IRQ_STACK:
		rec = __this_cpu_read(irq_stack_ptr);
		break;
	case OVERFLOW_STACK:
		rec = *this_cpu_ptr(&overflow_stack);
		break;
	}
	ASSERT_TRUE(rec != nullptr);
	memcpy(saved, rec, sizeof(saved));
	put_record(rec, 0, MARK_PC);
	fp = reinterpret_cast<unsigned long>(rec);

	struct task_struct *tsk = c.task == OTHER ? &other_task : c.task == CURRENT ? current : nullptr;
	struct stackframe frame = { fp, START_PC, 0 };
	int err = unwind_frame(tsk, &frame);
	memcpy(rec, saved, sizeof(saved));

	EXPECT_EQ(err, c.err);
	if (!c.err) {
		EXPECT_EQ(frame.fp, 0UL);
		EXPECT_EQ(frame.pc, MARK_PC);
	} else {
		// Refused before anything was read from the record.
		EXPECT_EQ(frame.fp, fp);
		EXPECT_EQ(frame.pc, START_PC);
	}
}

struct collected {
	unsigned long pc[8];
	unsigned int n;
};

int collect(struct stackframe *frame, void *d)
{
	auto *c = static_cast<collected *>(d);
	c->pc[c->n++] = frame->pc;
	return c->n == ARRAY_SIZE(c->pc);
}

/* A chain as an entry from user mode leaves it: it ends in {0, 0}. */
KTEST(stacktrace, chain_stops_at_terminal_record)
{
	__aligned(16) unsigned long rec[6];
	put_record(&rec[0], reinterpret_cast<unsigned long>(&rec[2]), MARK_PC + 4);
	put_record(&rec[2], reinterpret_cast<unsigned long>(&rec[4]), MARK_PC + 8);
	put_record(&rec[4], 0, 0);

	collected got = {};
	struct stackframe frame = { reinterpret_cast<unsigned long>(rec), START_PC, 0 };
	walk_stackframe(nullptr, &frame, collect, &got);
	ASSERT_EQ(got.n, 3U);
	EXPECT_EQ(got.pc[0], START_PC);
	EXPECT_EQ(got.pc[1], MARK_PC + 4);
	EXPECT_EQ(got.pc[2], MARK_PC + 8);

	frame = { reinterpret_cast<unsigned long>(&rec[4]), MARK_PC, 0 };
	EXPECT_EQ(unwind_frame(nullptr, &frame), -EINVAL);

	// The same chain entered through an exception frame.
	static const struct { int skip; unsigned int n; unsigned long first; } skips[] = {
		{ 0, 3, START_PC }, { 1, 2, MARK_PC + 4 }, { 3, 0, 0 }, { -1, 3, START_PC },
	};
	for (size_t i = 0; i < ARRAY_SIZE(skips); i++) {
		t->row = static_cast<long>(i);
		struct pt_regs regs = {};
		regs.regs[29] = reinterpret_cast<unsigned long>(rec);
		regs.pc = START_PC;
		unsigned long entries[8];
		struct stack_trace trace = { 0, ARRAY_SIZE(entries), entries, skips[i].skip };
		save_stack_trace_regs(&regs, &trace);
		EXPECT_EQ(trace.nr_entries, skips[i].n);
		if (trace.nr_entries)
			EXPECT_EQ(entries[0], skips[i].first);
	}
	t->row = -1;
}

/*
 * Links that point back down the stack, at the same record, or from the
 * task stack into the IRQ stack cannot come from calls: following them
 * could loop for ever.
 */
KTEST(stacktrace, refuses_links_that_do_not_lead_to_callers)
{
	__aligned(16) unsigned long rec[4];
	unsigned long *irq = __this_cpu_read(irq_stack_ptr);
	ASSERT_TRUE(irq != nullptr);
	unsigned long saved[2];
	memcpy(saved, irq, sizeof(saved));

	const struct { const char *what; unsigned long *at; unsigned long *link; int err; } links[] = {
		{ "to itself", &rec[2], &rec[2], -EINVAL },
		{ "down the stack", &rec[2], &rec[0], -EINVAL },
		{ "up the stack", &rec[0], &rec[2], 0 },
		{ "task stack to IRQ stack", &rec[0], irq, -EINVAL },
		{ "IRQ stack to task stack", irq, &rec[0], 0 },
	};
	for (size_t i = 0; i < ARRAY_SIZE(links); i++) {
		t->row = static_cast<long>(i);
		put_record(links[i].at, reinterpret_cast<unsigned long>(links[i].link), MARK_PC);
		struct stackframe frame = { reinterpret_cast<unsigned long>(links[i].at), START_PC, 0 };
		EXPECT_EQ(unwind_frame(nullptr, &frame), links[i].err);
	}
	t->row = -1;
	memcpy(irq, saved, sizeof(saved));

	// A self-loop ends the walk instead of hanging it.
	put_record(&rec[0], reinterpret_cast<unsigned long>(&rec[0]), MARK_PC);
	collected got = {};
	struct stackframe frame = { reinterpret_cast<unsigned long>(rec), START_PC, 0 };
	walk_stackframe(nullptr, &frame, collect, &got);
	EXPECT_EQ(got.n, 1U);
}

/*
 * A nested call chain: each level notes where it returns to, the innermost
 * takes the trace. noinline and the barriers keep every level a frame.
 */
unsigned long chain_return[3];
unsigned long chain_entries[16];
struct stack_trace chain_trace;

noinline void chain_c(void)
{
	chain_return[2] = reinterpret_cast<unsigned long>(__builtin_return_address(0));
	save_stack_trace(&chain_trace);
	barrier();
}

noinline void chain_b(void)
{
	chain_return[1] = reinterpret_cast<unsigned long>(__builtin_return_address(0));
	chain_c();
	barrier();
}

noinline void chain_a(void)
{
	chain_return[0] = reinterpret_cast<unsigned long>(__builtin_return_address(0));
	chain_b();
	barrier();
}

void run_chain(int skip, unsigned int max_entries)
{
	memset(chain_entries, 0x5a, sizeof(chain_entries));
	chain_trace = { 0, max_entries, chain_entries, skip };
	chain_a();
}

/* The return address into fn lies within fn's first bytes. */
bool inside(unsigned long pc, void (*fn)(void))
{
	unsigned long start = reinterpret_cast<unsigned long>(fn);
	return pc > start && pc < start + 256;
}

KTEST(stacktrace, save_stack_trace_finds_callers_in_order)
{
	run_chain(0, ARRAY_SIZE(chain_entries));
	ASSERT_TRUE(chain_trace.nr_entries >= 4);
	// The first entry is the function that asked, not the unwinder.
	EXPECT_TRUE(inside(chain_entries[0], chain_c));
	EXPECT_EQ(chain_entries[1], chain_return[2]);
	EXPECT_EQ(chain_entries[2], chain_return[1]);
	EXPECT_EQ(chain_entries[3], chain_return[0]);
	EXPECT_TRUE(inside(chain_return[2], chain_b));
	EXPECT_TRUE(inside(chain_return[1], chain_a));
	for (unsigned int i = 0; i < chain_trace.nr_entries; i++)
		EXPECT_NE(chain_entries[i], 0UL);
}

const struct { int skip; unsigned int index; } skip_cases[] = {
	{ 1, 2 }, { 2, 1 }, { 3, 0 },
};

KTEST_TABLE(stacktrace, skip_drops_innermost_frames, skip_cases, c)
{
	EXPECT_TRUE(c.index < ARRAY_SIZE(chain_return));
	run_chain(c.skip, ARRAY_SIZE(chain_entries));
	ASSERT_TRUE(chain_trace.nr_entries >= 1);
	EXPECT_EQ(chain_entries[0], chain_return[c.index]);
}

const unsigned int truncation_cases[] = { 0, 1, 3 };

KTEST_TABLE(stacktrace, max_entries_truncates, truncation_cases, max)
{
	unsigned long full[16];
	run_chain(0, ARRAY_SIZE(chain_entries));
	ASSERT_TRUE(chain_trace.nr_entries > max);
	memcpy(full, chain_entries, sizeof(full));

	run_chain(0, max);
	EXPECT_EQ(chain_trace.nr_entries, max);
	for (unsigned int i = 0; i < max; i++)
		EXPECT_EQ(chain_entries[i], full[i]);
	// Nothing written past the last entry.
	EXPECT_EQ(chain_entries[max], GUARD);
}

/* Call-trace lines print code addresses; without symbols, as their value. */
const struct {
	const char *fmt;
	unsigned long addr;
	const char *text;
} symbol_cases[] = {
	{ " %pS", 0xffff800008012344UL, " 0xffff800008012344" },
	{ "%ps", 0xffff800008012344UL, "0xffff800008012344" },
	{ "%pSR", 0xffff800008012344UL, "0xffff800008012344" },
	{ "%pB|", 0xffff800008012340UL, "0xffff800008012340|" },
	{ "[%20pS]", 0xffff800008UL, "[        0xffff800008]" },
	{ "[%-12ps]", 0x1234UL, "[0x1234      ]" },
	{ "%pS", 0, "0x0" },
	{ "%pS1x", 0x10UL, "0x10" },
};

KTEST_TABLE(stacktrace, symbol_forms, symbol_cases, c)
{
	char buf[64];
	snprintf(buf, sizeof(buf), c.fmt, reinterpret_cast<void *>(c.addr));
	EXPECT_STREQ(buf, c.text);
}

} // namespace
