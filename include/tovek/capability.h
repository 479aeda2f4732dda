/*
 * Capabilities: the privileges a task holds.
 * PENDING(task): credentials. Until tasks carry credentials, kernel tasks (no
 * user address space) hold every capability and a task with a user
 * address space holds none, so nothing user mode does is let through
 * unchecked.
 */
#pragma once

#define CAP_SYS_ADMIN 21
#define CAP_SYS_TIME 25
#define CAP_SYSLOG 34

extern "C" bool capable(int cap);
