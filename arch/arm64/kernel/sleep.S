/*
 * Restoring a CPU's context after a suspend.
 * PENDING(pm): CPU suspend and resume. Nothing suspends a CPU yet, so a CPU
 * that resumes here has no context to restore and parks.
 */
#include <asm/assembler.h>

	.text
SYM_FUNC_START(_cpu_resume)
1:	wfe
	wfi
	b	1b
SYM_FUNC_END(_cpu_resume)
