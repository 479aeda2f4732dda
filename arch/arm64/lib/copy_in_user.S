/*
 * __arch_copy_in_user: the copy template, user memory on both sides.
 * The fix-up returns end - dst: the destination bytes not yet written.
 */
#include <asm/assembler.h>
#include <asm/uaccess.h>

#include "copy_template.S"

	copy_accessors user, user

	.text
/* x0 destination, x1 source, x2 count; returns the bytes not copied. */
	user_copy_routine __arch_copy_in_user
