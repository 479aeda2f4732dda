/* BRK and single-step hooks, and the BRK immediates in use. */
#pragma once

#include <tovek/list.h>
#include <tovek/types.h>

#define KPROBES_BRK_IMM 0x004
#define UPROBES_BRK_IMM 0x005
#define FAULT_BRK_IMM 0x100
#define KGDB_DYN_DBG_BRK_IMM 0x400
#define KGDB_COMPILED_DBG_BRK_IMM 0x401
#define BUG_BRK_IMM 0x800

/* The instruction the encoder returns when it cannot encode: BRK #0x100. */
#define AARCH64_BREAK_FAULT (0xd4200000 | (FAULT_BRK_IMM << 5))

/* Debug exception numbers: ESR bits 29-27. */
#define DBG_ESR_EVT(x) (((x) >> 27) & 0x7)
#define DBG_ESR_EVT_HWBP 0x0
#define DBG_ESR_EVT_HWSS 0x1
#define DBG_ESR_EVT_HWWP 0x2
#define DBG_ESR_EVT_BRK 0x6

#define DBG_HOOK_HANDLED 0
#define DBG_HOOK_ERROR 1

struct pt_regs;

struct break_hook {
	struct list_head node;
	int (*fn)(struct pt_regs *regs, unsigned long esr);
	u16 imm;
	u16 mask;
};

extern "C" {
void register_kernel_break_hook(struct break_hook *hook);
void unregister_kernel_break_hook(struct break_hook *hook);
void register_user_break_hook(struct break_hook *hook);
void unregister_user_break_hook(struct break_hook *hook);
int brk_handler(unsigned long unused, unsigned long esr, struct pt_regs *regs);
int early_brk64(unsigned long addr, unsigned long esr, struct pt_regs *regs);
void debug_traps_init(void);
void user_fastforward_single_step(struct task_struct *task);
}
