/*
 * Taking objects from a slab cache and giving them back. The common
 * case touches only this CPU's slab through one exchange of the
 * (freelist, tid) pair; everything else moves whole slabs between the
 * CPU slab, the CPU's partial chain and the nodes' partial lists, each
 * change of a slab's (freelist, counters) pair by compare-and-exchange.
 */
#include "slub.h"

#include <tovek/bug.h>
#include <tovek/compiler.h>
#include <tovek/gfp.h>
#include <tovek/list.h>
#include <tovek/mm.h>
#include <tovek/mm_types.h>
#include <tovek/mmzone.h>
#include <tovek/mutex.h>
#include <tovek/nodemask.h>
#include <tovek/page-flags.h>
#include <tovek/percpu.h>
#include <tovek/preempt.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/ratelimit_types.h>
#include <tovek/slab.h>
#include <tovek/slub_def.h>
#include <tovek/spinlock.h>
#include <tovek/string.h>
#include <tovek/topology.h>
#include <tovek/workqueue.h>
#include <asm/cmpxchg.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/sysreg.h>
#include <uapi/tovek/errno.h>


/* The counters word of a slab, read apart from its page. */
union slab_counters {
	unsigned long counters;
	struct {
		unsigned inuse : 16;
		unsigned objects : 15;
		unsigned frozen : 1;
	};
};
static_assert(sizeof(union slab_counters) == sizeof(unsigned long), "counters are one word");

/* Serialises the pair update of caches without the double-word exchange. */
static DEFINE_RAW_SPINLOCK(slab_pair_lock);

static DEFINE_RATELIMIT_STATE(slub_oom_rs, 5 * HZ, 10);

struct kmem_cache_cpu *this_cpu_slab(struct kmem_cache *s)
{
	return this_cpu_ptr(s->cpu_slab);
}

struct kmem_cache_cpu *cpu_slab_of(struct kmem_cache *s, unsigned int cpu)
{
	return per_cpu_ptr(s->cpu_slab, cpu);
}

/*
 * This CPU's tid and structure, read so that both are the same CPU's: a
 * task moved between the two reads reads again.
 */
static struct kmem_cache_cpu *read_cpu_slab_tid(struct kmem_cache *s, unsigned long *tid)
{
	struct kmem_cache_cpu *c;
	do {
		*tid = this_cpu_read(s->cpu_slab->tid);
		c = this_cpu_slab(s);
	} while (unlikely(*tid != READ_ONCE(c->tid)));
	return c;
}

/*
 * Replaces (freelist, tid) of the CPU the task runs on now. A task that
 * moved since it read tid compares against another CPU's pair, whose tid
 * never matches: it fails and starts over on its new CPU.
 */
static bool this_cpu_exchange_freelist(struct kmem_cache *s, void *old_list, unsigned long tid, void *new_list)
{
	preempt_disable();
	struct kmem_cache_cpu *c = this_cpu_slab(s);
	bool done = cmpxchg_double(&c->freelist, &c->tid, old_list, tid, new_list, next_tid(tid));
	preempt_enable();
	return done;
}

static bool slab_pfmemalloc(const struct page *page)
{
	return page->flags & (1UL << PG_active);
}

static bool pfmemalloc_match(const struct page *page, gfp_t flags)
{
	return !slab_pfmemalloc(page) || gfp_pfmemalloc_allowed(flags);
}

static bool node_match(const struct page *page, int node)
{
	return node == NUMA_NO_NODE || page_to_nid(page) == node;
}

bool slab_node_ok(int node)
{
	return node >= 0 && node < MAX_NUMNODES && node_isset(node, slab_nodes);
}

/* Replaces the slab's (freelist, counters) when both still hold the old values. */
static bool cmpxchg_slab(struct kmem_cache *s, struct page *page, void *free_old, unsigned long counters_old,
		  void *free_new, unsigned long counters_new)
{
	if (s->flags & SLAB_CMPXCHG_DOUBLE) {
		if (cmpxchg_double(&page->freelist, &page->counters, free_old, counters_old, free_new,
				   counters_new))
			return true;
	} else {
		/* PENDING(mm-debug): the per-slab lock bit (slab debugging); one lock serves all slabs meanwhile. */
		unsigned long flags;
		local_irq_save(flags);
		raw_spin_lock(&slab_pair_lock);
		bool match = page->freelist == free_old && page->counters == counters_old;
		if (match) {
			page->freelist = free_new;
			page->counters = counters_new;
		}
		raw_spin_unlock(&slab_pair_lock);
		local_irq_restore(flags);
		if (match)
			return true;
	}
	cpu_relax();
	return false;
}

void add_partial(struct kmem_cache_node *n, struct page *page, bool to_tail) __must_hold(n->list_lock)
{
	n->nr_partial++;
	if (to_tail)
		list_add_tail(&page->slab_list, &n->partial);
	else
		list_add(&page->slab_list, &n->partial);
}

void remove_partial(struct kmem_cache_node *n, struct page *page) __must_hold(n->list_lock)
{
	list_del(&page->slab_list);
	n->nr_partial--;
}

/* Takes the slab's whole free list for the CPU; the slab stays frozen while the list is not empty. */
static void *get_freelist(struct kmem_cache *s, struct page *page)
{
	void *freelist;
	unsigned long old_counters;
	union slab_counters c;
	do {
		freelist = page->freelist;
		old_counters = page->counters;
		c.counters = old_counters;
		c.inuse = c.objects;
		c.frozen = freelist != nullptr;
	} while (!cmpxchg_slab(s, page, freelist, old_counters, nullptr, c.counters));
	return freelist;
}

void init_kmem_cache_node(struct kmem_cache_node *n)
	__no_lock_check("the node structure is not yet in its cache: nobody else can reach it")
{
	spin_lock_init(&n->list_lock);
	n->nr_partial = 0;
	INIT_LIST_HEAD(&n->partial);
	atomic_long_set(&n->nr_slabs, 0);
	atomic_long_set(&n->total_objects, 0);
	INIT_LIST_HEAD(&n->full);
}

enum slab_modes { M_NONE, M_PARTIAL, M_FULL, M_FREE };

/* Gives the CPU's slab back: its private list rejoins the slab, which goes to its node's lists. */
static void deactivate_slab(struct kmem_cache *s, struct page *page, void *freelist)
	__no_lock_check("list_lock is taken inside the exchange loop only once the slab must be listed, then kept")
{
	struct kmem_cache_node *n = get_node(s, page_to_nid(page));
	/* Objects freed to it remotely meanwhile: it is less likely to be reused soon. */
	bool to_tail = page->freelist != nullptr;

	void *tail = nullptr;
	unsigned int count = 0;
	for (void *p = freelist; p; p = read_free_link(s, p)) {
		tail = p;
		count++;
	}

	enum slab_modes l = M_NONE, m;
	bool locked = false;
	unsigned long flags = 0;
	void *old_free;
	unsigned long old_counters;
	union slab_counters c;
	do {
		old_free = page->freelist;
		old_counters = page->counters;
		c.counters = old_counters;
		c.inuse -= count;
		void *new_free = old_free;
		if (tail) {
			write_free_link(s, tail, old_free);
			new_free = freelist;
		}
		c.frozen = 0;

		// Unlocked: a stale count only keeps or frees one empty slab too many.
		if (!c.inuse && racy_read(n->nr_partial) >= s->min_partial) {
			m = M_FREE;
		} else if (new_free) {
			m = M_PARTIAL;
			if (!locked) {
				spin_lock_irqsave(&n->list_lock, flags);
				locked = true;
			}
		} else {
			/* PENDING(mm-debug): the full list of caches that store users (slab debugging). */
			m = M_FULL;
		}
		if (l != m) {
			if (l == M_PARTIAL)
				remove_partial(n, page);
			if (m == M_PARTIAL)
				add_partial(n, page, to_tail);
			l = m;
		}
		if (cmpxchg_slab(s, page, old_free, old_counters, new_free, c.counters))
			break;
	} while (true);

	if (locked)
		spin_unlock_irqrestore(&n->list_lock, flags);
	if (m == M_FREE)
		discard_slab(s, page);
}

/*
 * Lists every slab of the chain on its node again, or frees it when empty
 * and the node has enough. A run of slabs of one node is done under one
 * hold of its list_lock.
 */
static void __unfreeze_partials(struct kmem_cache *s, struct page *page)
{
	struct page *discard = nullptr;

	while (page) {
		struct kmem_cache_node *n = get_node(s, page_to_nid(page));
		unsigned long flags;
		spin_lock_irqsave(&n->list_lock, flags);
		do {
			struct page *next = page->next;
			void *old_free;
			unsigned long old_counters;
			union slab_counters c;
			do {
				old_free = page->freelist;
				old_counters = page->counters;
				c.counters = old_counters;
				c.frozen = 0;
			} while (!cmpxchg_slab(s, page, old_free, old_counters, old_free, c.counters));

			if (!c.inuse && n->nr_partial >= s->min_partial) {
				page->next = discard;
				discard = page;
			} else {
				add_partial(n, page, true);
			}
			page = next;
		} while (page && get_node(s, page_to_nid(page)) == n);
		spin_unlock_irqrestore(&n->list_lock, flags);
	}

	while (discard) {
		struct page *next = discard->next;
		discard_slab(s, discard);
		discard = next;
	}
}

/* Freezes the slab out of its node's list; the first slab taken gives up its whole list. */
static void *acquire_slab(struct kmem_cache *s, struct kmem_cache_node *n, struct page *page, bool first,
		   unsigned int *objects) __must_hold(n->list_lock)
{
	void *freelist = page->freelist;
	unsigned long old_counters = page->counters;
	union slab_counters c;
	c.counters = old_counters;
	*objects = c.objects - c.inuse;
	void *new_free = freelist;
	if (first) {
		c.inuse = c.objects;
		new_free = nullptr;
	}
	c.frozen = 1;
	if (!cmpxchg_slab(s, page, freelist, old_counters, new_free, c.counters))
		return nullptr;
	remove_partial(n, page);
	WARN_ON(!freelist);
	return freelist;
}

static void *get_partial_node(struct kmem_cache *s, struct kmem_cache_node *n, struct page **ret_page, gfp_t flags)
{
	// An unlocked look, so that an empty node costs no lock; the lock decides.
	if (!n || !racy_read(n->nr_partial))
		return nullptr;

	void *object = nullptr;
	unsigned int available = 0;
	unsigned long irqflags;
	spin_lock_irqsave(&n->list_lock, irqflags);
	struct page *page, *page2;
	list_for_each_entry_safe(page, page2, &n->partial, slab_list) {
		if (!pfmemalloc_match(page, flags))
			continue;
		/* PENDING(mm-debug): the locked single-object allocation of debug caches (slab debugging). */
		unsigned int objects;
		void *t = acquire_slab(s, n, page, object == nullptr, &objects);
		if (!t)
			break;
		available += objects;
		if (!object) {
			*ret_page = page;
			object = t;
		} else {
			put_cpu_partial(s, page, 0);
		}
		if (available > s->cpu_partial / 2)
			break;
	}
	spin_unlock_irqrestore(&n->list_lock, irqflags);
	return object;
}

/* Partial slabs of other nodes, for allocations without a node preference. */
static void *get_any_partial(struct kmem_cache *s, gfp_t flags, struct page **ret_page, int skip)
{
	/* The low bits of the counter are a cheap random number. */
	if (!s->remote_node_defrag_ratio || (read_sysreg(cntvct_el0) & 1023) > s->remote_node_defrag_ratio)
		return nullptr;
	/* PENDING(numa): the memory policy's zonelist order; nodes by number. */
	/* PENDING(cgroup): the cpusets' allowed nodes. */
	for (int node = 0; node < MAX_NUMNODES; node++) {
		if (node == skip || !slab_node_ok(node))
			continue;
		struct kmem_cache_node *n = get_node(s, node);
		// A hint: a stale count only skips a node or locks one for nothing.
		if (!n || racy_read(n->nr_partial) <= s->min_partial)
			continue;
		void *object = get_partial_node(s, n, ret_page, flags);
		if (object)
			return object;
	}
	return nullptr;
}

static void *get_partial(struct kmem_cache *s, gfp_t flags, int node, struct page **ret_page)
{
	int searchnode = node == NUMA_NO_NODE ? numa_mem_id() : node;
	void *object = get_partial_node(s, get_node(s, searchnode), ret_page, flags);
	if (object || node != NUMA_NO_NODE)
		return object;
	return get_any_partial(s, flags, ret_page, searchnode);
}

/* Takes the CPU slab and its private list out; the caller deactivates them. */
static struct page *take_cpu_slab(struct kmem_cache_cpu *c, void **freelist)
{
	struct page *page = c->page;
	*freelist = c->freelist;
	c->page = nullptr;
	c->freelist = nullptr;
	c->tid = next_tid(c->tid);
	return page;
}

static void *___slab_alloc(struct kmem_cache *s, gfp_t gfpflags, int node, unsigned long addr,
		    struct kmem_cache_cpu *c)
{
	(void)addr;
	/*
	 * c is re-read whenever interrupts go off: a task that slept (or was
	 * moved) since it was read is on another CPU now.
	 */
	unsigned long flags;
	struct page *page;
	void *freelist;

reread_page:
	page = READ_ONCE(c->page);
	if (!page) {
		if (node != NUMA_NO_NODE && !slab_node_ok(node))
			node = NUMA_NO_NODE;
		goto new_slab;
	}
redo:
	if (!node_match(page, node)) {
		if (!slab_node_ok(node))
			node = NUMA_NO_NODE;
		else
			goto deactivate;
	}
	if (!pfmemalloc_match(page, gfpflags))
		goto deactivate;

	local_irq_save(flags);
	c = this_cpu_slab(s);
	if (page != c->page) {
		local_irq_restore(flags);
		goto reread_page;
	}
	freelist = c->freelist;
	if (freelist)
		goto load_freelist;
	freelist = get_freelist(s, page);
	if (!freelist) {
		c->page = nullptr;
		c->tid = next_tid(c->tid);
		local_irq_restore(flags);
		goto new_slab;
	}
	goto load_freelist;

deactivate:
	local_irq_save(flags);
	c = this_cpu_slab(s);
	if (page != c->page) {
		local_irq_restore(flags);
		goto reread_page;
	}
	page = take_cpu_slab(c, &freelist);
	local_irq_restore(flags);
	deactivate_slab(s, page, freelist);

new_slab:
	if (c->partial) {
		local_irq_save(flags);
		c = this_cpu_slab(s);
		if (c->page) {
			local_irq_restore(flags);
			goto reread_page;
		}
		if (c->partial) {
			page = c->partial;
			c->page = page;
			c->partial = page->next;
			local_irq_restore(flags);
			goto redo;
		}
		local_irq_restore(flags);
	}

	freelist = get_partial(s, gfpflags, node, &page);
	if (!freelist) {
		page = new_slab(s, gfpflags, node);
		/* The allocation may have slept and moved. */
		c = this_cpu_slab(s);
		if (!page) {
			slab_out_of_memory(s, gfpflags, node);
			return nullptr;
		}
		/* PENDING(mm-debug): the single-object allocation of debug caches from a new slab (slab debugging). */
		freelist = page->freelist;
		page->freelist = nullptr;
		page->inuse = page->objects;
		page->frozen = 1;
		struct kmem_cache_node *n = get_node(s, page_to_nid(page));
		if (n) {
			atomic_long_inc(&n->nr_slabs);
			atomic_long_add(page->objects, &n->total_objects);
		}
	}

	/* PENDING(mm-debug): the allocation track of debug caches (slab debugging). */
	if (!pfmemalloc_match(page, gfpflags)) {
		/* A slab from the reserves is never installed for a caller that may not use them. */
		deactivate_slab(s, page, read_free_link(s, freelist));
		return freelist;
	}

retry_load:
	local_irq_save(flags);
	c = this_cpu_slab(s);
	if (c->page) {
		void *old_list;
		struct page *old = take_cpu_slab(c, &old_list);
		local_irq_restore(flags);
		deactivate_slab(s, old, old_list);
		goto retry_load;
	}
	c->page = page;

load_freelist:
	c->freelist = static_cast<void **>(read_free_link(s, freelist));
	c->tid = next_tid(c->tid);
	local_irq_restore(flags);
	return freelist;
}

void *slab_alloc_node(struct kmem_cache *s, gfp_t gfpflags, int node, unsigned long addr)
{
	gfpflags &= gfp_allowed_mask;
	if (gfpflags & __GFP_DIRECT_RECLAIM)
		_cond_resched();
	/* PENDING(mm-debug): fault injection (failslab). */
	/* PENDING(memcg): memory cgroup charging. */

	void *object;
	for (;;) {
		unsigned long tid;
		struct kmem_cache_cpu *c = read_cpu_slab_tid(s, &tid);
		barrier();
		struct page *page = READ_ONCE(c->page);
		object = READ_ONCE(c->freelist);
		if (!object || !page || !node_match(page, node)) {
			object = ___slab_alloc(s, gfpflags, node, addr, c);
			break;
		}
		void *next = read_free_link(s, object);
		if (this_cpu_exchange_freelist(s, object, tid, next)) {
			__builtin_prefetch(next, 1);
			break;
		}
	}
	if (!object)
		return nullptr;

	bool plain = !s->ctor && !(s->flags & (SLAB_DESTROY_BY_RCU | SLAB_POISON));
	/* Such objects were zeroed on free, all but the free pointer. */
	if (want_init_on_free() && plain)
		memset(static_cast<char *>(object) + s->offset, 0, sizeof(void *));
	bool zero = init_on_alloc ? (!s->ctor && (plain || (gfpflags & __GFP_ZERO))) : (gfpflags & __GFP_ZERO);
	if (zero)
		memset(object, 0, s->object_size);
	/* PENDING(trace): the trace events of the entry points (tracing). */
	return object;
}

/* Gives head..tail (count objects, already linked) back to their slab without locks when possible. */
static void __slab_free(struct kmem_cache *s, struct page *page, void *head, void *tail, unsigned int cnt,
		 unsigned long addr)
	__no_lock_check("list_lock is taken in the exchange loop only when the slab may empty, dropped on a retry")
{
	(void)addr;
	/* PENDING(mm-debug): the locked free of debug caches (slab debugging). */
	struct kmem_cache_node *n = nullptr;
	unsigned long flags = 0;
	void *prior;
	unsigned long old_counters;
	union slab_counters c;
	bool was_frozen;
	do {
		if (n) {
			spin_unlock_irqrestore(&n->list_lock, flags);
			n = nullptr;
		}
		prior = page->freelist;
		old_counters = page->counters;
		write_free_link(s, tail, prior);
		c.counters = old_counters;
		was_frozen = c.frozen;
		c.inuse -= cnt;
		if (!was_frozen) {
			if (!prior) {
				/* A full slab: this CPU takes it onto its partial chain. */
				c.frozen = 1;
			} else if (!c.inuse) {
				n = get_node(s, page_to_nid(page));
				spin_lock_irqsave(&n->list_lock, flags);
			}
		}
	} while (!cmpxchg_slab(s, page, prior, old_counters, head, c.counters));

	if (!n) {
		if (c.frozen && !was_frozen)
			put_cpu_partial(s, page, 1);
		return;
	}
	if (n->nr_partial >= s->min_partial) {
		remove_partial(n, page);
		spin_unlock_irqrestore(&n->list_lock, flags);
		discard_slab(s, page);
		return;
	}
	spin_unlock_irqrestore(&n->list_lock, flags);
}

static void init_on_free_object(struct kmem_cache *s, void *object)
{
	if (!want_init_on_free() || s->ctor || (s->flags & (SLAB_DESTROY_BY_RCU | SLAB_POISON)))
		return;
	memset(object, 0, s->object_size);
	unsigned int rz = (s->flags & SLAB_RED_ZONE) ? s->red_left_pad : 0;
	memset(static_cast<char *>(object) + s->inuse, 0, s->size - s->inuse - rz);
}

static void do_slab_free(struct kmem_cache *s, struct page *page, void *head, void *tail, unsigned int cnt,
		  unsigned long addr)
{
	/* PENDING(memcg): memory cgroup uncharging (memory cgroups). */
	for (;;) {
		unsigned long tid;
		struct kmem_cache_cpu *c = read_cpu_slab_tid(s, &tid);
		barrier();
		if (page != READ_ONCE(c->page)) {
			__slab_free(s, page, head, tail, cnt, addr);
			return;
		}
		void **freelist = READ_ONCE(c->freelist);
		/* An object equal to the CPU freelist is a double free: write_free_link stops. */
		write_free_link(s, tail, freelist);
		if (this_cpu_exchange_freelist(s, freelist, tid, head))
			return;
	}
}

void slab_free_one(struct kmem_cache *s, struct page *page, void *object, unsigned long addr)
{
	init_on_free_object(s, object);
	do_slab_free(s, page, object, object, 1, addr);
}

void flush_slab(struct kmem_cache *s, struct kmem_cache_cpu *c)
{
	unsigned long flags;
	local_irq_save(flags);
	void *freelist = nullptr;
	struct page *page = c->page ? take_cpu_slab(c, &freelist) : nullptr;
	local_irq_restore(flags);
	if (page)
		deactivate_slab(s, page, freelist);

	local_irq_save(flags);
	struct page *chain = c->partial;
	c->partial = nullptr;
	local_irq_restore(flags);
	if (chain)
		__unfreeze_partials(s, chain);
}

/* Objects of one slab gathered from the end of an array. */
struct detached_freelist {
	struct page *page;
	void *tail;
	void *freelist;
	int cnt;
	struct kmem_cache *s;
};

/* Returns the index where the next round starts; 0 with df.page NULL when nothing is left. */
static size_t build_detached_freelist(struct kmem_cache *s, size_t size, void **p, struct detached_freelist *df)
{
	constexpr int lookahead = 3;
	df->page = nullptr;
	do {
		size--;
	} while (!p[size] && size);
	void *object = p[size];
	if (!object)
		return 0;

	struct page *page = compound_head(virt_to_page(object));
	if (!s) {
		if (!PageSlab(page)) {
			/* Not a slab object: a block of the general allocator. */
			p[size] = nullptr;
			kfree(object);
			return size;
		}
		df->s = page->slab_cache;
	} else {
		df->s = s;
	}
	df->page = page;
	df->tail = object;
	df->freelist = object;
	df->cnt = 1;
	p[size] = nullptr;
	init_on_free_object(df->s, object);

	size_t first_skipped_index = 0;
	int skipped = 0;
	while (size) {
		object = p[--size];
		if (!object)
			continue;
		if (df->page == compound_head(virt_to_page(object))) {
			init_on_free_object(df->s, object);
			write_free_link(df->s, object, df->freelist);
			df->freelist = object;
			df->cnt++;
			p[size] = nullptr;
			continue;
		}
		/* Give up on this slab after a few others: the array is not sorted by slab. */
		if (!skipped++)
			first_skipped_index = size + 1;
		if (skipped >= lookahead)
			break;
	}
	return first_skipped_index;
}


extern "C" void put_cpu_partial(struct kmem_cache *s, struct page *page, int drain)
{
	struct page *unfreeze = nullptr;
	unsigned long flags;
	local_irq_save(flags);
	struct kmem_cache_cpu *c = this_cpu_slab(s);
	struct page *old = c->partial;
	int pages = 0, pobjects = 0;
	if (old) {
		pages = old->pages;
		pobjects = old->pobjects;
		if (drain && pobjects > static_cast<int>(s->cpu_partial)) {
			unfreeze = old;
			old = nullptr;
			pages = pobjects = 0;
		}
	}
	page->pages = pages + 1;
	page->pobjects = pobjects + static_cast<int>(page->objects - page->inuse);
	page->next = old;
	c->partial = page;
	local_irq_restore(flags);
	if (unfreeze)
		__unfreeze_partials(s, unfreeze);
}

extern "C" void slab_out_of_memory(struct kmem_cache *s, gfp_t gfpflags, int nid)
{
	if ((gfpflags & __GFP_NOWARN) || !__ratelimit(&slub_oom_rs))
		return;
	pr_warn("SLUB: Unable to allocate memory on node %d, gfp=%#x(%pGg)\n", nid, gfpflags, &gfpflags);
	pr_warn("  cache: %s, object size: %u, buffer size: %u, default order: %u, min order: %u\n", s->name,
		s->object_size, s->size, oo_order(s->oo), oo_order(s->min));
	if (oo_order(s->min) > get_order(s->object_size))
		pr_warn("  %s debugging increased min order, use slub_debug=O to disable.\n", s->name);
	for (int node = 0; node < MAX_NUMNODES; node++) {
		struct kmem_cache_node *n = get_node(s, node);
		if (!n)
			continue;
		unsigned long flags, free = 0;
		spin_lock_irqsave(&n->list_lock, flags);
		struct page *page;
		list_for_each_entry(page, &n->partial, slab_list)
			free += page->objects - page->inuse;
		spin_unlock_irqrestore(&n->list_lock, flags);
		pr_warn("  node %d: slabs: %ld, objs: %ld, free: %ld\n", node, atomic_long_read(&n->nr_slabs),
			atomic_long_read(&n->total_objects), static_cast<long>(free));
	}
}

extern "C" void *kmem_cache_alloc(struct kmem_cache *s, gfp_t gfpflags)
{
	return slab_alloc_node(s, gfpflags, NUMA_NO_NODE, caller_address());
}

extern "C" void *kmem_cache_alloc_node(struct kmem_cache *s, gfp_t gfpflags, int node)
{
	return slab_alloc_node(s, gfpflags, node, caller_address());
}

extern "C" void *kmem_cache_alloc_trace(struct kmem_cache *s, gfp_t gfpflags, size_t size)
{
	(void)size;
	return slab_alloc_node(s, gfpflags, NUMA_NO_NODE, caller_address());
}

extern "C" void *kmem_cache_alloc_node_trace(struct kmem_cache *s, gfp_t gfpflags, int node, size_t size)
{
	(void)size;
	return slab_alloc_node(s, gfpflags, node, caller_address());
}

extern "C" void kmem_cache_free(struct kmem_cache *s, void *x)
{
	struct page *page = compound_head(virt_to_page(x));
	if (WARN_ONCE(!PageSlab(page), "%s: Object is not a Slab page!\n", "virt_to_cache"))
		return;
	struct kmem_cache *owner = page->slab_cache;
	/* PENDING(mm-debug): the owner's tracking information (slab debugging). */
	WARN(owner != s, "%s: Wrong slab cache. %s but object is from %s\n", "cache_from_obj", s->name, owner->name);
	slab_free_one(owner, page, x, caller_address());
}

extern "C" void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p)
{
	if (WARN_ON(!size))
		return;
	/* PENDING(memcg): memory cgroup uncharging (memory cgroups). */
	do {
		struct detached_freelist df;
		size = build_detached_freelist(s, size, p, &df);
		if (!df.page)
			continue;
		do_slab_free(df.s, df.page, df.freelist, df.tail, static_cast<unsigned int>(df.cnt), caller_address());
	} while (likely(size));
}

extern "C" int kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t flags, size_t size, void **p)
{
	if (!size)
		return 0;
	flags &= gfp_allowed_mask;
	if (flags & __GFP_DIRECT_RECLAIM)
		_cond_resched();
	/* PENDING(mm-debug): fault injection (failslab). */
	/* PENDING(memcg): memory cgroup charging. */

	bool plain = !s->ctor && !(s->flags & (SLAB_DESTROY_BY_RCU | SLAB_POISON));
	size_t i;
	/* Interrupts off first: the structure is then this CPU's until they come back on. */
	arch_local_irq_disable();
	struct kmem_cache_cpu *c = this_cpu_slab(s);
	for (i = 0; i < size; i++) {
		void *object = c->freelist;
		if (unlikely(!object)) {
			/* Interrupts are off, so the fast path cannot race; keep its tid moving. */
			c->tid = next_tid(c->tid);
			arch_local_irq_enable();
			p[i] = ___slab_alloc(s, flags, NUMA_NO_NODE, caller_address(), this_cpu_slab(s));
			if (unlikely(!p[i]))
				goto error;
			arch_local_irq_disable();
			c = this_cpu_slab(s);
		} else {
			c->freelist = static_cast<void **>(read_free_link(s, object));
			p[i] = object;
		}
		if (want_init_on_free() && plain)
			memset(static_cast<char *>(p[i]) + s->offset, 0, sizeof(void *));
	}
	c->tid = next_tid(c->tid);
	arch_local_irq_enable();

	if (init_on_alloc ? (!s->ctor && (plain || (flags & __GFP_ZERO))) : (flags & __GFP_ZERO)) {
		for (size_t j = 0; j < i; j++)
			memset(p[j], 0, s->object_size);
	}
	return static_cast<int>(i);

error:
	if (i)
		kmem_cache_free_bulk(s, i, p);
	return 0;
}

/* One CPU's share of a cache-wide flush. */
struct slub_flush_work {
	struct work_struct work;
	struct kmem_cache *s;
};

DEFINE_PER_CPU(struct slub_flush_work, slub_flush);
/* One cache-wide flush at a time: they share the per-CPU works and the mask. */
static DEFINE_MUTEX(flush_lock);
/* The CPUs a flush queued work on: a CPU coming online meanwhile has none to wait for. */
static cpumask_t flush_queued __guarded_by(flush_lock);

/* Runs on the CPU whose slabs it empties. */
extern "C" void flush_cpu_slab(struct work_struct *w)
{
	struct slub_flush_work *sfw = container_of(w, struct slub_flush_work, work);
	flush_slab(sfw->s, this_cpu_slab(sfw->s));
}

extern "C" void flush_all_cpus_locked(struct kmem_cache *s)
{
	/*
	 * Before flushwq exists, and until workqueues run their work, only the
	 * boot CPU runs: the secondary CPUs come up after that. With a single
	 * CPU online, every other CPU's slabs went back when it died. Either
	 * way this CPU's slabs are all there is to flush.
	 */
	if (!flushwq || num_online_cpus() == 1) {
		struct kmem_cache_cpu *c = this_cpu_slab(s);
		if (c->page || c->partial)
			flush_slab(s, c);
		return;
	}

	mutex_lock(&flush_lock);
	cpumask_clear(&flush_queued);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct slub_flush_work *sfw = per_cpu_ptr(&slub_flush, cpu);
		struct kmem_cache_cpu *c = cpu_slab_of(s, cpu);
		if (!READ_ONCE(c->page) && !READ_ONCE(c->partial))
			continue;
		INIT_WORK(&sfw->work, flush_cpu_slab);
		sfw->s = s;
		cpumask_set_cpu(cpu, &flush_queued);
		queue_work_on(static_cast<int>(cpu), flushwq, &sfw->work);
	}
	for_each_cpu(cpu, &flush_queued)
		flush_work(&per_cpu_ptr(&slub_flush, cpu)->work);
	mutex_unlock(&flush_lock);
}
