/* Kernel error numbers: the user-visible set. */
#pragma once
#include <uapi/tovek/errno.h>

/* Never seen by user space: the call is restarted after the signal. */
#define ERESTARTSYS 512
/* Restart the system call whatever the handler asks: the caller never sees it. */
#define ERESTARTNOINTR 513
/* A driver's probe found a dependency not ready yet: try again later. */
#define EPROBE_DEFER 517
