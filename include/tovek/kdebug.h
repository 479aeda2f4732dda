/* The die notifier: debuggers and crash tools see each oops first. */
#pragma once

#include <tovek/notifier.h>

struct pt_regs;

enum die_val {
	DIE_UNUSED,
	DIE_OOPS = 1,
};

extern "C" {
int notify_die(enum die_val val, const char *str, struct pt_regs *regs, long err, int trap, int sig);
}
