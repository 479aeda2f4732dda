/* The kernel's random-number generator. */
#pragma once

#include <tovek/list.h>
#include <tovek/types.h>

struct module;

/* Run once, possibly in atomic context, when the generator is fully seeded. */
struct random_ready_callback {
	struct list_head list;
	void (*func)(struct random_ready_callback *rdy);
	struct module *owner;
};

extern "C" {
/* Mixes data into the pool without crediting any entropy for it. */
void add_device_randomness(const void *buf, size_t len);

/*
 * A random value before the generator exists: the CPU's instruction
 * (*strong true) or the counter mixed with a draw count (*strong false).
 */
u64 random_early_u64(bool *strong);
/* Fills buf from the generator; never blocks, even before it is seeded. */
void get_random_bytes(void *buf, int nbytes);
/* Fills buf from the processor's random-number instruction; the bytes filled. */
int get_random_bytes_arch(void *buf, int nbytes);

/* 0 when queued; -EALREADY when already seeded (rdy is then not queued). */
int add_random_ready_callback(struct random_ready_callback *rdy);
/* Takes rdy off the queue when it is still there. */
void del_random_ready_callback(struct random_ready_callback *rdy);
}
