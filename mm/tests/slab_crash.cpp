/*
 * Crash scenarios of the slab allocator: misuse it must stop at instead
 * of handing one object out twice.
 */
#include <tovek/gfp.h>
#include <tovek/slab.h>
#include <tovek/string.h>

/* Freeing one object twice in a row: the second free would link it to itself. */
static noinline void crash_slab_double_free(void)
{
	struct kmem_cache *s = kmem_cache_create("crash-double-free", 64, 0, 0, nullptr);
	void *object = s ? kmem_cache_alloc(s, GFP_KERNEL) : nullptr;
	if (!object)
		return;
	kmem_cache_free(s, object);
	kmem_cache_free(s, object);
}

extern "C" void ktest_crash_slab(const char *name)
{
	if (!strcmp(name, "slab-double-free"))
		crash_slab_double_free();
}
