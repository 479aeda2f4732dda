/* The PSCI firmware interface. */
#pragma once

#include <tovek/arm-smccc.h>

extern "C" {
extern enum arm_smccc_conduit psci_conduit;
int psci_dt_init(const void *fdt);
}
