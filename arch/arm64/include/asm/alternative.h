/*
 * Alternative instruction patching: the alt_instr record and the passes
 * that apply the records once the CPU capabilities are known. The
 * macros that emit records live in asm/alternative-macros.h.
 */
#pragma once

#include <asm/alternative-macros.h>

#ifndef __ASSEMBLY__

#include <tovek/types.h>

/* One record of .altinstructions; little-endian, read by the patcher only. */
struct alt_instr {
	s32 orig_offset;	// default sequence, relative to this field
	s32 alt_offset;		// replacement or callback, relative to this field
	u16 cpufeature;		// capability number, or ARM64_CB_PATCH
	u8 orig_len;		// bytes, a multiple of 4
	u8 alt_len;		// orig_len, or 0 for a callback
};
static_assert(sizeof(struct alt_instr) == ALT_ENTRY_SIZE);
static_assert(__builtin_offsetof(struct alt_instr, orig_offset) == ALT_ORIG_OFFSET);
static_assert(__builtin_offsetof(struct alt_instr, alt_offset) == ALT_ALT_OFFSET);
static_assert(__builtin_offsetof(struct alt_instr, cpufeature) == ALT_CPUFEATURE);
static_assert(__builtin_offsetof(struct alt_instr, orig_len) == ALT_ORIG_LEN);
static_assert(__builtin_offsetof(struct alt_instr, alt_len) == ALT_ALT_LEN);

/*
 * A patching callback: origptr is where the default sequence runs (for
 * address arithmetic), updptr where its nr_inst new instructions go,
 * holding the current ones on entry. It runs while the text it may be
 * rewriting is half done, so it calls nothing that is itself patched.
 */
typedef void (*alternative_cb_t)(struct alt_instr *alt, u32 *origptr, u32 *updptr, int nr_inst);

extern "C" {
extern struct alt_instr __alt_instructions[], __alt_instructions_end[];

/* Boot CPU, right after its capabilities are known: the boot-scope ones. */
void apply_boot_alternatives(void);
/* Once the capabilities are final: everything else, callbacks included. */
void apply_alternatives_all(void);
/* A module's own .altinstructions: all that the system has; no cache maintenance. */
void apply_alternatives_module(void *start, size_t length);
/* Whether the kernel's sequences for this capability have been patched. */
bool alternative_is_applied(u16 cpufeature);
}

#endif /* __ASSEMBLY__ */
