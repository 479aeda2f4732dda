/*
 * An address space as the boot path needs it.
 * PENDING: the full mm_struct (process address spaces).
 */
#pragma once

#include <tovek/types.h>

#define NR_CPUS 4096

typedef u64 pgdval_t;

struct mm_struct {
	pgdval_t *pgd;
	unsigned long start_code, end_code, start_data, end_data, brk;
	unsigned long cpu_bitmap[NR_CPUS / 64];
};

extern "C" {
extern struct mm_struct init_mm;
}
