/*
 * BUG and WARN sites: a BRK #0x800 instruction plus a bug-table entry that
 * names the file, the line and the kind of site. The BRK handler finds
 * the entry by the trapping address.
 */
#pragma once

#include <tovek/const.h>
#ifndef __ASSEMBLY__
#include <tovek/compiler.h>
#endif

#define BUG_BRK_IMM 0x800

/* Opens every warning and bug report. */
#define CUT_HERE "------------[ cut here ]------------\n"

#define BUGFLAG_WARNING (1 << 0)
#define BUGFLAG_ONCE (1 << 1)
#define BUGFLAG_DONE (1 << 2)
#define BUGFLAG_NO_CUT_HERE (1 << 3)
#define BUGFLAG_TAINT(taint) ((taint) << 8)
#define BUG_GET_TAINT(bug) ((bug)->flags >> 8)

#define TAINT_CPU_OUT_OF_SPEC 2
#define TAINT_BAD_PAGE 5
#define TAINT_USER 6
#define TAINT_DIE 7
#define TAINT_WARN 9
#define TAINT_FIRMWARE_WORKAROUND 11

/* One entry: relative addresses, so the table needs no relocation. */
#define __BUG_ENTRY(flags)                                                   \
	".pushsection __bug_table, \"aw\"\n"                                 \
	".balign 4\n"                                                        \
	"14470:	.long 14471f - 14470b\n"                                     \
	"	.long 14472f - 14470b\n"                                     \
	"	.short %c0\n"                                                \
	"	.short %c1\n"                                                \
	".popsection\n"                                                      \
	".pushsection .rodata.bug_file, \"a\"\n"                  \
	"14472:	.asciz \"" __FILE__ "\"\n"                                   \
	".popsection\n"                                                      \
	"14471:	brk " __stringify(BUG_BRK_IMM) "\n"

#define __BUG_FLAGS(flags) \
	asm volatile(__BUG_ENTRY(flags) : : "i"(__LINE__), "i"(flags))

#define BUG() do { __BUG_FLAGS(0); __builtin_unreachable(); } while (0)
#define BUG_ON(cond) do { if (unlikely(cond)) BUG(); } while (0)

#define __WARN_FLAGS(flags) __BUG_FLAGS(BUGFLAG_WARNING | (flags))
#define __WARN() __WARN_FLAGS(BUGFLAG_TAINT(TAINT_WARN))

#define WARN_ON(condition) ({                                                \
	bool __ret_warn_on = !!(condition);                                  \
	if (unlikely(__ret_warn_on))                                         \
		__WARN();                                                    \
	unlikely(__ret_warn_on);                                             \
})

#define WARN_ON_ONCE(condition) ({                                           \
	bool __ret_warn_on = !!(condition);                                  \
	if (unlikely(__ret_warn_on))                                         \
		__WARN_FLAGS(BUGFLAG_ONCE | BUGFLAG_TAINT(TAINT_WARN));      \
	unlikely(__ret_warn_on);                                             \
})

/* A warning with a message that taints the kernel with the given flag. */
#define WARN_TAINT(condition, taint, fmt, ...) ({                            \
	bool __ret_warn_on = !!(condition);                                  \
	if (unlikely(__ret_warn_on)) {                                       \
		__warn_printk(fmt, ##__VA_ARGS__);                           \
		__WARN_FLAGS(BUGFLAG_NO_CUT_HERE | BUGFLAG_TAINT(taint));    \
	}                                                                    \
	unlikely(__ret_warn_on);                                             \
})

#define WARN(condition, fmt, ...) WARN_TAINT(condition, TAINT_WARN, fmt, ##__VA_ARGS__)

/* A warning with a message, printed the first time only: the flag is set before printing. */
#define WARN_ONCE(condition, fmt, ...) ({                                    \
	static bool __section(".data.once") __warned;                        \
	bool __ret_warn_once = !!(condition);                                \
	if (unlikely(__ret_warn_once && !__warned)) {                        \
		__warned = true;                                             \
		WARN(1, fmt, ##__VA_ARGS__);                                 \
	}                                                                    \
	unlikely(__ret_warn_once);                                           \
})

#ifndef __ASSEMBLY__
#include <tovek/types.h>
#include <stdarg.h>

struct bug_entry {
	s32 bug_addr_disp;
	s32 file_disp;
	u16 line;
	u16 flags;
};
static_assert(sizeof(struct bug_entry) == 12);

enum bug_trap_type {
	BUG_TRAP_TYPE_NONE = 0,
	BUG_TRAP_TYPE_WARN = 1,
	BUG_TRAP_TYPE_BUG = 2,
};

struct pt_regs;

/* The message of a warning that __warn prints itself. */
struct warn_args {
	const char *fmt;
	va_list args;
};

extern "C" {
extern struct bug_entry __start___bug_table[], __stop___bug_table[];
enum bug_trap_type report_bug(unsigned long bug_addr, struct pt_regs *regs);
struct bug_entry *find_bug(unsigned long bug_addr);
int is_valid_bugaddr(unsigned long addr);
void __warn_printk(const char *fmt, ...) __printf(1, 2);
void __warn(const char *file, int line, void *caller, unsigned taint, struct pt_regs *regs,
	    struct warn_args *args);
/* Lets every once-warning fire again. */
void generic_bug_clear_once(void);
}

static inline unsigned long bug_addr(const struct bug_entry *bug)
{
	return reinterpret_cast<unsigned long>(bug) + bug->bug_addr_disp;
}

static inline const char *bug_file(const struct bug_entry *bug)
{
	return reinterpret_cast<const char *>(bug) + bug->file_disp;
}
#endif
