/*
 * Per-CPU variables: one copy per CPU, reached through this CPU's offset
 * in TPIDR_EL1. The static copies live between __per_cpu_start and
 * __per_cpu_end.
 * PENDING: per-CPU areas (setup_per_cpu_areas). Until they exist every
 * CPU's offset is 0 and all CPUs share the static copy; only the boot CPU
 * runs kernel code before then.
 */
#pragma once

#include <tovek/compiler.h>
#include <tovek/mm_types.h>

#define PER_CPU_SECTION ".data..percpu"

#define DECLARE_PER_CPU(type, name) extern "C" __typeof__(type) name
#define DEFINE_PER_CPU(type, name) \
	extern "C" { __section(PER_CPU_SECTION) __typeof__(type) name; }
#define DEFINE_PER_CPU_ALIGNED(type, name, align) \
	extern "C" { __section(PER_CPU_SECTION) __aligned(align) __typeof__(type) name; }

extern "C" {
extern unsigned long __per_cpu_offset[NR_CPUS];
extern char __per_cpu_start[], __per_cpu_end[];
}

static inline unsigned long __my_cpu_offset(void)
{
	unsigned long off;
	// PENDING: TPIDR_EL2 when the kernel runs at EL2 with VHE (selected by
	// alternatives once CPU capabilities exist); TPIDR_EL1 is unused by
	// anything else until then.
	asm volatile("mrs %0, tpidr_el1" : "=r"(off) : : "memory");
	return off;
}

template <typename T>
static inline T *__shift_per_cpu_ptr(T *ptr, unsigned long offset)
{
	return reinterpret_cast<T *>(reinterpret_cast<unsigned long>(ptr) + offset);
}

#define per_cpu_offset(cpu) (__per_cpu_offset[(cpu)])
#define per_cpu_ptr(ptr, cpu) __shift_per_cpu_ptr((ptr), per_cpu_offset(cpu))
#define per_cpu(var, cpu) (*per_cpu_ptr(&(var), (cpu)))
#define this_cpu_ptr(ptr) __shift_per_cpu_ptr((ptr), __my_cpu_offset())
#define __this_cpu_read(var) (*this_cpu_ptr(&(var)))
#define __this_cpu_write(var, v) (*this_cpu_ptr(&(var)) = (v))
#define this_cpu_read(var) READ_ONCE(*this_cpu_ptr(&(var)))
#define this_cpu_write(var, v) WRITE_ONCE(*this_cpu_ptr(&(var)), (v))
