/*
 * Allocated formatting: measure, allocate, format again.
 */
#include <tovek/bug.h>
#include <tovek/kasprintf.h>
#include <tovek/kernel.h>
#include <tovek/slab.h>
#include <tovek/string.h>

/* The allocation is charged to the caller named by caller. */
static char *format_allocated(gfp_t gfp, const char *fmt, va_list args, unsigned long caller)
{
	va_list measure;

	va_copy(measure, args);
	int first = vsnprintf(nullptr, 0, fmt, measure);
	va_end(measure);
	if (first < 0)
		return nullptr;

	char *p = static_cast<char *>(
		__kmalloc_track_caller(static_cast<size_t>(first) + 1, gfp, caller));
	if (!p)
		return nullptr;

	// An argument that changed between the two passes gives a shorter or
	// truncated text; the string is still terminated and returned.
	int second = vsnprintf(p, static_cast<size_t>(first) + 1, fmt, args);
	WARN(first != second, "different return values (%u and %u) from vsnprintf(\"%s\", ...)\n",
	     static_cast<unsigned int>(first), static_cast<unsigned int>(second), fmt);
	return p;
}

#define RETURN_ADDRESS() reinterpret_cast<unsigned long>(__builtin_return_address(0))

extern "C" {

char *kvasprintf(gfp_t gfp, const char *fmt, va_list args)
{
	return format_allocated(gfp, fmt, args, RETURN_ADDRESS());
}

char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	char *p = format_allocated(gfp, fmt, args, RETURN_ADDRESS());
	va_end(args);
	return p;
}

/* A plain text or a lone "%s" needs no formatting: read-only text is not copied. */
const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list args)
{
	if (!strchr(fmt, '%'))
		return kstrdup_const(fmt, gfp);
	if (!strcmp(fmt, "%s"))
		return kstrdup_const(va_arg(args, const char *), gfp);
	return format_allocated(gfp, fmt, args, RETURN_ADDRESS());
}

const char *kasprintf_const(gfp_t gfp, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	const char *p = kvasprintf_const(gfp, fmt, args);
	va_end(args);
	return p;
}

}
