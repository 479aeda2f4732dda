/*
 * The kernel log's record ring.
 *
 * A record is a descriptor (state word and text block positions), its
 * metadata in the parallel infos array, and a text block in the data
 * ring. Descriptor identifiers, sequence numbers and data positions only
 * grow; masking maps them to array indexes.
 *
 * Ordering: every change of a state word, a head or a tail is a fully
 * ordered compare-and-exchange, so whatever a writer stored before the
 * change is visible to anyone who sees the change. Readers copy between
 * two reads of the state word, each fenced by a read barrier, and trust
 * the copy only when the second read shows the same record in the same
 * state.
 *
 * PENDING(kexec): log_buf_vmcoreinfo_setup, once crash dumps have a vmcoreinfo
 * note to append the ring's layout to (the header's static_asserts fix
 * every offset it would report).
 */
#include "printk_ringbuffer.h"
#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/string.h>
#include <asm/barrier.h>
#include <asm/irqflags.h>

/* A text block: the owning descriptor's identifier, then the text. */
struct prb_data_block {
	unsigned long id;
	char data[];
};
static_assert(sizeof(struct prb_data_block) == 8);

/* A warning-level message, printed the first time its site is reached. */
#define ring_warn_once(fmt, ...) ({                                          \
	static bool __section(".data.once") __ring_warned;                   \
	if (!__ring_warned) {                                                \
		__ring_warned = true;                                        \
		printk(KERN_WARNING fmt, ##__VA_ARGS__);                     \
	}                                                                    \
})

namespace {

/* Index arithmetic of the descriptor ring. */

inline unsigned long descs_count(const struct prb_desc_ring *dr)
{
	return 1UL << dr->count_bits;
}

inline unsigned long desc_index(const struct prb_desc_ring *dr, unsigned long n)
{
	return n & (descs_count(dr) - 1);
}

/* The identifier that used the same slot one wrap earlier. */
inline unsigned long desc_id_prev_wrap(const struct prb_desc_ring *dr, unsigned long id)
{
	return DESC_ID(id - descs_count(dr));
}

inline struct prb_desc *to_desc(struct prb_desc_ring *dr, u64 n)
{
	return &dr->descs[desc_index(dr, n)];
}

inline struct printk_info *to_info(struct prb_desc_ring *dr, u64 n)
{
	return &dr->infos[desc_index(dr, n)];
}

/* Position arithmetic of the data ring. */

inline unsigned long data_size(const struct prb_data_ring *r)
{
	return 1UL << r->size_bits;
}

inline unsigned long data_index(const struct prb_data_ring *r, unsigned long lpos)
{
	return lpos & (data_size(r) - 1);
}

inline unsigned long data_wraps(const struct prb_data_ring *r, unsigned long lpos)
{
	return lpos >> r->size_bits;
}

inline unsigned long data_wrap_start(const struct prb_data_ring *r, unsigned long lpos)
{
	return lpos & ~(data_size(r) - 1);
}

inline bool lpos_dataless(unsigned long lpos)
{
	return lpos & 1UL;
}

inline bool blk_dataless(const struct prb_data_blk_lpos *blk)
{
	return lpos_dataless(blk->begin) && lpos_dataless(blk->next);
}

inline struct prb_data_block *to_block(struct prb_data_ring *r, unsigned long lpos)
{
	return reinterpret_cast<struct prb_data_block *>(&r->data[data_index(r, lpos)]);
}

/* A block holds its owner's identifier and is a multiple of 8 bytes. */
inline unsigned long to_blk_size(unsigned int size)
{
	return ALIGN(static_cast<unsigned long>(size) + sizeof(struct prb_data_block),
		     sizeof(unsigned long));
}

/*
 * The largest block must leave room for the identifier of the next one,
 * so that a full ring never has head and tail on the same position.
 */
bool data_check_size(const struct prb_data_ring *r, unsigned int size)
{
	if (size == 0)
		return true;
	return to_blk_size(size) <= data_size(r) - sizeof(struct prb_data_block);
}

/* A reopened record may grow to what the ring holds and the caller allows. */
bool size_allowed(const struct printk_ringbuffer *rb, unsigned int size, unsigned int max_size)
{
	return data_check_size(&rb->text_data_ring, size) && size <= max_size;
}

enum desc_state get_desc_state(unsigned long id, unsigned long state_val)
{
	if (id != DESC_ID(state_val))
		return desc_miss;
	return static_cast<enum desc_state>(DESC_STATE(state_val));
}

/*
 * Copy a descriptor's block positions and, if asked, its sequence number
 * and caller. The copy is consistent only if the returned state is the
 * one the caller expects; desc_out's state word is the last one read.
 */
enum desc_state desc_read(struct prb_desc_ring *dr, unsigned long id, struct prb_desc *desc_out,
			  u64 *seq_out, u32 *caller_id_out)
{
	struct printk_info *info = to_info(dr, id);
	struct prb_desc *desc = to_desc(dr, id);
	unsigned long state_val = static_cast<unsigned long>(atomic_long_read(&desc->state_var));
	enum desc_state d_state = get_desc_state(id, state_val);

	// A reserved record's content is its writer's: nothing to copy.
	if (d_state == desc_miss || d_state == desc_reserved)
		goto out;

	// The content read below is no older than the state just seen.
	smp_rmb();
	if (desc_out) {
		desc_out->text_blk_lpos.begin = READ_ONCE(desc->text_blk_lpos.begin);
		desc_out->text_blk_lpos.next = READ_ONCE(desc->text_blk_lpos.next);
	}
	if (seq_out)
		*seq_out = READ_ONCE(info->seq);
	if (caller_id_out)
		*caller_id_out = READ_ONCE(info->caller_id);

	// The state is read again only after the copy is complete.
	smp_rmb();
	state_val = static_cast<unsigned long>(atomic_long_read(&desc->state_var));
	d_state = get_desc_state(id, state_val);
out:
	if (desc_out)
		atomic_long_set(&desc_out->state_var, static_cast<long>(state_val));
	return d_state;
}

/* Moves descriptor id from one state to another; false when it was not in `from`. */
bool desc_try_transition(struct prb_desc_ring *dr, unsigned long id, enum desc_state from,
			 enum desc_state to)
{
	long expect = static_cast<long>(DESC_SV(id, from));

	return atomic_long_try_cmpxchg(&to_desc(dr, id)->state_var, &expect,
				       static_cast<long>(DESC_SV(id, to)));
}

/* finalized -> reusable; nothing happens in any other state. */
void desc_make_reusable(struct prb_desc_ring *dr, unsigned long id)
{
	desc_try_transition(dr, id, desc_finalized, desc_reusable);
}

/* committed -> finalized: the record can no longer be reopened. */
void desc_make_final(struct prb_desc_ring *dr, unsigned long id)
{
	desc_try_transition(dr, id, desc_committed, desc_finalized);
}

/*
 * Make every block from lpos_begin up to lpos_end reusable. Fails when a
 * block's record is still being written, or when the area was reused by
 * a newer writer meanwhile (the identifier read no longer owns a block
 * that starts here). On success *lpos_out is where the walk ended.
 */
bool data_make_reusable(struct printk_ringbuffer *rb, unsigned long lpos_begin,
			unsigned long lpos_end, unsigned long *lpos_out)
{
	struct prb_data_ring *data_ring = &rb->text_data_ring;
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	struct prb_desc desc;

	while ((lpos_end - lpos_begin) - 1 < data_size(data_ring)) {
		unsigned long id = READ_ONCE(to_block(data_ring, lpos_begin)->id);

		switch (desc_read(desc_ring, id, &desc, nullptr, nullptr)) {
		case desc_miss:
		case desc_reserved:
		case desc_committed:
			return false;
		case desc_finalized:
			if (desc.text_blk_lpos.begin != lpos_begin)
				return false;
			desc_make_reusable(desc_ring, id);
			break;
		case desc_reusable:
			if (desc.text_blk_lpos.begin != lpos_begin)
				return false;
			break;
		}
		lpos_begin = desc.text_blk_lpos.next;
	}
	*lpos_out = lpos_begin;
	return true;
}

/* Move the data tail to at least lpos, recycling the blocks behind it. */
bool data_push_tail(struct printk_ringbuffer *rb, unsigned long lpos)
{
	struct prb_data_ring *data_ring = &rb->text_data_ring;
	unsigned long next_lpos;
	long tail_lpos;

	// Data-less blocks take no space.
	if (lpos_dataless(lpos))
		return true;

	tail_lpos = atomic_long_read(&data_ring->tail_lpos);
	while ((lpos - static_cast<unsigned long>(tail_lpos)) - 1 < data_size(data_ring)) {
		if (!data_make_reusable(rb, static_cast<unsigned long>(tail_lpos), lpos, &next_lpos)) {
			// Only a tail that moved meanwhile may explain the failure.
			smp_rmb();
			long tail_now = atomic_long_read(&data_ring->tail_lpos);
			if (tail_now == tail_lpos)
				return false;
			tail_lpos = tail_now;
			continue;
		}
		if (atomic_long_try_cmpxchg(&data_ring->tail_lpos, &tail_lpos,
					    static_cast<long>(next_lpos)))
			break;
	}
	return true;
}

/* Recycle the oldest descriptor, tail_id, and move the tail past it. */
bool desc_push_tail(struct printk_ringbuffer *rb, unsigned long tail_id)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	struct prb_desc desc;

	switch (desc_read(desc_ring, tail_id, &desc, nullptr, nullptr)) {
	case desc_miss:
		// One wrap behind: a writer is between moving the head and reserving.
		if (DESC_ID(static_cast<unsigned long>(atomic_long_read(&desc.state_var))) ==
		    desc_id_prev_wrap(desc_ring, tail_id))
			return false;
		// Otherwise another CPU recycled it already and moved the tail.
		return true;
	case desc_reserved:
	case desc_committed:
		return false;
	case desc_finalized:
		desc_make_reusable(desc_ring, tail_id);
		break;
	case desc_reusable:
		break;
	}

	// The descriptor's text goes before the descriptor does.
	if (!data_push_tail(rb, desc.text_blk_lpos.next))
		return false;

	// The tail only ever rests on a finalized or reusable descriptor.
	unsigned long next_id = DESC_ID(tail_id + 1);
	enum desc_state d_state = desc_read(desc_ring, next_id, &desc, nullptr, nullptr);
	if (d_state == desc_finalized || d_state == desc_reusable) {
		long expect = static_cast<long>(tail_id);
		// Losing the race means someone else moved it: just as good.
		atomic_long_try_cmpxchg(&desc_ring->tail_id, &expect, static_cast<long>(next_id));
	} else {
		smp_rmb();
		if (static_cast<unsigned long>(atomic_long_read(&desc_ring->tail_id)) == tail_id)
			return false;
	}
	return true;
}

/* Take the descriptor after the head and move it into desc_reserved. */
bool desc_reserve(struct printk_ringbuffer *rb, unsigned long *id_out)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	unsigned long id, id_prev_wrap;
	long head_id = atomic_long_read(&desc_ring->head_id);

	do {
		id = DESC_ID(static_cast<unsigned long>(head_id) + 1);
		id_prev_wrap = desc_id_prev_wrap(desc_ring, id);

		/*
		 * The tail is read after the head: a tail older than the head
		 * would hide a full ring, and the slot's old record would be
		 * taken while the tail still names it. Neither the plain head
		 * read nor a failed exchange orders that.
		 */
		smp_rmb();
		// The slot's previous owner is the tail: the ring of descriptors is full.
		if (id_prev_wrap == static_cast<unsigned long>(atomic_long_read_acquire(&desc_ring->tail_id))) {
			if (!desc_push_tail(rb, id_prev_wrap))
				return false;
		}
	} while (!atomic_long_try_cmpxchg(&desc_ring->head_id, &head_id, static_cast<long>(id)));

	struct prb_desc *desc = to_desc(desc_ring, id);
	long prev_state_val = atomic_long_read(&desc->state_var);

	// A slot is either unused or holds the reusable record of the last wrap.
	if (prev_state_val &&
	    get_desc_state(id_prev_wrap, static_cast<unsigned long>(prev_state_val)) != desc_reusable) {
		WARN_ON_ONCE(1);
		return false;
	}
	if (!atomic_long_try_cmpxchg(&desc->state_var, &prev_state_val,
				     static_cast<long>(DESC_SV(id, desc_reserved)))) {
		WARN_ON_ONCE(1);
		return false;
	}
	*id_out = id;
	return true;
}

/*
 * Where a block of size bytes starting at lpos ends: it may not cross the
 * end of the array, so one that would starts over at the next wrap.
 */
unsigned long get_next_lpos(const struct prb_data_ring *r, unsigned long lpos, unsigned long size)
{
	unsigned long next_lpos = lpos + size;

	if (data_wraps(r, lpos) == data_wraps(r, next_lpos))
		return next_lpos;
	return data_wrap_start(r, next_lpos) + size;
}

/*
 * Allocate a block for size text bytes owned by descriptor id and fill in
 * its positions; NULL with positions 0x1 when no room could be made.
 */
char *data_alloc(struct printk_ringbuffer *rb, unsigned int size, struct prb_data_blk_lpos *blk_lpos,
		 unsigned long id)
{
	struct prb_data_ring *data_ring = &rb->text_data_ring;
	unsigned long next_lpos;

	if (size == 0) {
		WRITE_ONCE(blk_lpos->begin, static_cast<unsigned long>(NO_LPOS));
		WRITE_ONCE(blk_lpos->next, static_cast<unsigned long>(NO_LPOS));
		return nullptr;
	}

	unsigned long blk_size = to_blk_size(size);
	long begin_lpos = atomic_long_read(&data_ring->head_lpos);
	do {
		next_lpos = get_next_lpos(data_ring, static_cast<unsigned long>(begin_lpos), blk_size);
		if (!data_push_tail(rb, next_lpos - data_size(data_ring))) {
			WRITE_ONCE(blk_lpos->begin, static_cast<unsigned long>(FAILED_LPOS));
			WRITE_ONCE(blk_lpos->next, static_cast<unsigned long>(FAILED_LPOS));
			return nullptr;
		}
	} while (!atomic_long_try_cmpxchg(&data_ring->head_lpos, &begin_lpos, static_cast<long>(next_lpos)));

	unsigned long begin = static_cast<unsigned long>(begin_lpos);
	struct prb_data_block *blk = to_block(data_ring, begin);
	WRITE_ONCE(blk->id, id);
	if (data_wraps(data_ring, begin) != data_wraps(data_ring, next_lpos)) {
		// The text starts over at index 0, which names its owner too.
		blk = to_block(data_ring, 0);
		WRITE_ONCE(blk->id, id);
	}
	WRITE_ONCE(blk_lpos->begin, begin);
	WRITE_ONCE(blk_lpos->next, next_lpos);
	return &blk->data[0];
}

/*
 * Resize the newest block to size text bytes; its text stays in front.
 * NULL when the block is not the newest or cannot grow.
 */
char *data_realloc(struct printk_ringbuffer *rb, unsigned int size, struct prb_data_blk_lpos *blk_lpos,
		   unsigned long id)
{
	struct prb_data_ring *data_ring = &rb->text_data_ring;
	long head_lpos = atomic_long_read(&data_ring->head_lpos);
	unsigned long begin = blk_lpos->begin;
	unsigned long old_next = blk_lpos->next;
	bool old_wrapped = data_wraps(data_ring, begin) != data_wraps(data_ring, old_next);

	if (static_cast<unsigned long>(head_lpos) != old_next)
		return nullptr;

	unsigned long next_lpos = get_next_lpos(data_ring, begin, to_blk_size(size));

	// Not growing: the existing area is big enough.
	if (static_cast<unsigned long>(head_lpos) - next_lpos < data_size(data_ring))
		return &to_block(data_ring, old_wrapped ? 0 : begin)->data[0];

	if (!data_push_tail(rb, next_lpos - data_size(data_ring)))
		return nullptr;
	// Another writer took the space behind us: give up, the old block stays.
	if (!atomic_long_try_cmpxchg(&data_ring->head_lpos, &head_lpos, static_cast<long>(next_lpos)))
		return nullptr;

	struct prb_data_block *blk = to_block(data_ring, begin);
	if (data_wraps(data_ring, begin) != data_wraps(data_ring, next_lpos)) {
		struct prb_data_block *old_blk = blk;

		blk = to_block(data_ring, 0);
		WRITE_ONCE(blk->id, id);
		// The grown block no longer fits before the end: move the old text along.
		if (!old_wrapped)
			memmove(&blk->data[0], &old_blk->data[0],
				(old_next - begin) - sizeof(struct prb_data_block));
	}
	WRITE_ONCE(blk_lpos->next, next_lpos);
	return &blk->data[0];
}

/* The bytes a block occupies in the array, the waste at the end included. */
unsigned int space_used(const struct prb_data_ring *r, const struct prb_data_blk_lpos *blk_lpos)
{
	if (blk_dataless(blk_lpos))
		return 0;
	if (data_wraps(r, blk_lpos->begin) == data_wraps(r, blk_lpos->next))
		return static_cast<unsigned int>(data_index(r, blk_lpos->next) - data_index(r, blk_lpos->begin));
	return static_cast<unsigned int>(data_index(r, blk_lpos->next) + data_size(r) -
					 data_index(r, blk_lpos->begin));
}

/*
 * The text area of a block and its usable size; "" for an empty text,
 * NULL for a block without data or with impossible positions.
 */
const char *get_data(struct prb_data_ring *r, const struct prb_data_blk_lpos *blk_lpos,
		     unsigned int *data_size_out)
{
	unsigned long begin = blk_lpos->begin, next = blk_lpos->next;
	struct prb_data_block *db;
	unsigned long size;

	if (blk_dataless(blk_lpos)) {
		if (begin == NO_LPOS && next == NO_LPOS) {
			*data_size_out = 0;
			return "";
		}
		return nullptr;
	}

	if (data_wraps(r, begin) == data_wraps(r, next) && begin < next) {
		db = to_block(r, begin);
		size = next - begin;
	} else if (data_wraps(r, begin + data_size(r)) == data_wraps(r, next)) {
		db = to_block(r, 0);
		size = data_index(r, next);
	} else {
		WARN_ON_ONCE(1);
		return nullptr;
	}

	if (WARN_ON_ONCE(begin != ALIGN(begin, sizeof(unsigned long))) ||
	    WARN_ON_ONCE(next != ALIGN(next, sizeof(unsigned long))) ||
	    WARN_ON_ONCE(size < sizeof(struct prb_data_block)))
		return nullptr;

	*data_size_out = static_cast<unsigned int>(size - sizeof(struct prb_data_block));
	return &db->data[0];
}

unsigned int count_lines(const char *text, unsigned int text_size)
{
	unsigned int lines = 1;

	for (unsigned int i = 0; i < text_size; i++)
		if (text[i] == '\n')
			lines++;
	return lines;
}

/*
 * Copy up to buf_size bytes of a record's text of len bytes. Fails when
 * the block cannot hold len bytes: len was read in a race with a newer
 * writer, and the caller's final state check would reject the copy anyway.
 */
bool copy_data(struct prb_data_ring *r, const struct prb_data_blk_lpos *blk_lpos, u16 len, char *buf,
	       unsigned int buf_size, unsigned int *line_count)
{
	unsigned int data_size;

	if ((!buf || !buf_size) && !line_count)
		return true;

	const char *data = get_data(r, blk_lpos, &data_size);
	if (!data)
		return false;
	if (data_size < len)
		return false;

	if (line_count)
		*line_count = count_lines(data, len);
	if (!buf || !buf_size)
		return true;

	// Compared at full width: a buffer of 64 KiB or more still takes the whole text.
	memcpy(buf, data, buf_size < len ? buf_size : len);
	return true;
}

/*
 * Check that descriptor id is the finalized record seq: -EINVAL when that
 * record does not exist (yet), -ENOENT when it exists without data.
 */
int desc_read_finalized_seq(struct prb_desc_ring *dr, unsigned long id, u64 seq, struct prb_desc *desc_out)
{
	u64 s = 0;
	enum desc_state d_state = desc_read(dr, id, desc_out, &s, nullptr);

	if (d_state == desc_miss || d_state == desc_reserved || d_state == desc_committed || s != seq)
		return -EINVAL;
	if (d_state == desc_reusable ||
	    (desc_out->text_blk_lpos.begin == FAILED_LPOS && desc_out->text_blk_lpos.next == FAILED_LPOS))
		return -ENOENT;
	return 0;
}

/* Copy record seq into r (NULL: only check it exists). 0 or -EINVAL / -ENOENT. */
int prb_read(struct printk_ringbuffer *rb, u64 seq, struct printk_record *r, unsigned int *line_count)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	struct printk_info *info = to_info(desc_ring, seq);
	struct prb_desc desc;

	// A sequence number maps to the slot of its identifier.
	unsigned long id = DESC_ID(static_cast<unsigned long>(atomic_long_read(&to_desc(desc_ring, seq)->state_var)));
	int err = desc_read_finalized_seq(desc_ring, id, seq, &desc);
	if (err || !r)
		return err;

	if (r->info)
		memcpy(r->info, info, sizeof(*r->info));
	if (!copy_data(&rb->text_data_ring, &desc.text_blk_lpos, READ_ONCE(info->text_len), r->text_buf,
		       r->text_buf_size, line_count))
		return -ENOENT;

	// Only a record that is still the same and final makes the copy valid.
	return desc_read_finalized_seq(desc_ring, id, seq, &desc);
}

/* The sequence number of the tail descriptor: the oldest record. */
u64 prb_first_seq(struct printk_ringbuffer *rb)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	struct prb_desc desc;
	u64 seq = 0;

	for (;;) {
		unsigned long id = static_cast<unsigned long>(atomic_long_read(&desc_ring->tail_id));
		enum desc_state d_state = desc_read(desc_ring, id, &desc, &seq, nullptr);

		// The tail always rests on one of these; anything else means it moved.
		if (d_state == desc_finalized || d_state == desc_reusable)
			break;
		smp_rmb();
	}
	return seq;
}

/* Read *seq, or the first valid record after it; *seq is then the one read. */
bool _prb_read_valid(struct printk_ringbuffer *rb, u64 *seq, struct printk_record *r,
		     unsigned int *line_count)
{
	int err;

	while ((err = prb_read(rb, *seq, r, line_count))) {
		u64 tail_seq = prb_first_seq(rb);

		if (*seq < tail_seq)
			*seq = tail_seq; // overwritten: go on with the oldest survivor
		else if (err == -ENOENT)
			(*seq)++; // exists without text: skip it
		else
			return false; // not written yet
	}
	return true;
}

void _prb_commit(struct prb_reserved_entry *e, enum desc_state state)
{
	// Only the writer that reserved the record changes it from reserved.
	if (!desc_try_transition(&e->rb->desc_ring, e->id, desc_reserved, state))
		WARN_ON_ONCE(1);

	arch_local_irq_restore(e->irqflags);
}

/* Reopen the newest record if caller_id wrote it and it is still open. */
bool desc_reopen_last(struct prb_desc_ring *dr, u32 caller_id, unsigned long *id_out)
{
	unsigned long id = static_cast<unsigned long>(atomic_long_read(&dr->head_id));
	struct prb_desc desc;
	u32 cid = 0;

	if (desc_read(dr, id, &desc, nullptr, &cid) != desc_committed || cid != caller_id)
		return false;

	if (!desc_try_transition(dr, id, desc_committed, desc_reserved))
		return false;
	*id_out = id;
	return true;
}

} // namespace

extern "C" {

bool prb_reserve(struct prb_reserved_entry *e, struct printk_ringbuffer *rb, struct printk_record *r)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	unsigned long id;

	if (!data_check_size(&rb->text_data_ring, r->text_buf_size))
		goto fail;

	// An interrupt on this CPU must not find the ring blocked by this reservation.
	e->irqflags = arch_local_irq_save();

	if (!desc_reserve(rb, &id)) {
		atomic_long_inc(&rb->fail);
		arch_local_irq_restore(e->irqflags);
		goto fail;
	}

	{
		struct prb_desc *d = to_desc(desc_ring, id);
		struct printk_info *info = to_info(desc_ring, id);
		u64 seq = info->seq;

		memset(info, 0, sizeof(*info));
		e->rb = rb;
		e->id = id;

		// An unused slot (other than 0) still holds 0: its first record is its index.
		if (seq == 0 && desc_index(desc_ring, id) != 0)
			info->seq = desc_index(desc_ring, id);
		else
			info->seq = seq + descs_count(desc_ring);

		// A newer record exists now: the previous one can no longer be extended.
		if (info->seq > 0)
			desc_make_final(desc_ring, DESC_ID(id - 1));

		r->text_buf = data_alloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
		if (r->text_buf_size && !r->text_buf) {
			// The sequence number is taken: leave a data-less record readers skip.
			prb_commit(e);
			goto fail;
		}

		r->info = info;
		e->text_space = space_used(&rb->text_data_ring, &d->text_blk_lpos);
	}
	return true;
fail:
	memset(r, 0, sizeof(*r));
	return false;
}

bool prb_reserve_in_last(struct prb_reserved_entry *e, struct printk_ringbuffer *rb,
			 struct printk_record *r, u32 caller_id, unsigned int max_size)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	struct printk_info *info;
	struct prb_desc *d;
	unsigned int data_size;
	unsigned long id;

	e->irqflags = arch_local_irq_save();

	if (!desc_reopen_last(desc_ring, caller_id, &id)) {
		arch_local_irq_restore(e->irqflags);
		goto fail;
	}

	e->rb = rb;
	e->id = id;
	d = to_desc(desc_ring, id);
	info = to_info(desc_ring, id);

	// Checked again now that the record is ours alone.
	if (caller_id != info->caller_id)
		goto fail_reopened;

	if (blk_dataless(&d->text_blk_lpos)) {
		if (WARN_ON_ONCE(info->text_len != 0)) {
			ring_warn_once("wrong text_len value (%hu, expecting 0)\n", info->text_len);
			info->text_len = 0;
		}
		if (!size_allowed(rb, r->text_buf_size, max_size))
			goto fail_reopened;
		r->text_buf = data_alloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
	} else {
		if (!get_data(&rb->text_data_ring, &d->text_blk_lpos, &data_size))
			goto fail_reopened;
		if (WARN_ON_ONCE(info->text_len > data_size)) {
			ring_warn_once("wrong text_len value (%hu, expecting <=%u)\n", info->text_len,
				       data_size);
			info->text_len = static_cast<u16>(data_size);
		}
		// A size so large that adding the old text wraps around must not pass the checks.
		if (r->text_buf_size > ~0U - info->text_len)
			goto fail_reopened;
		r->text_buf_size += info->text_len;
		if (!size_allowed(rb, r->text_buf_size, max_size))
			goto fail_reopened;
		r->text_buf = data_realloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
	}
	if (r->text_buf_size && !r->text_buf)
		goto fail_reopened;

	r->info = info;
	e->text_space = space_used(&rb->text_data_ring, &d->text_blk_lpos);
	return true;

fail_reopened:
	// The record goes back as it was: committed, or final if a newer one exists.
	prb_commit(e);
fail:
	memset(r, 0, sizeof(*r));
	return false;
}

void prb_commit(struct prb_reserved_entry *e)
{
	struct prb_desc_ring *desc_ring = &e->rb->desc_ring;

	_prb_commit(e, desc_committed);

	// A record reserved after this one could not finalize it while it was ours.
	if (static_cast<unsigned long>(atomic_long_read(&desc_ring->head_id)) != e->id)
		desc_make_final(desc_ring, e->id);
}

void prb_final_commit(struct prb_reserved_entry *e)
{
	_prb_commit(e, desc_finalized);
}

unsigned int prb_record_text_space(struct prb_reserved_entry *e)
{
	return e->text_space;
}

bool prb_read_valid(struct printk_ringbuffer *rb, u64 seq, struct printk_record *r)
{
	return _prb_read_valid(rb, &seq, r, nullptr);
}

bool prb_read_valid_info(struct printk_ringbuffer *rb, u64 seq, struct printk_info *info,
			 unsigned int *line_count)
{
	struct printk_record r;

	prb_rec_init_rd(&r, info, nullptr, 0);
	return _prb_read_valid(rb, &seq, &r, line_count);
}

u64 prb_first_valid_seq(struct printk_ringbuffer *rb)
{
	u64 seq = 0;

	if (!_prb_read_valid(rb, &seq, nullptr, nullptr))
		return 0;
	return seq;
}

u64 prb_next_seq(struct printk_ringbuffer *rb)
{
	u64 seq = 0;

	// Linear in the number of records; callers use it at open and at resize only.
	do {
		if (!_prb_read_valid(rb, &seq, nullptr, nullptr))
			break;
		seq++;
	} while (seq);
	return seq;
}

void prb_init(struct printk_ringbuffer *rb, char *text_buf, unsigned int textbits, struct prb_desc *descs,
	      unsigned int descbits, struct printk_info *infos)
{
	unsigned long count = 1UL << descbits;

	memset(descs, 0, count * sizeof(descs[0]));
	memset(infos, 0, count * sizeof(infos[0]));
	memset(text_buf, 0, 1UL << textbits);

	rb->desc_ring.count_bits = descbits;
	rb->desc_ring.descs = descs;
	rb->desc_ring.infos = infos;
	atomic_long_set(&rb->desc_ring.head_id, static_cast<long>(DESC0_ID(descbits)));
	atomic_long_set(&rb->desc_ring.tail_id, static_cast<long>(DESC0_ID(descbits)));

	rb->text_data_ring.size_bits = textbits;
	rb->text_data_ring.data = text_buf;
	atomic_long_set(&rb->text_data_ring.head_lpos, static_cast<long>(-(1UL << textbits)));
	atomic_long_set(&rb->text_data_ring.tail_lpos, static_cast<long>(-(1UL << textbits)));

	atomic_long_set(&rb->fail, 0);

	// One reusable, data-less descriptor is both head and tail; the first record gets 0.
	atomic_long_set(&descs[count - 1].state_var, static_cast<long>(DESC0_SV(descbits)));
	descs[count - 1].text_blk_lpos.begin = FAILED_LPOS;
	descs[count - 1].text_blk_lpos.next = FAILED_LPOS;
	infos[0].seq = -count;
	infos[count - 1].seq = 0;
}

} // extern "C"
