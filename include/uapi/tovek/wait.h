/* The options and id types of wait4 and waitid, as user space names them. */
#pragma once

#define WNOHANG 0x00000001
#define WUNTRACED 0x00000002
#define WSTOPPED WUNTRACED
#define WEXITED 0x00000004
#define WCONTINUED 0x00000008
#define WNOWAIT 0x01000000

/* Only the calling thread's children. */
#define __WNOTHREAD 0x20000000
/* Every child, clone or not. */
#define __WALL 0x40000000
/* Only clone children: exit signal other than SIGCHLD. */
#define __WCLONE 0x80000000

#define P_ALL 0
#define P_PID 1
#define P_PGID 2
#define P_PIDFD 3
