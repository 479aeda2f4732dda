/*
 * Consoles: output devices that receive kernel messages as text. Boot
 * consoles print from the first moments of start-up and give way to the
 * first real preferred console.
 */
#pragma once

#include <tovek/compiler.h>
#include <tovek/types.h>

struct tty_driver;
struct __capability("semaphore") semaphore;

struct console {
	char name[16];
	void (*write)(struct console *con, const char *text, unsigned int len);
	int (*read)(struct console *con, char *buf, unsigned int len);
	struct tty_driver *(*device)(struct console *con, int *index);
	void (*unblank)(void);
	int (*setup)(struct console *con, char *options);
	int (*exit)(struct console *con);
	int (*match)(struct console *con, char *name, int idx, char *options);
	short flags;
	short index;
	int cflag;
	void *data;
	struct console *next;
};
static_assert(__builtin_offsetof(struct console, flags) == 72);
static_assert(__builtin_offsetof(struct console, next) == 88);

/* Bits of console.flags. */
#define CONSOLE_BACKLOG 0x01  // on registration, print the retained log to it first
#define CONSOLE_PRIMARY 0x02  // head of the list; its tty is /dev/console
#define CONSOLE_ENABLED 0x04  // receives output
#define CONSOLE_BOOT 0x08     // early console, gives way to the first real primary one
#define CONSOLE_ANYTIME 0x10  // may print on a CPU that is not online yet
#define CONSOLE_BRAILLE 0x20  // served elsewhere: never gets log output here
#define CONSOLE_EXTENDED 0x40 // gets records in the kmsg record format

enum con_flush_mode {
	CONSOLE_FLUSH_PENDING,
	CONSOLE_REPLAY_ALL,
};

typedef int (*console_initcall_t)(void);

/* Consoles that exist before the driver model: run by console_init. */
#define console_initcall(fn) \
	static console_initcall_t __initcall_##fn __used __section(".con_initcall.init") = fn

extern "C" {
extern struct console *console_drivers;
extern int console_set_on_cmdline;

void register_console(struct console *newcon);
int unregister_console(struct console *console);
int add_preferred_console(char *name, int idx, char *options);

/*
 * The console lock: its holder prints every pending record to the
 * consoles, and the console list changes only under it.
 */
extern struct semaphore console_sem;
void console_lock(void) __acquires(console_sem);
int console_trylock(void) __cond_acquires(true, console_sem);
/* Prints what is pending, then releases (or hands the lock to a CPU that waits for it). */
void console_unlock(void) __releases(console_sem);
int is_console_locked(void);
/* A long loop under the console lock offers the CPU between its steps. */
void console_conditional_schedule(void) __must_hold(console_sem);
void console_unblank(void);
void console_flush_on_panic(enum con_flush_mode mode);
struct tty_driver *console_device(int *index);
void console_stop(struct console *console);
void console_start(struct console *console);
void suspend_console(void);
void resume_console(void);
void console_init(void);

extern console_initcall_t __con_initcall_start[], __con_initcall_end[];
}
