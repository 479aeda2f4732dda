/*
 * The identity calls: the bodies that set the caller's uids and gids
 * (also called by the 16-bit id calls) and the getters. An id of -1 in a
 * setter leaves that id as it is.
 */
#pragma once

#include <tovek/uidgid.h>

extern "C" {
long __sys_setuid(uid_t uid);
long __sys_setreuid(uid_t ruid, uid_t euid);
long __sys_setresuid(uid_t ruid, uid_t euid, uid_t suid);
/* The file-system uid before the call, whether or not it changed. */
long __sys_setfsuid(uid_t uid);
long __sys_setgid(gid_t gid);
long __sys_setregid(gid_t rgid, gid_t egid);
long __sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid);
long __sys_setfsgid(gid_t gid);

/* The real, effective and saved ids, written one after the other; -EFAULT on the first fault. */
long sys_getresuid(uid_t *ruidp, uid_t *euidp, uid_t *suidp);
long sys_getresgid(gid_t *rgidp, gid_t *egidp, gid_t *sgidp);
long sys_getuid(void);
long sys_geteuid(void);
long sys_getgid(void);
long sys_getegid(void);
}
