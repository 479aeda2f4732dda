/* Data-cache maintenance to the point of coherency, by address range. */
#include <asm/assembler.h>

	.text
/* dcache_clean_poc(start, end): write dirty lines back to memory. */
SYM_FUNC_START(dcache_clean_poc)
	dcache_clean_poc x0, x1, x2, x3
	ret
SYM_FUNC_END(dcache_clean_poc)

/* dcache_inval_poc(start, end): discard lines, so memory is read next. */
SYM_FUNC_START(dcache_inval_poc)
	dcache_inval_poc x0, x1, x2, x3
	ret
SYM_FUNC_END(dcache_inval_poc)
