/*
 * CPU-wide policy the architecture code consults: how far the
 * speculative-execution mitigations go, and the reporters behind the
 * vulnerability files of the CPU devices.
 * PENDING(sysfs): the CPU devices and their "vulnerabilities" directory (driver
 * core, sysfs); the reporters already give the files' text.
 */
#pragma once

#include <tovek/types.h>

struct device;
struct device_attribute;

/* The "mitigations=" option. */
enum cpu_mitigations {
	CPU_MITIGATIONS_OFF = 0,
	CPU_MITIGATIONS_AUTO = 1,
	CPU_MITIGATIONS_AUTO_NOSMT = 2,
};

extern "C" {
/*
 * The CPU hot-plug lock: readers keep the set of online CPUs stable (a
 * per-CPU counter while no CPU comes or goes), the writer is the
 * hot-plug walk. It nests inside cpu_add_remove_lock and outside
 * cpuhp_state_mutex. Callbacks the walk runs hold it already: they use
 * the _cpuslocked forms.
 */
void cpus_read_lock(void);
void cpus_read_unlock(void);
/* Whether the read side was taken. */
bool cpus_read_trylock(void);
void cpus_write_lock(void);
void cpus_write_unlock(void);

extern enum cpu_mitigations cpu_mitigations;

/* "mitigations=off": every mitigation that may be skipped is skipped. */
bool cpu_mitigations_off(void);
/* "mitigations=auto,nosmt": mitigate, and turn SMT off where that is what it takes. */
bool cpu_mitigations_auto_nosmt(void);

/* Each writes one line into a page-sized buffer and returns its length. */
ssize_t cpu_show_meltdown(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_spectre_v1(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_spectre_v2(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_spec_store_bypass(struct device *dev, struct device_attribute *attr, char *buf);
}

/* Lock checking is not built: the callers' requirement is documented only. */
static inline void lockdep_assert_cpus_held(void) {}
