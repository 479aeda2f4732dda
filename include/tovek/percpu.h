/*
 * Per-CPU variables: one copy per CPU, reached through this CPU's offset
 * in TPIDR_EL1. The static copies are built between __per_cpu_start and
 * __per_cpu_end; setup_per_cpu_areas gives every possible CPU a unit of
 * the first chunk holding a copy of them, and the per-CPU allocator hands
 * out dynamic ones that every CPU reaches the same way.
 * Before setup_per_cpu_areas every offset is 0: the boot CPU uses the
 * image's own copy, whose contents the first chunk then takes over.
 */
#pragma once

#include <tovek/compiler.h>
#include <tovek/gfp_types.h>
#include <tovek/threads.h>

#define PER_CPU_SECTION ".data..percpu"

#define DECLARE_PER_CPU(type, name) extern "C" __typeof__(type) name
#define DEFINE_PER_CPU(type, name) \
	extern "C" { __section(PER_CPU_SECTION) __typeof__(type) name; }
#define DEFINE_PER_CPU_ALIGNED(type, name, align) \
	extern "C" { __section(PER_CPU_SECTION) __aligned(align) __typeof__(type) name; }
/* Every CPU's copy starts as the initialiser: the first chunk copies the image's. */
#define DEFINE_PER_CPU_INIT(type, name, ...) \
	extern "C" { __section(PER_CPU_SECTION) __typeof__(type) name = __VA_ARGS__; }

/* Largest dynamic allocation, and the smallest unit. */
#define PCPU_MIN_UNIT_SIZE (64UL * 1024)
#define PCPU_MIN_ALLOC_SIZE 4
/* The first chunk's dynamic area is at least this large. */
#define PERCPU_DYNAMIC_EARLY_SIZE (12UL * 1024)
/* A unit without a CPU. */
#define PCPU_UNUSED_UNIT 4096U

extern "C" {
extern unsigned long __per_cpu_offset[NR_CPUS];
extern char __per_cpu_start[], __per_cpu_end[], __per_cpu_load[];
}

static inline unsigned long __my_cpu_offset(void)
{
	unsigned long off;
	// PENDING(kvm): TPIDR_EL2 when the kernel runs at EL2 with VHE (an
	// alternative on ARM64_FEAT_VHE, whose enable hook already copies the
	// offset there). Until guests run, nothing else loads TPIDR_EL1, so it
	// serves at EL2 too.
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

/* The boot layout of the first chunk. */
struct pcpu_group_info {
	int nr_units;
	unsigned long base_offset;
	unsigned int *cpu_map;
};

struct pcpu_alloc_info {
	size_t static_size;
	size_t reserved_size;
	size_t dyn_size;
	size_t unit_size;
	size_t atom_size;
	size_t alloc_size;
	size_t __ai_size;
	int nr_groups;
	struct pcpu_group_info groups[];
};

typedef int(pcpu_fc_cpu_distance_fn_t)(unsigned int from, unsigned int to);
typedef void *(pcpu_fc_alloc_fn_t)(unsigned int cpu, size_t size, size_t align);
typedef void(pcpu_fc_free_fn_t)(void *ptr, size_t size);

extern "C" {
extern void *pcpu_base_addr;
extern const unsigned long *pcpu_unit_offsets;

int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
			   pcpu_fc_cpu_distance_fn_t *cpu_distance_fn,
			   pcpu_fc_alloc_fn_t *alloc_fn, pcpu_fc_free_fn_t *free_fn);
int pcpu_setup_first_chunk(const struct pcpu_alloc_info *ai, void *base_addr);
struct pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units);
void pcpu_free_alloc_info(struct pcpu_alloc_info *ai);
void pcpu_dump_alloc_info(const char *lvl, const struct pcpu_alloc_info *ai);
/* The architecture's set-up of every possible CPU's area and offset. */
void setup_per_cpu_areas(void);

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void *__alloc_percpu(size_t size, size_t align);
void *__alloc_reserved_percpu(size_t size, size_t align);
void free_percpu(void *ptr);
bool is_kernel_percpu_address(unsigned long addr);
bool __is_kernel_percpu_address(unsigned long addr, unsigned long *can_addr);
phys_addr_t per_cpu_ptr_to_phys(void *addr);
unsigned long pcpu_nr_pages(void);
}

/* A zeroed copy of a T for every possible CPU. */
template <typename T>
static inline T *alloc_percpu_of(gfp_t gfp = GFP_KERNEL)
{
	return static_cast<T *>(__alloc_percpu_gfp(sizeof(T), alignof(T), gfp));
}
#define alloc_percpu(type) alloc_percpu_of<type>()
#define alloc_percpu_gfp(type, gfp) alloc_percpu_of<type>(gfp)
