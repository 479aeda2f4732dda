/*
 * Segmented callback lists: a script of enqueues, accelerations,
 * advances and barrier entrains against the segment layout it must
 * leave, the same scripts again across the counter's wrap, and merging.
 */
#include <tovek/ktest.h>
#include <tovek/rcu_segcblist.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>

namespace {

struct scripted_list {
	struct rcu_segcblist l;
	struct callback_head cb[16];
	struct callback_head barrier;
	char first;
	const scripted_list *peer = nullptr;  // whose callbacks may be merged in
	int used = 0;
	char out[96];

	explicit scripted_list(char first_name) : first(first_name)
	{
		rcu_segcblist_init(&l);
	}

	char name(const struct callback_head *h) const
	{
		if (h == &barrier)
			return '*';
		if (peer && h >= peer->cb && h < peer->cb + 16)
			return peer->name(h);
		return static_cast<char>(first + (h - cb));
	}

	/* Runs ops: e (enqueue), A<n> (accelerate to base+n), V<n> (advance to base+n), T (entrain). */
	void run(const char *ops, unsigned long base)
	{
		while (*ops) {
			char op = *ops++;
			unsigned long n = 0;
			while (*ops >= '0' && *ops <= '9')
				n = n * 10 + static_cast<unsigned long>(*ops++ - '0');
			if (op == 'e')
				rcu_segcblist_enqueue(&l, &cb[used++]);
			else if (op == 'A')
				(void)rcu_segcblist_accelerate(&l, base + n);
			else if (op == 'V')
				rcu_segcblist_advance(&l, base + n);
			else if (op == 'T')
				(void)rcu_segcblist_entrain(&l, &barrier);
		}
	}

	/* "done|wait@gp|next-ready@gp|next", grace periods relative to base; counts checked as it goes. */
	const char *layout(struct ktest *t, unsigned long base)
	{
		char *p = out;
		struct callback_head *h = l.head;
		struct callback_head **prev_tail = &l.head;
		long total = 0;
		for (int seg = 0; seg < RCU_CBLIST_NSEGS; seg++) {
			long count = 0;
			while (prev_tail != l.tails[seg] && h) {
				*p++ = name(h);
				count++;
				prev_tail = &h->next;
				h = h->next;
			}
			EXPECT_EQ(l.seglen[seg], count);
			total += count;
			if (count && (seg == RCU_WAIT_TAIL || seg == RCU_NEXT_READY_TAIL))
				p += sprintf(p, "@%lu", l.gp_seq[seg] - base);
			if (seg != RCU_NEXT_TAIL)
				*p++ = '|';
		}
		*p = '\0';
		EXPECT_TRUE(h == nullptr);
		EXPECT_EQ(rcu_segcblist_n_cbs(&l), total);
		return out;
	}
};

const struct {
	const char *ops;
	const char *layout;
} scripts[] = {
	{ "", "|||" },
	{ "T", "|||" },                                // nothing to wait behind
	{ "ee", "|||ab" },
	{ "eeA8", "|ab@8||" },                         // new callbacks take the grace period asked for
	{ "eeA8eA12", "|ab@8|c@12|" },
	{ "eeA8eA8", "|abc@8||" },                     // the same grace period covers the newcomer
	{ "eeA8eA12eA12", "|ab@8|cd@12|" },
	{ "eeA8eA12eA16", "|ab@8|c@12|d" },            // both waiting slots taken: stays new
	{ "eeA8A12", "|ab@8||" },                      // covered already: untouched
	{ "eeA8eA12V4", "|ab@8|c@12|" },               // nothing has ended yet
	{ "eeA8eA12V8", "ab|c@12||" },                 // the rest moves down
	{ "eeA8eA12V12", "abc|||" },
	{ "eeA8eA12V8V12", "abc|||" },
	{ "eeA8eA12eV8", "ab|c@12||d" },
	{ "eeA8eT", "|ab@8||c*" },                     // the barrier goes behind the last callback
	{ "eeA8T", "|ab*@8||" },
	{ "eeA8V8T", "ab*|||" },
	{ "eeA8V8eT", "ab|||c*" },
};

const unsigned long bases[] = { 0, ~0UL - 7 };  // the second crosses zero at +8

} // namespace

KTEST_TABLE(rcu_segcblist, script_leaves_layout, scripts, c)
{
	for (unsigned long base : bases) {
		scripted_list s('a');
		s.run(c.ops, base);
		EXPECT_STREQ(s.layout(t, base), c.layout);
	}
}

/* Until a thread takes the list over, its own CPU must invoke the callbacks. */
KTEST(rcu_segcblist, new_list_is_not_offloaded)
{
	scripted_list s('a');
	EXPECT_TRUE(rcu_segcblist_is_enabled(&s.l));
	EXPECT_FALSE(rcu_segcblist_is_offloaded(&s.l));
	rcu_segcblist_offload(&s.l, true);
	EXPECT_TRUE(rcu_segcblist_is_offloaded(&s.l));
}

KTEST(rcu_segcblist, accelerate_reports_whether_it_assigned)
{
	scripted_list s('a');
	EXPECT_FALSE(rcu_segcblist_accelerate(&s.l, 8));   // empty
	s.run("ee", 0);
	EXPECT_TRUE(rcu_segcblist_accelerate(&s.l, 8));
	EXPECT_FALSE(rcu_segcblist_accelerate(&s.l, 12));  // nothing new to assign
	unsigned long gp = 0;
	EXPECT_TRUE(rcu_segcblist_nextgp(&s.l, &gp));
	EXPECT_EQ(gp, 8UL);
	EXPECT_TRUE(rcu_segcblist_pend_cbs(&s.l));
	EXPECT_FALSE(rcu_segcblist_ready_cbs(&s.l));
	rcu_segcblist_advance(&s.l, 8);
	EXPECT_TRUE(rcu_segcblist_ready_cbs(&s.l));
	EXPECT_FALSE(rcu_segcblist_pend_cbs(&s.l));
	EXPECT_FALSE(rcu_segcblist_nextgp(&s.l, &gp));
}

/* A dead CPU's ready callbacks run first; the waiting ones must wait again from scratch. */
KTEST(rcu_segcblist, merge_keeps_ready_first_and_drops_assignments)
{
	scripted_list src('a'), dst('x');
	src.run("eeA8V8eA12e", 0);
	dst.run("eA4", 0);
	dst.peer = &src;
	EXPECT_STREQ(src.layout(t, 0), "ab|c@12||d");
	rcu_segcblist_merge(&dst.l, &src.l);
	EXPECT_STREQ(dst.layout(t, 0), "ab|x@4||cd");
	EXPECT_STREQ(src.layout(t, 0), "|||");
	EXPECT_TRUE(rcu_segcblist_is_enabled(&src.l));
}

/* What a batch takes out and puts back keeps its place ahead of the rest. */
KTEST(rcu_segcblist, extracted_done_callbacks_go_back_in_front)
{
	scripted_list s('a');
	s.run("eeA8V8eA12", 0);
	struct rcu_cblist done = RCU_CBLIST_INITIALIZER(done);
	rcu_segcblist_extract_done_cbs(&s.l, &done);
	EXPECT_EQ(done.len, 2L);
	struct callback_head *first = rcu_cblist_dequeue(&done);
	EXPECT_TRUE(first == &s.cb[0]);
	s.run("e", 0);
	rcu_segcblist_insert_done_cbs(&s.l, &done);
	rcu_segcblist_add_len(&s.l, -1);  // the invoked one
	EXPECT_STREQ(s.layout(t, 0), "b|c@12||d");
}
