/*
 * The record ring: sequence numbers and slots, block placement and wrap,
 * overwriting the oldest records, data-less records, reopening the last
 * record, readers' views, the initial state, and concurrent writers on
 * other CPUs against a reader.
 *
 * Most cases use a ring of 16 descriptors and 256 text bytes, so that a
 * few records fill it and the first wrap of the text ring overflows the
 * 64-bit positions.
 */
#include "../internal.h"
#include "test_ring.h"
#include "../../../arch/arm64/kernel/tests/secondary_harness.h"
#include <asm/barrier.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <tovek/bug.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/preempt.h>
#include <tovek/sched.h>
#include <tovek/string.h>

namespace {

constexpr unsigned int DESC_BITS = 4;
constexpr unsigned int TEXT_BITS = 8;
constexpr unsigned long COUNT = 1UL << DESC_BITS;
constexpr unsigned long SIZE = 1UL << TEXT_BITS;

test_ring<DESC_BITS, TEXT_BITS> ring;

unsigned long head_lpos(void)
{
	return static_cast<unsigned long>(atomic_long_read(&ring.rb.text_data_ring.head_lpos));
}

unsigned long head_id(void)
{
	return static_cast<unsigned long>(atomic_long_read(&ring.rb.desc_ring.head_id));
}

/* Fill text i of a test record: a letter that depends on the record and the position. */
char text_byte(u64 tag, unsigned int i)
{
	return static_cast<char>('a' + (tag * 7 + i) % 26);
}

/*
 * Write one record of len bytes tagged tag, committed (open) or final.
 * Returns its sequence number, or -1 when the reservation failed.
 */
long write_rec(unsigned int len, u64 tag, u32 caller_id = 1, bool final = true)
{
	struct prb_reserved_entry e;
	struct printk_record r;

	prb_rec_init_wr(&r, len);
	if (!prb_reserve(&e, &ring.rb, &r))
		return -1;
	for (unsigned int i = 0; i < len; i++)
		r.text_buf[i] = text_byte(tag, i);
	r.info->text_len = static_cast<u16>(len);
	r.info->caller_id = caller_id;
	r.info->ts_nsec = tag;
	if (final)
		prb_final_commit(&e);
	else
		prb_commit(&e);
	return static_cast<long>(r.info->seq);
}

/* Read at or after seq; true when the record found has len bytes of tag's text. */
bool read_matches(u64 seq, u64 *seq_read, unsigned int len, u64 tag)
{
	static char buf[512];
	struct printk_info info;
	struct printk_record r;

	prb_rec_init_rd(&r, &info, buf, sizeof(buf));
	if (!prb_read_valid(&ring.rb, seq, &r))
		return false;
	*seq_read = info.seq;
	if (info.text_len != len || info.ts_nsec != tag)
		return false;
	for (unsigned int i = 0; i < len; i++)
		if (buf[i] != text_byte(tag, i))
			return false;
	return true;
}

/*
 * Interrupts masked in a way a reservation's save changes, so a missing
 * restore shows: IRQs masked but FIQs open in PSTATE, or, when the GIC
 * priority mask does the masking, PSTATE masking with the priority open.
 * The result is for local_daif_restore.
 */
unsigned long open_fiq_only(void)
{
	unsigned long saved = local_daif_save_flags();
	if (irqs_masked_by_priority()) {
		write_daif(read_sysreg(daif) | PSR_I_BIT | PSR_F_BIT);
		gic_write_pmr(GIC_PRIO_IRQON);
	} else {
		local_daif_restore((saved | PSR_I_BIT) & ~static_cast<unsigned long>(PSR_F_BIT));
	}
	return saved;
}

/* The state a reservation holds: its save masked FIQs (or the priority) too. */
static bool masked_as_reserved(void)
{
	if (irqs_masked_by_priority())
		return arch_local_save_flags() == gic_prio_irqoff();
	return (arch_local_save_flags() & 0xc0UL) == 0xc0UL;
}

/* The state open_fiq_only set, back again. */
static bool open_as_set(void)
{
	if (irqs_masked_by_priority())
		return arch_local_save_flags() == GIC_PRIO_IRQON;
	return (arch_local_save_flags() & 0xc0UL) == 0x80UL;
}

} // namespace

/*
 * The initial state: head and tail at 2^32 - count - 1 in the last slot,
 * which is reusable and data-less with sequence 0; slot 0's sequence one
 * wrap below 0; positions one text wrap below 0. The boot ring's static
 * image and prb_init must agree, at full size too.
 */
namespace {
DEFINE_PRINTKRB(static_small_rb, DESC_BITS, TEXT_BITS - DESC_BITS, &ring.text[0]);

static_assert(DESC0_ID(15) == 0xffff7fffUL);
static_assert(DESC0_SV(15) == 0xc0000000ffff7fffUL);

constexpr unsigned int BOOT_DESC_BITS = 15;
constexpr unsigned int BOOT_TEXT_BITS = 20;
test_ring<BOOT_DESC_BITS, BOOT_TEXT_BITS> boot_size;
} // namespace

KTEST(printk_ringbuffer, initial_state_of_boot_geometry)
{
	EXPECT_EQ(printk_rb_static.desc_ring.count_bits, 15U);
	EXPECT_EQ(printk_rb_static.text_data_ring.size_bits, 20U);
	EXPECT_TRUE(printk_rb_static.desc_ring.descs && printk_rb_static.desc_ring.infos &&
		    printk_rb_static.text_data_ring.data);

	memset(boot_size.text, 0x5a, sizeof(boot_size.text));
	memset(boot_size.descs, 0x5a, sizeof(boot_size.descs));
	memset(boot_size.infos, 0x5a, sizeof(boot_size.infos));
	boot_size.init();

	const unsigned long last = (1UL << BOOT_DESC_BITS) - 1;
	EXPECT_EQ(atomic_long_read(&boot_size.rb.desc_ring.head_id), 0xffff7fffL);
	EXPECT_EQ(atomic_long_read(&boot_size.rb.desc_ring.tail_id), 0xffff7fffL);
	EXPECT_EQ(0xffff7fffUL & last, last);
	EXPECT_EQ(static_cast<unsigned long>(atomic_long_read(&boot_size.descs[last].state_var)),
		  DESC_SV(0xffff7fffUL, desc_reusable));
	EXPECT_EQ(boot_size.descs[last].text_blk_lpos.begin, 1UL);
	EXPECT_EQ(boot_size.descs[last].text_blk_lpos.next, 1UL);
	EXPECT_EQ(boot_size.infos[last].seq, 0ULL);
	EXPECT_EQ(boot_size.infos[0].seq, 0xffffffffffff8000ULL);
	EXPECT_EQ(static_cast<unsigned long>(atomic_long_read(&boot_size.rb.text_data_ring.head_lpos)),
		  0xfffffffffff00000UL);
	EXPECT_EQ(static_cast<unsigned long>(atomic_long_read(&boot_size.rb.text_data_ring.tail_lpos)),
		  0xfffffffffff00000UL);
	EXPECT_EQ(atomic_long_read(&boot_size.rb.fail), 0L);

	// Everything else is cleared.
	bool others_clear = true;
	for (unsigned long i = 0; i < last; i++)
		others_clear &= atomic_long_read(&boot_size.descs[i].state_var) == 0 &&
				boot_size.descs[i].text_blk_lpos.begin == 0 && (i == 0 || boot_size.infos[i].seq == 0);
	EXPECT_TRUE(others_clear);
	EXPECT_EQ(boot_size.text[12345], 0);
	EXPECT_EQ(prb_first_valid_seq(&boot_size.rb), 0ULL);
}

KTEST(printk_ringbuffer, static_image_equals_prb_init)
{
	static test_ring<DESC_BITS, TEXT_BITS> fresh;
	struct printk_ringbuffer &rb = fresh.rb;

	memset(fresh.descs, 0xa5, sizeof(fresh.descs));
	memset(fresh.infos, 0xa5, sizeof(fresh.infos));
	fresh.init();

	EXPECT_EQ(memcmp(fresh.descs, static_small_rb.desc_ring.descs, sizeof(fresh.descs)), 0);
	EXPECT_EQ(memcmp(fresh.infos, static_small_rb.desc_ring.infos, sizeof(fresh.infos)), 0);
	EXPECT_EQ(rb.desc_ring.count_bits, static_small_rb.desc_ring.count_bits);
	EXPECT_EQ(atomic_long_read(&rb.desc_ring.head_id), atomic_long_read(&static_small_rb.desc_ring.head_id));
	EXPECT_EQ(atomic_long_read(&rb.desc_ring.tail_id), atomic_long_read(&static_small_rb.desc_ring.tail_id));
	EXPECT_EQ(rb.text_data_ring.size_bits, static_small_rb.text_data_ring.size_bits);
	EXPECT_EQ(atomic_long_read(&rb.text_data_ring.head_lpos),
		  atomic_long_read(&static_small_rb.text_data_ring.head_lpos));
	EXPECT_EQ(atomic_long_read(&rb.text_data_ring.tail_lpos),
		  atomic_long_read(&static_small_rb.text_data_ring.tail_lpos));
	EXPECT_EQ(atomic_long_read(&static_small_rb.fail), 0L);
	// 2^32 - count - 1 in 32-bit arithmetic, in the last slot.
	EXPECT_EQ(atomic_long_read(&rb.desc_ring.head_id), static_cast<long>(0x100000000UL - COUNT - 1));
}

/* An empty ring has nothing to read, and both queries give 0. */
KTEST(printk_ringbuffer, empty_ring_queries)
{
	struct printk_ringbuffer *rb = ring.init();
	struct printk_info info;
	unsigned int lines = 77;

	EXPECT_EQ(prb_first_valid_seq(rb), 0ULL);
	EXPECT_EQ(prb_next_seq(rb), 0ULL);
	EXPECT_FALSE(prb_read_valid_info(rb, 0, &info, &lines));
	EXPECT_FALSE(prb_read_valid_info(rb, 5, &info, &lines));
	EXPECT_EQ(lines, 77U);
}

/* Record n gets sequence n and slot n mod count, through the first wraps of the slots. */
KTEST(printk_ringbuffer, sequence_numbers_follow_slots)
{
	ring.init();
	for (unsigned long n = 0; n < 3 * COUNT; n++) {
		long seq = write_rec(3, n);
		ASSERT_EQ(seq, static_cast<long>(n));
		ASSERT_EQ(ring.infos[n % COUNT].seq, static_cast<u64>(n));
		ASSERT_EQ(DESC_ID(static_cast<unsigned long>(atomic_long_read(&ring.descs[n % COUNT].state_var))) % COUNT,
			  n % COUNT);
		EXPECT_EQ(prb_next_seq(&ring.rb), static_cast<u64>(n + 1));
	}
	EXPECT_EQ(atomic_long_read(&ring.rb.fail), 0L);
}

/*
 * Block sizes: identifier plus text rounded up to 8; the largest block
 * leaves 8 bytes free; an empty text takes no data; a text too large
 * fails and leaves the ring as it was.
 */
static const struct {
	unsigned int size;
	bool ok;
	unsigned int space;
} reserve_sizes[] = {
	{ 0, true, 0 },
	{ 1, true, 16 },
	{ 8, true, 16 },
	{ 9, true, 24 },
	{ 240, true, 248 },
	{ 241, false, 0 },
	{ 0xffffffffU, false, 0 },
};

KTEST_TABLE(printk_ringbuffer, reserve_sizes_and_space, reserve_sizes, c)
{
	struct printk_ringbuffer *rb = ring.init();
	struct prb_reserved_entry e;
	struct printk_record r;
	unsigned long flags = open_fiq_only();

	prb_rec_init_wr(&r, c.size);
	bool ok = prb_reserve(&e, rb, &r);
	EXPECT_EQ(ok, c.ok);
	if (ok) {
		EXPECT_TRUE(masked_as_reserved()); // interrupts off while reserved
		EXPECT_EQ(prb_record_text_space(&e), c.space);
		EXPECT_EQ(r.info->seq, 0ULL);
		EXPECT_EQ(r.info->text_len, 0);
		EXPECT_EQ(r.text_buf_size, c.size);
		if (c.size) {
			EXPECT_TRUE(r.text_buf == ring.text + 8);
			memset(r.text_buf, 'x', c.size);
			r.info->text_len = static_cast<u16>(c.size);
		} else {
			EXPECT_TRUE(r.text_buf == nullptr);
			EXPECT_EQ(ring.descs[0].text_blk_lpos.begin, 3UL);
			EXPECT_EQ(ring.descs[0].text_blk_lpos.next, 3UL);
		}
		prb_final_commit(&e);

		// Empty text reads back as a valid record without text.
		char buf[256];
		struct printk_info info;
		unsigned int lines = 0;
		prb_rec_init_rd(&r, &info, buf, sizeof(buf));
		EXPECT_TRUE(prb_read_valid(rb, 0, &r));
		EXPECT_EQ(info.text_len, c.size);
		EXPECT_TRUE(prb_read_valid_info(rb, 0, &info, &lines));
		EXPECT_EQ(lines, 1U);
	} else {
		EXPECT_TRUE(r.info == nullptr && r.text_buf == nullptr && r.text_buf_size == 0);
		EXPECT_EQ(head_id(), DESC0_ID(DESC_BITS));
		EXPECT_EQ(head_lpos(), -SIZE);
		EXPECT_EQ(atomic_long_read(&rb->fail), 0L);
		EXPECT_EQ(prb_next_seq(rb), 0ULL);
	}
	EXPECT_TRUE(open_as_set());
	local_daif_restore(flags);
}

/*
 * A block that would cross the end of the array starts at index 0; the
 * bytes it skipped count in its space, the positions overflow 64 bits,
 * and the older record whose block was reclaimed is skipped by readers.
 */
KTEST(printk_ringbuffer, wrapping_block_starts_at_index_0)
{
	struct printk_ringbuffer *rb = ring.init();
	struct prb_reserved_entry e;
	struct printk_record r;
	u64 seq = 0;

	ASSERT_EQ(write_rec(192, 100), 0L); // block of 200 bytes: index 0 to 200
	EXPECT_EQ(head_lpos(), -SIZE + 200);

	prb_rec_init_wr(&r, 60); // block of 72 bytes: does not fit in the 56 left
	ASSERT_TRUE(prb_reserve(&e, rb, &r));
	EXPECT_TRUE(r.text_buf == ring.text + 8);
	EXPECT_EQ(prb_record_text_space(&e), 72U + 56U);
	EXPECT_EQ(ring.descs[1].text_blk_lpos.begin, -SIZE + 200);
	EXPECT_EQ(ring.descs[1].text_blk_lpos.next, 72UL);
	for (unsigned int i = 0; i < 60; i++)
		r.text_buf[i] = text_byte(101, i);
	r.info->text_len = 60;
	r.info->ts_nsec = 101;
	prb_final_commit(&e);

	EXPECT_EQ(head_lpos(), 72UL);
	EXPECT_TRUE(read_matches(1, &seq, 60, 101));
	EXPECT_EQ(seq, 1ULL);
	// Record 0 lost its text to the wrap: a reader asking for it gets record 1.
	EXPECT_TRUE(read_matches(0, &seq, 60, 101));
	EXPECT_EQ(seq, 1ULL);
	EXPECT_EQ(prb_first_valid_seq(rb), 1ULL);
	EXPECT_EQ(prb_next_seq(rb), 2ULL);
}

/*
 * More records than slots, or more text than the array holds: the newest
 * survive intact, and a reader asking for an overwritten sequence number
 * gets the oldest survivor. Sizes that do not divide the array make
 * blocks wrap at changing places.
 */
static const struct {
	unsigned int records;
	unsigned int len_base;
	unsigned int len_step;
} overwrite_cases[] = {
	{ 40, 3, 0 },   // slots run out first
	{ 40, 60, 0 },  // text runs out first
	{ 200, 5, 37 }, // both, with block sizes from 16 to 128
};

KTEST_TABLE(printk_ringbuffer, overwrite_keeps_newest, overwrite_cases, c)
{
	struct printk_ringbuffer *rb = ring.init();
	// Up to half the array: such a block fits even with the bytes a wrap skips.
	auto len_of = [&](unsigned int n) { return c.len_base + (n * c.len_step) % 116; };

	for (unsigned int n = 0; n < c.records; n++) {
		ASSERT_EQ(write_rec(len_of(n), n), static_cast<long>(n));
		u64 seq = 0;
		// The newest record always reads back.
		ASSERT_TRUE(read_matches(n, &seq, len_of(n), n));
	}
	EXPECT_EQ(atomic_long_read(&rb->fail), 0L);
	EXPECT_EQ(prb_next_seq(rb), static_cast<u64>(c.records));

	u64 first = prb_first_valid_seq(rb);
	EXPECT_TRUE(first > 0 && first < c.records);
	EXPECT_GE(first, static_cast<u64>(c.records - COUNT));
	u64 seq = 0;
	EXPECT_TRUE(read_matches(0, &seq, len_of(static_cast<unsigned int>(first)), first));
	EXPECT_EQ(seq, first);
	for (u64 s = first; s < c.records; s++) {
		EXPECT_TRUE(read_matches(s, &seq, len_of(static_cast<unsigned int>(s)), s));
		EXPECT_EQ(seq, s);
	}
	// The positions overflowed during the first wrap and kept working.
	EXPECT_LT(head_lpos(), 4 * c.records * SIZE);
}

/*
 * A record whose text found no room keeps its sequence number without
 * data; readers skip to the next record, and fail counts only descriptors.
 */
KTEST(printk_ringbuffer, record_without_room_is_skipped)
{
	struct printk_ringbuffer *rb = ring.init();
	struct prb_reserved_entry held, e;
	struct printk_record r_held, r;
	unsigned long flags = open_fiq_only();

	prb_rec_init_wr(&r_held, 100); // block 0..112, still being written
	ASSERT_TRUE(prb_reserve(&held, rb, &r_held));
	prb_rec_init_wr(&r, 150); // would wrap and need the held block's space
	EXPECT_FALSE(prb_reserve(&e, rb, &r));
	EXPECT_TRUE(r.info == nullptr && r.text_buf == nullptr && r.text_buf_size == 0);
	EXPECT_EQ(ring.descs[1].text_blk_lpos.begin, 1UL);
	EXPECT_EQ(ring.descs[1].text_blk_lpos.next, 1UL);
	EXPECT_EQ(ring.infos[1].seq, 1ULL);
	// The held reservation still has interrupts off; the failed one restored the same state.
	EXPECT_TRUE(masked_as_reserved());

	for (unsigned int i = 0; i < 100; i++)
		r_held.text_buf[i] = text_byte(7, i);
	r_held.info->text_len = 100;
	r_held.info->ts_nsec = 7;
	prb_commit(&held); // a newer record exists: final at once
	EXPECT_TRUE(open_as_set());
	local_daif_restore(flags);
	EXPECT_EQ(DESC_STATE(static_cast<unsigned long>(atomic_long_read(&ring.descs[0].state_var))),
		  static_cast<unsigned long>(desc_finalized));

	ASSERT_EQ(write_rec(10, 9), 2L);
	u64 seq = 0;
	EXPECT_TRUE(read_matches(0, &seq, 100, 7));
	EXPECT_EQ(seq, 0ULL);
	EXPECT_TRUE(read_matches(1, &seq, 10, 9));
	EXPECT_EQ(seq, 2ULL);
	EXPECT_EQ(atomic_long_read(&rb->fail), 0L);
	EXPECT_EQ(prb_next_seq(rb), 3ULL);
}

/*
 * A reservation held while the slots wrap blocks the descriptor ring: the
 * reservations that find its slot next fail, count in fail, restore the
 * interrupt state they found and use no sequence number; once the holder
 * commits, writing goes on.
 */
KTEST(printk_ringbuffer, held_reservation_blocks_descriptors)
{
	struct printk_ringbuffer *rb = ring.init();
	struct prb_reserved_entry held, e;
	struct printk_record r_held, r;
	unsigned long flags = open_fiq_only();

	prb_rec_init_wr(&r_held, 0);
	ASSERT_TRUE(prb_reserve(&held, rb, &r_held));
	// The tail cannot move onto the held record: the slots run out one short of a wrap.
	for (unsigned long n = 1; n < COUNT - 1; n++)
		ASSERT_EQ(write_rec(2, n), static_cast<long>(n));
	open_fiq_only();
	for (int i = 0; i < 2; i++) {
		prb_rec_init_wr(&r, 2);
		EXPECT_FALSE(prb_reserve(&e, rb, &r));
		EXPECT_TRUE(r.info == nullptr && r.text_buf == nullptr && r.text_buf_size == 0);
		EXPECT_TRUE(open_as_set());
	}
	EXPECT_EQ(atomic_long_read(&rb->fail), 2L);
	EXPECT_EQ(head_id(), DESC_ID(DESC0_ID(DESC_BITS) + COUNT - 1));

	prb_final_commit(&held);
	local_daif_restore(flags);
	ASSERT_EQ(write_rec(2, COUNT - 1), static_cast<long>(COUNT - 1));
	EXPECT_EQ(prb_next_seq(rb), static_cast<u64>(COUNT));
	EXPECT_EQ(atomic_long_read(&rb->fail), 2L);
}

/* A record committed while it is the newest stays unreadable (open) until a newer one exists. */
KTEST(printk_ringbuffer, commit_finalizes_once_head_moved)
{
	struct printk_ringbuffer *rb = ring.init();
	struct prb_reserved_entry ea, eb;
	struct printk_record ra, rb_rec;
	struct printk_info info;

	prb_rec_init_wr(&ra, 4);
	ASSERT_TRUE(prb_reserve(&ea, rb, &ra));
	prb_rec_init_wr(&rb_rec, 4);
	ASSERT_TRUE(prb_reserve(&eb, rb, &rb_rec));
	ra.info->text_len = rb_rec.info->text_len = 4;
	memcpy(ra.text_buf, "AAAA", 4);
	memcpy(rb_rec.text_buf, "BBBB", 4);
	prb_commit(&eb); // the head: stays open
	prb_commit(&ea); // no longer the head: final
	EXPECT_TRUE(prb_read_valid_info(rb, 0, &info, nullptr));
	EXPECT_EQ(info.seq, 0ULL);
	EXPECT_FALSE(prb_read_valid_info(rb, 1, &info, nullptr));
	EXPECT_EQ(prb_next_seq(rb), 1ULL);

	// A new reservation finalizes the open one.
	ASSERT_EQ(write_rec(2, 3), 2L);
	EXPECT_TRUE(prb_read_valid_info(rb, 1, &info, nullptr));
	EXPECT_EQ(info.seq, 1ULL);
	EXPECT_EQ(prb_next_seq(rb), 3ULL);
}

/*
 * Extending the last record: the old text stays in front, the new text
 * follows; an extension that fits the block's padding keeps the block.
 */
KTEST(printk_ringbuffer, reserve_in_last_extends)
{
	struct printk_ringbuffer *rb = ring.init();
	struct prb_reserved_entry e;
	struct printk_record r;
	char buf[64] = {};
	struct printk_info info;

	ASSERT_EQ(write_rec(5, 0, 7, false), 0L);
	memcpy(ring.text + 8, "hello", 5);
	unsigned long lpos = head_lpos();
	prb_rec_init_wr(&r, 2);
	ASSERT_TRUE(prb_reserve_in_last(&e, rb, &r, 7, 100));
	EXPECT_TRUE(r.text_buf == ring.text + 8);
	EXPECT_EQ(r.text_buf_size, 7U);
	EXPECT_EQ(prb_record_text_space(&e), 16U);
	EXPECT_EQ(head_lpos(), lpos);
	memcpy(r.text_buf + 5, " w", 2);
	r.info->text_len = 7;
	prb_commit(&e);

	prb_rec_init_wr(&r, 4);
	ASSERT_TRUE(prb_reserve_in_last(&e, rb, &r, 7, 100));
	EXPECT_EQ(r.text_buf_size, 11U);
	EXPECT_EQ(r.info->text_len, 7);
	EXPECT_EQ(memcmp(r.text_buf, "hello w", 7), 0);
	EXPECT_EQ(prb_record_text_space(&e), 24U);
	EXPECT_EQ(head_lpos(), lpos + 8);
	memcpy(r.text_buf + 7, "orld", 4);
	r.info->text_len = 11;
	prb_final_commit(&e);

	prb_rec_init_rd(&r, &info, buf, sizeof(buf));
	ASSERT_TRUE(prb_read_valid(rb, 0, &r));
	EXPECT_EQ(info.text_len, 11);
	EXPECT_STREQ(buf, "hello world");
	EXPECT_EQ(info.caller_id, 7U);
	EXPECT_EQ(prb_next_seq(rb), 1ULL);

	// Final now: no further extension.
	prb_rec_init_wr(&r, 1);
	EXPECT_FALSE(prb_reserve_in_last(&e, rb, &r, 7, 100));
}

/*
 * Extending fails for another caller, once a newer record exists, for a
 * final record, above max_size, and for a size whose sum with the old
 * text wraps around; the record stays as it was and, where it was open,
 * can still be extended afterwards.
 */
enum extend_case { OTHER_CALLER, NEWER_RECORD, FINAL_RECORD, ABOVE_MAX, SIZE_WRAPS };
static const struct {
	enum extend_case which;
	bool still_open;
} extend_failures[] = {
	{ OTHER_CALLER, true },
	{ NEWER_RECORD, false },
	{ FINAL_RECORD, false },
	{ ABOVE_MAX, true },
	{ SIZE_WRAPS, true },
};

KTEST_TABLE(printk_ringbuffer, reserve_in_last_refused, extend_failures, c)
{
	struct printk_ringbuffer *rb = ring.init();
	struct prb_reserved_entry e;
	struct printk_record r;
	u64 seq = 0;

	ASSERT_EQ(write_rec(5, 42, 7, c.which == FINAL_RECORD), 0L);
	if (c.which == NEWER_RECORD)
		ASSERT_EQ(write_rec(3, 43, 9, false), 1L);
	unsigned long lpos = head_lpos();
	unsigned long flags = open_fiq_only();

	u32 caller = c.which == OTHER_CALLER ? 8 : 7;
	unsigned int size = c.which == SIZE_WRAPS ? 0xfffffffeU : 10;
	prb_rec_init_wr(&r, size);
	EXPECT_FALSE(prb_reserve_in_last(&e, rb, &r, caller, c.which == ABOVE_MAX ? 14 : 1000));
	EXPECT_TRUE(open_as_set());
	local_daif_restore(flags);
	EXPECT_TRUE(r.info == nullptr && r.text_buf == nullptr && r.text_buf_size == 0);
	EXPECT_EQ(head_lpos(), lpos);
	EXPECT_EQ(ring.infos[0].text_len, 5);

	// Readable as it was: once final (or now finalized by a newer record).
	if (c.which != NEWER_RECORD && c.still_open)
		ASSERT_EQ(write_rec(1, 44), 1L);
	EXPECT_TRUE(read_matches(0, &seq, 5, 42));
	EXPECT_EQ(seq, 0ULL);

	// A correct request succeeds exactly where the record was still open.
	if (c.still_open) {
		ring.init();
		ASSERT_EQ(write_rec(5, 42, 7, false), 0L);
		prb_rec_init_wr(&r, size);
		EXPECT_FALSE(prb_reserve_in_last(&e, rb, &r, caller, c.which == ABOVE_MAX ? 14 : 1000));
		prb_rec_init_wr(&r, 3);
		ASSERT_TRUE(prb_reserve_in_last(&e, rb, &r, 7, 1000));
		prb_commit(&e);
	}
}

/*
 * A last block that grows past the end of the array is moved to index 0
 * with its text, and the skipped bytes count in its space.
 */
KTEST(printk_ringbuffer, extend_moves_text_to_index_0)
{
	struct printk_ringbuffer *rb = ring.init();
	struct prb_reserved_entry e;
	struct printk_record r;
	u64 seq = 0;

	ASSERT_EQ(write_rec(176, 1), 0L);         // block at index 0 to 184
	ASSERT_EQ(write_rec(40, 2, 7, false), 1L); // block at 184 to 232, open
	EXPECT_EQ(ring.descs[1].text_blk_lpos.begin, -SIZE + 184);

	prb_rec_init_wr(&r, 30); // 70 bytes in all: a block of 80 no longer fits before the end
	ASSERT_TRUE(prb_reserve_in_last(&e, rb, &r, 7, 100));
	EXPECT_TRUE(r.text_buf == ring.text + 8);
	EXPECT_EQ(r.text_buf_size, 70U);
	EXPECT_EQ(prb_record_text_space(&e), 80U + 72U);
	EXPECT_EQ(ring.descs[1].text_blk_lpos.begin, -SIZE + 184);
	EXPECT_EQ(ring.descs[1].text_blk_lpos.next, 80UL);
	bool moved = true;
	for (unsigned int i = 0; i < 40; i++)
		moved &= r.text_buf[i] == text_byte(2, i);
	EXPECT_TRUE(moved);
	for (unsigned int i = 40; i < 70; i++)
		r.text_buf[i] = text_byte(2, i);
	r.info->text_len = 70;
	prb_final_commit(&e);

	EXPECT_TRUE(read_matches(1, &seq, 70, 2));
	EXPECT_EQ(seq, 1ULL);
	// The first record's block was reclaimed for the growth.
	EXPECT_EQ(prb_first_valid_seq(rb), 1ULL);
}

/* Extending a record stored without text gives it a fresh block. */
KTEST(printk_ringbuffer, extend_empty_record)
{
	struct printk_ringbuffer *rb = ring.init();
	struct prb_reserved_entry e;
	struct printk_record r;
	u64 seq = 0;

	ASSERT_EQ(write_rec(0, 5, 7, false), 0L);
	prb_rec_init_wr(&r, 20);
	EXPECT_FALSE(prb_reserve_in_last(&e, rb, &r, 7, 19));
	prb_rec_init_wr(&r, 20);
	ASSERT_TRUE(prb_reserve_in_last(&e, rb, &r, 7, 20));
	EXPECT_EQ(r.info->text_len, 0);
	EXPECT_EQ(r.text_buf_size, 20U);
	for (unsigned int i = 0; i < 20; i++)
		r.text_buf[i] = text_byte(5, i);
	r.info->text_len = 20;
	prb_final_commit(&e);
	EXPECT_TRUE(read_matches(0, &seq, 20, 5));
}

/*
 * A text_len that the block cannot hold is corrected, with one warning;
 * the extension then works from the corrected length.
 */
static const struct {
	unsigned int len;
	u16 bad_len;
	const char *warning;
	u16 corrected;
} bad_text_len[] = {
	{ 0, 5, "wrong text_len value (5, expecting 0)", 0 },
	{ 3, 200, "wrong text_len value (200, expecting <=8)", 8 },
};

KTEST_TABLE(printk_ringbuffer, bad_text_len_corrected, bad_text_len, c)
{
	struct printk_ringbuffer *rb = ring.init();
	struct prb_reserved_entry e;
	struct printk_record r;

	ASSERT_EQ(write_rec(c.len, 1, 7, false), 0L);
	ring.infos[0].text_len = c.bad_len;

	generic_bug_clear_once();
	ktest_capture_start();
	prb_rec_init_wr(&r, 2);
	bool ok = prb_reserve_in_last(&e, rb, &r, 7, 100);
	ktest_capture_stop();
	ASSERT_TRUE(ok);
	EXPECT_EQ(r.info->text_len, c.corrected);
	EXPECT_EQ(r.text_buf_size, c.corrected + 2U);
	prb_final_commit(&e);
	EXPECT_EQ(ktest_capture_count(c.warning), 1);
	EXPECT_EQ(ktest_capture_count("WARNING: "), 1);
}

/*
 * Readers: only what the buffer holds is copied, a buffer of 64 KiB or
 * more still takes the whole text, and line counts cover text_len bytes.
 */
KTEST(printk_ringbuffer, reader_buffers_and_line_counts)
{
	static char big[0x10000 + 64];
	struct printk_ringbuffer *rb = ring.init();
	struct printk_record r;
	struct printk_info info;
	unsigned int lines = 0;
	char small[8];

	ASSERT_EQ(write_rec(100, 3), 0L);
	memset(big, 0, sizeof(big));
	prb_rec_init_rd(&r, &info, big, 0x10000);
	ASSERT_TRUE(prb_read_valid(rb, 0, &r));
	EXPECT_EQ(strlen(big), 100UL);
	EXPECT_EQ(big[99], text_byte(3, 99));

	memset(small, '#', sizeof(small));
	prb_rec_init_rd(&r, &info, small, 4);
	ASSERT_TRUE(prb_read_valid(rb, 0, &r));
	EXPECT_EQ(small[3], text_byte(3, 3));
	EXPECT_EQ(small[4], '#');

	// Metadata only, no text.
	prb_rec_init_rd(&r, &info, nullptr, 0);
	ASSERT_TRUE(prb_read_valid(rb, 0, &r));
	EXPECT_EQ(info.text_len, 100);

	struct prb_reserved_entry e;
	prb_rec_init_wr(&r, 8);
	ASSERT_TRUE(prb_reserve(&e, rb, &r));
	memcpy(r.text_buf, "a\nb\nc\n\n", 8);
	r.info->text_len = 5; // the newlines after text_len do not count
	prb_final_commit(&e);
	EXPECT_TRUE(prb_read_valid_info(rb, 1, &info, &lines));
	EXPECT_EQ(lines, 3U);
	EXPECT_EQ(info.text_len, 5);

	u64 s;
	unsigned int seen = 0;
	prb_for_each_info(0, rb, s, &info, &lines)
		seen++;
	EXPECT_EQ(seen, 2U);
}

/*
 * Concurrent writers on the secondary CPUs and a reader on the boot CPU.
 * One writer writes as a task and extends every other record of its own;
 * the others write as interrupt handlers would. Each record names its
 * writer and counter in the text and the metadata, and fills the rest
 * with a pattern of both, so a copy torn between two records shows.
 * The "interrupt" writers only raise the hard-interrupt count around each
 * record: the secondary harness runs them with interrupts masked, so none
 * is a real timer interrupt.
 */
namespace {

// 2048 slots and 2 KiB of text (some 25 records): over a run the slots wrap ~30 times, the text ~2,000.
constexpr unsigned int STRESS_DESC_BITS = 11;
constexpr unsigned int STRESS_TEXT_BITS = 11;
constexpr unsigned int STRESS_WRITERS = 3;
constexpr unsigned long STRESS_RECORDS = 20000;
constexpr unsigned int STRESS_HEADER = 12; // "W<n>:<8 hex>:"
constexpr unsigned int STRESS_EXTEND = 24;

test_ring<STRESS_DESC_BITS, STRESS_TEXT_BITS> stress;

struct stress_writer {
	unsigned int index;
	bool as_irq;
	u32 caller_id;
	unsigned long not_reserved;
	unsigned long extended;
	int ready;
	int done;
	unsigned long progress; // records finished
} writers[STRESS_WRITERS];
unsigned int nr_writers;
int stress_gate;

/*
 * A writer that holds a reservation across a whole wrap of the slots
 * blocks the others: that is what fail counts. A real CPU with interrupts
 * off is never away that long, but the host may deschedule an emulated
 * one for milliseconds, so no writer runs more than this many records
 * ahead of the slowest.
 */
constexpr unsigned long STRESS_WINDOW = 256;
static_assert(STRESS_WINDOW * STRESS_WRITERS < (1UL << STRESS_DESC_BITS) / 2);

void stress_pace(struct stress_writer *w, unsigned long c)
{
	for (unsigned int i = 0; i < nr_writers; i++)
		while (i != w->index && c > smp_load_acquire(&writers[i].progress) + STRESS_WINDOW)
			cpu_relax();
}

char stress_byte(unsigned int w, unsigned long c, unsigned int i)
{
	return static_cast<char>('a' + (w * 7 + c * 13 + i) % 26);
}

unsigned int stress_len(unsigned int w, unsigned long c)
{
	return 16 + static_cast<unsigned int>((c * 7 + w * 13) % 80);
}

void stress_fill(char *text, unsigned int w, unsigned long c, unsigned int from, unsigned int to)
{
	static const char hex[] = "0123456789abcdef";

	for (unsigned int i = from; i < to; i++) {
		if (i >= STRESS_HEADER)
			text[i] = stress_byte(w, c, i);
		else if (i == 0)
			text[i] = 'W';
		else if (i == 1)
			text[i] = static_cast<char>('0' + w);
		else if (i == 2 || i == 11)
			text[i] = ':';
		else
			text[i] = hex[(c >> (4 * (10 - i))) & 0xf];
	}
}

void stress_write_one(struct stress_writer *w, unsigned long c)
{
	struct prb_reserved_entry e;
	struct printk_record r;
	unsigned int len = stress_len(w->index, c);

	prb_rec_init_wr(&r, len);
	if (!prb_reserve(&e, &stress.rb, &r)) {
		w->not_reserved++;
		return;
	}
	stress_fill(r.text_buf, w->index, c, 0, len);
	r.info->text_len = static_cast<u16>(len);
	r.info->caller_id = w->caller_id;
	r.info->ts_nsec = c;
	r.info->level = w->index & 7;
	if (w->as_irq || (c & 1)) {
		prb_final_commit(&e);
		return;
	}

	// Left open, then extended by its writer, unless a newer record came first.
	prb_commit(&e);
	prb_rec_init_wr(&r, STRESS_EXTEND);
	if (!prb_reserve_in_last(&e, &stress.rb, &r, w->caller_id, 256))
		return;
	stress_fill(r.text_buf, w->index, c, r.info->text_len, r.info->text_len + STRESS_EXTEND);
	r.info->text_len += STRESS_EXTEND;
	prb_final_commit(&e);
	w->extended++;
}

void stress_writer_fn(void *arg)
{
	struct stress_writer *w = static_cast<struct stress_writer *>(arg);

	w->caller_id = w->as_irq ? 0x80000000U + static_cast<u32>(smp_processor_id())
				 : static_cast<u32>(current->pid);
	smp_store_release(&w->ready, 1);
	while (!smp_load_acquire(&stress_gate))
		cpu_relax();
	for (unsigned long c = 0; c < STRESS_RECORDS; c++) {
		stress_pace(w, c);
		if (w->as_irq)
			__preempt_count_add(HARDIRQ_OFFSET);
		stress_write_one(w, c);
		if (w->as_irq)
			__preempt_count_sub(HARDIRQ_OFFSET);
		smp_store_release(&w->progress, c + 1);
	}
	// Nobody waits for a writer that has finished.
	smp_store_release(&w->progress, ~0UL - STRESS_WINDOW);
	smp_store_release(&w->done, 1);
}

/* A copy that names a writer and counter and carries exactly their pattern. */
bool stress_record_intact(const struct printk_info *info, const char *text, unsigned int *w_out,
			  unsigned long *c_out)
{
	if (info->text_len < STRESS_HEADER || text[0] != 'W' || text[2] != ':' || text[11] != ':')
		return false;
	unsigned int w = static_cast<unsigned int>(text[1] - '0');
	if (w >= STRESS_WRITERS)
		return false;
	unsigned long c = 0;
	for (unsigned int i = 3; i < 11; i++) {
		char ch = text[i];
		unsigned int digit = ch >= 'a' ? static_cast<unsigned int>(ch - 'a' + 10) : static_cast<unsigned int>(ch - '0');
		c = (c << 4) | (digit & 0xf);
	}
	unsigned int len = stress_len(w, c);
	if (info->text_len != len && info->text_len != len + STRESS_EXTEND)
		return false;
	if (info->caller_id != writers[w].caller_id || info->ts_nsec != c || info->level != (w & 7))
		return false;
	for (unsigned int i = STRESS_HEADER; i < info->text_len; i++)
		if (text[i] != stress_byte(w, c, i))
			return false;
	*w_out = w;
	*c_out = c;
	return true;
}

} // namespace

KTEST(printk_ringbuffer, concurrent_writers_and_reader)
{
	unsigned int cpus = ktest_secondary_cpus();
	if (cpus == 0) {
		ktest_skip(t, "needs secondary CPUs");
		return;
	}
	unsigned int nr = cpus < STRESS_WRITERS ? cpus : STRESS_WRITERS;

	stress.init();
	memset(writers, 0, sizeof(writers));
	nr_writers = nr;
	WRITE_ONCE(stress_gate, 0);
	unsigned int started = 0;
	for (unsigned int i = 0; i < nr; i++) {
		writers[i].index = i;
		writers[i].as_irq = i != 0;
		if (ktest_start_secondary(i + 1, stress_writer_fn, &writers[i]) != 0)
			break;
		started++;
	}
	ASSERT_EQ(started, nr);
	for (unsigned int i = 0; i < nr; i++)
		while (!smp_load_acquire(&writers[i].ready))
			cpu_relax();
	smp_store_release(&stress_gate, 1);

	static char buf[256];
	struct printk_info info;
	struct printk_record r;
	unsigned long last_counter[STRESS_WRITERS] = {};
	bool seen[STRESS_WRITERS] = {};
	unsigned long reads = 0, torn = 0, out_of_order = 0;
	u64 seq = 0, last_seq = 0;
	bool any = false;

	for (;;) {
		bool all_done = true;
		for (unsigned int i = 0; i < nr; i++)
			all_done &= smp_load_acquire(&writers[i].done) != 0;

		prb_rec_init_rd(&r, &info, buf, sizeof(buf));
		if (!prb_read_valid(&stress.rb, seq, &r)) {
			if (all_done)
				break;
			cpu_relax();
			continue;
		}
		if (any && info.seq <= last_seq)
			out_of_order++;
		last_seq = info.seq;
		any = true;
		seq = info.seq + 1;
		reads++;

		unsigned int w;
		unsigned long c;
		if (!stress_record_intact(&info, buf, &w, &c)) {
			torn++;
			continue;
		}
		if (seen[w] && c <= last_counter[w])
			out_of_order++;
		seen[w] = true;
		last_counter[w] = c;
	}

	unsigned long not_reserved = 0, extended = 0;
	for (unsigned int i = 0; i < nr; i++) {
		EXPECT_TRUE(ktest_wait_secondary(i + 1, 20000));
		not_reserved += writers[i].not_reserved;
		extended += writers[i].extended;
	}
	EXPECT_EQ(torn, 0UL);
	EXPECT_EQ(out_of_order, 0UL);
	EXPECT_EQ(atomic_long_read(&stress.rb.fail), 0L);
	EXPECT_GE(reads, 100UL);
	// Every reservation that got a descriptor used one sequence number.
	u64 total = nr * STRESS_RECORDS - static_cast<u64>(atomic_long_read(&stress.rb.fail));
	u64 next = prb_next_seq(&stress.rb);
	EXPECT_TRUE(next == total || next == total - 1);
	EXPECT_GE(total, 2 * (1UL << STRESS_DESC_BITS)); // the slots wrapped
	printk(KERN_INFO "printk_ringbuffer: %lu records read of %llu, %lu without room, %lu extended\n",
	       reads, static_cast<unsigned long long>(total), not_reserved, extended);
}
