/*
 * The page-table isolation decision and the remapping walk, for the
 * capability code and the tests.
 */
#pragma once

#include <asm/cpufeature.h>
#include <tovek/types.h>

/*
 * Whether this CPU asks for isolation: unsafe, or forced by the option,
 * KASLR, the Cavium erratum or "mitigations=off". unmap_kernel_at_el0
 * also needs the means to do it.
 */
bool kpti_decide(const struct arm64_cpu_capabilities *entry, int scope);

/* The messages printed once per boot. */
struct kpti_messages_printed {
	bool forced;
	bool unavailable;
};
extern struct kpti_messages_printed kpti_printed;

extern "C" {
/*
 * The remapping's walk on its own: nG on every valid block and page
 * under pgd, tables reached at their physical address plus offset.
 */
void __kpti_mark_ng(u64 *pgd, unsigned long offset);
}
