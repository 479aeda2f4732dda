/*
 * Consoles: output devices that receive kernel messages as text. Boot
 * consoles print from the first moments of start-up and give way to the
 * first real preferred console.
 */
#pragma once

#include <tovek/types.h>

struct tty_driver;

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

#define CON_PRINTBUFFER 0x01
#define CON_CONSDEV 0x02
#define CON_ENABLED 0x04
#define CON_BOOT 0x08
#define CON_ANYTIME 0x10
#define CON_BRL 0x20
#define CON_EXTENDED 0x40

/* The flag names the log code uses. */
#define CONSOLE_BACKLOG CON_PRINTBUFFER
#define CONSOLE_PRIMARY CON_CONSDEV
#define CONSOLE_ENABLED CON_ENABLED
#define CONSOLE_BOOT CON_BOOT
#define CONSOLE_ANYTIME CON_ANYTIME
#define CONSOLE_BRAILLE CON_BRL
#define CONSOLE_EXTENDED CON_EXTENDED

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

void console_lock(void);
int console_trylock(void);
void console_unlock(void);
int is_console_locked(void);
void console_conditional_schedule(void);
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
