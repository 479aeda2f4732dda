/*
 * Shared by the errata table, the speculative-execution mitigations and
 * the page-table isolation decision: the model matchers and the model
 * lists more than one of them consults.
 */
#pragma once

#include <asm/cpufeature.h>
#include <asm/cputype.h>

extern "C" {
/* The CPU's model is in entry->midr_range, and not one of entry->fixed_revs. */
bool is_affected_midr_range(const struct arm64_cpu_capabilities *entry, int scope);
bool is_affected_midr_range_list(const struct arm64_cpu_capabilities *entry, int scope);
/* A Qualcomm Kryo: implementer Qualcomm, part 0x2xx, any variant. */
bool is_kryo_midr(const struct arm64_cpu_capabilities *entry, int scope);
/* Any entry of entry->match_list matches, tried in order. */
bool cpucap_multi_entry_cap_matches(const struct arm64_cpu_capabilities *entry, int scope);
}

/* Cavium erratum 27456: these CPUs must not run the kernel unmapped at EL0. */
extern const struct midr_range cavium_erratum_27456_cpus[];
