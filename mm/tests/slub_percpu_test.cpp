/*
 * Tests of the per-CPU side of slab caches: every CPU has its own
 * structure, a cache-wide flush reaches the slabs of other CPUs, a dead
 * CPU's slabs go back, and CPUs allocating and freeing together keep
 * every object to one owner.
 */
#include <tovek/atomic.h>
#include <tovek/cpu.h>
#include <tovek/cpuhotplug.h>
#include <tovek/cpumask.h>
#include <tovek/gfp.h>
#include <tovek/jiffies.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/ktest_cpus.h>
#include <tovek/mm.h>
#include <tovek/page-flags.h>
#include <tovek/percpu.h>
#include <tovek/sched.h>
#include <tovek/slab.h>
#include <tovek/slub_def.h>
#include <tovek/smp.h>
#include <tovek/string.h>
#include <asm/cmpxchg.h>
#include "../slub.h"

namespace {

struct page *slab_of(const void *object)
{
	return compound_head(virt_to_page(object));
}

unsigned long node_partial(struct kmem_cache *s, struct page *slab)
{
	return racy_read(get_node(s, page_to_nid(slab))->nr_partial);
}

/* What a thread on another CPU does with the cache. */
struct remote_alloc {
	struct kmem_cache *s;
	unsigned int count;    // objects to allocate
	unsigned int free_first; // then free the first this many
	void *objs[64];
};

void alloc_on_cpu(void *arg)
{
	auto *ra = static_cast<struct remote_alloc *>(arg);
	for (unsigned int i = 0; i < ra->count; i++)
		ra->objs[i] = kmem_cache_alloc(ra->s, GFP_KERNEL);
	for (unsigned int i = 0; i < ra->free_first; i++) {
		kmem_cache_free(ra->s, ra->objs[i]);
		ra->objs[i] = nullptr;
	}
}

/* Runs ra on cpu and waits for it. */
bool run_on(struct ktest *t, unsigned int cpu, struct remote_alloc *ra)
{
	static struct ktest_cpu_thread th;
	if (ktest_cpu_thread_start(&th, cpu, alloc_on_cpu, ra) != 0)
		return false;
	bool done = ktest_cpu_thread_wait(&th, 5000);
	EXPECT_TRUE(done);
	return done;
}

} // namespace

KTEST(slub_percpu, each_cpu_has_its_own_structure)
{
	struct kmem_cache *s = kmem_cache_create("percpu-own", 128, 0, 0, nullptr);
	ASSERT_TRUE(s != nullptr);
	struct kmem_cache_cpu *seen[8] = {};
	unsigned int n = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct kmem_cache_cpu *c = cpu_slab_of(s, cpu);
		EXPECT_EQ(reinterpret_cast<unsigned long>(c) % 16, 0UL);
		/* A fresh cache: each tid at its CPU's start, no slab yet. */
		EXPECT_EQ(c->tid, init_tid(cpu));
		EXPECT_TRUE(c->page == nullptr && c->partial == nullptr && c->freelist == nullptr);
		for (unsigned int i = 0; i < n; i++)
			EXPECT_TRUE(seen[i] != c);
		if (n < 8)
			seen[n++] = c;
	}
	EXPECT_TRUE(this_cpu_slab(s) == cpu_slab_of(s, smp_processor_id()));

	/* Changes step the tid and keep naming the CPU. */
	struct kmem_cache_cpu *mine = this_cpu_slab(s);
	void *x = kmem_cache_alloc(s, GFP_KERNEL);
	ASSERT_TRUE(x != nullptr);
	EXPECT_TRUE(mine->page == slab_of(x));
	kmem_cache_free(s, x);
	EXPECT_LT(init_tid(smp_processor_id()), mine->tid);
	EXPECT_EQ(mine->tid % TID_STEP, static_cast<unsigned long>(smp_processor_id()));
	kmem_cache_destroy(s);
}

/* The flush empties the CPU slab and the partial chain of another CPU. */
KTEST(slub_percpu, flush_reaches_other_cpus)
{
	unsigned int cpus[2];
	if (!ktest_online_cpus(t, 2, cpus))
		return;
	struct kmem_cache *s = kmem_cache_create("percpu-flush", 20000, 0, 0, nullptr);
	ASSERT_TRUE(s != nullptr);
	unsigned int per = oo_objects(s->oo);
	ASSERT_TRUE(per >= 2 && per + 1 <= 64);

	/* One slab filled, a second opened, one object freed into the first. */
	static struct remote_alloc ra;
	memset(&ra, 0, sizeof(ra));
	ra.s = s;
	ra.count = per + 1;
	ra.free_first = 1;
	ASSERT_TRUE(run_on(t, cpus[1], &ra));
	struct kmem_cache_cpu *other = cpu_slab_of(s, cpus[1]);
	struct page *cpu_slab = slab_of(ra.objs[per]);
	struct page *full = slab_of(ra.objs[1]);
	ASSERT_TRUE(other->page == cpu_slab);
	ASSERT_TRUE(other->partial == full);
	EXPECT_TRUE(this_cpu_slab(s)->page == nullptr);

	flush_all_cpus_locked(s);
	EXPECT_TRUE(READ_ONCE(other->page) == nullptr);
	EXPECT_TRUE(READ_ONCE(other->partial) == nullptr);
	EXPECT_TRUE(READ_ONCE(other->freelist) == nullptr);
	EXPECT_FALSE(cpu_slab->frozen);
	EXPECT_FALSE(full->frozen);
	EXPECT_EQ(node_partial(s, full), 2UL);

	for (unsigned int i = 1; i <= per; i++)
		kmem_cache_free(s, ra.objs[i]);
	ktest_capture_start();
	kmem_cache_destroy(s);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("Objects remaining"), 0);
}

/* A CPU taken down gives its slabs back through the hot-plug step. */
KTEST(slub_percpu, dead_cpu_gives_back_its_slabs)
{
	unsigned int cpus[2];
	if (!ktest_online_cpus(t, 2, cpus))
		return;
	struct kmem_cache *s = kmem_cache_create("percpu-dead", 512, 0, 0, nullptr);
	ASSERT_TRUE(s != nullptr);
	static struct remote_alloc ra;
	memset(&ra, 0, sizeof(ra));
	ra.s = s;
	ra.count = 1;
	ASSERT_TRUE(run_on(t, cpus[1], &ra));
	struct kmem_cache_cpu *other = cpu_slab_of(s, cpus[1]);
	struct page *slab = slab_of(ra.objs[0]);
	ASSERT_TRUE(other->page == slab);

	ktest_capture_start();
	int down = cpu_down(cpus[1]);
	ktest_capture_stop();
	ASSERT_EQ(down, 0);
	EXPECT_TRUE(other->page == nullptr);
	EXPECT_FALSE(slab->frozen);
	EXPECT_EQ(node_partial(s, slab), 1UL);
	ktest_capture_start();
	EXPECT_EQ(cpu_up(cpus[1]), 0);
	ktest_capture_stop();

	kmem_cache_free(s, ra.objs[0]);
	kmem_cache_destroy(s);
}

namespace {

constexpr unsigned int stress_threads = 4, stress_held = 48, stress_slots = 16;
constexpr unsigned int stress_size = 96;
/* What the stress must have done before it stops: rounds by every thread, objects passed. */
constexpr unsigned long stress_rounds = 5000, stress_passed = 100000;

struct stress_state {
	struct kmem_cache *s;
	unsigned long until;           // jiffies: a deadline for a stress that never gets there
	void *slots[stress_slots];     // objects passed between CPUs
	atomic_t bad;                  // objects whose contents another owner changed
	atomic_t short_of_rounds;      // threads that have not done stress_rounds yet
	atomic_long_t passed;          // objects freed that another thread allocated
};

bool stress_done(struct stress_state *st)
{
	return !atomic_read(&st->short_of_rounds) &&
	       static_cast<unsigned long>(atomic_long_read(&st->passed)) >= stress_passed;
}

struct stress_thread {
	struct stress_state *st;
	unsigned int id;
	unsigned long rounds;
};

/* Every word of an object holds its owner's stamp while it is held. */
void stamp(void *object, unsigned long value)
{
	auto *w = static_cast<unsigned long *>(object);
	for (unsigned int i = 0; i < stress_size / sizeof(long); i++)
		w[i] = value;
}

bool stamped(const void *object, unsigned long value)
{
	auto *w = static_cast<const unsigned long *>(object);
	for (unsigned int i = 0; i < stress_size / sizeof(long); i++) {
		if (w[i] != value)
			return false;
	}
	return true;
}

/* Frees an object after checking its stamp: a handed-out-twice object shows another's. */
void check_and_free(struct stress_state *st, void *object)
{
	unsigned long value = *static_cast<unsigned long *>(object);
	if (!stamped(object, value))
		atomic_inc(&st->bad);
	kmem_cache_free(st->s, object);
}

void stress_fn(void *arg)
{
	auto *th = static_cast<struct stress_thread *>(arg);
	struct stress_state *st = th->st;
	void *held[stress_held] = {};
	unsigned long seq = 0;
	while (!stress_done(st) && time_before(jiffies, st->until)) {
		for (unsigned int i = 0; i < stress_held; i++) {
			unsigned int k = (i * 7 + th->rounds) % stress_held;
			if (held[k]) {
				/* Keep this one: its stamp must survive the others' traffic. */
				if (!stamped(held[k], reinterpret_cast<unsigned long>(held[k]) ^ th->id))
					atomic_inc(&st->bad);
				if ((k + th->rounds) & 1)
					continue;
				void *mine = held[k];
				held[k] = nullptr;
				/* Every other object goes to another CPU, which frees it. */
				void *theirs = xchg(&st->slots[(seq + th->id) % stress_slots], mine);
				if (theirs) {
					check_and_free(st, theirs);
					atomic_long_inc(&st->passed);
				}
			}
			void *x = kmem_cache_alloc(st->s, GFP_KERNEL);
			if (!x) {
				atomic_inc(&st->bad);
				continue;
			}
			stamp(x, reinterpret_cast<unsigned long>(x) ^ th->id);
			held[k] = x;
			seq++;
		}
		if (++th->rounds == stress_rounds)
			atomic_dec(&st->short_of_rounds);
		cond_resched();
	}
	for (unsigned int i = 0; i < stress_held; i++) {
		if (held[i])
			check_and_free(st, held[i]);
	}
}

} // namespace

/* CPUs allocating and freeing the same cache at once never share an object and lose none. */
KTEST(slub_percpu, cpus_allocate_and_free_together)
{
	unsigned int cpus[stress_threads];
	if (!ktest_online_cpus(t, stress_threads, cpus))
		return;
	static struct stress_state st;
	static struct stress_thread threads[stress_threads];
	static struct ktest_cpu_thread runs[stress_threads];
	memset(&st, 0, sizeof(st));
	st.s = kmem_cache_create("percpu-stress", stress_size, 0, 0, nullptr);
	ASSERT_TRUE(st.s != nullptr);
	atomic_set(&st.short_of_rounds, stress_threads);
	st.until = jiffies + msecs_to_jiffies(10000);
	for (unsigned int i = 0; i < stress_threads; i++) {
		threads[i] = { &st, i, 0 };
		ASSERT_EQ(ktest_cpu_thread_start(&runs[i], cpus[i], stress_fn, &threads[i]), 0);
	}
	bool all_done = true;
	for (unsigned int i = 0; i < stress_threads; i++)
		all_done &= ktest_cpu_thread_wait(&runs[i], 20000);
	ASSERT_TRUE(all_done);

	for (unsigned int i = 0; i < stress_threads; i++)
		EXPECT_LT(0UL, threads[i].rounds);
	EXPECT_LT(0L, atomic_long_read(&st.passed));
	EXPECT_EQ(atomic_read(&st.bad), 0);
	for (unsigned int i = 0; i < stress_slots; i++) {
		if (st.slots[i])
			check_and_free(&st, st.slots[i]);
	}
	EXPECT_EQ(atomic_read(&st.bad), 0);
	/* Nothing lost: the cache goes away without remaining objects. */
	ktest_capture_start();
	kmem_cache_destroy(st.s);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("Objects remaining"), 0);
}
