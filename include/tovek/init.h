/*
 * Start-up code and data, and the initcall levels that kernel_init runs in
 * order. Init sections are freed before the first user program runs.
 */
#pragma once

#include <tovek/compiler.h>

#define __init __section(".init.text")
#define __initdata __section(".init.data")
/* Apart from __initdata: a const and a writable object cannot share a section. */
#define __initconst __section(".init.rodata")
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

/*
 * Command-line options with a set-up function. `str` ends in "=" when the
 * option takes a value; the function gets the text after `str`. Early
 * options are applied while the kernel is still being set up; for the
 * others a non-zero result means the word was consumed.
 */
struct obs_kernel_param {
	const char *str;
	int (*setup_func)(char *);
	int early;
};

#define __setup_param(str, unique_id, fn, early)                                           \
	static const char __setup_str_##unique_id[] __initconst = str;                     \
	static struct obs_kernel_param __setup_##unique_id __used __section(".init.setup") \
		__aligned(sizeof(long)) = { __setup_str_##unique_id, fn, early }

#define __setup(str, fn) __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

extern "C" {
extern char boot_command_line[COMMAND_LINE_SIZE];
extern char *saved_command_line;
extern const struct obs_kernel_param __setup_start[], __setup_end[];

/* The early options of boot_command_line, applied once; later calls return at once. */
void parse_early_param(void);
/* The early pass over any line, which it splits in place. */
void parse_early_options(char *cmdline);

/* Start-up options: "reset_devices", and "rodata=" (write-protect read-only data). */
extern int reset_devices;
extern bool rodata_enabled;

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
