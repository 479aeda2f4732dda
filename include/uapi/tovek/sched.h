/* Clone flags, as user space sees them. */
#pragma once

#define CSIGNAL 0x000000ff      /* the signal sent to the parent at exit */
#define CLONE_VM 0x00000100
#define CLONE_FS 0x00000200
#define CLONE_FILES 0x00000400
#define CLONE_SIGHAND 0x00000800
