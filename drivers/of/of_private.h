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
extern struct device_node **phandle_cache;
extern u32 phandle_cache_mask;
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
