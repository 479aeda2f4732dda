/*
 * What the architecture reads from the ACPI tables.
 * PENDING(acpi): ACPI table parsing; until then no ACPI table declares anything.
 */
#pragma once

/* The FADT boot flags declare PSCI compliance. */
static inline bool acpi_psci_present(void)
{
	return false;
}

/* The FADT boot flags ask for HVC as PSCI's call instruction. */
static inline bool acpi_psci_use_hvc(void)
{
	return false;
}
