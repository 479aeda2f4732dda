/* Execution-domain flags of a task's personality. */
#pragma once

/* uname reports a 2.6 release, for programs that cannot parse a newer one. */
#define UNAME26 0x0020000
