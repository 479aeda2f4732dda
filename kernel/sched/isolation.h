/*
 * The parsers behind "nohz_full=" and "isolcpus=", over a set given by
 * the caller so that they can be run on a scratch set.
 */
#pragma once

#include <tovek/cpumask.h>

struct housekeeping_set {
	/* The kinds restricted to mask; 0 while no option was accepted. */
	unsigned int flags;
	struct cpumask mask;
	/* Told the isolated CPUs when the tick kind is first restricted. */
	void (*tick_setup)(const struct cpumask *isolated);
};

/* 1 when the option is accepted, 0 when rejected (hk unchanged). */
int housekeeping_parse(struct housekeeping_set *hk, const char *str, unsigned int flags);
int housekeeping_parse_isolcpus(struct housekeeping_set *hk, const char *str);

/* The kinds "nohz_full=" restricts. */
constexpr unsigned int HK_FLAGS_NOHZ_FULL = 0x157;
