/*
 * Descriptor tables of processes. Until the tables exist (see fdtable.h)
 * only the system-wide ceiling of a table's size lives here, which the
 * open-files limit may not exceed.
 */
#include <tovek/fdtable.h>

extern "C" {
// PENDING(sysctl): the fs.nr_open entry (64 to 2147483584).
unsigned int sysctl_nr_open = 1024 * 1024;
}
