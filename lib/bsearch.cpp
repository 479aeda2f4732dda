/* Binary search; the caller's comparison decides the order. */
#include <tovek/bsearch.h>

extern "C" void *bsearch(const void *key, const void *base, size_t num, size_t size, cmp_func_t cmp)
{
	const char *b = static_cast<const char *>(base);

	while (num > 0) {
		const char *pivot = b + (num / 2) * size;
		int result = cmp(key, pivot);

		if (result == 0)
			return const_cast<char *>(pivot);
		if (result > 0) {
			b = pivot + size;
			num = (num - 1) / 2;
		} else {
			num = num / 2;
		}
	}
	return nullptr;
}
