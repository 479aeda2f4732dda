/*
 * Bottom-up merge sort of a list_head list. Pending sorted sublists are
 * kept on a stack threaded through the prev pointer of each sublist's
 * first element; sublists link through next only, NULL-terminated, until
 * the final merge rebuilds the ring. Two sublists of 2^k elements are
 * merged only when a third of that size is about to appear, so no merge
 * is more lopsided than 2:1 and the frame is fixed whatever the length.
 */
#include <tovek/compiler.h>
#include <tovek/list_sort.h>

namespace {

/*
 * Merges two NULL-terminated sorted lists. a holds the earlier elements,
 * and ties take from a, which is what keeps the sort stable.
 */
struct list_head *merge(void *priv, list_cmp_func_t cmp, struct list_head *a, struct list_head *b)
{
	struct list_head *head = nullptr, **tail = &head;

	for (;;) {
		if (cmp(priv, a, b) <= 0) {
			*tail = a;
			tail = &a->next;
			a = a->next;
			if (!a) {
				*tail = b;
				break;
			}
		} else {
			*tail = b;
			tail = &b->next;
			b = b->next;
			if (!b) {
				*tail = a;
				break;
			}
		}
	}
	return head;
}

/* The last merge, which also restores the prev links and closes the ring at head. */
void merge_final(void *priv, list_cmp_func_t cmp, struct list_head *head,
		 struct list_head *a, struct list_head *b)
{
	struct list_head *tail = head;
	u8 count = 0;

	for (;;) {
		if (cmp(priv, a, b) <= 0) {
			tail->next = a;
			a->prev = tail;
			tail = a;
			a = a->next;
			if (!a)
				break;
		} else {
			tail->next = b;
			b->prev = tail;
			tail = b;
			b = b->next;
			if (!b) {
				b = a;
				break;
			}
		}
	}

	// The rest of one side goes on without comparisons. A long, already
	// ordered tail still calls cmp now and then (with one element as both
	// arguments, result ignored) so that a caller's cmp may reschedule.
	tail->next = b;
	do {
		if (unlikely(!++count))
			cmp(priv, b, b);
		b->prev = tail;
		tail = b;
		b = b->next;
	} while (b);

	tail->next = head;
	head->prev = tail;
}

} // namespace

extern "C" void list_sort(void *priv, struct list_head *head, list_cmp_func_t cmp)
{
	struct list_head *list = head->next, *pending = nullptr;
	size_t count = 0;

	if (list == head->prev)
		return;

	head->prev->next = nullptr;

	do {
		size_t bits;
		struct list_head **tail = &pending;

		// Past the sublists whose size the trailing 1 bits of count stand for.
		for (bits = count; bits & 1; bits >>= 1)
			tail = &(*tail)->prev;
		// A higher bit: the two sublists there have equal size; merge them.
		if (likely(bits)) {
			struct list_head *a = *tail, *b = a->prev;

			a = merge(priv, cmp, b, a);
			a->prev = b->prev;
			*tail = a;
		}

		list->prev = pending;
		pending = list;
		list = list->next;
		pending->next = nullptr;
		count++;
	} while (list);

	// Newest to oldest, the older sublist always as a.
	list = pending;
	pending = pending->prev;
	for (;;) {
		struct list_head *next = pending->prev;

		if (!next)
			break;
		list = merge(priv, cmp, pending, list);
		pending = next;
	}
	merge_final(priv, cmp, head, pending, list);
}
