/*
 * The page descriptor: one per 64 KB frame, in the virtual memory map.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/list.h>
#include <tovek/types.h>

struct kmem_cache;

/*
 * One per 64 KB frame, in the virtual memory map. The words after flags
 * are shared by the page's users: the allocator and page cache use lru,
 * mapping, index and private; tail pages of a compound page overlay them
 * with the link to their head and the compound's size; a slab's head page
 * overlays them with its list link, cache, free list and counters.
 */
struct page {
	unsigned long flags;
	union {
		struct {
			/* A free block's head on its free list, or a page on a per-CPU list. */
			struct list_head lru;
			void *mapping;
			unsigned long index;
			/* The order of a free block's head page. */
			unsigned long private_;
		};
		/* The first tail page of a compound page. */
		struct {
			/* The head page's address + 1: bit 0 marks a tail. */
			unsigned long compound_head;
			unsigned char compound_dtor;
			unsigned char compound_order;
			unsigned short compound_pad_;
			atomic_t compound_mapcount;
			/* mapping of a tail page: TAIL_MAPPING. */
			void *compound_tail_mapping_;
			unsigned int compound_nr;
			unsigned int mapcount_seqcount;
		};
		/* The head page of a slab. */
		struct {
			union {
				/* On a node's partial or full list. */
				struct list_head slab_list;
				/* On a per-CPU partial list instead. */
				struct {
					struct page *next;
					int pages;     // slabs from here to the list's end
					int pobjects;  // free objects counted in them
				};
			};
			/* Shares mapping's word: NULL again before the page is freed. */
			struct kmem_cache *slab_cache;
			/* freelist and counters change together, as one aligned pair. */
			void *freelist;
			union {
				unsigned long counters;
				struct {
					unsigned inuse : 16;
					unsigned objects : 15;
					unsigned frozen : 1;
				};
			};
		};
		/* A slab freed after a grace period. */
		struct callback_head callback_head;
		/* The second tail page of a compound page. */
		struct {
			unsigned long compound_head_2_;
			atomic_t hpage_pinned_refcount;
		};
	};
	union {
		/* -1 for an ordinary page. */
		atomic_t _mapcount;
		/* Inverted type bits, present when the top nibble is 0xf. */
		unsigned int page_type;
	};
	/* 0 while free; set to 1 on allocation. */
	atomic_t _refcount;
	unsigned long memcg_data;
};
static_assert(sizeof(struct page) == 64, "the virtual memory map holds 64 bytes a frame");
static_assert(__builtin_offsetof(struct page, compound_head) == __builtin_offsetof(struct page, lru),
	      "a tail's head link overlays lru.next");
static_assert(__builtin_offsetof(struct page, compound_tail_mapping_) == __builtin_offsetof(struct page, mapping),
	      "compound fields leave a tail page's mapping free");
static_assert(__builtin_offsetof(struct page, slab_list) == __builtin_offsetof(struct page, lru) &&
		      __builtin_offsetof(struct page, slab_cache) == __builtin_offsetof(struct page, mapping) &&
		      __builtin_offsetof(struct page, freelist) == __builtin_offsetof(struct page, index) &&
		      __builtin_offsetof(struct page, counters) == __builtin_offsetof(struct page, private_),
	      "the slab view overlays the allocator's words without moving them");
static_assert(__builtin_offsetof(struct page, freelist) % 16 == 0 &&
		      __builtin_offsetof(struct page, counters) == __builtin_offsetof(struct page, freelist) + 8,
	      "freelist and counters are one 16-byte pair");
static_assert(__builtin_offsetof(struct page, _mapcount) == 48 && __builtin_offsetof(struct page, memcg_data) == 56,
	      "the slab view leaves the reference counts and memcg_data in place");

