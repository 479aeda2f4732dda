/*
 * The life of address spaces and their regions: the two reference counts
 * of an mm_struct and their release paths, taking an address space from a
 * task, its executable, and allocating, copying and freeing regions.
 *
 * mm_users counts the users of the mappings (tasks, short-term holders);
 * mm_count counts references to the record itself, all users together
 * holding one. Kernel threads that borrow an address space as active_mm
 * hold record references, so the page-table root and the context id
 * outlive the mappings until they let go.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/compiler.h>
#include <tovek/mm_types.h>
#include <tovek/spinlock_types.h>

struct file;
struct task_struct;

extern "C" {
extern struct kmem_cache *mm_cachep;
extern struct kmem_cache *vm_area_cachep;
/* Guards the list of address spaces with swapped pages, headed by init_mm. */
extern spinlock_t mmlist_lock;

/* The core-dump filter bits of address spaces created without a parent. */
extern unsigned long default_dump_filter;
/* The boot option "coredump_filter=". */
int coredump_filter_setup(char *s);

/* Boot: the "mm_struct" and "vm_area_struct" caches, in that order. */
void mm_caches_init(void);

/* A zeroed address space for the current task, or NULL. */
[[nodiscard]] struct mm_struct *mm_alloc(void);
/* A copy of oldmm for tsk (NULL at start-up), with its regions; NULL on any failure. */
[[nodiscard]] struct mm_struct *dup_mm(struct task_struct *tsk, struct mm_struct *oldmm);

/* The last record reference went: frees the record. */
void __mmdrop(struct mm_struct *mm);
/* Drops a record reference; a final one is released from the system workqueue. */
void mmdrop_async(struct mm_struct *mm);
/* Drops a user reference; the last one releases the mappings. May sleep. */
void mmput(struct mm_struct *mm);
/* The same, for callers that may not sleep: a final release runs from the system workqueue. */
void mmput_async(struct mm_struct *mm);

/* A user reference to tsk's address space; NULL for none or a kernel thread. */
[[nodiscard]] struct mm_struct *get_task_mm(struct task_struct *tsk);
/*
 * get_task_mm for inspecting another task: NULL, a user reference, or an
 * error pointer (-EACCES when the caller may not look, or what waiting for
 * the task's exec lock returned).
 */
[[nodiscard]] struct mm_struct *mm_access(struct task_struct *tsk, unsigned int mode);

/* A task lets go of mm (NULL for a kernel thread): tid word, vfork parent. */
void mm_release(struct task_struct *tsk, struct mm_struct *mm);
/* At exit, after the robust futexes are released. */
void exit_mm_release(struct task_struct *tsk, struct mm_struct *mm);
/* At exec, when the address space is replaced. */
void exec_mm_release(struct task_struct *tsk, struct mm_struct *mm);

/* The executable of mm with a reference, or NULL. */
[[nodiscard]] struct file *get_mm_exe_file(struct mm_struct *mm);
/* Replaces the executable: the new file gets a reference, the old one loses its. */
void set_mm_exe_file(struct mm_struct *mm, struct file *new_exe_file);
/* The executable of tsk's address space with a reference; NULL for a kernel thread. */
[[nodiscard]] struct file *get_task_exe_file(struct task_struct *tsk);

/* A CPU going down: its idle task stops borrowing an address space. */
void idle_task_exit(void);

/* A zeroed region of mm with no operations, or NULL. */
[[nodiscard]] struct vm_area_struct *vm_area_alloc(struct mm_struct *mm);
/* A copy of orig off every list, or NULL. */
[[nodiscard]] struct vm_area_struct *vm_area_dup(struct vm_area_struct *orig);
void vm_area_free(struct vm_area_struct *vma);
}

/* Takes a record reference. */
static inline void mmgrab(struct mm_struct *mm)
{
	atomic_inc(&mm->mm_count);
}

/* Drops a record reference; the last one frees the record. */
static inline void mmdrop(struct mm_struct *mm)
{
	if (unlikely(atomic_dec_and_test(&mm->mm_count)))
		__mmdrop(mm);
}

/* Takes a user reference; the caller already holds one. */
static inline void mmget(struct mm_struct *mm)
{
	atomic_inc(&mm->mm_users);
}

/* Takes a user reference unless the mappings are already being released. */
[[nodiscard]] static inline bool mmget_not_zero(struct mm_struct *mm)
{
	return atomic_inc_not_zero(&mm->mm_users);
}

/* A resident counter; a transiently negative one reads as 0. */
static inline unsigned long get_mm_counter(struct mm_struct *mm, int member)
{
	long val = atomic_long_read(&mm->rss_stat.count[member]);
	return val < 0 ? 0 : static_cast<unsigned long>(val);
}

/* The pages resident now: file, anonymous and shared-memory ones. */
static inline unsigned long get_mm_rss(struct mm_struct *mm)
{
	return get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES) +
	       get_mm_counter(mm, MM_SHMEMPAGES);
}

/* The most pages ever resident: the mark is raised only before a count drops. */
static inline unsigned long get_mm_hiwater_rss(struct mm_struct *mm)
{
	unsigned long rss = get_mm_rss(mm);
	return mm->hiwater_rss > rss ? mm->hiwater_rss : rss;
}

/* Raises *maxrss to the address space's high-water mark. */
static inline void setmax_mm_hiwater_rss(unsigned long *maxrss, struct mm_struct *mm)
{
	unsigned long hiwater_rss = get_mm_hiwater_rss(mm);
	if (*maxrss < hiwater_rss)
		*maxrss = hiwater_rss;
}
