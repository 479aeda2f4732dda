/* The flattened device tree as the boot path reads it. */
#pragma once

#include <tovek/types.h>

extern "C" {
extern void *initial_boot_params;
extern phys_addr_t initrd_start, initrd_end;
bool early_init_dt_scan(void *params);
const char *of_flat_dt_get_machine_name(void);
int early_init_dt_scan_chosen_stdout(void);
}
