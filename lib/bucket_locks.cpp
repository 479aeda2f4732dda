/* Lock arrays for hashed buckets. */
#include <tovek/bucket_locks.h>
#include <tovek/cpumask.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/slab.h>
#include <tovek/spinlock.h>

extern "C" int __alloc_bucket_spinlocks(spinlock_t **locks, unsigned int *locks_mask,
					size_t max_size, unsigned int cpu_mult, gfp_t gfp,
					const char *name, struct lock_class_key *key)
{
	// PENDING(lockdep): lock classes (lockdep): name and key label the array's locks.
	(void)name;
	(void)key;

	size_t count = max_size;
	if (cpu_mult) {
		size_t cpus = min(cpumask_weight(cpu_possible_mask), 64u);
		count = min(cpus * cpu_mult, max_size);
	}
	auto *tlocks = static_cast<spinlock_t *>(kvmalloc_array(count, sizeof(spinlock_t), gfp));
	if (!tlocks)
		return -ENOMEM;
	for (size_t i = 0; i < count; i++)
		spin_lock_init(&tlocks[i]);
	*locks = tlocks;
	*locks_mask = static_cast<unsigned int>(count - 1);
	return 0;
}

extern "C" void free_bucket_spinlocks(spinlock_t *locks)
{
	kvfree(locks);
}
