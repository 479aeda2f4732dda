/*
 * Names of flag words for reports: page flags, region flags and the
 * allocation flags, as the %pGp, %pGv and %pGg forms of the formatter
 * print them.
 */
#include <tovek/gfp_types.h>
#include <tovek/mm_types.h>
#include <tovek/mmdebug.h>
#include <tovek/page-flags.h>

extern "C" {
/* One row per page-flag bit, in bit order. */
constexpr struct trace_print_flags pageflag_names[] = {
	{ 1UL << PG_locked, "locked" },
	{ 1UL << PG_error, "error" },
	{ 1UL << PG_referenced, "referenced" },
	{ 1UL << PG_uptodate, "uptodate" },
	{ 1UL << PG_dirty, "dirty" },
	{ 1UL << PG_lru, "lru" },
	{ 1UL << PG_active, "active" },
	{ 1UL << PG_waiters, "waiters" },
	{ 1UL << PG_slab, "slab" },
	{ 1UL << PG_owner_priv_1, "owner_priv_1" },
	{ 1UL << PG_arch_1, "arch_1" },
	{ 1UL << PG_reserved, "reserved" },
	{ 1UL << PG_private, "private" },
	{ 1UL << PG_private_2, "private_2" },
	{ 1UL << PG_writeback, "writeback" },
	{ 1UL << PG_head, "head" },
	{ 1UL << PG_mappedtodisk, "mappedtodisk" },
	{ 1UL << PG_reclaim, "reclaim" },
	{ 1UL << PG_swapbacked, "swapbacked" },
	{ 1UL << PG_unevictable, "unevictable" },
	{ 1UL << PG_mlocked, "mlocked" },
	{ 1UL << PG_hwpoison, "hwpoison" },
	{ 1UL << PG_young, "young" },
	{ 1UL << PG_idle, "idle" },
	{ 1UL << PG_workingset, "workingset" },
	{ 0, nullptr },
};

/* One row per region-flag bit with a name; 0x800000 and 0x8000000 have none. */
constexpr struct trace_print_flags vmaflag_names[] = {
	{ VM_READ, "read" },
	{ VM_WRITE, "write" },
	{ VM_EXEC, "exec" },
	{ VM_SHARED, "shared" },
	{ VM_MAYREAD, "mayread" },
	{ VM_MAYWRITE, "maywrite" },
	{ VM_MAYEXEC, "mayexec" },
	{ VM_MAYSHARE, "mayshare" },
	{ VM_GROWSDOWN, "growsdown" },
	{ VM_UFFD_MISSING, "uffd_missing" },
	{ VM_PFNMAP, "pfnmap" },
	{ VM_DENYWRITE, "denywrite" },
	{ VM_UFFD_WP, "uffd_wp" },
	{ VM_LOCKED, "locked" },
	{ VM_IO, "io" },
	{ VM_SEQ_READ, "seqread" },
	{ VM_RAND_READ, "randread" },
	{ VM_DONTCOPY, "dontcopy" },
	{ VM_DONTEXPAND, "dontexpand" },
	{ VM_LOCKONFAULT, "lockonfault" },
	{ VM_ACCOUNT, "account" },
	{ VM_NORESERVE, "noreserve" },
	{ VM_HUGETLB, "hugetlb" },
	{ VM_ARCH_1, "arch_1" },
	{ VM_WIPEONFORK, "wipeonfork" },
	{ VM_DONTDUMP, "dontdump" },
	{ VM_MIXEDMAP, "mixedmap" },
	{ VM_HUGEPAGE, "hugepage" },
	{ VM_NOHUGEPAGE, "nohugepage" },
	{ VM_MERGEABLE, "mergeable" },
	{ 0, nullptr },
};

/* Composites first, so a request prints as the name its caller wrote; single bits name the rest. */
constexpr struct trace_print_flags gfpflag_names[] = {
	{ GFP_TRANSHUGE, "GFP_TRANSHUGE" },
	{ GFP_TRANSHUGE_LIGHT, "GFP_TRANSHUGE_LIGHT" },
	{ GFP_HIGHUSER_MOVABLE, "GFP_HIGHUSER_MOVABLE" },
	{ GFP_HIGHUSER, "GFP_HIGHUSER" },
	{ GFP_USER, "GFP_USER" },
	{ GFP_KERNEL_ACCOUNT, "GFP_KERNEL_ACCOUNT" },
	{ GFP_KERNEL, "GFP_KERNEL" },
	{ GFP_NOFS, "GFP_NOFS" },
	{ GFP_ATOMIC, "GFP_ATOMIC" },
	{ GFP_NOIO, "GFP_NOIO" },
	{ GFP_NOWAIT, "GFP_NOWAIT" },
	{ GFP_DMA, "GFP_DMA" },
	{ __GFP_HIGHMEM, "__GFP_HIGHMEM" },
	{ GFP_DMA32, "GFP_DMA32" },
	{ __GFP_MOVABLE, "__GFP_MOVABLE" },
	{ __GFP_RECLAIMABLE, "__GFP_RECLAIMABLE" },
	{ __GFP_HIGH, "__GFP_HIGH" },
	{ __GFP_IO, "__GFP_IO" },
	{ __GFP_FS, "__GFP_FS" },
	{ __GFP_WRITE, "__GFP_WRITE" },
	{ __GFP_NOWARN, "__GFP_NOWARN" },
	{ __GFP_RETRY_MAYFAIL, "__GFP_RETRY_MAYFAIL" },
	{ __GFP_NOFAIL, "__GFP_NOFAIL" },
	{ __GFP_NORETRY, "__GFP_NORETRY" },
	{ __GFP_MEMALLOC, "__GFP_MEMALLOC" },
	{ __GFP_COMP, "__GFP_COMP" },
	{ __GFP_ZERO, "__GFP_ZERO" },
	{ __GFP_NOMEMALLOC, "__GFP_NOMEMALLOC" },
	{ __GFP_HARDWALL, "__GFP_HARDWALL" },
	{ __GFP_THISNODE, "__GFP_THISNODE" },
	{ __GFP_ATOMIC, "__GFP_ATOMIC" },
	{ __GFP_ACCOUNT, "__GFP_ACCOUNT" },
	{ __GFP_RECLAIM, "__GFP_RECLAIM" },
	{ __GFP_DIRECT_RECLAIM, "__GFP_DIRECT_RECLAIM" },
	{ __GFP_KSWAPD_RECLAIM, "__GFP_KSWAPD_RECLAIM" },
	{ 0, nullptr },
};
}

/* Every defined bit has a row of its own. */
static constexpr bool every_gfp_bit_named()
{
	unsigned long named = 0;
	for (const auto &row : gfpflag_names) {
		if (row.mask && !(row.mask & (row.mask - 1)))
			named |= row.mask;
	}
	return named == __GFP_BITS_MASK;
}
static_assert(every_gfp_bit_named());

/* One row per bit: every page flag, and every region flag that has a name. */
static constexpr bool one_row_per_bit(const struct trace_print_flags *rows, unsigned long want)
{
	unsigned long named = 0;
	for (; rows->name; rows++) {
		if (named & rows->mask)
			return false;
		named |= rows->mask;
	}
	return named == want;
}
static_assert(one_row_per_bit(pageflag_names, PAGEFLAGS_MASK));
static_assert(one_row_per_bit(vmaflag_names, 0xffffffffUL & ~0x00800000UL & ~0x08000000UL));
