/*
 * Static keys: switches for conditions that are tested often and changed
 * rarely. Each test of a key is one patched instruction (no load, no
 * compare); changing the key rewrites every site that tests it.
 *
 *	DEFINE_STATIC_KEY_FALSE(feature);	// starts off
 *	if (static_branch_unlikely(&feature))	// NOP while off
 *		do_feature();
 *	static_branch_enable(&feature);		// the NOP becomes a B
 *
 * Counted users take static_branch_inc/dec (the first switches on, the
 * last off); static_branch_enable/disable set the key outright. A key
 * must not change before jump_label_init, and a site must test a key of
 * static storage (its address is written into the site's record).
 *
 * PENDING(perf): deferred keys (static_key_deferred, jump_label_rate_limit
 * and the held-back decrement on a delayed work item), with their first
 * user, the performance events' scheduling key.
 * PENDING(module): sites in modules (the module notifier, linked keys and
 * static_key_mod), once modules exist.
 */
#pragma once

#include <asm/jump_label.h>
#include <tovek/atomic.h>
#include <tovek/compiler.h>
#include <tovek/types.h>

struct mutex;

/* The build's record of one site; 24 bytes, three absolute addresses. */
struct jump_entry {
	u64 code;	// the site's instruction
	u64 target;	// where the site branches when it is a branch
	u64 key;	// the static_key; bit 0 branch sense, bit 1 init-text site
};
static_assert(sizeof(struct jump_entry) == 24);
static_assert(__builtin_offsetof(struct jump_entry, target) == 8 &&
	      __builtin_offsetof(struct jump_entry, key) == 16);

struct static_key_mod;

struct static_key {
	/* 0 off, n > 0 on with n holders, -1 while the first enabling patches. */
	atomic_t enabled;
	/* Bits 0-1: JUMP_TYPE_TRUE and JUMP_TYPE_LINKED; the rest a pointer. */
	union {
		unsigned long type;
		struct jump_entry *entries;
		struct static_key_mod *next;
	};
};

#define JUMP_TYPE_FALSE 0UL
#define JUMP_TYPE_TRUE 1UL	// the key's declared initial value
#define JUMP_TYPE_LINKED 2UL	// the word points to a static_key_mod list
#define JUMP_TYPE_MASK 3UL

/* The instruction a site must hold. */
enum jump_label_type {
	JUMP_LABEL_NOP = 0,
	JUMP_LABEL_JMP,
};

struct static_key_true {
	struct static_key key;
};

struct static_key_false {
	struct static_key key;
};

#define STATIC_KEY_INIT_TRUE { .enabled = ATOMIC_INIT(1), .type = JUMP_TYPE_TRUE }
#define STATIC_KEY_INIT_FALSE { .enabled = ATOMIC_INIT(0), .type = JUMP_TYPE_FALSE }
#define STATIC_KEY_TRUE_INIT { .key = STATIC_KEY_INIT_TRUE }
#define STATIC_KEY_FALSE_INIT { .key = STATIC_KEY_INIT_FALSE }

/* A zero-filled static_key_false is an off key: arrays need no initialiser. */
#define DEFINE_STATIC_KEY_TRUE(name) struct static_key_true name = STATIC_KEY_TRUE_INIT
#define DEFINE_STATIC_KEY_FALSE(name) struct static_key_false name = STATIC_KEY_FALSE_INIT
#define DECLARE_STATIC_KEY_TRUE(name) extern struct static_key_true name
#define DECLARE_STATIC_KEY_FALSE(name) extern struct static_key_false name

extern "C" {
extern struct jump_entry __start___jump_table[];
extern struct jump_entry __stop___jump_table[];

/* Set once the core table is sorted and every key knows its sites. */
extern bool static_key_initialized;

void jump_label_init(void);
/* Serialises every count step from or to zero, and with it every patching. */
extern struct mutex jump_label_mutex;
void jump_label_lock(void) __acquires(jump_label_mutex);
void jump_label_unlock(void) __releases(jump_label_mutex);

void static_key_slow_inc(struct static_key *key);
void static_key_slow_dec(struct static_key *key);
void static_key_enable(struct static_key *key);
void static_key_disable(struct static_key *key);
/* The same, for callers that hold the CPU hot-plug read lock. */
void static_key_slow_inc_cpuslocked(struct static_key *key);
void static_key_slow_dec_cpuslocked(struct static_key *key);
void static_key_enable_cpuslocked(struct static_key *key);
void static_key_disable_cpuslocked(struct static_key *key);

/* 1 when a site's instruction overlaps [start, end] (both inclusive). */
int jump_label_text_reserved(void *start, void *end);

/* Rewrites a site's instruction: the architecture's half. */
void arch_jump_label_transform(struct jump_entry *entry, enum jump_label_type type);
void arch_jump_label_transform_static(struct jump_entry *entry, enum jump_label_type type);

/* The count, with the -1 of a first enabling in progress read as 1. */
static inline int static_key_count(struct static_key *key)
{
	int n = atomic_read(&key->enabled);
	return n == -1 ? 1 : n;
}
}

static inline unsigned long jump_entry_code(const struct jump_entry *entry)
{
	return entry->code;
}

static inline unsigned long jump_entry_target(const struct jump_entry *entry)
{
	return entry->target;
}

static inline struct static_key *jump_entry_key(const struct jump_entry *entry)
{
	return reinterpret_cast<struct static_key *>(entry->key & ~JUMP_TYPE_MASK);
}

/* Whether the site's code expects the key to be on. */
static inline bool jump_entry_is_branch(const struct jump_entry *entry)
{
	return entry->key & 1;
}

static inline bool jump_entry_is_init(const struct jump_entry *entry)
{
	return entry->key & 2;
}

static inline void jump_entry_set_init(struct jump_entry *entry)
{
	entry->key |= 2;
}

static inline bool static_key_enabled(struct static_key *key)
{
	return static_key_count(key) > 0;
}

static inline bool static_key_enabled(struct static_key_true *key)
{
	return static_key_enabled(&key->key);
}

static inline bool static_key_enabled(struct static_key_false *key)
{
	return static_key_enabled(&key->key);
}

/*
 * The tests. A "likely" site falls through while the key is on and
 * carries branch sense 1; an "unlikely" site falls through while it is
 * off. Each is built holding the instruction of the key's declared value.
 */
static __always_inline bool static_branch_likely(struct static_key_true *x)
{
	return !arch_static_branch(&x->key, true);
}

static __always_inline bool static_branch_likely(struct static_key_false *x)
{
	return !arch_static_branch_jump(&x->key, true);
}

static __always_inline bool static_branch_unlikely(struct static_key_true *x)
{
	return arch_static_branch_jump(&x->key, false);
}

static __always_inline bool static_branch_unlikely(struct static_key_false *x)
{
	return arch_static_branch(&x->key, false);
}

#define static_branch_inc(x) static_key_slow_inc(&(x)->key)
#define static_branch_dec(x) static_key_slow_dec(&(x)->key)
#define static_branch_inc_cpuslocked(x) static_key_slow_inc_cpuslocked(&(x)->key)
#define static_branch_dec_cpuslocked(x) static_key_slow_dec_cpuslocked(&(x)->key)
#define static_branch_enable(x) static_key_enable(&(x)->key)
#define static_branch_disable(x) static_key_disable(&(x)->key)
#define static_branch_enable_cpuslocked(x) static_key_enable_cpuslocked(&(x)->key)
#define static_branch_disable_cpuslocked(x) static_key_disable_cpuslocked(&(x)->key)
