/*
 * Security-module hooks.
 * PENDING: the security modules. Until they exist each hook refuses an
 * unprivileged caller instead of allowing everything.
 */
#pragma once

extern "C" int security_syslog(int type);
