/* Constants shared by C++, assembly and the linker script. */
#pragma once

#ifdef __ASSEMBLY__
#define _AC(X, Y) X
#else
#define __AC(X, Y) (X##Y)
#define _AC(X, Y) __AC(X, Y)
#endif

/* The text of a macro's value, for assembly written inside strings. */
#define __stringify_1(x) #x
#define __stringify(x) __stringify_1(x)

#define _UL(x) (_AC(x, UL))
#define _ULL(x) (_AC(x, ULL))
#define UL(x) (_UL(x))
#define ULL(x) (_ULL(x))

#define SZ_4K 0x1000
#define SZ_64K 0x10000
#define SZ_1M _AC(0x100000, UL)
#define SZ_2M 0x200000
#define SZ_4M _AC(0x400000, UL)
#define SZ_8M _AC(0x800000, UL)
#define SZ_16M _AC(0x1000000, UL)
#define SZ_128M 0x8000000
#define SZ_512M _AC(0x20000000, UL)
#define SZ_1G _AC(0x40000000, UL)
#define SZ_4G _AC(0x100000000, ULL)
