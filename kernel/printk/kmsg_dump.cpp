/*
 * Kmsg dumpers: crash-time consumers of the log (panic, oops, restart,
 * ...). They are called with the reason and pull the log in plain form
 * through their own iterator, newest block first.
 */
#include "internal.h"
#include <tovek/errno.h>
#include <tovek/kmsg_dump.h>
#include <tovek/rculist.h>
#include <tovek/rcupdate.h>
#include <tovek/spinlock.h>

/* Walked under RCU, changed under dump_list_lock. */
static LIST_HEAD(dump_list);
static DEFINE_SPINLOCK(dump_list_lock);

extern "C" {

/* Also dump on restart, halt and power-off; the option is printk.always_kmsg_dump. */
bool always_kmsg_dump;

int kmsg_dump_register(struct kmsg_dumper *dumper)
{
	unsigned long flags;
	int err = -EBUSY;

	if (!dumper->dump)
		return -EINVAL;

	spin_lock_irqsave(&dump_list_lock, flags);
	if (!dumper->registered) {
		dumper->registered = true;
		list_add_tail_rcu(&dumper->list, &dump_list);
		err = 0;
	}
	spin_unlock_irqrestore(&dump_list_lock, flags);
	return err;
}

int kmsg_dump_unregister(struct kmsg_dumper *dumper)
{
	unsigned long flags;
	int err = -EINVAL;

	spin_lock_irqsave(&dump_list_lock, flags);
	if (dumper->registered) {
		dumper->registered = false;
		list_del_rcu(&dumper->list);
		err = 0;
	}
	spin_unlock_irqrestore(&dump_list_lock, flags);
	// A dump in progress may still be calling it: the caller may free
	// the dumper once we return.
	synchronize_rcu();
	return err;
}

void kmsg_dump(enum kmsg_dump_reason reason)
{
	struct kmsg_dumper *dumper;

	if (reason > KMSG_DUMP_OOPS && !READ_ONCE(always_kmsg_dump))
		return;

	rcu_read_lock();
	list_for_each_entry_rcu(dumper, &dump_list, list) {
		if (dumper->max_reason && reason > dumper->max_reason)
			continue;
		dumper->dump(dumper, reason);
	}
	rcu_read_unlock();
}

void kmsg_dump_rewind(struct kmsg_dump_iter *iter)
{
	unsigned long flags;

	printk_safe_enter_irqsave(flags);
	iter->cur_seq = latched_seq_read_nolock(&clear_seq);
	iter->next_seq = prb_next_seq(prb);
	printk_safe_exit_irqrestore(flags);
}

/* A clear since the rewind hides the records before it from the dumper too. */
static void iter_skip_cleared(struct kmsg_dump_iter *iter)
{
	u64 min_seq = latched_seq_read_nolock(&clear_seq);

	if (iter->cur_seq < min_seq)
		iter->cur_seq = min_seq;
}

/*
 * The next record as one plain-text block. Without a buffer only the
 * size it would take is reported.
 */
bool kmsg_dump_get_line(struct kmsg_dump_iter *iter, bool syslog, char *line, size_t size,
			size_t *len)
{
	struct printk_info info;
	unsigned int line_count;
	struct printk_record r;
	unsigned long flags;
	size_t l = 0;
	bool ret = false;

	iter_skip_cleared(iter);
	printk_safe_enter_irqsave(flags);
	prb_rec_init_rd(&r, &info, line, static_cast<unsigned int>(size));
	if (line) {
		if (!prb_read_valid(prb, iter->cur_seq, &r))
			goto out;
		l = record_print_text(&r, syslog, printk_time);
	} else {
		if (!prb_read_valid_info(prb, iter->cur_seq, &info, &line_count))
			goto out;
		l = get_record_print_text_size(&info, line_count, syslog, printk_time);
	}
	iter->cur_seq = r.info->seq + 1;
	ret = true;
out:
	printk_safe_exit_irqrestore(flags);
	if (len)
		*len = l;
	return ret;
}

/*
 * The newest records of the iterator's range that fit, rendered one after
 * another; the range then ends before them, so that repeated calls walk
 * the log newest block first down to the oldest.
 */
bool kmsg_dump_get_buffer(struct kmsg_dump_iter *iter, bool syslog, char *buf, size_t size,
			  size_t *len_out)
{
	struct printk_info info;
	struct printk_record r;
	unsigned long flags;
	bool time = printk_time;
	size_t len = 0;
	bool ret = false;
	u64 seq, block_start;

	if (!buf || !size)
		goto out;

	iter_skip_cleared(iter);
	printk_safe_enter_irqsave(flags);
	if (prb_read_valid_info(prb, iter->cur_seq, &info, nullptr)) {
		if (info.seq != iter->cur_seq)
			iter->cur_seq = info.seq; // older records were overwritten
	}
	if (iter->cur_seq >= iter->next_seq) {
		printk_safe_exit_irqrestore(flags);
		goto out;
	}

	// size - 1: the renderer keeps the last byte for the terminator.
	seq = find_first_fitting_seq(iter->cur_seq, iter->next_seq, size - 1, syslog, time);
	// Not even the newest record fits: give it alone, cut to the buffer,
	// so that the walk still moves on instead of returning the same
	// empty block for ever.
	if (seq >= iter->next_seq)
		seq = iter->next_seq - 1;

	block_start = seq;
	prb_rec_init_rd(&r, &info, buf, static_cast<unsigned int>(size));
	prb_for_each_record(seq, prb, seq, &r) {
		if (r.info->seq >= iter->next_seq)
			break;
		len += record_print_text(&r, syslog, time);
		prb_rec_init_rd(&r, &info, buf + len, static_cast<unsigned int>(size - len));
	}
	iter->next_seq = block_start;
	ret = true;
	printk_safe_exit_irqrestore(flags);
out:
	if (len_out)
		*len_out = len;
	return ret;
}

} // extern "C"
