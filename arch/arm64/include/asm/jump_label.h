/*
 * Static-branch sites: one 4-byte instruction, a NOP or a B to the other
 * block, and a jump_entry record of the site in "__jump_table" (code,
 * target and key address plus the branch sense in bit 0, all absolute).
 * The record joins the section group of its code ("?"), so that a copy of
 * an inline function the linker drops takes its records along.
 */
#pragma once

#include <tovek/compiler.h>

struct static_key;

#define JUMP_LABEL_NOP_SIZE 4

/* A site built as a NOP: true when it has been switched to jump. */
static __always_inline bool arch_static_branch(struct static_key *key, bool branch)
{
	asm goto("1:	nop\n\t"
		 ".pushsection __jump_table, \"aw?\"\n\t"
		 ".balign 8\n\t"
		 ".quad 1b, %l[l_yes], %c0 + %c1\n\t"
		 ".popsection"
		 : : "i"(key), "i"(branch) : : l_yes);
	return false;
l_yes:
	return true;
}

/* A site built as a branch: true while it still jumps. */
static __always_inline bool arch_static_branch_jump(struct static_key *key, bool branch)
{
	asm goto("1:	b	%l[l_yes]\n\t"
		 ".pushsection __jump_table, \"aw?\"\n\t"
		 ".balign 8\n\t"
		 ".quad 1b, %l[l_yes], %c0 + %c1\n\t"
		 ".popsection"
		 : : "i"(key), "i"(branch) : : l_yes);
	return false;
l_yes:
	return true;
}
