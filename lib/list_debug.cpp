/*
 * The corruption checks in front of every list_head insertion and
 * deletion. A failed check reports the pointers it saw and ends in a
 * fatal bug report before the list is written, so a damaged ring is not
 * spread further and the evidence stays in place.
 */
#include <tovek/bug.h>
#include <tovek/list.h>
#include <tovek/printk.h>

extern "C" bool __list_add_valid(struct list_head *n, struct list_head *prev, struct list_head *next)
{
	if (unlikely(next->prev != prev)) {
		pr_err("list_add corruption. next->prev should be prev (%px), but was %px. (next=%px).\n",
		       prev, next->prev, next);
		BUG();
	}
	if (unlikely(prev->next != next)) {
		pr_err("list_add corruption. prev->next should be next (%px), but was %px. (prev=%px).\n",
		       next, prev->next, prev);
		BUG();
	}
	if (unlikely(n == prev || n == next)) {
		pr_err("list_add double add: new=%px, prev=%px, next=%px.\n", n, prev, next);
		BUG();
	}
	return true;
}

extern "C" bool __list_del_entry_valid(struct list_head *entry)
{
	struct list_head *prev = entry->prev;
	struct list_head *next = entry->next;

	if (unlikely(next == LIST_POISON1)) {
		pr_err("list_del corruption, %px->next is LIST_POISON1 (%px)\n", entry, next);
		BUG();
	}
	if (unlikely(prev == LIST_POISON2)) {
		pr_err("list_del corruption, %px->prev is LIST_POISON2 (%px)\n", entry, prev);
		BUG();
	}
	if (unlikely(prev->next != entry)) {
		pr_err("list_del corruption. prev->next should be %px, but was %px\n", entry, prev->next);
		BUG();
	}
	if (unlikely(next->prev != entry)) {
		pr_err("list_del corruption. next->prev should be %px, but was %px\n", entry, next->prev);
		BUG();
	}
	return true;
}
