/*
 * Error pointers: the top 4,095 values of the address space are never
 * valid objects, so a function returning a pointer can carry -errno there.
 */
#pragma once

#include <tovek/compiler.h>

#define MAX_ERRNO 4095

#define IS_ERR_VALUE(x) unlikely((unsigned long)(void *)(x) >= (unsigned long)-MAX_ERRNO)

static inline void *ERR_PTR(long error)
{
	return reinterpret_cast<void *>(error);
}

static inline long PTR_ERR(const void *ptr)
{
	return reinterpret_cast<long>(ptr);
}

static inline bool IS_ERR(const void *ptr)
{
	return IS_ERR_VALUE(reinterpret_cast<unsigned long>(ptr));
}

static inline bool IS_ERR_OR_NULL(const void *ptr)
{
	return unlikely(!ptr) || IS_ERR_VALUE(reinterpret_cast<unsigned long>(ptr));
}

/* Passes an error pointer on as another pointer type. */
static inline void *ERR_CAST(const void *ptr)
{
	return const_cast<void *>(ptr);
}

static inline int PTR_ERR_OR_ZERO(const void *ptr)
{
	return IS_ERR(ptr) ? static_cast<int>(PTR_ERR(ptr)) : 0;
}
