/*
 * Start-up code and data, and the initcall levels that kernel_init runs in
 * order. Init sections are freed before the first user program runs.
 */
#pragma once

#include <tovek/compiler.h>

#define __init __section(".init.text")
#define __initdata __section(".init.data")
#define __initconst __section(".init.data")
#define __page_aligned_bss __section(".bss..page_aligned") __aligned(PAGE_SIZE)

typedef int (*initcall_t)(void);

#define __define_initcall(fn, level)                                              \
	static initcall_t __initcall_##fn##level __used __section(".initcall" #level ".init") = fn

#define early_initcall(fn) __define_initcall(fn, early)
#define pure_initcall(fn) __define_initcall(fn, 0)
#define core_initcall(fn) __define_initcall(fn, 1)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define arch_initcall(fn) __define_initcall(fn, 3)
#define subsys_initcall(fn) __define_initcall(fn, 4)
#define fs_initcall(fn) __define_initcall(fn, 5)
#define rootfs_initcall(fn) __define_initcall(fn, rootfs)
#define device_initcall(fn) __define_initcall(fn, 6)
#define late_initcall(fn) __define_initcall(fn, 7)

#define COMMAND_LINE_SIZE 2048

extern "C" {
extern char boot_command_line[COMMAND_LINE_SIZE];
extern char *saved_command_line;

extern initcall_t __initcall_start[], __initcall0_start[], __initcall1_start[],
	__initcall2_start[], __initcall3_start[], __initcall4_start[], __initcall5_start[],
	__initcall6_start[], __initcall7_start[], __initcall_end[];

enum system_states {
	SYSTEM_BOOTING,
	SYSTEM_SCHEDULING,
	SYSTEM_FREEING_INITMEM,
	SYSTEM_RUNNING,
	SYSTEM_HALT,
	SYSTEM_POWER_OFF,
	SYSTEM_RESTART,
	SYSTEM_SUSPEND,
};
extern enum system_states system_state;
extern bool early_boot_irqs_disabled;

void start_kernel(void) __noreturn;
}
