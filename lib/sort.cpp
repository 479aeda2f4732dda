/*
 * Heap sort. Byte offsets are kept in 32-bit signed arithmetic, so an
 * array is limited to 2 GB, far above anything the kernel sorts.
 */
#include <tovek/sort.h>

namespace {

void u32_swap(void *a, void *b, int size)
{
	u32 t = *static_cast<u32 *>(a);
	*static_cast<u32 *>(a) = *static_cast<u32 *>(b);
	*static_cast<u32 *>(b) = t;
}

void u64_swap(void *a, void *b, int size)
{
	u64 t = *static_cast<u64 *>(a);
	*static_cast<u64 *>(a) = *static_cast<u64 *>(b);
	*static_cast<u64 *>(b) = t;
}

void generic_swap(void *a, void *b, int size)
{
	char *p = static_cast<char *>(a), *q = static_cast<char *>(b);
	do {
		char t = *p;
		*p++ = *q;
		*q++ = t;
	} while (--size > 0);
}

/* Moves the element at byte offset r down the heap of the first n bytes. */
void sift_down(char *base, int r, int n, int size, cmp_func_t cmp, swap_func_t swap)
{
	for (int c; r * 2 + size < n; r = c) {
		c = r * 2 + size;
		if (c < n - size && cmp(base + c, base + c + size) < 0)
			c += size;
		if (cmp(base + r, base + c) >= 0)
			break;
		swap(base + r, base + c, size);
	}
}

} // namespace

extern "C" void sort(void *base, size_t num, size_t size, cmp_func_t cmp_func, swap_func_t swap_func)
{
	char *b = static_cast<char *>(base);
	int sz = static_cast<int>(size);
	int n = static_cast<int>(num) * sz;

	if (!swap_func)
		swap_func = size == 4 ? u32_swap : size == 8 ? u64_swap : generic_swap;

	for (int i = (static_cast<int>(num / 2) - 1) * sz; i >= 0; i -= sz)
		sift_down(b, i, n, sz, cmp_func, swap_func);

	for (int i = n - sz; i > 0; i -= sz) {
		swap_func(b, b + i, sz);
		sift_down(b, 0, i, sz, cmp_func, swap_func);
	}
}
