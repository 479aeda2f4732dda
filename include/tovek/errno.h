/* Kernel error numbers: the user-visible set. */
#pragma once
#include <uapi/tovek/errno.h>
