/* Concatenation of NULL-ended pointer arrays. */
#include <tovek/slab.h>
#include <tovek/string.h>

extern "C" void **__memcat_p(void **a, void **b)
{
	size_t na = 0, nb = 0;

	while (a[na])
		na++;
	while (b[nb])
		nb++;

	// kmalloc_array refuses a count whose size overflows.
	void **joined = static_cast<void **>(kmalloc_array(na + nb + 1, sizeof(void *), GFP_KERNEL));
	if (!joined)
		return nullptr;
	memcpy(joined, a, na * sizeof(void *));
	memcpy(joined + na, b, nb * sizeof(void *));
	joined[na + nb] = nullptr;
	return joined;
}
