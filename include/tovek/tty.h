/*
 * What the task side needs of terminals: a counted reference to a group's
 * controlling terminal.
 * PENDING(tty): the TTY layer. Until it exists no group has a terminal,
 * so the only reference to take is to none.
 */
#pragma once

#include <tovek/bug.h>

struct signal_struct;
struct tty_struct;

static inline struct tty_struct *tty_kref_get(struct tty_struct *tty)
{
	WARN_ON_ONCE(tty);
	return nullptr;
}

/* PENDING(audit): terminal auditing; nothing to inherit yet. */
static inline void tty_audit_fork(struct signal_struct *) {}

/* Drops a terminal reference; there are none to drop yet. */
static inline void tty_kref_put(struct tty_struct *tty)
{
	WARN_ON_ONCE(tty);
}

/* A session leader's exit detaches its controlling terminal; no session has one yet. */
static inline void disassociate_ctty(int on_exit) {}
