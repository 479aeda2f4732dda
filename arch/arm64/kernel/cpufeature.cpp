/* The system's capability bits. */
#include <asm/cpufeature.h>

extern "C" {
DECLARE_BITMAP(cpu_hwcaps, ARM64_NCAPS);
}
