/* The guard page: an early-ioremap fixmap slot, idle after boot, with nothing mapped after it. */
#include "guard_page.h"

#include <asm/fixmap.h>
#include <asm/memory.h>
#include <asm/sysreg.h>
#include <tovek/ktest.h>
#include <tovek/string.h>

namespace {
alignas(SZ_64K) unsigned char guard_backing[SZ_64K];

// The early-ioremap slots are unused once boot is done; the slot above the
// highest one stays empty, so it is the guard.
constexpr enum fixed_addresses guard_slot = FIX_BTMAP_BEGIN;

bool va_is_mapped(unsigned long va)
{
	asm volatile("at s1e1r, %0" : : "r"(va));
	isb();
	return !(read_sysreg(par_el1) & 1);
}
} // namespace

guard_page::guard_page(struct ktest *t) : end(nullptr)
{
	unsigned long va = fix_to_virt(guard_slot);

	memset(guard_backing, 0, sizeof(guard_backing));
	__set_fixmap(guard_slot, __pa_symbol(guard_backing), prot_kernel(PROT_NORMAL));
	if (!va_is_mapped(va) || va_is_mapped(va + SZ_64K)) {
		ktest_skip(t, "no unmapped page after the test page");
		return;
	}
	end = reinterpret_cast<unsigned char *>(va) + SZ_64K;
}

guard_page::~guard_page()
{
	clear_fixmap(guard_slot);
}
