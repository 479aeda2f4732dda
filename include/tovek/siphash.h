/*
 * SipHash-2-4: a keyed hash of short inputs, for values an attacker must
 * not be able to predict or collide without the key (printed pointers,
 * hash-table seeds, network identifiers).
 */
#pragma once

#include <tovek/types.h>

/* The 128-bit key: keep it secret, fill it from the random generator. */
typedef struct {
	u64 key[2];
} siphash_key_t;

extern "C" {
/* len bytes at data, at any alignment. */
u64 __siphash_aligned(const void *data, size_t len, const siphash_key_t *key);

/*
 * The same hash over the little-endian bytes of the arguments in order,
 * fed as whole words without building a buffer.
 */
u64 siphash_1u64(u64 first, const siphash_key_t *key);
u64 siphash_2u64(u64 first, u64 second, const siphash_key_t *key);
u64 siphash_3u64(u64 first, u64 second, u64 third, const siphash_key_t *key);
u64 siphash_4u64(u64 first, u64 second, u64 third, u64 forth, const siphash_key_t *key);
u64 siphash_1u32(u32 first, const siphash_key_t *key);
u64 siphash_3u32(u32 first, u32 second, u32 third, const siphash_key_t *key);
}
