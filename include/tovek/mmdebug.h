/*
 * Names of flag bits for printing: page flags, region flags and
 * allocation flags, each table ended by a row with a null name.
 */
#pragma once

struct trace_print_flags {
	unsigned long mask;
	const char *name;
};

extern "C" {
extern const struct trace_print_flags pageflag_names[];
extern const struct trace_print_flags vmaflag_names[];
extern const struct trace_print_flags gfpflag_names[];
}
