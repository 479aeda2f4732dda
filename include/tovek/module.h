/*
 * Loadable modules.
 * PENDING: the module loader; the kernel is one image with no modules.
 */
#pragma once

extern "C" {
/* The "Modules linked in:" line of crash reports. */
void print_modules(void);
}
