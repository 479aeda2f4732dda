/*
 * Copies between normal memory and device memory. The device side is
 * reached one access at a time through the device accessors: single
 * bytes until it is 8-byte aligned, then 8-byte accesses while at least
 * eight bytes remain, then single bytes. Devices see no access wider than
 * they were asked for and none that straddles an 8-byte boundary.
 */
#include <asm/io.h>
#include <tovek/compiler.h>

/* The normal-memory side may be unaligned. */
static inline u64 load_u64(const u8 *p)
{
	u64 v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}

static inline void store_u64(u8 *p, u64 v)
{
	__builtin_memcpy(p, &v, sizeof(v));
}

extern "C" {

void __memcpy_fromio(void *to, const volatile void *from, size_t count)
{
	u8 *dst = static_cast<u8 *>(to);
	const volatile u8 *src = static_cast<const volatile u8 *>(from);

	while (count && !IS_ALIGNED(reinterpret_cast<unsigned long>(src), 8)) {
		*dst++ = __raw_readb(src++);
		count--;
	}
	while (count >= 8) {
		store_u64(dst, __raw_readq(src));
		dst += 8;
		src += 8;
		count -= 8;
	}
	while (count) {
		*dst++ = __raw_readb(src++);
		count--;
	}
}

void __memcpy_toio(volatile void *to, const void *from, size_t count)
{
	volatile u8 *dst = static_cast<volatile u8 *>(to);
	const u8 *src = static_cast<const u8 *>(from);

	while (count && !IS_ALIGNED(reinterpret_cast<unsigned long>(dst), 8)) {
		__raw_writeb(*src++, dst++);
		count--;
	}
	while (count >= 8) {
		__raw_writeq(load_u64(src), dst);
		dst += 8;
		src += 8;
		count -= 8;
	}
	while (count) {
		__raw_writeb(*src++, dst++);
		count--;
	}
}

void __memset_io(volatile void *dst, int c, size_t count)
{
	volatile u8 *p = static_cast<volatile u8 *>(dst);
	u64 qc = static_cast<u8>(c);

	qc |= qc << 8;
	qc |= qc << 16;
	qc |= qc << 32;

	while (count && !IS_ALIGNED(reinterpret_cast<unsigned long>(p), 8)) {
		__raw_writeb(static_cast<u8>(c), p++);
		count--;
	}
	while (count >= 8) {
		__raw_writeq(qc, p);
		p += 8;
		count -= 8;
	}
	while (count) {
		__raw_writeb(static_cast<u8>(c), p++);
		count--;
	}
}

}
