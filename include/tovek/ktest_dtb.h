/*
 * Device-tree fixtures of the in-kernel tests. A file NAME.dts in any
 * tests/ folder is compiled at build time and built into the test image;
 * KTEST_DTB(NAME) declares it and ktest_dtb(NAME) gives its bytes.
 */
#pragma once

#include <tovek/types.h>

struct ktest_dtb {
	const void *blob;
	size_t size;
};

#define KTEST_DTB(name) extern "C" const unsigned char __dtb_##name##_begin[], __dtb_##name##_end[]

#define ktest_dtb(name) \
	(ktest_dtb{ __dtb_##name##_begin, static_cast<size_t>(__dtb_##name##_end - __dtb_##name##_begin) })
