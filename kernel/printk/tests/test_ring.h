/*
 * Rings of test size, the log moved onto one for the scope of a test,
 * and storing and reading single records without printk.
 */
#pragma once

#include "../internal.h"
#include <tovek/string.h>

/*
 * The storage of a ring of 2^DescBits records and 2^TextBits bytes of
 * text. Plain data, so a global one needs no constructor; init() empties
 * the ring before each use.
 */
template <unsigned int DescBits, unsigned int TextBits>
struct test_ring {
	char text[1U << TextBits] __aligned(8);
	struct prb_desc descs[1U << DescBits];
	struct printk_info infos[1U << DescBits];
	struct printk_ringbuffer rb;

	struct printk_ringbuffer *init()
	{
		prb_init(&rb, text, TextBits, descs, DescBits, infos);
		return &rb;
	}
};

/*
 * The log on another ring, with that ring's size, until the scope ends.
 * Whatever is printed meanwhile lands in that ring, so checks on the real
 * log's records belong after the scope. The console's place is left
 * alone: a case that lets the consoles read the ring moves console_seq
 * itself, under the console lock.
 */
struct log_on_ring {
	struct printk_ringbuffer *saved_prb;
	u32 saved_len;

	explicit log_on_ring(struct printk_ringbuffer *rb) : saved_prb(prb), saved_len(log_buf_len)
	{
		prb = rb;
		log_buf_len = 1U << rb->text_data_ring.size_bits;
	}
	~log_on_ring()
	{
		prb = saved_prb;
		log_buf_len = saved_len;
	}
	log_on_ring(const log_on_ring &) = delete;
	log_on_ring &operator=(const log_on_ring &) = delete;
};

/*
 * Record seq of rb into info and text, zero-terminated and cut to size - 1
 * bytes; false when rb no longer (or not yet) holds that record.
 */
inline bool read_record(struct printk_ringbuffer *rb, u64 seq, struct printk_info *info, char *text,
			unsigned int size)
{
	struct printk_record r;

	prb_rec_init_rd(&r, info, text, size - 1);
	if (!prb_read_valid(rb, seq, &r) || info->seq != seq)
		return false;
	text[info->text_len < size - 1 ? info->text_len : size - 1] = '\0';
	return true;
}

/*
 * Stores text as one final record of rb, with every field of meta but
 * the sequence number and the text length; false when rb had no room.
 */
inline bool add_record(struct printk_ringbuffer *rb, const char *text, const struct printk_info &meta)
{
	struct prb_reserved_entry e;
	struct printk_record r;
	unsigned int len = static_cast<unsigned int>(strlen(text));

	prb_rec_init_wr(&r, len);
	if (!prb_reserve(&e, rb, &r))
		return false;
	if (len)
		memcpy(r.text_buf, text, len);
	u64 seq = r.info->seq;
	*r.info = meta;
	r.info->seq = seq;
	r.info->text_len = static_cast<u16>(len);
	prb_final_commit(&e);
	return true;
}
