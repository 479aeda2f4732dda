/*
 * The kernel's own address space: the kernel's page tables, borrowed by
 * every kernel thread that has no address space of its own. It is never
 * freed.
 */
#include <tovek/mm_types.h>
#include <tovek/rbtree_types.h>
#include <tovek/spinlock.h>
#include <tovek/user_namespace.h>

extern "C" {
extern pgdval_t init_pg_dir[];

/*
 * Statically allocated, so the record carries the storage of the CPU
 * bitmap and the extension that the cache would have put behind it.
 * The boot table stays the kernel's until the final tables replace it.
 * Two users, so that the mappings are never released; two record
 * references: the users' one and the boot task's, which runs on it as
 * its borrowed address space.
 */
struct mm_struct_storage init_mm_storage = {
	.mm = {
		.mm_rb = RB_ROOT,
		.pgd = init_pg_dir,
		.mm_users = ATOMIC_INIT(2),
		.mm_count = ATOMIC_INIT(2),
		.page_table_lock = __SPIN_LOCK_UNLOCKED(init_mm_storage.mm.page_table_lock),
		.mmap_lock = __RWSEM_INITIALIZER(init_mm_storage.mm.mmap_lock),
		.mmlist = LIST_HEAD_INIT(init_mm_storage.mm.mmlist),
		.arg_lock = __SPIN_LOCK_UNLOCKED(init_mm_storage.mm.arg_lock),
		.ioctx_lock = __SPIN_LOCK_UNLOCKED(init_mm_storage.mm.ioctx_lock),
		.user_ns = &init_user_ns,
		.write_protect_seq = SEQCNT_ZERO(init_mm_storage.mm.write_protect_seq),
		.mm_qv = &init_mm_storage.qv,
	},
};

/* The name every user knows: the record at the start of the storage. */
extern struct mm_struct init_mm __attribute__((alias("init_mm_storage")));
}
