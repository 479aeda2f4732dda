/* strncmp: the string comparison over at most n bytes. */
#include <asm/assembler.h>
#include "strcmp_template.S"

SYM_FUNC_START(__pi_strncmp)
	string_compare limited=1
SYM_FUNC_END(__pi_strncmp)
SYM_FUNC_ALIAS_WEAK(strncmp, __pi_strncmp)
