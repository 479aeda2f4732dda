/*
 * Kmsg dumpers: registration, which reasons reach which dumper, and the
 * two readers a dumper pulls the log with (one record per line, or blocks
 * newest first).
 */
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/kmsg_dump.h>
#include <tovek/ktest.h>
#include <tovek/printk.h>
#include <tovek/string.h>

#include "reader_fixtures.h"

namespace {

struct counting_dumper {
	struct kmsg_dumper dumper;
	int calls;
	enum kmsg_dump_reason last;
	int order; // position among the dumpers called
};

int dump_order;

void count_dump(struct kmsg_dumper *d, enum kmsg_dump_reason reason)
{
	struct counting_dumper *cd = container_of(d, struct counting_dumper, dumper);

	cd->calls++;
	cd->last = reason;
	cd->order = ++dump_order;
}

void init_dumper(struct counting_dumper *cd, enum kmsg_dump_reason max_reason)
{
	memset(cd, 0, sizeof(*cd));
	cd->dumper.dump = count_dump;
	cd->dumper.max_reason = max_reason;
}

struct always_dump {
	bool saved = always_kmsg_dump;
	explicit always_dump(bool on) { always_kmsg_dump = on; }
	~always_dump() { always_kmsg_dump = saved; }
};

} // namespace

KTEST(kmsg_dump, register_and_unregister)
{
	struct counting_dumper a, b;

	init_dumper(&a, KMSG_DUMP_UNDEF);
	init_dumper(&b, KMSG_DUMP_UNDEF);
	b.dumper.dump = nullptr;
	EXPECT_EQ(kmsg_dump_register(&b.dumper), -EINVAL);
	EXPECT_FALSE(b.dumper.registered);

	EXPECT_EQ(kmsg_dump_register(&a.dumper), 0);
	EXPECT_EQ(kmsg_dump_register(&a.dumper), -EBUSY);
	EXPECT_EQ(kmsg_dump_unregister(&a.dumper), 0);
	EXPECT_EQ(kmsg_dump_unregister(&a.dumper), -EINVAL);
	EXPECT_EQ(kmsg_dump_unregister(&b.dumper), -EINVAL);

	// Gone from the list: a dump no longer calls it.
	kmsg_dump(KMSG_DUMP_PANIC);
	EXPECT_EQ(a.calls, 0);
}

namespace {

const struct {
	enum kmsg_dump_reason reason, max_reason;
	bool always, called;
} reason_cases[] = {
	{ KMSG_DUMP_PANIC, KMSG_DUMP_UNDEF, false, true },
	{ KMSG_DUMP_OOPS, KMSG_DUMP_UNDEF, false, true },
	{ KMSG_DUMP_EMERG, KMSG_DUMP_UNDEF, false, false },
	{ KMSG_DUMP_RESTART, KMSG_DUMP_UNDEF, false, false },
	{ KMSG_DUMP_RESTART, KMSG_DUMP_UNDEF, true, true },
	{ KMSG_DUMP_POWEROFF, KMSG_DUMP_UNDEF, true, true },
	{ KMSG_DUMP_PANIC, KMSG_DUMP_PANIC, false, true },
	{ KMSG_DUMP_OOPS, KMSG_DUMP_PANIC, false, false },
	{ KMSG_DUMP_HALT, KMSG_DUMP_RESTART, true, false },
	{ KMSG_DUMP_RESTART, KMSG_DUMP_RESTART, true, true },
};

} // namespace

KTEST_TABLE(kmsg_dump, reasons_reach_dumpers, reason_cases, c)
{
	struct counting_dumper d;
	always_dump always(c.always);

	init_dumper(&d, c.max_reason);
	ASSERT_EQ(kmsg_dump_register(&d.dumper), 0);
	kmsg_dump(c.reason);
	kmsg_dump_unregister(&d.dumper);
	EXPECT_EQ(d.calls, c.called ? 1 : 0);
	if (c.called)
		EXPECT_EQ(d.last, c.reason);
}

KTEST(kmsg_dump, dumpers_called_in_registration_order)
{
	struct counting_dumper a, b;

	init_dumper(&a, KMSG_DUMP_UNDEF);
	init_dumper(&b, KMSG_DUMP_UNDEF);
	kmsg_dump_register(&b.dumper);
	kmsg_dump_register(&a.dumper);
	dump_order = 0;
	kmsg_dump(KMSG_DUMP_OOPS);
	kmsg_dump_unregister(&a.dumper);
	kmsg_dump_unregister(&b.dumper);
	EXPECT_EQ(b.order, 1);
	EXPECT_EQ(a.order, 2);
}

KTEST(kmsg_dump, get_line_walks_records)
{
	log_view view;
	struct kmsg_dump_iter iter;
	char line[64];
	size_t len = 0;

	printk(KERN_INFO "line-1\n");
	printk(KERN_ERR "line-2\nsecond\n");
	kmsg_dump_rewind(&iter);

	// Without a buffer: the size the record would take.
	struct kmsg_dump_iter probe = iter;
	EXPECT_TRUE(kmsg_dump_get_line(&probe, true, nullptr, 0, &len));
	EXPECT_EQ(len, strlen("<6>line-1\n"));

	EXPECT_TRUE(kmsg_dump_get_line(&iter, true, line, sizeof(line), &len));
	EXPECT_STREQ(line, "<6>line-1\n");
	EXPECT_EQ(len, strlen(line));
	EXPECT_TRUE(kmsg_dump_get_line(&iter, false, line, sizeof(line), &len));
	EXPECT_STREQ(line, "line-2\nsecond\n");
	EXPECT_FALSE(kmsg_dump_get_line(&iter, true, line, sizeof(line), &len));
	EXPECT_EQ(len, 0u);

	// An iterator behind the clear mark starts at the mark.
	iter.cur_seq = 0;
	EXPECT_TRUE(kmsg_dump_get_line(&iter, true, line, sizeof(line), nullptr));
	EXPECT_STREQ(line, "<6>line-1\n");
}

/* Repeated reads after a rewind return the log newest block first, then false. */
KTEST(kmsg_dump, get_buffer_newest_block_first)
{
	log_view view;
	struct kmsg_dump_iter iter;
	char buf[64];
	size_t len = 0;

	for (int i = 1; i <= 6; i++)
		printk(KERN_INFO "dump-%d\n", i);
	kmsg_dump_rewind(&iter);

	// Each record is 10 bytes; 31 leave 30 for text: three per block.
	memset(buf, '#', sizeof(buf));
	EXPECT_TRUE(kmsg_dump_get_buffer(&iter, true, buf, 31, &len));
	EXPECT_EQ(len, 30u);
	EXPECT_EQ(memcmp(buf, "<6>dump-4\n<6>dump-5\n<6>dump-6\n", 30), 0);
	EXPECT_EQ(buf[31], '#');
	EXPECT_TRUE(kmsg_dump_get_buffer(&iter, true, buf, 31, &len));
	EXPECT_EQ(len, 30u);
	EXPECT_EQ(memcmp(buf, "<6>dump-1\n<6>dump-2\n<6>dump-3\n", 30), 0);
	EXPECT_FALSE(kmsg_dump_get_buffer(&iter, true, buf, 31, &len));
	EXPECT_EQ(len, 0u);

	// No buffer, or an empty one: nothing.
	kmsg_dump_rewind(&iter);
	EXPECT_FALSE(kmsg_dump_get_buffer(&iter, true, nullptr, 31, &len));
	EXPECT_FALSE(kmsg_dump_get_buffer(&iter, true, buf, 0, &len));
	EXPECT_EQ(len, 0u);
}

/*
 * A record longer than the dumper's buffer still moves the walk on: the
 * dumper must not get the same empty block for ever.
 */
KTEST(kmsg_dump, get_buffer_moves_past_record_that_does_not_fit)
{
	log_view view;
	struct kmsg_dump_iter iter;
	char buf[16];
	size_t len = 0;
	int calls = 0;

	printk(KERN_INFO "small\n");
	printk(KERN_INFO "a record far longer than sixteen bytes\n");
	kmsg_dump_rewind(&iter);
	while (calls < 10 && kmsg_dump_get_buffer(&iter, true, buf, sizeof(buf), &len)) {
		EXPECT_TRUE(len < sizeof(buf));
		calls++;
	}
	EXPECT_EQ(calls, 2);
	// The last block read was the small record.
	EXPECT_EQ(memcmp(buf, "<6>small\n", 9), 0);
}

/* The end of an oops hands the log to the dumpers. */
KTEST(kmsg_dump, oops_exit_dumps_the_log)
{
	struct counting_dumper d;

	init_dumper(&d, KMSG_DUMP_UNDEF);
	ASSERT_EQ(kmsg_dump_register(&d.dumper), 0);
	oops_exit();
	kmsg_dump_unregister(&d.dumper);
	EXPECT_EQ(d.calls, 1);
	EXPECT_EQ(d.last, KMSG_DUMP_OOPS);
}
