/*
 * The kernel log's lockless record ring: a ring of descriptors (state word,
 * text block positions) with a parallel array of record metadata, and a
 * byte ring holding the text blocks. Writers on any CPU and in any context
 * reserve, fill and commit without a lock; readers copy by sequence number
 * and trust a copy only when the record was still final afterwards.
 *
 * Crash-dump tools read these structures from memory images, so their
 * layout is fixed.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/printk.h>
#include <tovek/types.h>

struct dev_printk_info {
	char subsystem[16];
	char device[48];
};

struct printk_info {
	u64 seq;
	u64 ts_nsec;
	u16 text_len;
	u8 facility;
	u8 flags : 5;
	u8 level : 3;
	u32 caller_id;
	struct dev_printk_info dev_info;
};

/* A reader's or writer's view of one record. */
struct printk_record {
	struct printk_info *info;
	char *text_buf;
	unsigned int text_buf_size;
};

struct prb_data_blk_lpos {
	unsigned long begin;
	unsigned long next;
};

struct prb_desc {
	atomic_long_t state_var;
	struct prb_data_blk_lpos text_blk_lpos;
};

struct prb_data_ring {
	unsigned int size_bits;
	char *data;
	atomic_long_t head_lpos;
	atomic_long_t tail_lpos;
};

struct prb_desc_ring {
	unsigned int count_bits;
	struct prb_desc *descs;
	struct printk_info *infos;
	atomic_long_t head_id;
	atomic_long_t tail_id;
};

struct printk_ringbuffer {
	struct prb_desc_ring desc_ring;
	struct prb_data_ring text_data_ring;
	atomic_long_t fail;
};

/* The writer's handle between reserve and commit. */
struct prb_reserved_entry {
	struct printk_ringbuffer *rb;
	unsigned long irqflags;
	unsigned long id;
	unsigned int text_space;
};

/* The state of a descriptor, in the two top bits of its state word. */
enum desc_state {
	desc_miss = -1,
	desc_reserved = 0x0,
	desc_committed = 0x1,
	desc_finalized = 0x2,
	desc_reusable = 0x3,
};

static_assert(sizeof(struct dev_printk_info) == 64);
static_assert(__builtin_offsetof(struct dev_printk_info, device) == 16);
static_assert(sizeof(struct printk_info) == 88);
static_assert(__builtin_offsetof(struct printk_info, ts_nsec) == 8);
static_assert(__builtin_offsetof(struct printk_info, text_len) == 16);
static_assert(__builtin_offsetof(struct printk_info, caller_id) == 20);
static_assert(__builtin_offsetof(struct printk_info, dev_info) == 24);
static_assert(sizeof(struct prb_data_blk_lpos) == 16);
static_assert(sizeof(struct prb_desc) == 24);
static_assert(__builtin_offsetof(struct prb_desc, text_blk_lpos) == 8);
static_assert(sizeof(struct prb_data_ring) == 32);
static_assert(__builtin_offsetof(struct prb_data_ring, data) == 8);
static_assert(__builtin_offsetof(struct prb_data_ring, head_lpos) == 16);
static_assert(__builtin_offsetof(struct prb_data_ring, tail_lpos) == 24);
static_assert(sizeof(struct prb_desc_ring) == 40);
static_assert(__builtin_offsetof(struct prb_desc_ring, descs) == 8);
static_assert(__builtin_offsetof(struct prb_desc_ring, infos) == 16);
static_assert(__builtin_offsetof(struct prb_desc_ring, head_id) == 24);
static_assert(__builtin_offsetof(struct prb_desc_ring, tail_id) == 32);
static_assert(sizeof(struct printk_ringbuffer) == 80);
static_assert(__builtin_offsetof(struct printk_ringbuffer, text_data_ring) == 40);
static_assert(__builtin_offsetof(struct printk_ringbuffer, fail) == 72);

#define DESC_SV_BITS (sizeof(unsigned long) * 8)
#define DESC_FLAGS_SHIFT (DESC_SV_BITS - 2)
#define DESC_FLAGS_MASK (3UL << DESC_FLAGS_SHIFT)
#define DESC_STATE(sv) (3UL & ((sv) >> DESC_FLAGS_SHIFT))
#define DESC_SV(id, state) (((unsigned long)(state) << DESC_FLAGS_SHIFT) | (id))
#define DESC_ID_MASK (~DESC_FLAGS_MASK)
#define DESC_ID(sv) ((sv) & DESC_ID_MASK)

/* Block positions of records without text: no room found / empty text. */
#define FAILED_LPOS 0x1
#define NO_LPOS 0x3
#define FAILED_BLK_LPOS { .begin = FAILED_LPOS, .next = FAILED_LPOS }

/*
 * The identifier both head and tail start with: one wrap before the first
 * record, in the last slot, so that the first reservation lands at index 0.
 */
#define DESC0_ID(ct_bits) DESC_ID(static_cast<unsigned long>(static_cast<u32>(-(1U << (ct_bits)) - 1)))
#define DESC0_SV(ct_bits) DESC_SV(DESC0_ID(ct_bits), desc_reusable)

extern "C" {

bool prb_reserve(struct prb_reserved_entry *e, struct printk_ringbuffer *rb,
		 struct printk_record *r);
bool prb_reserve_in_last(struct prb_reserved_entry *e, struct printk_ringbuffer *rb,
			 struct printk_record *r, u32 caller_id, unsigned int max_size);
void prb_commit(struct prb_reserved_entry *e);
void prb_final_commit(struct prb_reserved_entry *e);
unsigned int prb_record_text_space(struct prb_reserved_entry *e);

void prb_init(struct printk_ringbuffer *rb, char *text_buf, unsigned int textbits,
	      struct prb_desc *descs, unsigned int descbits, struct printk_info *infos);

bool prb_read_valid(struct printk_ringbuffer *rb, u64 seq, struct printk_record *r);
bool prb_read_valid_info(struct printk_ringbuffer *rb, u64 seq, struct printk_info *info,
			 unsigned int *line_count);
u64 prb_first_valid_seq(struct printk_ringbuffer *rb);
u64 prb_next_seq(struct printk_ringbuffer *rb);

}

/* A writer asks for text_buf_size bytes; the ring fills in the rest. */
static inline void prb_rec_init_wr(struct printk_record *r, unsigned int text_buf_size)
{
	r->info = nullptr;
	r->text_buf = nullptr;
	r->text_buf_size = text_buf_size;
}

/* A reader gives its own buffers; any of them may be absent. */
static inline void prb_rec_init_rd(struct printk_record *r, struct printk_info *info,
				   char *text_buf, unsigned int text_buf_size)
{
	r->info = info;
	r->text_buf = text_buf;
	r->text_buf_size = text_buf_size;
}

/* Walk the readable records from `from`; `s` is the sequence number read. */
#define prb_for_each_record(from, rb, s, r) \
	for ((s) = (from); prb_read_valid(rb, s, r); (s) = (r)->info->seq + 1)

#define prb_for_each_info(from, rb, s, i, lc) \
	for ((s) = (from); prb_read_valid_info(rb, s, i, lc); (s) = (i)->seq + 1)

/*
 * A ring in the static image, usable before any code has run: 2^descbits
 * descriptors and 2^(descbits + avgtextbits) text bytes in `text_buf`.
 * The last descriptor starts reusable and data-less as both head and tail;
 * the first slot's sequence number starts one wrap below 0 so that the
 * first record gets 0; the data positions start one wrap below 0 so that
 * the first wrap of the text ring overflows the 64-bit positions at once.
 * (Array designators are the one way to place these values in C++ without
 * running code at start-up.)
 */
#define DEFINE_PRINTKRB(name, descbits, avgtextbits, text_buf)                                   \
	_Pragma("clang diagnostic push")                                                          \
	_Pragma("clang diagnostic ignored \"-Wc99-designator\"")                                  \
	static struct prb_desc _##name##_descs[1U << (descbits)] = {                              \
		[(1U << (descbits)) - 1] = {                                                      \
			.state_var = { static_cast<long>(DESC0_SV(descbits)) },                  \
			.text_blk_lpos = FAILED_BLK_LPOS,                                          \
		},                                                                                \
	};                                                                                        \
	static struct printk_info _##name##_infos[1U << (descbits)] = {                           \
		[0] = { .seq = -(1UL << (descbits)) },                                            \
		[(1U << (descbits)) - 1] = { .seq = 0 },                                          \
	};                                                                                        \
	_Pragma("clang diagnostic pop")                                                           \
	struct printk_ringbuffer name = {                                                         \
		.desc_ring = {                                                                    \
			.count_bits = (descbits),                                                 \
			.descs = &_##name##_descs[0],                                             \
			.infos = &_##name##_infos[0],                                             \
			.head_id = { static_cast<long>(DESC0_ID(descbits)) },                    \
			.tail_id = { static_cast<long>(DESC0_ID(descbits)) },                    \
		},                                                                                \
		.text_data_ring = {                                                               \
			.size_bits = (avgtextbits) + (descbits),                                  \
			.data = text_buf,                                                         \
			.head_lpos = { static_cast<long>(-(1UL << ((avgtextbits) + (descbits)))) }, \
			.tail_lpos = { static_cast<long>(-(1UL << ((avgtextbits) + (descbits)))) }, \
		},                                                                                \
		.fail = { 0 },                                                                    \
	}
