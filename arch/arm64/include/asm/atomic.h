/*
 * The atomic_t and atomic64_t read-modify-write operations: every one is
 * an atomic call site of asm/atomic_lse.h, the LL/SC call patched into its
 * LSE sequence where the system has LSE. Not for direct inclusion: use
 * <tovek/atomic.h>.
 */
#pragma once

#include <asm/atomic_lse.h>
