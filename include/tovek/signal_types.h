/*
 * The signal records a task and its thread group embed: signal sets,
 * pending queues and the handler slots.
 */
#pragma once

#include <tovek/list.h>
#include <tovek/types.h>

#define _NSIG 64
#define _NSIG_BPW 64
#define _NSIG_WORDS (_NSIG / _NSIG_BPW)

typedef struct {
	unsigned long sig[_NSIG_WORDS];
} sigset_t;

/* Signals waiting for a thread or a whole group: the queued records and their set. */
struct sigpending {
	struct list_head list;
	sigset_t signal;
};
static_assert(sizeof(struct sigpending) == 24);

typedef void (*__sighandler_t)(int);

#define SIG_DFL (reinterpret_cast<__sighandler_t>(0))
#define SIG_IGN (reinterpret_cast<__sighandler_t>(1))

/* One handler slot as the kernel keeps it. */
struct sigaction {
	__sighandler_t sa_handler;
	unsigned long sa_flags;
	void (*sa_restorer)(void);
	sigset_t sa_mask;
};

struct k_sigaction {
	struct sigaction sa;
};

static inline void sigemptyset(sigset_t *set)
{
	set->sig[0] = 0;
}

static inline void init_sigpending(struct sigpending *sig)
{
	sigemptyset(&sig->signal);
	INIT_LIST_HEAD(&sig->list);
}
