/* The system-wide figures sysinfo reports. */
#pragma once

#include <tovek/types.h>

/* Load averages are fixed point with this many fraction bits. */
#define SI_LOAD_SHIFT 16

struct sysinfo {
	long uptime;		  /* seconds since boot */
	unsigned long loads[3];	  /* 1, 5 and 15 minute load averages */
	unsigned long totalram;	  /* memory figures, in units of mem_unit bytes */
	unsigned long freeram;
	unsigned long sharedram;
	unsigned long bufferram;
	unsigned long totalswap;
	unsigned long freeswap;
	u16 procs;		  /* threads in the system */
	u16 pad;
	unsigned long totalhigh;
	unsigned long freehigh;
	u32 mem_unit;
};
static_assert(sizeof(struct sysinfo) == 112);
static_assert(__builtin_offsetof(struct sysinfo, procs) == 80);
static_assert(__builtin_offsetof(struct sysinfo, totalhigh) == 88);
static_assert(__builtin_offsetof(struct sysinfo, mem_unit) == 104);
