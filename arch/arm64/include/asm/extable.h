/*
 * Exception-table entries: one per kernel instruction whose fault is
 * expected and repaired (user-memory accesses). Both addresses are
 * relative to the entry's own fields, so the table needs no relocation;
 * an entry that moves must have both displacements adjusted.
 */
#pragma once

#define EX_TYPE_FIXUP 1	/* continue at the fix-up address */
#define EX_TYPE_BPF 2	/* faulting load of a JIT-compiled BPF program */

#ifdef __ASSEMBLY__

/* An entry for the instruction at \insn, repaired by branching to \fixup. */
	.macro _asm_extable, insn, fixup
	.pushsection __ex_table, "a"
	.balign 4
	.long (\insn - .)
	.long (\fixup - .)
	.short EX_TYPE_FIXUP
	.short 0
	.popsection
	.endm

#else

#include <tovek/types.h>

struct pt_regs;
struct module;

struct exception_table_entry {
	int insn;	// faulting instruction minus &insn
	int fixup;	// fix-up code minus &fixup
	short type;
	short data;
};
static_assert(sizeof(struct exception_table_entry) == 12);
static_assert(__builtin_offsetof(struct exception_table_entry, fixup) == 4);
static_assert(__builtin_offsetof(struct exception_table_entry, type) == 8);

/* For C inline assembly: the same entry as the assembler macro. */
#define _ASM_EXTABLE(insn, fixup)                                \
	".pushsection __ex_table, \"a\"\n"                       \
	".balign 4\n"                                            \
	".long ((" #insn ") - .)\n"                              \
	".long ((" #fixup ") - .)\n"                             \
	".short 1\n"                                             \
	".short 0\n"                                             \
	".popsection\n"

static inline unsigned long ex_insn_addr(const struct exception_table_entry *x)
{
	return (unsigned long)&x->insn + x->insn;
}

static inline unsigned long ex_fixup_addr(const struct exception_table_entry *x)
{
	return (unsigned long)&x->fixup + x->fixup;
}

extern "C" {
extern const struct exception_table_entry __start___ex_table[];
extern const struct exception_table_entry __stop___ex_table[];

bool fixup_exception(struct pt_regs *regs);
const struct exception_table_entry *search_exception_tables(unsigned long addr);
/*
 * Whether addr is in the image's code: its text, and its init text until
 * that starts being freed.
 */
bool core_kernel_text(unsigned long addr);
/* Sorts the kernel's own table at boot if the build did not. */
void sort_main_extable(void);
const struct exception_table_entry *search_extable(const struct exception_table_entry *base,
						   size_t num, unsigned long value);
void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish);
void trim_init_extable(struct module *m);

/* The comparisons and the position-keeping swap behind the two above. */
int cmp_ex_sort(const void *a, const void *b);
void swap_ex(void *a, void *b, int size);
int cmp_ex_search(const void *key, const void *elt);
}

#endif
