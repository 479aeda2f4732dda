/*
 * The flattened device-tree library (Debian's libfdt, linked as a
 * dependency). It is built for user space and uses FP/SIMD registers.
 * PENDING: wrap the calls in kernel FP/SIMD sections once FP/SIMD state
 * is managed; until then every call runs on the boot CPU with the MMU on
 * and FP/SIMD enabled, before any user FP/SIMD state exists.
 */
#pragma once

extern "C" {
#include <libfdt.h>
}
