/* memcpy: the forward copy template with plain loads and stores. */
#include <asm/assembler.h>

#include "copy_template.S"

	copy_accessors kernel, kernel

	.text
/* x0 destination, x1 source, x2 count; returns the destination. */
SYM_FUNC_START(__pi_memcpy)
SYM_FUNC_START(__memcpy)
SYM_FUNC_START_WEAK(memcpy)
	copy_template
	ret
SYM_FUNC_END(memcpy)
SYM_FUNC_END(__memcpy)
SYM_FUNC_END(__pi_memcpy)
