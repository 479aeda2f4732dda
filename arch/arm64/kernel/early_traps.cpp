/*
 * Reporting of exceptions taken before exception handling exists.
 * PENDING: exception dispatch, traps and fatal-error reporting.
 */
#include <tovek/kernel.h>

static constexpr const char *const vector_names[] = {
	"EL1t sync", "EL1t irq", "EL1t fiq", "EL1t serror",
	"EL1h sync", "EL1h irq", "EL1h fiq", "EL1h serror",
	"EL0 64-bit sync", "EL0 64-bit irq", "EL0 64-bit fiq", "EL0 64-bit serror",
	"EL0 32-bit sync", "EL0 32-bit irq", "EL0 32-bit fiq", "EL0 32-bit serror",
};
static_assert(ARRAY_SIZE(vector_names) == 16);

extern "C" __noreturn void early_exception(unsigned long kind, unsigned long esr,
					   unsigned long elr, unsigned long far)
{
	panic("Unhandled %s exception: ESR 0x%08lx ELR 0x%016lx FAR 0x%016lx",
	      vector_names[kind & 15], esr, elr, far);
}
