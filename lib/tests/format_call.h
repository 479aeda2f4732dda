/*
 * Calls a va_list formatter with variadic arguments. Formats in the tests
 * are table data: the compiler's format check would refuse the odd ones
 * on purpose, so the calls go through this unchecked wrapper.
 */
#pragma once

#include <tovek/types.h>
#include <stdarg.h>

template <typename Out, int (*vformat)(Out *, size_t, const char *, va_list)>
int call_with_args(Out *out, size_t size, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	int ret = vformat(out, size, fmt, args);
	va_end(args);
	return ret;
}
