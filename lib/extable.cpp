/*
 * Exception tables: sorting, searching and trimming tables of
 * self-relative entries. Every user-access fault searches one, so the
 * tables stay sorted by instruction address.
 */
#include <asm/extable.h>
#include <tovek/bsearch.h>
#include <tovek/module.h>
#include <tovek/sort.h>

extern "C" int cmp_ex_sort(const void *a, const void *b)
{
	unsigned long x = ex_insn_addr(static_cast<const struct exception_table_entry *>(a));
	unsigned long y = ex_insn_addr(static_cast<const struct exception_table_entry *>(b));

	return x < y ? -1 : x > y ? 1 : 0;
}

/* Both displacements are relative to the entry, so each changes by the distance moved. */
extern "C" void swap_ex(void *a, void *b, int size)
{
	auto *x = static_cast<struct exception_table_entry *>(a);
	auto *y = static_cast<struct exception_table_entry *>(b);
	int delta = static_cast<int>(static_cast<char *>(b) - static_cast<char *>(a));
	struct exception_table_entry tmp = *x;

	x->insn = y->insn + delta;
	y->insn = tmp.insn - delta;
	x->fixup = y->fixup + delta;
	y->fixup = tmp.fixup - delta;
	x->type = y->type;
	y->type = tmp.type;
	x->data = y->data;
	y->data = tmp.data;
}

extern "C" void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish)
{
	sort(start, static_cast<size_t>(finish - start), sizeof(struct exception_table_entry), cmp_ex_sort,
	     swap_ex);
}

extern "C" int cmp_ex_search(const void *key, const void *elt)
{
	unsigned long k = *static_cast<const unsigned long *>(key);
	unsigned long insn = ex_insn_addr(static_cast<const struct exception_table_entry *>(elt));

	return k < insn ? -1 : k > insn ? 1 : 0;
}

extern "C" const struct exception_table_entry *
search_extable(const struct exception_table_entry *base, size_t num, unsigned long value)
{
	return static_cast<const struct exception_table_entry *>(
		bsearch(&value, base, num, sizeof(struct exception_table_entry), cmp_ex_search));
}

static bool within_init(const struct module *m, unsigned long addr)
{
	unsigned long base = reinterpret_cast<unsigned long>(m->init_layout.base);
	return addr - base < m->init_layout.size;
}

/*
 * The init section is about to be freed: drop its entries. Sorting puts
 * them at one end or the other of the table; entries in the middle stay.
 */
extern "C" void trim_init_extable(struct module *m)
{
	while (m->num_exentries && within_init(m, ex_insn_addr(&m->extable[0]))) {
		m->extable++;
		m->num_exentries--;
	}
	while (m->num_exentries && within_init(m, ex_insn_addr(&m->extable[m->num_exentries - 1])))
		m->num_exentries--;
}
