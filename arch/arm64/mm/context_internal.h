/*
 * What the ASID allocator shares with its tests only.
 *
 * Until per-CPU areas exist every CPU shares one copy of a per-CPU
 * variable, so "the ASID another CPU is running" cannot be shown through
 * the real variables. Every access of the allocator and the switch hooks
 * to active_asids, reserved_asids, cpu_not_lazy_tlb and the set of
 * possible CPUs goes through one view; a test points asid_percpu_override
 * at arrays of its own (indexed by CPU number) and sets it back to NULL.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/cpumask.h>
#include <tovek/types.h>

struct asid_percpu_view {
	atomic64_t *active;	       // active_asids of each CPU
	u64 *reserved;		       // reserved_asids of each CPU
	bool *not_lazy;		       // cpu_not_lazy_tlb of each CPU
	const struct cpumask *possible; // the CPUs a rollover visits
};

/* NULL: the real per-CPU variables and cpu_possible_mask. */
extern struct asid_percpu_view *asid_percpu_override;

extern "C" {
extern unsigned long *asid_map;
extern atomic64_t asid_generation;
extern struct cpumask tlb_flush_pending;
}

/* Where the next search of asid_map starts. */
extern u32 asid_alloc_cursor;

/* The ASID size an ID_AA64MMFR0_EL1 value gives (warns for an unknown size). */
u32 asid_bits_from_mmfr0(u64 mmfr0);
