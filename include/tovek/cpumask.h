/*
 * CPU masks: bitmaps of NR_CPUS bits, one per CPU number. Every operation
 * stops at nr_cpu_ids, so a mask allocated off the stack needs only the
 * words that cover the possible CPU numbers; "none" is a value of at
 * least nr_cpu_ids.
 */
#pragma once

#include <tovek/bitmap.h>
#include <tovek/bug.h>
#include <tovek/gfp_types.h>
#include <tovek/threads.h>

struct cpumask {
	unsigned long bits[BITS_TO_LONGS(NR_CPUS)];
};
typedef struct cpumask cpumask_t;
static_assert(sizeof(struct cpumask) == 512, "a CPU mask is 4,096 bits");

/*
 * An off-stack mask: allocated with only cpumask_size() bytes, so it is
 * handled through the cpumask operations, never copied as a structure.
 */
typedef struct cpumask *cpumask_var_t;

#define cpumask_bits(maskp) ((maskp)->bits)

extern "C" {
/* The number of CPU numbers in use: every possible CPU is below it. */
extern unsigned int nr_cpu_ids;

extern struct cpumask __cpu_possible_mask;
extern struct cpumask __cpu_online_mask;
extern struct cpumask __cpu_present_mask;
extern struct cpumask __cpu_active_mask;

/*
 * Row r + 1 holds bit r in its first word and row 0 is clear, so the mask
 * of CPU n is read from row n % 64 + 1 starting n / 64 words early: the
 * words before the set one fall into the clear tail of the row above.
 */
extern const unsigned long cpu_bit_bitmap[BITS_PER_LONG + 1][BITS_TO_LONGS(NR_CPUS)];
}

#define cpu_possible_mask (static_cast<const struct cpumask *>(&__cpu_possible_mask))
#define cpu_online_mask (static_cast<const struct cpumask *>(&__cpu_online_mask))
#define cpu_present_mask (static_cast<const struct cpumask *>(&__cpu_present_mask))
#define cpu_active_mask (static_cast<const struct cpumask *>(&__cpu_active_mask))
#define cpu_none_mask (reinterpret_cast<const struct cpumask *>(cpu_bit_bitmap[0]))

extern "C" {

/*
 * A CPU number at or past nr_cpu_ids would reach past an off-stack mask:
 * refuse it with a warning instead of touching memory the mask does not own.
 */
static inline bool cpumask_cpu_valid(unsigned int cpu)
{
	return !WARN_ON_ONCE(cpu >= nr_cpu_ids);
}

static inline unsigned int cpumask_size(void)
{
	return BITS_TO_LONGS(nr_cpu_ids) * sizeof(unsigned long);
}

static inline const struct cpumask *get_cpu_mask(unsigned int cpu)
{
	if (!cpumask_cpu_valid(cpu) || cpu >= NR_CPUS)
		return cpu_none_mask;
	const unsigned long *p = &cpu_bit_bitmap[0][0];
	p += (1 + cpu % BITS_PER_LONG) * BITS_TO_LONGS(NR_CPUS) - cpu / BITS_PER_LONG;
	return reinterpret_cast<const struct cpumask *>(p);
}

/* A mask holding only cpu, without storage of its own. */
static inline const struct cpumask *cpumask_of(unsigned int cpu)
{
	return get_cpu_mask(cpu);
}

static inline unsigned int cpumask_first(const struct cpumask *srcp)
{
	return static_cast<unsigned int>(find_first_bit(cpumask_bits(srcp), nr_cpu_ids));
}

static inline unsigned int cpumask_first_zero(const struct cpumask *srcp)
{
	return static_cast<unsigned int>(find_first_zero_bit(cpumask_bits(srcp), nr_cpu_ids));
}

static inline unsigned int cpumask_first_and(const struct cpumask *src1p, const struct cpumask *src2p)
{
	return static_cast<unsigned int>(
		find_next_and_bit(cpumask_bits(src1p), cpumask_bits(src2p), nr_cpu_ids, 0));
}

/* n may be -1, to start at CPU 0: it wraps to 0 as an unsigned long. */
static inline unsigned int cpumask_next(int n, const struct cpumask *srcp)
{
	return static_cast<unsigned int>(
		find_next_bit(cpumask_bits(srcp), nr_cpu_ids, static_cast<unsigned long>(n) + 1));
}

static inline unsigned int cpumask_next_zero(int n, const struct cpumask *srcp)
{
	return static_cast<unsigned int>(
		find_next_zero_bit(cpumask_bits(srcp), nr_cpu_ids, static_cast<unsigned long>(n) + 1));
}

static inline unsigned int cpumask_next_and(int n, const struct cpumask *src1p,
					    const struct cpumask *src2p)
{
	return static_cast<unsigned int>(find_next_and_bit(cpumask_bits(src1p), cpumask_bits(src2p),
							   nr_cpu_ids, static_cast<unsigned long>(n) + 1));
}

static inline unsigned int cpumask_any_but(const struct cpumask *mask, unsigned int cpu)
{
	unsigned int i = cpumask_first(mask);
	if (i != cpu)
		return i;
	return cpumask_next(static_cast<int>(cpu), mask);
}

#define cpumask_any(srcp) cpumask_first(srcp)
#define cpumask_any_and(src1p, src2p) cpumask_first_and((src1p), (src2p))

/* Atomic: masks such as the online mask change under readers. */
static inline void cpumask_set_cpu(unsigned int cpu, struct cpumask *dstp)
{
	if (cpumask_cpu_valid(cpu))
		set_bit(cpu, cpumask_bits(dstp));
}

static inline void cpumask_clear_cpu(unsigned int cpu, struct cpumask *dstp)
{
	if (cpumask_cpu_valid(cpu))
		clear_bit(cpu, cpumask_bits(dstp));
}

/* Non-atomic, for masks the caller owns. */
static inline void __cpumask_set_cpu(unsigned int cpu, struct cpumask *dstp)
{
	if (cpumask_cpu_valid(cpu))
		__set_bit(cpu, cpumask_bits(dstp));
}

static inline void __cpumask_clear_cpu(unsigned int cpu, struct cpumask *dstp)
{
	if (cpumask_cpu_valid(cpu))
		__clear_bit(cpu, cpumask_bits(dstp));
}

static inline bool cpumask_test_cpu(int cpu, const struct cpumask *cpumask)
{
	if (!cpumask_cpu_valid(static_cast<unsigned int>(cpu)))
		return false;
	return test_bit(static_cast<unsigned int>(cpu), cpumask_bits(cpumask));
}

static inline void cpumask_setall(struct cpumask *dstp)
{
	bitmap_fill(cpumask_bits(dstp), nr_cpu_ids);
}

static inline void cpumask_clear(struct cpumask *dstp)
{
	bitmap_zero(cpumask_bits(dstp), nr_cpu_ids);
}

static inline bool cpumask_and(struct cpumask *dstp, const struct cpumask *src1p,
			       const struct cpumask *src2p)
{
	return bitmap_and(cpumask_bits(dstp), cpumask_bits(src1p), cpumask_bits(src2p), nr_cpu_ids);
}

static inline void cpumask_or(struct cpumask *dstp, const struct cpumask *src1p,
			      const struct cpumask *src2p)
{
	bitmap_or(cpumask_bits(dstp), cpumask_bits(src1p), cpumask_bits(src2p), nr_cpu_ids);
}

static inline bool cpumask_andnot(struct cpumask *dstp, const struct cpumask *src1p,
				  const struct cpumask *src2p)
{
	return bitmap_andnot(cpumask_bits(dstp), cpumask_bits(src1p), cpumask_bits(src2p), nr_cpu_ids);
}

static inline bool cpumask_equal(const struct cpumask *src1p, const struct cpumask *src2p)
{
	return bitmap_equal(cpumask_bits(src1p), cpumask_bits(src2p), nr_cpu_ids);
}

static inline bool cpumask_intersects(const struct cpumask *src1p, const struct cpumask *src2p)
{
	return bitmap_intersects(cpumask_bits(src1p), cpumask_bits(src2p), nr_cpu_ids);
}

static inline bool cpumask_subset(const struct cpumask *src1p, const struct cpumask *src2p)
{
	return bitmap_subset(cpumask_bits(src1p), cpumask_bits(src2p), nr_cpu_ids);
}

static inline bool cpumask_empty(const struct cpumask *srcp)
{
	return bitmap_empty(cpumask_bits(srcp), nr_cpu_ids);
}

static inline unsigned int cpumask_weight(const struct cpumask *srcp)
{
	return bitmap_weight(cpumask_bits(srcp), nr_cpu_ids);
}

static inline void cpumask_copy(struct cpumask *dstp, const struct cpumask *srcp)
{
	bitmap_copy(cpumask_bits(dstp), cpumask_bits(srcp), nr_cpu_ids);
}

/* Next set CPU after n, wrapping to 0 once; with wrap, none once the walk passes start. */
unsigned int cpumask_next_wrap(int n, const struct cpumask *mask, int start, bool wrap);
unsigned int cpumask_any_distribute(const struct cpumask *srcp);
unsigned int cpumask_any_and_distribute(const struct cpumask *src1p, const struct cpumask *src2p);
unsigned int cpumask_local_spread(unsigned int i, int node);

bool alloc_cpumask_var_node(cpumask_var_t *mask, gfp_t flags, int node);
bool zalloc_cpumask_var_node(cpumask_var_t *mask, gfp_t flags, int node);
bool alloc_cpumask_var(cpumask_var_t *mask, gfp_t flags);
bool zalloc_cpumask_var(cpumask_var_t *mask, gfp_t flags);
void free_cpumask_var(cpumask_var_t mask);
void alloc_bootmem_cpumask_var(cpumask_var_t *mask);
void free_bootmem_cpumask_var(cpumask_var_t mask);

/* The text formats, "%*pb" and "%*pbl" over the first nr_cpu_ids bits. */
static inline int cpumask_parse(const char *buf, struct cpumask *dstp)
{
	const char *nl = strchr(buf, '\n');
	unsigned int len = static_cast<unsigned int>(nl ? nl - buf : strlen(buf));
	return bitmap_parse(buf, len, cpumask_bits(dstp), static_cast<int>(nr_cpu_ids));
}

static inline int cpumask_parse_user(const char *buf, int len, struct cpumask *dstp)
{
	return bitmap_parse_user(buf, static_cast<unsigned int>(len), cpumask_bits(dstp),
				 static_cast<int>(nr_cpu_ids));
}

static inline int cpulist_parse(const char *buf, struct cpumask *dstp)
{
	return bitmap_parselist(buf, cpumask_bits(dstp), static_cast<int>(nr_cpu_ids));
}

static inline int cpumap_print_to_pagebuf(bool list, char *buf, const struct cpumask *mask)
{
	return bitmap_print_to_pagebuf(list, buf, cpumask_bits(mask), static_cast<int>(nr_cpu_ids));
}

static inline int cpumap_print_bitmask_to_buf(char *buf, const struct cpumask *mask, long long off,
					      size_t count)
{
	return bitmap_print_bitmask_to_buf(buf, cpumask_bits(mask), static_cast<int>(nr_cpu_ids), off,
					   count);
}

static inline int cpumap_print_list_to_buf(char *buf, const struct cpumask *mask, long long off,
					   size_t count)
{
	return bitmap_print_list_to_buf(buf, cpumask_bits(mask), static_cast<int>(nr_cpu_ids), off,
					count);
}

} // extern "C"

/* cpu takes every set CPU in ascending order. */
#define for_each_cpu(cpu, mask)                                                         \
	for ((cpu) = cpumask_first(mask); static_cast<unsigned int>(cpu) < nr_cpu_ids;  \
	     (cpu) = cpumask_next(static_cast<int>(cpu), (mask)))

#define for_each_cpu_and(cpu, mask1, mask2)                                             \
	for ((cpu) = cpumask_first_and((mask1), (mask2));                              \
	     static_cast<unsigned int>(cpu) < nr_cpu_ids;                               \
	     (cpu) = cpumask_next_and(static_cast<int>(cpu), (mask1), (mask2)))

/* Every set CPU once, beginning at start and wrapping past the last. */
#define for_each_cpu_wrap(cpu, mask, start)                                             \
	for ((cpu) = cpumask_next_wrap((start) - 1, (mask), (start), false);           \
	     static_cast<unsigned int>(cpu) < nr_cpu_ids;                               \
	     (cpu) = cpumask_next_wrap(static_cast<int>(cpu), (mask), (start), true))

#define for_each_possible_cpu(cpu) for_each_cpu((cpu), cpu_possible_mask)
#define for_each_online_cpu(cpu) for_each_cpu((cpu), cpu_online_mask)
#define for_each_present_cpu(cpu) for_each_cpu((cpu), cpu_present_mask)
#define cpu_possible(cpu) cpumask_test_cpu(static_cast<int>(cpu), cpu_possible_mask)
#define cpu_online(cpu) cpumask_test_cpu(static_cast<int>(cpu), cpu_online_mask)
#define cpu_active(cpu) cpumask_test_cpu(static_cast<int>(cpu), cpu_active_mask)
#define num_online_cpus() cpumask_weight(cpu_online_mask)
#define num_active_cpus() cpumask_weight(cpu_active_mask)

#define cpu_present(cpu) cpumask_test_cpu(static_cast<int>(cpu), cpu_present_mask)
#define cpu_active(cpu) cpumask_test_cpu(static_cast<int>(cpu), cpu_active_mask)
#define cpu_is_offline(cpu) (!cpu_online(cpu))
#define num_online_cpus() cpumask_weight(cpu_online_mask)
#define num_possible_cpus() cpumask_weight(cpu_possible_mask)
#define num_present_cpus() cpumask_weight(cpu_present_mask)

static inline void set_cpu_possible(unsigned int cpu, bool possible)
{
	if (possible)
		cpumask_set_cpu(cpu, &__cpu_possible_mask);
	else
		cpumask_clear_cpu(cpu, &__cpu_possible_mask);
}

static inline void set_cpu_present(unsigned int cpu, bool present)
{
	if (present)
		cpumask_set_cpu(cpu, &__cpu_present_mask);
	else
		cpumask_clear_cpu(cpu, &__cpu_present_mask);
}

static inline void set_cpu_active(unsigned int cpu, bool active)
{
	if (active)
		cpumask_set_cpu(cpu, &__cpu_active_mask);
	else
		cpumask_clear_cpu(cpu, &__cpu_active_mask);
}

static inline void set_cpu_online(unsigned int cpu, bool online)
{
	if (online)
		cpumask_set_cpu(cpu, &__cpu_online_mask);
	else
		cpumask_clear_cpu(cpu, &__cpu_online_mask);
}
