/*
 * The state of the speculative-execution mitigations, for the code that
 * decides it and the tests that stand in other CPUs and firmware.
 */
#pragma once

#include <asm/spectre.h>
#include <tovek/types.h>

extern "C" {
/* Spectre v2: no CPU needs hardening / hardening is in effect where needed. */
extern bool __spectrev2_safe;
extern bool __hardenbp_enab;
/* The early option "nospectre_v2". */
extern bool __nospectre_v2;

/* Store bypass: no CPU is affected. */
extern bool __ssb_safe;

/* Spectre-BHB: the worst state of any CPU, the largest loop count, firmware needed. */
extern int spectre_bhb_state;
extern u8 max_bhb_k;
extern bool system_affected;
}

/* The messages printed once per boot, each with its flag. */
struct spectre_messages_printed {
	bool v2_disabled;
	bool v2_fw_missing;
	bool ssbd_not_required;
	bool ssbd_cmdline;
	bool ssbd_no_conduit;
	bool bhb_disabled;
	bool bhb_bad_loop_count;
};
extern struct spectre_messages_printed spectre_printed;

/* The branch-history loop count a CPU of this model needs; 0 for none. */
u8 spectre_bhb_loop_count(u32 midr);
