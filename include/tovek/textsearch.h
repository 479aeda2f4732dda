/*
 * Text search: a registry of search algorithms by name, and searches over
 * text handed over in blocks by a supplier, so the text need not be
 * contiguous (a packet's fragments, for one).
 */
#pragma once

#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/gfp_types.h>
#include <tovek/list.h>
#include <tovek/slab.h>
#include <tovek/types.h>

struct module;
struct ts_config;

/* textsearch_prepare flags */
#define TS_AUTOLOAD 1		// load the algorithm's module when it is not registered
#define TS_IGNORECASE 2

/* Where a search stands; cb is the text supplier's own scratch space. */
struct ts_state {
	unsigned int offset;
	char cb[48];
};

/* An algorithm. find returns the offset of the next match, or ~0U. */
struct ts_ops {
	const char *name;
	struct ts_config *(*init)(const void *pattern, unsigned int len, gfp_t gfp, int flags);
	unsigned int (*find)(struct ts_config *conf, struct ts_state *state);
	void (*destroy)(struct ts_config *conf);
	void *(*get_pattern)(struct ts_config *conf);
	unsigned int (*get_pattern_len)(struct ts_config *conf);
	struct module *owner;
	struct list_head list;
};

/*
 * A prepared search; the algorithm's private state follows it.
 * get_next_block hands out the text after the first consumed bytes in
 * *dst and returns its length, 0 at the end.
 */
struct ts_config {
	struct ts_ops *ops;
	int flags;
	unsigned int (*get_next_block)(unsigned int consumed, const u8 **dst, struct ts_config *conf,
				       struct ts_state *state);
	void (*finish)(struct ts_config *conf, struct ts_state *state);
};

/* The supplier state of a contiguous text, in ts_state.cb. */
struct ts_linear_state {
	unsigned int len;
	const void *data;
};
static_assert(sizeof(struct ts_linear_state) <= sizeof(((struct ts_state *)0)->cb));

extern "C" {
/* 0; -EINVAL when an operation other than destroy is missing; -EEXIST for a taken name. */
int textsearch_register(struct ts_ops *ops);
/* 0, or -ENOENT when ops was not registered. Readers are done with ops on return. */
int textsearch_unregister(struct ts_ops *ops);
/* A new search for pattern, or an error pointer (-EINVAL, -ENOENT, or the algorithm's). */
struct ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len,
				     gfp_t gfp_mask, int flags);
void textsearch_destroy(struct ts_config *conf);
/* The first match in len bytes at data, or ~0U. */
unsigned int textsearch_find_continuous(struct ts_config *conf, struct ts_state *state,
					const void *data, unsigned int len);
}

/* For algorithms: a zeroed configuration with payload bytes of private state behind it. */
static inline struct ts_config *alloc_ts_config(size_t payload, gfp_t gfp_mask)
{
	struct ts_config *conf =
		static_cast<struct ts_config *>(kzalloc(sizeof(*conf) + payload, gfp_mask));

	if (!conf)
		return static_cast<struct ts_config *>(ERR_PTR(-ENOMEM));
	return conf;
}

static inline void *ts_config_priv(struct ts_config *conf)
{
	return conf + 1;
}
