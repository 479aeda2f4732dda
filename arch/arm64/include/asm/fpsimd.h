/*
 * FP/SIMD and SVE register state: the per-task copies, which CPU holds
 * whose registers, kernel-mode NEON, and the SVE vector lengths.
 */
#pragma once

#include <tovek/types.h>
#include <uapi/asm/ptrace.h>
#include <uapi/tovek/prctl.h>

/* The save and load routines store FPSR and FPCR at these offsets. */
static_assert(__builtin_offsetof(struct user_fpsimd_state, fpsr) == 0x200);
static_assert(__builtin_offsetof(struct user_fpsimd_state, fpcr) == 0x204);

/* Whose registers this CPU holds: the state they belong to, or null. */
struct fpsimd_last_state_struct {
	struct user_fpsimd_state *st;
	void *sve_state;
	unsigned int sve_vl;
};

/* A task's fpsimd_cpu when no CPU holds its registers. */
#define FPSIMD_NO_CPU 4096U

/* Vector quanta (128 bits) and lengths in bytes. */
#define SVE_VQ_BYTES 16
#define SVE_VQ_MIN 1
#define SVE_VQ_MAX 512
#define SVE_VL_MIN (SVE_VQ_MIN * SVE_VQ_BYTES)
#define SVE_VL_MAX (SVE_VQ_MAX * SVE_VQ_BYTES)
/* The longest length the architecture defines; longer requests are clamped to it. */
#define SVE_VL_ARCH_MAX 0x100

/* CPACR_EL1.ZEN: SVE at EL1 (bit 16) and at EL0 (bit 17). */
#define CPACR_EL1_ZEN_EL1EN (1UL << 16)
#define CPACR_EL1_ZEN_EL0EN (1UL << 17)

static inline bool sve_vl_valid(unsigned int vl)
{
	return vl % SVE_VQ_BYTES == 0 && vl >= SVE_VL_MIN && vl <= SVE_VL_MAX;
}
static inline unsigned int sve_vq_from_vl(unsigned int vl)
{
	return vl / SVE_VQ_BYTES;
}
static inline unsigned int sve_vl_from_vq(unsigned int vq)
{
	return vq * SVE_VQ_BYTES;
}
/* An SVE buffer: Z0-Z31, P0-P15, FFR. */
static inline size_t sve_buffer_size(unsigned int vq)
{
	return 546UL * vq;
}
/* FFR's offset in it: the register routines address the buffer from there. */
static inline size_t sve_ffr_offset(unsigned int vl)
{
	return 544UL * sve_vq_from_vl(vl);
}

/*
 * The vector-length maps: bit SVE_VQ_MAX - vq stands for vq, so that a
 * forward search from a length finds the next shorter supported one.
 */
static inline unsigned int __vq_to_bit(unsigned int vq)
{
	return SVE_VQ_MAX - vq;
}
static inline unsigned int __bit_to_vq(unsigned int bit)
{
	return SVE_VQ_MAX - bit;
}

struct task_struct;
struct pt_regs;
struct arm64_cpu_capabilities;

extern "C" {
/* The register routines (entry-fpsimd.S). */
void fpsimd_save_state(struct user_fpsimd_state *st);
void fpsimd_load_state(struct user_fpsimd_state *st);
void sve_save_state(void *pffr, u32 *fpsr_ptr);
void sve_load_state(const void *pffr, const u32 *fpsr_ptr, unsigned long vq_minus_1);
void sve_load_from_fpsimd_state(struct user_fpsimd_state *st, unsigned long vq_minus_1);
void sve_flush_live(unsigned long vq_minus_1);
unsigned int sve_get_vl(void);
void sve_set_vq(unsigned long vq_minus_1);

/* Task switching and the task's copy of its registers. */
void fpsimd_thread_switch(struct task_struct *next);
void fpsimd_restore_current_state(void);
void fpsimd_preserve_current_state(void);
void fpsimd_signal_preserve_current_state(void);
void fpsimd_update_current_state(const struct user_fpsimd_state *state);
void fpsimd_flush_task_state(struct task_struct *t);
void fpsimd_flush_thread(void);
void fpsimd_release_task(struct task_struct *t);
void fpsimd_save_and_flush_cpu_state(void);
void fpsimd_bind_state_to_cpu(struct user_fpsimd_state *st, void *sve_state, unsigned int sve_vl);

/* The kernel's own use of V0-V31, and EFI calls. */
bool may_use_simd(void);
void kernel_neon_begin(void);
void kernel_neon_end(void);
void __efi_fpsimd_begin(void);
void __efi_fpsimd_end(void);
/* At a system call: drop the task's SVE-only state and EL0's SVE access. */
void sve_user_discard(void);

/*
 * Brackets a call into a library built for user space (it may use
 * V0-V31); what begin returns tells end what to undo.
 */
struct user_library_fpsimd {
	bool bracketed;
	bool masked;          // interrupts masked while the per-CPU slot holds the registers
	unsigned long flags;  // the interrupt state to restore then
};
struct user_library_fpsimd user_library_fpsimd_begin(void);
void user_library_fpsimd_end(struct user_library_fpsimd saved);

/* Traps from user mode. */
void do_fpsimd_acc(unsigned long esr, struct pt_regs *regs);
void do_sve_acc(unsigned long esr, struct pt_regs *regs);
void do_fpsimd_exc(unsigned long esr, struct pt_regs *regs);

/* SVE: per-task buffers, format conversions and vector lengths. */
size_t sve_state_size(const struct task_struct *task);
void sve_alloc(struct task_struct *task);
void sve_free(struct task_struct *task);
void fpsimd_to_sve(struct task_struct *task);
void sve_to_fpsimd(struct task_struct *task);
void fpsimd_sync_to_sve(struct task_struct *task);
void sve_sync_to_fpsimd(struct task_struct *task);
void sve_sync_from_fpsimd_zeropad(struct task_struct *task);
int sve_set_vector_length(struct task_struct *task, unsigned long vl, unsigned long flags);
int sve_set_current_vl(unsigned long arg);
int sve_get_current_vl(void);
int find_supported_vector_length(int vl);
int get_sve_default_vl(void);
/* The default-length sysctl's read and write. */
int sve_default_vector_length_read(void);
int sve_default_vector_length_write(int vl);

/* CPU bring-up. */
void sve_init_vq_map(void);
void sve_update_vq_map(void);
int sve_verify_vq_map(void);
u64 read_zcr_features(void);
void sve_kernel_enable(const struct arm64_cpu_capabilities *cap);
void sve_setup(void);

extern int sve_max_vl;
extern int sve_max_virtualisable_vl;
extern unsigned long sve_vq_map[];
extern unsigned long sve_vq_partial_map[];
}

/* The largest length in map not above vl, itself capped at max_vl. */
int __find_supported_vector_length(const unsigned long *map, int max_vl, int vl);

/*
 * Calls fn(args...) inside a user-library bracket: the library may use
 * V0-V31 as scratch registers, which may hold a user task's state.
 */
template <typename R, typename... P, typename... A>
static inline R call_user_library(R (*fn)(P...), A... args)
{
	struct user_library_fpsimd bracketed = user_library_fpsimd_begin();
	if constexpr (__is_same(R, void)) {
		fn(args...);
		user_library_fpsimd_end(bracketed);
	} else {
		R r = fn(args...);
		user_library_fpsimd_end(bracketed);
		return r;
	}
}
