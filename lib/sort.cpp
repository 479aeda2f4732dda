/*
 * Heap sort. Byte offsets are size_t: in 32-bit arithmetic the child
 * offset 2r + size wraps negative in arrays above 1 GB and the sift
 * would leave the array.
 */
#include <tovek/sort.h>

extern "C" void u32_swap(void *a, void *b, int size)
{
	u32 t = *static_cast<u32 *>(a);
	*static_cast<u32 *>(a) = *static_cast<u32 *>(b);
	*static_cast<u32 *>(b) = t;
}

extern "C" void u64_swap(void *a, void *b, int size)
{
	u64 t = *static_cast<u64 *>(a);
	*static_cast<u64 *>(a) = *static_cast<u64 *>(b);
	*static_cast<u64 *>(b) = t;
}

extern "C" void generic_swap(void *a, void *b, int size)
{
	char *p = static_cast<char *>(a), *q = static_cast<char *>(b);
	do {
		char t = *p;
		*p++ = *q;
		*q++ = t;
	} while (--size > 0);
}

namespace {

/* Moves the element at byte offset r down the heap of the first n bytes. */
void sift_down(char *base, size_t r, size_t n, size_t size, cmp_func_t cmp, swap_func_t swap)
{
	int sz = static_cast<int>(size);

	for (size_t c; (c = r * 2 + size) < n; r = c) {
		if (c < n - size && cmp(base + c, base + c + size) < 0)
			c += size;
		if (cmp(base + r, base + c) >= 0)
			break;
		swap(base + r, base + c, sz);
	}
}

} // namespace

extern "C" void sort(void *base, size_t num, size_t size, cmp_func_t cmp_func, swap_func_t swap_func)
{
	char *b = static_cast<char *>(base);
	size_t n = num * size;

	if (num < 2)
		return;
	if (!swap_func)
		swap_func = size == 4 ? u32_swap : size == 8 ? u64_swap : generic_swap;

	// Heapify from the last parent up, then move the top to the end.
	for (size_t i = num / 2; i-- > 0;)
		sift_down(b, i * size, n, size, cmp_func, swap_func);

	for (size_t i = n - size; i > 0; i -= size) {
		swap_func(b, b + i, static_cast<int>(size));
		sift_down(b, 0, i, size, cmp_func, swap_func);
	}
}
