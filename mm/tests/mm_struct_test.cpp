/*
 * The life of address spaces: copies freed whole, counter damage reported
 * at the free, the inherited flags and the boot filter, fork's copy of a
 * region list, and taking an address space through a task.
 */
#include <asm/cpu_ops.h>
#include <asm/mmu_context.h>
#include <tovek/cpu.h>
#include <tovek/cpuhotplug.h>
#include <tovek/completion.h>
#include <tovek/fs.h>
#include <tovek/kernel.h>
#include <tovek/err.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/mm.h>
#include <tovek/mutex.h>
#include <tovek/ptrace.h>
#include <tovek/rbtree.h>
#include <tovek/rwsem.h>
#include <tovek/sched.h>
#include <tovek/sched/mm.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/task.h>
#include <tovek/slab.h>
#include <tovek/slub_def.h>
#include <tovek/spinlock.h>
#include <tovek/string.h>
#include <tovek/workqueue.h>
#include <uapi/tovek/errno.h>
#include "../../kernel/tests/cred_fixture.h"
#include "../slab_common.h"
#include "page_test_helpers.h"

namespace {

/*
 * The process set-up creates the caches at boot once it exists; until
 * then the first test that needs them does.
 */
void need_caches()
{
	if (!mm_cachep)
		mm_caches_init();
}

/* Objects of s in use: with the CPU slabs flushed the node lists count them all. */
unsigned long objects_in_use(struct kmem_cache *s)
{
	flush_all_cpus_locked(s);
	struct slabinfo info = {};
	get_slabinfo(s, &info);
	return info.active_objs;
}

struct kmem_cache *find_cache(const char *name)
{
	struct kmem_cache *s, *found = nullptr;
	mutex_lock(&slab_mutex);
	list_for_each_entry(s, &slab_caches, list) {
		if (!strcmp(s->name, name))
			found = s;
	}
	mutex_unlock(&slab_mutex);
	return found;
}

/* Counts of the three caches an address space is made of, to compare before and after. */
struct cache_counts {
	unsigned long mms, pgds, vmas;

	static cache_counts now()
	{
		return { objects_in_use(mm_cachep), objects_in_use(find_cache("pgd_cache")),
			 objects_in_use(vm_area_cachep) };
	}
	bool operator==(const cache_counts &o) const
	{
		return mms == o.mms && pgds == o.pgds && vmas == o.vmas;
	}
};

/*
 * Makes mm the current task's own address space for a scope. The runner
 * does not sleep inside one; if it did, the switch would find a valid,
 * empty address space.
 */
struct as_creator {
	struct mm_struct *saved;
	explicit as_creator(struct mm_struct *mm) : saved(current->mm) { current->mm = mm; }
	~as_creator() { current->mm = saved; }
	as_creator(const as_creator &) = delete;
	as_creator &operator=(const as_creator &) = delete;
};

/* A static address space to stand in for a parent: a valid root, one user. */
struct mm_struct_storage parent_storage = MM_STRUCT_STORAGE_INIT(parent_storage);

struct mm_struct *fresh_parent()
{
	struct mm_struct *mm = &parent_storage.mm;
	memset(static_cast<void *>(mm), 0, sizeof(*mm));
	atomic_set(&mm->mm_users, 1);
	atomic_set(&mm->mm_count, 1);
	mm->mm_qv = &parent_storage.qv;
	mm->pgd = reinterpret_cast<pgdval_t *>(empty_zero_page);
	init_rwsem(&mm->mmap_lock);
	spin_lock_init(&mm->page_table_lock);
	INIT_LIST_HEAD(&mm->mmlist);
	return mm;
}

} // namespace

KTEST(mm_struct, copy_of_init_mm_is_freed_whole)
{
	need_caches();
	cache_counts before = cache_counts::now();

	struct mm_struct *mm = dup_mm(nullptr, &init_mm);
	ASSERT_TRUE(mm != nullptr);
	cache_counts held = cache_counts::now();
	EXPECT_EQ(held.mms, before.mms + 1);
	EXPECT_EQ(held.pgds, before.pgds + 1);
	// Its own root, its extension behind its own bitmap, no regions.
	EXPECT_TRUE(mm->pgd != init_mm.pgd);
	EXPECT_TRUE(reinterpret_cast<char *>(mm->mm_qv) ==
		    reinterpret_cast<char *>(mm) + sizeof(*mm) + BITS_TO_LONGS(nr_cpu_ids) * sizeof(long));
	EXPECT_EQ(atomic_read(&mm->mm_users), 1);
	EXPECT_EQ(atomic_read(&mm->mm_count), 1);
	down_read(&mm->mmap_lock);
	EXPECT_TRUE(mm->mmap == nullptr);
	up_read(&mm->mmap_lock);
	EXPECT_EQ(static_cast<u64>(atomic64_read(&mm->context.id)), 0ULL);
	EXPECT_TRUE(mm->owner == nullptr);

	mmput(mm);
	EXPECT_TRUE(cache_counts::now() == before);
	EXPECT_EQ(atomic_read(&init_mm.mm_users), 2);
}

/* A reference taken on a copy keeps it until the last one goes, whichever kind. */
KTEST(mm_struct, record_outlives_its_users)
{
	need_caches();
	cache_counts before = cache_counts::now();
	struct mm_struct *mm = dup_mm(nullptr, &init_mm);
	ASSERT_TRUE(mm != nullptr);

	mmgrab(mm);
	mmget(mm);
	mmput(mm);
	EXPECT_EQ(atomic_read(&mm->mm_users), 1);
	mmput(mm);
	// The mappings went; the record stays for its borrower.
	EXPECT_EQ(atomic_read(&mm->mm_users), 0);
	EXPECT_FALSE(mmget_not_zero(mm));
	EXPECT_EQ(objects_in_use(mm_cachep), before.mms + 1);
	mmdrop(mm);
	EXPECT_TRUE(cache_counts::now() == before);
}

/* The asynchronous forms release from the system workqueue: nothing stays behind. */
KTEST(mm_struct, async_puts_release_from_the_workqueue)
{
	need_caches();
	cache_counts before = cache_counts::now();
	struct mm_struct *users = dup_mm(nullptr, &init_mm);
	struct mm_struct *record = dup_mm(nullptr, &init_mm);
	ASSERT_TRUE(users != nullptr && record != nullptr);
	mmgrab(record);
	mmput(record);

	mmput_async(users);
	mmdrop_async(record);
	flush_workqueue(system_wq);
	EXPECT_TRUE(cache_counts::now() == before);
}

/*
 * A CPU's idle task holds a record reference on what it borrows: going
 * down drops it, coming back takes init_mm again. Neither may leak nor
 * drop one that was never taken (which would free init_mm).
 */
KTEST(mm_struct, cpu_down_and_up_keep_init_mm_counted)
{
	unsigned int cpu, victim = nr_cpu_ids;
	for_each_online_cpu(cpu)
		if (cpu != static_cast<unsigned int>(smp_processor_id()))
			victim = cpu;
	if (victim >= nr_cpu_ids)
		return ktest_skip(t, "needs a secondary CPU (--smp 2)");
	const struct cpu_operations *ops = get_cpu_ops(static_cast<int>(victim));
	if (!ops || !ops->cpu_die)
		return ktest_skip(t, "the CPU's enable method cannot take it down");

	int before = atomic_read(&init_mm.mm_count);
	ktest_capture_start();
	int down = cpu_down(victim);
	int up = cpu_up(victim);
	ktest_capture_stop();
	EXPECT_EQ(down, 0);
	EXPECT_EQ(up, 0);
	EXPECT_EQ(atomic_read(&init_mm.mm_count), before);
	EXPECT_EQ(atomic_read(&init_mm.mm_users), 2);
}

static const struct {
	const char *what;
	int idx;  // -1: no resident counter damaged
	long val;
	long pgtables;
	const char *line;
} damaged_counters[] = {
	{ "anonymous pages left", MM_ANONPAGES, 3, 0, " idx:1 val:3" },
	{ "a negative swap count", MM_SWAPENTS, -2, 0, " idx:2 val:-2" },
	{ "page-table bytes left", -1, 0, 65536, "BUG: non-zero pgtables_bytes on freeing mm: 65536" },
};

KTEST_TABLE(mm_struct, damaged_counters_are_reported_and_freed, damaged_counters, c)
{
	need_caches();
	cache_counts before = cache_counts::now();
	struct mm_struct *mm = dup_mm(nullptr, &init_mm);
	ASSERT_TRUE(mm != nullptr);
	if (c.idx >= 0)
		atomic_long_set(&mm->rss_stat.count[c.idx], c.val);
	atomic_long_set(&mm->pgtables_bytes, c.pgtables);

	ktest_capture_start();
	mmput(mm);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count(c.line), 1);
	EXPECT_EQ(ktest_capture_count("BUG: Bad rss-counter state mm:"), c.idx >= 0 ? 1 : 0);
	EXPECT_EQ(ktest_capture_count("BUG: non-zero pgtables_bytes"), c.pgtables ? 1 : 0);
	EXPECT_TRUE(cache_counts::now() == before);
}

static const struct {
	const char *in;
	unsigned long filter;
} dump_filters[] = {
	{ "0x1ff", 0x7fc },
	{ "0777", 0x7fc },      // octal
	{ "3", 0xc },
	{ "0x3ff", 0x7fc },     // only the low 9 bits count
	{ "0x200", 0 },
	{ "garbage", MMF_DUMP_FILTER_DEFAULT },  // not a number: the default stays
	{ "", MMF_DUMP_FILTER_DEFAULT },
	{ "0x99999999999999999", MMF_DUMP_FILTER_DEFAULT },  // does not fit
};

KTEST_TABLE(mm_struct, coredump_filter_option, dump_filters, c)
{
	scoped_restore<unsigned long> filter(default_dump_filter, MMF_DUMP_FILTER_DEFAULT);
	char buf[32];
	strscpy(buf, c.in, sizeof(buf));
	EXPECT_EQ(coredump_filter_setup(buf), 1);
	EXPECT_EQ(default_dump_filter, c.filter);
}

static const struct {
	const char *what;
	bool creator;
	unsigned long flags, def_flags;
	unsigned long want_flags, want_def;
} inherited[] = {
	{ "every bit set", true, ~0UL, ~0UL, 0x10007FF, VM_NOHUGEPAGE },
	{ "dumpable and filter only", true, 0x3F5, VM_LOCKED | VM_READ, 0x3F5, 0 },
	{ "KSM and khugepaged stay behind", true, (1UL << MMF_VM_MERGEABLE) | (1UL << MMF_VM_HUGEPAGE) | 0x1, 0, 0x1, 0 },
	{ "THP switch and nohugepage", true, 1UL << MMF_DISABLE_THP, VM_NOHUGEPAGE | VM_HUGEPAGE,
	  1UL << MMF_DISABLE_THP, VM_NOHUGEPAGE },
	{ "no creator: the boot filter", false, ~0UL, ~0UL, 0x7fc, 0 },
};

KTEST_TABLE(mm_struct, new_mm_inherits_only_dump_and_thp_bits, inherited, c)
{
	need_caches();
	struct mm_struct *parent = fresh_parent();
	parent->flags = c.flags;
	parent->def_flags = c.def_flags;
	struct mm_struct *mm;
	{
		// A non-default boot filter shows which one a parentless copy got.
		scoped_restore<unsigned long> filter(default_dump_filter, 0x7fc);
		as_creator as(c.creator ? parent : nullptr);
		mm = mm_alloc();
	}
	ASSERT_TRUE(mm != nullptr);
	EXPECT_EQ(mm->flags, c.want_flags);
	EXPECT_EQ(mm->def_flags, c.want_def);
	EXPECT_TRUE(mm->owner == current);
	mmput(mm);
}

/* ---------------------------------------------------------- fork's copy */

namespace {

struct region_spec {
	unsigned long pages;
	unsigned long flags;
};

/*
 * A parent with the regions given, laid out back to back from 16 pages
 * up, listed and in its tree, with its counters as mapping them would
 * have left them.
 */
struct mm_struct *parent_with(const struct region_spec *spec, int n)
{
	struct mm_struct *mm = fresh_parent();
	down_write(&mm->mmap_lock);
	unsigned long start = 16 * PAGE_SIZE;
	struct vm_area_struct *prev = nullptr;
	struct rb_node **link = &mm->mm_rb.rb_node, *parent = nullptr;
	for (int i = 0; i < n; i++) {
		struct vm_area_struct *vma = vm_area_alloc(mm);
		if (!vma)
			break;
		vma->vm_start = start;
		vma->vm_end = start += spec[i].pages * PAGE_SIZE;
		vma->vm_flags = spec[i].flags;
		vma->vm_prev = prev;
		if (prev)
			prev->vm_next = vma;
		else
			mm->mmap = vma;
		rb_link_node(&vma->vm_rb, parent, link);
		rb_insert_color(&vma->vm_rb, &mm->mm_rb);
		parent = &vma->vm_rb;
		link = &vma->vm_rb.rb_right;
		mm->map_count++;
		vm_stat_account(mm, vma->vm_flags, static_cast<long>(spec[i].pages));
		prev = vma;
	}
	up_write(&mm->mmap_lock);
	return mm;
}

void free_parent(struct mm_struct *mm)
{
	down_write(&mm->mmap_lock);
	for (struct vm_area_struct *vma = mm->mmap, *next; vma; vma = next) {
		next = vma->vm_next;
		vm_area_free(vma);
	}
	mm->mmap = nullptr;
	up_write(&mm->mmap_lock);
}

/* Some object to stand for an anonymous mapping's reverse map. */
int fake_anon_vma;

} // namespace

KTEST(dup_mmap, copies_regions_in_order_without_dontcopy_and_locks)
{
	need_caches();
	static const struct region_spec spec[] = {
		{ 2, VM_READ | VM_WRITE | VM_LOCKED },                  // data, locked
		{ 3, VM_READ | VM_DONTCOPY },                           // stays behind
		{ 1, VM_READ | VM_EXEC | VM_LOCKED | VM_LOCKONFAULT },  // code
		{ 4, VM_READ | VM_WRITE | VM_GROWSDOWN | VM_WIPEONFORK }, // stack, starts empty
		{ 5, VM_READ | VM_SHARED },
	};
	cache_counts before = cache_counts::now();
	struct mm_struct *old = parent_with(spec, ARRAY_SIZE(spec));
	down_write(&old->mmap_lock);
	// The wiped region has anonymous memory the copy must not share.
	struct vm_area_struct *stack = old->mmap->vm_next->vm_next->vm_next;
	stack->anon_vma = reinterpret_cast<struct anon_vma *>(&fake_anon_vma);
	EXPECT_EQ(old->map_count, 5);
	up_write(&old->mmap_lock);
	ASSERT_EQ(old->total_vm, 15UL);

	struct mm_struct *mm = dup_mm(nullptr, old);
	ASSERT_TRUE(mm != nullptr);
	down_read(&mm->mmap_lock);
	down_read(&old->mmap_lock);
	EXPECT_EQ(mm->map_count, 4);
	EXPECT_EQ(mm->total_vm, 12UL);
	EXPECT_EQ(mm->data_vm, 2UL);
	EXPECT_EQ(mm->exec_vm, 1UL);
	EXPECT_EQ(mm->stack_vm, 4UL);
	EXPECT_EQ(mm->hiwater_vm, 12UL);

	static const unsigned int copied[] = { 0, 2, 3, 4 };
	struct vm_area_struct *want = nullptr, *prev = nullptr;
	struct vm_area_struct *vma = mm->mmap;
	struct rb_node *node = rb_first(&mm->mm_rb);
	for (unsigned int i = 0; i < ARRAY_SIZE(copied); i++) {
		want = old->mmap;
		for (unsigned int j = 0; j < copied[i]; j++)
			want = want->vm_next;
		if (!vma || !node) {
			EXPECT_TRUE(vma != nullptr && node != nullptr);
			break;
		}
		// The list and the tree both hold the copies in address order.
		EXPECT_TRUE(node == &vma->vm_rb);
		EXPECT_TRUE(vma != want);
		EXPECT_TRUE(vma->vm_prev == prev);
		EXPECT_EQ(vma->vm_start, want->vm_start);
		EXPECT_EQ(vma->vm_end, want->vm_end);
		EXPECT_EQ(vma->vm_flags, want->vm_flags & ~(VM_LOCKED | VM_LOCKONFAULT));
		EXPECT_TRUE(vma->vm_mm == mm);
		EXPECT_TRUE(list_empty(&vma->anon_vma_chain));
		EXPECT_TRUE(vma->anon_vma == nullptr);
		prev = vma;
		vma = vma->vm_next;
		node = rb_next(node);
	}
	EXPECT_TRUE(vma == nullptr && node == nullptr);
	EXPECT_TRUE(prev && mm->highest_vm_end == prev->vm_end);
	up_read(&old->mmap_lock);
	up_read(&mm->mmap_lock);

	mmput(mm);
	free_parent(old);
	EXPECT_TRUE(cache_counts::now() == before);
}

static const struct {
	const char *what;
	unsigned long flags;
	bool anon;
	bool file;
	bool fails;
} copy_needs[] = {
	{ "anonymous pages", VM_READ | VM_WRITE, true, false, true },
	{ "anonymous pages wiped at fork", VM_READ | VM_WRITE | VM_WIPEONFORK, true, false, false },
	{ "a PFN map", VM_READ | VM_PFNMAP | VM_IO, false, false, true },
	{ "a mixed map", VM_READ | VM_MIXEDMAP, false, false, true },
	{ "hugetlb pages", VM_READ | VM_HUGETLB, false, false, true },
	{ "an overcommit charge", VM_READ | VM_WRITE | VM_ACCOUNT, false, false, true },
	{ "a file", VM_READ | VM_SHARED | VM_MAYSHARE, false, true, true },
	{ "nothing", VM_READ | VM_WRITE, false, false, false },
};

/*
 * Until the reverse map, the page-table copy, files and the overcommit
 * count exist, a region that needs one of them fails the fork, which
 * leaves nothing behind; a region that needs none is copied.
 */
KTEST_TABLE(dup_mmap, refuses_copies_it_cannot_make, copy_needs, c)
{
	need_caches();
	static struct file fake_file;
	const struct region_spec spec[] = { { 1, VM_READ }, { 2, c.flags } };
	// The refusals warn, once each.
	scoped_restore<unsigned long> taint(tainted_mask);
	cache_counts before = cache_counts::now();
	struct mm_struct *old = parent_with(spec, ARRAY_SIZE(spec));
	down_write(&old->mmap_lock);
	struct vm_area_struct *vma = old->mmap->vm_next;
	if (c.anon)
		vma->anon_vma = reinterpret_cast<struct anon_vma *>(&fake_anon_vma);
	if (c.file)
		vma->vm_file = &fake_file;
	up_write(&old->mmap_lock);

	ktest_capture_start();
	struct mm_struct *mm = dup_mm(nullptr, old);
	ktest_capture_stop();
	EXPECT_EQ(mm == nullptr, c.fails);
	if (mm)
		mmput(mm);
	free_parent(old);
	EXPECT_TRUE(cache_counts::now() == before);
}

/* ------------------------------------------------ through a task */

namespace {

/* A task record with what the address-space calls read, and a group of its own. */
struct fake_task {
	struct task_struct task;
	struct signal_struct signal;
};

/* The one fake task, reset for each case. */
fake_task *the_fake()
{
	static fake_task f;
	memset(static_cast<void *>(&f.task), 0, sizeof(f.task));
	memset(static_cast<void *>(&f.signal), 0, sizeof(f.signal));
	spin_lock_init(&f.task.alloc_lock);
	init_rwsem(&f.signal.exec_update_lock);
	f.task.signal = &f.signal;
	return &f;
}

} // namespace

KTEST(task_mm, get_task_mm_refuses_kernel_threads)
{
	struct mm_struct *mm = fresh_parent();
	fake_task *f = the_fake();
	f->task.mm = mm;
	struct mm_struct *got = get_task_mm(&f->task);
	EXPECT_TRUE(got == mm);
	EXPECT_EQ(atomic_read(&mm->mm_users), 2);
	atomic_dec(&mm->mm_users);

	// A kernel thread's mm is borrowed: nobody may take it through the thread.
	f->task.flags = PF_KTHREAD;
	EXPECT_TRUE(get_task_mm(&f->task) == nullptr);
	EXPECT_EQ(atomic_read(&mm->mm_users), 1);
	f->task.mm = nullptr;
	f->task.flags = 0;
	EXPECT_TRUE(get_task_mm(&f->task) == nullptr);
}

KTEST(task_mm, mm_access_allows_only_the_own_address_space)
{
	struct mm_struct *mm = fresh_parent();
	fake_task *f = the_fake();
	f->task.mm = mm;

	f->task.real_cred = f->task.cred = &init_cred;
	unprivileged_scope user;

	// Another user's address space: refused, the reference given back.
	struct mm_struct *got = mm_access(&f->task, PTRACE_MODE_READ_FSCREDS);
	EXPECT_TRUE(IS_ERR(got) && PTR_ERR(got) == -EACCES);
	EXPECT_EQ(atomic_read(&mm->mm_users), 1);

	// One's own always succeeds.
	{
		as_creator as(mm);
		got = mm_access(&f->task, PTRACE_MODE_READ_FSCREDS);
	}
	EXPECT_TRUE(got == mm);
	EXPECT_EQ(atomic_read(&mm->mm_users), 2);
	atomic_dec(&mm->mm_users);

	f->task.mm = nullptr;
	EXPECT_TRUE(mm_access(&f->task, PTRACE_MODE_READ_FSCREDS) == nullptr);
}

static const struct {
	const char *what;
	bool with_mm;
	bool core_dump;
	bool tid_cleared;
} releases[] = {
	{ "a kernel thread only wakes its vfork parent", false, false, false },
	{ "the last user forgets the tid word", true, false, true },
	{ "a thread in a group core dump forgets it too", true, true, true },
};

KTEST_TABLE(task_mm, mm_release_wakes_the_vfork_parent, releases, c)
{
	struct mm_struct *mm = fresh_parent();
	if (c.core_dump)
		atomic_set(&mm->mm_users, 2);  // a waiter could exist, but the dump keeps the word
	fake_task *f = the_fake();
	static int tid_word;
	struct completion done;
	init_completion(&done);
	f->task.vfork_done = &done;
	f->task.clear_child_tid = &tid_word;
	f->signal.flags = c.core_dump ? SGF_GROUP_COREDUMP : 0;

	exit_mm_release(&f->task, c.with_mm ? mm : nullptr);
	EXPECT_TRUE(completion_done(&done));
	EXPECT_TRUE(f->task.vfork_done == nullptr);
	EXPECT_EQ(f->task.clear_child_tid == nullptr, c.tid_cleared);
}

KTEST(task_mm, exe_file_follows_the_address_space)
{
	struct mm_struct *mm = fresh_parent();
	static struct file exe;
	set_mm_exe_file(mm, &exe);
	EXPECT_TRUE(get_mm_exe_file(mm) == &exe);
	fake_task *f = the_fake();
	f->task.mm = mm;
	EXPECT_TRUE(get_task_exe_file(&f->task) == &exe);
	f->task.flags = PF_KTHREAD;
	EXPECT_TRUE(get_task_exe_file(&f->task) == nullptr);
	set_mm_exe_file(mm, nullptr);
	EXPECT_TRUE(get_mm_exe_file(mm) == nullptr);
}
