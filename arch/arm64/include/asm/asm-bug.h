/* BUG sites written in assembly: a BRK #0x800 plus its bug-table entry. */
#pragma once

#ifdef __ASSEMBLY__
#include <tovek/bug.h>

	.macro __ASM_BUG_ENTRY, flags, line, file
14470:	brk	#BUG_BRK_IMM
	.pushsection __bug_table, "aw"
	.balign	4
14471:	.long	14470b - 14471b
	.long	14472f - 14471b
	.short	\line
	.short	\flags
	.popsection
	.pushsection .rodata.bug_file, "a"
14472:	.asciz	"\file"
	.popsection
	.endm

#define ASM_BUG() __ASM_BUG_ENTRY 0, __LINE__, __FILE__
#endif
