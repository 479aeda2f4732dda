/*
 * Module requests: asking the user-space module loader, run as a helper
 * program, to load a module by name.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/compiler.h>
#include <tovek/umh.h>

/* The most helpers that module requests run at once. */
#define MAX_KMOD_CONCURRENT 50
/* How long a request waits for a free helper slot, in seconds. */
#define MAX_KMOD_ALL_BUSY_TIMEOUT 5

extern "C" {
/* The loader program; an empty string switches module requests off. */
extern char modprobe_path[256];
/* Free helper slots, from MAX_KMOD_CONCURRENT down to 0. */
extern atomic_t kmod_concurrent_max;

/*
 * Asks for the module named by fmt. wait: return once the loader has
 * ended, with its result; otherwise once it has started. 0 or the
 * loader's result, or a negative error.
 */
int __request_module(bool wait, const char *fmt, ...) __printf(2, 3);
}

#define request_module(fmt, ...) __request_module(true, fmt, ##__VA_ARGS__)
