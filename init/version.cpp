/* The version banner, printed first by start_kernel. */
#include <generated/compile.h>

extern "C" {
extern const char tovek_banner[];
const char tovek_banner[] = UTS_SYSNAME " version " UTS_RELEASE " (" TOVEK_COMPILE_BY "@" TOVEK_COMPILE_HOST
			    ") (" __VERSION__ ") " UTS_VERSION "\n";
}
