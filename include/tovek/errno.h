/* Kernel error numbers: the user-visible set. */
#pragma once
#include <uapi/tovek/errno.h>

/* Never seen by user space: the call is restarted after the signal. */
#define ERESTARTSYS 512
