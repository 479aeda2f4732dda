/* Formatting, panic and the odds and ends most files need. */
#pragma once

#include <tovek/compiler.h>
#include <tovek/printk.h>
#include <stdarg.h>

extern "C" {
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
int snprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int scnprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);

void panic(const char *fmt, ...) __printf(1, 2) __noreturn;
extern int panic_timeout;

void machine_power_off(void) __noreturn;
void machine_restart(const char *cmd) __noreturn;
void machine_halt(void) __noreturn;
}
