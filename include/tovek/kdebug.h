/* The die notifier: debuggers and crash tools see each oops first. */
#pragma once

#include <tovek/notifier.h>

struct pt_regs;

/* What the die chain's callbacks receive as data. */
struct die_args {
	struct pt_regs *regs;
	const char *str;
	long err;
	int trapnr;
	int signr;
};

enum die_val {
	DIE_UNUSED,
	DIE_OOPS = 1,
};

extern "C" {
int register_die_notifier(struct notifier_block *nb);
int unregister_die_notifier(struct notifier_block *nb);
/* Runs the die chain; the last result (NOTIFY_STOP: a callback handled the event). */
int notify_die(enum die_val val, const char *str, struct pt_regs *regs, long err, int trap, int sig);
}
