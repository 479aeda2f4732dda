/* State of the SMCCC client shared with the PSCI client and the tests. */
#pragma once

#include <tovek/arm-smccc.h>

extern u32 smccc_version;
extern enum arm_smccc_conduit smccc_conduit;

/*
 * A firmware the tests stand in: when set, the call primitives hand
 * every call here (with the conduit it would have used) instead of
 * executing SMC or HVC.
 */
typedef void (*smccc_fake_firmware_t)(enum arm_smccc_conduit conduit, const unsigned long args[8],
				       struct arm_smccc_res *res);
extern smccc_fake_firmware_t smccc_fake_firmware;

/* The SoC identity strings, filled before the SoC device is registered. */
extern char smccc_soc_id_revision_str[12];
extern char smccc_soc_id_jep106_id_str[12];
extern char smccc_soc_id_str[20];

/* Reads and publishes the SoC identity; the exit undoes it (the tests run it again). */
int smccc_soc_init(void);
void smccc_soc_exit(void);
