/*
 * Reading and rewriting kernel instructions. Text stays mapped read-only;
 * every write goes through a temporary writable alias in the text-poke
 * fixmap slot.
 */
#pragma once

#include <tovek/compiler.h>
#include <tovek/spinlock_types.h>
#include <tovek/types.h>

extern "C" {
/* 0 and the little-endian word at addr in *insnp, or -EFAULT. */
int aarch64_insn_read(void *addr, u32 *insnp);
/* Writes one instruction without cache maintenance: 0 or -EFAULT. */
int aarch64_insn_write(void *addr, u32 insn);
/*
 * Writes one instruction and makes it visible to instruction fetch on
 * every CPU. Only for code no other CPU can be executing, or where one
 * aligned word replaced by another is safe (a NOP and a B, say).
 * -EINVAL for a misaligned addr.
 */
int aarch64_insn_patch_text_nosync(void *addr, u32 insn);
/*
 * Writes cnt instructions while every other CPU waits outside the text
 * being changed. Stops at the first failure and returns it; -EINVAL when
 * cnt <= 0.
 */
int aarch64_insn_patch_text(void *addrs[], u32 insns[], int cnt);
/* The per-CPU step of the above (arg: struct aarch64_insn_patch). */
int aarch64_insn_patch_text_cb(void *arg);

/* Guards the one text-poke slot; named here only for the declarations below. */
extern raw_spinlock_t patch_lock;

/*
 * A pass of several writes under one hold of the text-poke slot, for
 * rewriting code the writer itself runs (locks, interrupt masking): no
 * half-rewritten sequence runs between two writes. begin takes patch_lock
 * with interrupts masked; write_held writes like aarch64_insn_write; end
 * clears the slot and releases the lock. The caller brings the
 * instruction cache up to date before end, and calls nothing in between
 * that it may be rewriting.
 */
unsigned long aarch64_insn_poke_begin(void) __acquires(patch_lock);
int aarch64_insn_write_held(void *addr, u32 insn) __must_hold(patch_lock);
void aarch64_insn_poke_end(unsigned long flags) __releases(patch_lock);
}
