/*
 * The slab layer above the object allocator: which kmalloc cache serves
 * a request, the table of kmalloc caches, named caches created, merged
 * into compatible ones, and destroyed, and the random values and
 * free-list permutations the caches draw.
 */
#include "slab_common.h"
#include "slub.h"

#include <asm/bitops.h>
#include <asm/cpufeature.h>
#include <asm/sysreg.h>
#include <tovek/atomic.h>
#include <tovek/bug.h>
#include <tovek/cpu.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/preempt.h>
#include <tovek/printk.h>
#include <tovek/random.h>
#include <tovek/rcupdate.h>
#include <tovek/string.h>
#include <tovek/workqueue.h>

extern "C" {
DEFINE_MUTEX(slab_mutex);
LIST_HEAD(slab_caches);
enum slab_state slab_state = DOWN;
struct kmem_cache *kmem_cache;
struct kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_CACHE_SLOTS];
bool slab_nomerge = true;
LIST_HEAD(slab_caches_to_rcu_destroy);

/* Entry i covers request sizes 8i+1 to 8i+8. */
u8 size_index[24] = {
	3, 4, 5, 5, 6, 6, 6, 6,
	1, 1, 1, 1, 7, 7, 7, 7,
	2, 2, 2, 2, 2, 2, 2, 2,
};

#define KMALLOC_NAMES(sfx) { "kmalloc-" sfx, "kmalloc-cg-" sfx, "kmalloc-rcl-" sfx }
#define KMALLOC_ENTRY(sfx, bytes) { KMALLOC_NAMES(sfx), bytes }

const struct kmalloc_info_struct kmalloc_info[KMALLOC_INFO_ENTRIES] = {
	KMALLOC_ENTRY("0", 0), KMALLOC_ENTRY("96", 96), KMALLOC_ENTRY("192", 192),
	KMALLOC_ENTRY("8", 8), KMALLOC_ENTRY("16", 16), KMALLOC_ENTRY("32", 32),
	KMALLOC_ENTRY("64", 64), KMALLOC_ENTRY("128", 128), KMALLOC_ENTRY("256", 256),
	KMALLOC_ENTRY("512", 512), KMALLOC_ENTRY("1k", 1u << 10), KMALLOC_ENTRY("2k", 1u << 11),
	KMALLOC_ENTRY("4k", 1u << 12), KMALLOC_ENTRY("8k", 1u << 13), KMALLOC_ENTRY("16k", 1u << 14),
	KMALLOC_ENTRY("32k", 1u << 15), KMALLOC_ENTRY("64k", 1u << 16), KMALLOC_ENTRY("128k", 1u << 17),
	KMALLOC_ENTRY("256k", 1u << 18), KMALLOC_ENTRY("512k", 1u << 19), KMALLOC_ENTRY("1M", 1u << 20),
	KMALLOC_ENTRY("2M", 1u << 21), KMALLOC_ENTRY("4M", 1u << 22), KMALLOC_ENTRY("8M", 1u << 23),
	KMALLOC_ENTRY("16M", 1u << 24), KMALLOC_ENTRY("32M", 1u << 25), KMALLOC_ENTRY("64M", 1u << 26),
};
}

/* ------------------------------------------------------------ random values */

namespace {

/* One step of a four-word combined Tausworthe generator (L'Ecuyer's taus113). */
struct taus_state {
	u32 s1, s2, s3, s4;
};

u32 taus_step(u32 s, unsigned int a, unsigned int b, u32 c, unsigned int d)
{
	return ((s & c) << d) ^ (((s << a) ^ s) >> b);
}

u32 taus_next(struct taus_state *st)
{
	st->s1 = taus_step(st->s1, 6, 13, 4294967294U, 18);
	st->s2 = taus_step(st->s2, 2, 27, 4294967288U, 2);
	st->s3 = taus_step(st->s3, 13, 21, 4294967280U, 7);
	st->s4 = taus_step(st->s4, 3, 12, 4294967168U, 13);
	return st->s1 ^ st->s2 ^ st->s3 ^ st->s4;
}

/* Each word needs bits above its generator's discarded low ones. */
u32 taus_seed_word(u32 s, u32 least)
{
	return s < least ? s + least : s;
}

} // namespace

/*
 * PENDING(random): get_random_u64 once the random pools exist. Until then
 * random_early_u64, whose counter form is guessable by whoever can time
 * the draw: that case is said once in the log.
 */
extern "C" u64 slab_random_u64(void)
{
	static unsigned long said;
	bool strong;
	u64 v = random_early_u64(&strong);

	if (!strong && !test_and_set_bit(0, &said))
		pr_info("SLUB: free-list randomisation weak: no random source, seeded from the counter\n");
	return v;
}

extern "C" int cache_random_seq_create(struct kmem_cache *cachep, unsigned int count, gfp_t gfp)
{
	if (count < 2 || cachep->random_seq)
		return 0;
	auto *seq = static_cast<unsigned int *>(kcalloc(count, sizeof(unsigned int), gfp));
	if (!seq)
		return -ENOMEM;

	u64 v = slab_random_u64();
	u32 seed = static_cast<u32>((v >> 32) ^ (v << 10) ^ v);
	struct taus_state st = { taus_seed_word(seed, 2), taus_seed_word(seed, 8), taus_seed_word(seed, 16),
				 taus_seed_word(seed, 128) };
	for (unsigned int i = 0; i < count; i++)
		seq[i] = i;
	// Fisher-Yates: every order of the objects equally likely.
	for (unsigned int i = count - 1; i > 0; i--) {
		unsigned int j = taus_next(&st) % (i + 1);
		unsigned int tmp = seq[i];
		seq[i] = seq[j];
		seq[j] = tmp;
	}
	cachep->random_seq = seq;
	return 0;
}

extern "C" void cache_random_seq_destroy(struct kmem_cache *cachep)
{
	kfree(cachep->random_seq);
	cachep->random_seq = nullptr;
}

/*
 * The configuration's 128-byte line (ARCH_KMALLOC_MINALIGN), at least any
 * CPU's, rather than the writeback granule CTR_EL0 reports.
 */
static unsigned int hwcache_line_size(void)
{
	return ARCH_KMALLOC_MINALIGN;
}

/*
 * PENDING(memcg): memory cgroups and their "no kernel memory" switch; until then
 * accounting counts as on, so the accounted caches are separate.
 */
static bool kmem_accounting_off(void)
{
	return false;
}

static struct kmem_cache *alloc_descriptor(gfp_t gfp)
{
	return static_cast<struct kmem_cache *>(kmem_cache_zalloc(kmem_cache, gfp));
}

extern "C" bool slab_is_available(void)
{
	return slab_state >= UP;
}

extern "C" struct kmem_cache *kmalloc_slab(size_t size, gfp_t flags)
{
	if (!size)
		return static_cast<struct kmem_cache *>(ZERO_SIZE_PTR);
	if (WARN_ONCE(size > KMALLOC_MAX_CACHE_SIZE, "kmalloc size %zu above the largest class\n", size))
		return nullptr;
	return kmalloc_caches[kmalloc_type(flags)][kmalloc_size_index(size)];
}

extern "C" unsigned int calculate_alignment(slab_flags_t flags, unsigned int align, unsigned int size)
{
	if (flags & SLAB_HWCACHE_ALIGN) {
		unsigned int ralign = hwcache_line_size();
		while (size <= ralign / 2)
			ralign /= 2;
		if (ralign > align)
			align = ralign;
	}
	if (align < 8)
		align = 8;
	return (align + 7) & ~7u;
}

extern "C" int slab_unmergeable(struct kmem_cache *s)
{
	if (slab_nomerge || (s->flags & SLAB_NEVER_MERGE))
		return 1;
	if (s->ctor || s->usersize)
		return 1;
	return s->refcount < 0;
}

extern "C" struct kmem_cache *find_mergeable(unsigned int size, unsigned int align, slab_flags_t flags,
	const char *name, void (*ctor)(void *))
{
	if (slab_nomerge || ctor)
		return nullptr;
	size = (size + 7) & ~7u;
	align = calculate_alignment(flags, align, size);
	size = (size + align - 1) / align * align;
	flags = kmem_cache_flags(size, flags, name);
	if (flags & SLAB_NEVER_MERGE)
		return nullptr;

	struct kmem_cache *s;
	list_for_each_entry_reverse(s, &slab_caches, list) {
		if (slab_unmergeable(s))
			continue;
		if (s->size < size)
			continue;
		if ((flags & SLAB_MERGE_SAME) != (s->flags & SLAB_MERGE_SAME))
			continue;
		if (s->size % align)
			continue;
		if (s->size - size >= 8)
			continue;
		return s;
	}
	return nullptr;
}

bool slab_fix_usercopy(unsigned int size, unsigned int *useroffset, unsigned int *usersize)
{
	/* size is compared first, so size - usersize cannot wrap. */
	if (WARN_ON(!*usersize && *useroffset) || WARN_ON(size < *usersize) ||
	    WARN_ON(size - *usersize < *useroffset)) {
		*useroffset = 0;
		*usersize = 0;
		return true;
	}
	return false;
}

extern "C" struct kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
	slab_flags_t flags, unsigned int useroffset, unsigned int usersize, void (*ctor)(void *))
{
	struct kmem_cache *s = nullptr;
	const char *cache_name;
	const slab_flags_t caller_flags = flags;
	int err = 0;

	/* PENDING(mm-debug): the static switch that turns on the checked debug paths. */
	mutex_lock(&slab_mutex);

	if (flags & SLAB_CREATE_REFUSED) {
		err = -EINVAL;
		goto out_unlock;
	}
	flags &= SLAB_CREATE_KEPT;
	slab_fix_usercopy(size, &useroffset, &usersize);

	if (!usersize) {
		s = __kmem_cache_alias(name, size, align, flags, ctor);
		if (s)
			goto out_unlock;
	}

	cache_name = kstrdup_const(name, GFP_KERNEL);
	if (!cache_name) {
		err = -ENOMEM;
		goto out_unlock;
	}
	align = calculate_alignment(flags, align, size);
	/* Checked again in wider arithmetic: the sum must not wrap. */
	if (WARN_ON(static_cast<u64>(useroffset) + usersize > size))
		useroffset = usersize = 0;

	s = alloc_descriptor(GFP_KERNEL);
	if (!s) {
		kfree_const(cache_name);
		err = -ENOMEM;
		goto out_unlock;
	}
	s->name = cache_name;
	s->size = s->object_size = size;
	s->align = align;
	s->ctor = ctor;
	s->useroffset = useroffset;
	s->usersize = usersize;
	err = __kmem_cache_create(s, flags);
	if (err) {
		kmem_cache_free(kmem_cache, s);
		kfree_const(cache_name);
		s = nullptr;
		goto out_unlock;
	}
	s->refcount = 1;
	list_add(&s->list, &slab_caches);

out_unlock:
	mutex_unlock(&slab_mutex);
	if (err) {
		if (caller_flags & SLAB_PANIC_ON_ERROR)
			panic("%s: Failed to create slab '%s'. Error %d\n", "kmem_cache_create_usercopy", name, err);
		pr_warn("%s(%s) failed with error %d\n", "kmem_cache_create_usercopy", name, err);
		dump_stack();
		return nullptr;
	}
	return s;
}

extern "C" struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
	slab_flags_t flags, void (*ctor)(void *))
{
	return kmem_cache_create_usercopy(name, size, align, flags, 0, 0, ctor);
}

extern "C" void slab_kmem_cache_release(struct kmem_cache *s)
{
	__kmem_cache_release(s);
	kfree_const(s->name);
	kmem_cache_free(kmem_cache, s);
}

/*
 * Releases the caches parked by kmem_cache_destroy once every RCU
 * callback queued so far, the frees of their slabs among them, has run:
 * those callbacks still read the descriptor.
 */
extern "C" void slab_caches_to_rcu_destroy_workfn(void)
{
	LIST_HEAD(to_destroy);
	mutex_lock(&slab_mutex);
	list_splice_init(&slab_caches_to_rcu_destroy, &to_destroy);
	mutex_unlock(&slab_mutex);
	if (list_empty(&to_destroy))
		return;

	rcu_barrier();
	struct kmem_cache *s, *next;
	list_for_each_entry_safe(s, next, &to_destroy, list) {
		sysfs_slab_unlink(s);
		sysfs_slab_release(s);
	}
}

static void rcu_destroy_work_fn(struct work_struct *work)
{
	(void)work;
	slab_caches_to_rcu_destroy_workfn();
}
/* rcu_barrier may wait long: the release runs in a worker. */
static DECLARE_WORK(slab_caches_to_rcu_destroy_work, rcu_destroy_work_fn);

extern "C" void kmem_cache_destroy(struct kmem_cache *s)
{
	if (!s)
		return;

	/* The shutdown flushes every online CPU's slabs: none may come or go meanwhile. */
	cpus_read_lock();
	mutex_lock(&slab_mutex);
	slab_flags_t flags = s->flags;
	if (--s->refcount) {
		mutex_unlock(&slab_mutex);
		cpus_read_unlock();
		return;
	}
	/* A cache whose internals cannot be shut down keeps its objects. */
	if (__kmem_cache_shutdown(s)) {
		WARN(1, "%s %s: Slab cache still has objects when called from %pS", "kmem_cache_destroy", s->name,
		     __builtin_return_address(0));
		mutex_unlock(&slab_mutex);
		cpus_read_unlock();
		return;
	}
	list_del(&s->list);
	if (flags & SLAB_DESTROY_BY_RCU) {
		list_add_tail(&s->list, &slab_caches_to_rcu_destroy);
		mutex_unlock(&slab_mutex);
		cpus_read_unlock();
		schedule_work(&slab_caches_to_rcu_destroy_work);
		return;
	}
	mutex_unlock(&slab_mutex);
	cpus_read_unlock();
	/* The last reference of the cache's object ends in slab_kmem_cache_release. */
	sysfs_slab_unlink(s);
	sysfs_slab_release(s);
}

extern "C" int kmem_cache_shrink(struct kmem_cache *s)
{
	return __kmem_cache_shrink(s);
}

extern "C" unsigned int kmem_cache_size(struct kmem_cache *s)
{
	return s->object_size;
}

extern "C" void setup_kmalloc_cache_index_table(void)
{
	/* 1 to 120 bytes use the smallest class; 129 to 192 the 256-byte one. */
	for (unsigned int i = 0; i < 15; i++)
		size_index[i] = KMALLOC_SHIFT_LOW;
	for (unsigned int i = 16; i < 24; i++)
		size_index[i] = KMALLOC_SHIFT_LOW + 1;
}

extern "C" void create_boot_cache(struct kmem_cache *s, const char *name, unsigned int size, slab_flags_t flags,
	unsigned int useroffset, unsigned int usersize)
{
	unsigned int align = ARCH_KMALLOC_MINALIGN;
	if (size >= ARCH_KMALLOC_MINALIGN && !(size & (size - 1)))
		align = size;
	s->name = name;
	s->size = s->object_size = size;
	s->align = calculate_alignment(flags, align, size);
	s->useroffset = useroffset;
	s->usersize = usersize;
	int err = __kmem_cache_create(s, flags);
	if (err)
		panic("Creation of kmalloc slab %s size=%u failed. Reason %d\n", name, size, err);
	s->refcount = -1;
}

extern "C" struct kmem_cache *create_kmalloc_cache(const char *name, unsigned int size, slab_flags_t flags,
	unsigned int useroffset, unsigned int usersize)
{
	struct kmem_cache *s = alloc_descriptor(GFP_NOWAIT);
	if (!s)
		panic("Out of memory when creating slab %s\n", name);
	create_boot_cache(s, name, size, flags, useroffset, usersize);
	list_add(&s->list, &slab_caches);
	s->refcount = 1;
	return s;
}

extern "C" void create_kmalloc_caches(slab_flags_t flags)
{
	for (int type = KMALLOC_NORMAL; type < NR_KMALLOC_TYPES; type++) {
		for (unsigned int i = KMALLOC_SHIFT_LOW; i <= KMALLOC_SHIFT_HIGH; i++) {
			if (kmalloc_caches[type][i])
				continue;
			slab_flags_t f = flags;
			if (type == KMALLOC_RECLAIM) {
				f |= SLAB_RECLAIM_ACCOUNT;
			} else if (type == KMALLOC_CGROUP) {
				if (kmem_accounting_off()) {
					kmalloc_caches[type][i] = kmalloc_caches[KMALLOC_NORMAL][i];
					continue;
				}
				f |= SLAB_MEMCG_ACCOUNT;
			}
			struct kmem_cache *s = create_kmalloc_cache(kmalloc_info[i].name[type], kmalloc_info[i].size,
				f, 0, kmalloc_info[i].size);
			if (type == KMALLOC_NORMAL)
				s->refcount = -1;
			kmalloc_caches[type][i] = s;
		}
	}
	slab_state = UP;
}

/* PENDING(procfs): /proc/slabinfo; there is no procfs. */

static int __init setup_slab_nomerge(char *)
{
	slab_nomerge = true;
	return 1;
}

static int __init setup_slab_merge(char *)
{
	slab_nomerge = false;
	return 1;
}

__setup_param("slab_nomerge", slab_nomerge_opt, setup_slab_nomerge, 0);
__setup_param("slub_nomerge", slub_nomerge_opt, setup_slab_nomerge, 0);
__setup_param("slub_merge", slub_merge_opt, setup_slab_merge, 0);
