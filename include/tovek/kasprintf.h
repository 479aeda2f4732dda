/*
 * Formatting into a new allocation of exactly the needed size. The
 * results are kfree'd; those of the _const forms with kfree_const, since
 * they may be the read-only text itself.
 */
#pragma once

#include <tovek/compiler.h>
#include <tovek/gfp_types.h>
#include <stdarg.h>

extern "C" {
/* A terminated string, or NULL when memory runs out. */
char *kvasprintf(gfp_t gfp, const char *fmt, va_list args);
char *kasprintf(gfp_t gfp, const char *fmt, ...) __printf(2, 3);
const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list args);
const char *kasprintf_const(gfp_t gfp, const char *fmt, ...) __printf(2, 3);
}
