/*
 * The PE/COFF entry point that UEFI firmware calls.
 * PENDING: the EFI stub. Until it exists, starting the image from UEFI
 * firmware fails with EFI_LOAD_ERROR instead of pretending to boot.
 */
#include <asm/assembler.h>

#define EFI_LOAD_ERROR 0x8000000000000001

	.text
SYM_FUNC_START(pe_boot_entry)
	mov_q	x0, EFI_LOAD_ERROR
	ret
SYM_FUNC_END(pe_boot_entry)
