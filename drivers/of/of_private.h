/*
 * What the device-tree files and their tests share and nobody else uses:
 * the alias list, the phandle cache and reading big-endian cells.
 */
#pragma once

#include <tovek/of.h>
#include <tovek/list.h>
#include <tovek/string.h>
#include <tovek/types.h>

/* One "/aliases" entry; the stem lives right after the record. */
struct alias_prop {
	struct list_head link;
	const char *alias;
	struct device_node *np;
	int id;
	char stem[];
};

extern "C" {
/* The alias entries found at start-up; read and written under of_mutex. */
extern struct list_head aliases_lookup;

/* Phandle & mask picks a slot; each non-NULL slot holds a node reference. */
extern struct device_node **phandle_cache __guarded_by(devtree_lock);
extern u32 phandle_cache_mask __guarded_by(devtree_lock);
}

/*
 * The big-endian cell at p in host order. Byte-wise, so a value that a
 * blob or a caller left unaligned is read just the same.
 */
static inline u32 be32_at(const void *p)
{
	u32 v;

	memcpy(&v, p, sizeof(v));
	return __builtin_bswap32(v);
}

/* A host value as a big-endian cell, for storing or comparing in place. */
static inline __be32 cpu_to_be32_cell(u32 v)
{
	return __builtin_bswap32(v);
}

/* n big-endian cells as one number; only the low 64 bits survive. */
static inline u64 be_cells_at(const __be32 *cell, int n)
{
	u64 r = 0;

	for (int i = 0; i < n; i++)
		r = (r << 32) | be32_at(cell + i);
	return r;
}

/*
 * Adds offset to the number in the n cells at addr; the sum is kept in the
 * last two cells and the cells before them are cleared.
 */
static inline void be_cells_add(__be32 *addr, u64 offset, int n)
{
	u64 a = be_cells_at(addr, n) + offset;

	memset(addr, 0, static_cast<size_t>(n) * sizeof(__be32));
	if (n > 1)
		addr[n - 2] = cpu_to_be32_cell(static_cast<u32>(a >> 32));
	addr[n - 1] = cpu_to_be32_cell(static_cast<u32>(a));
}
