/* strcmp: the string comparison without a limit. */
#include <asm/assembler.h>
#include "strcmp_template.S"

SYM_FUNC_START(__pi_strcmp)
	string_compare limited=0
SYM_FUNC_END(__pi_strcmp)
SYM_FUNC_ALIAS_WEAK(strcmp, __pi_strcmp)
