/*
 * SVE: the per-task register buffers and their conversions to and from
 * the FP/SIMD form, each task's vector length and its control, and the
 * discovery of the lengths the CPUs support.
 *
 * PENDING(task): the prctl calls (process control) that reach
 * sve_set_current_vl and sve_get_current_vl.
 * PENDING(sysctl): the "abi/sve_default_vector_length" sysctl that reaches
 * the default-length read/write below.
 */
#include <asm/cpufeature.h>
#include <asm/boot.h>
#include <asm/fpsimd.h>
#include <asm/sysreg.h>
#include <tovek/bitmap.h>
#include <tovek/bug.h>
#include <tovek/cpumask.h>
#include <tovek/errno.h>
#include <tovek/find.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/panic.h>
#include <tovek/percpu.h>
#include <tovek/preempt.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/slab.h>
#include <tovek/string.h>

DECLARE_PER_CPU(void *, efi_sve_state);

extern "C" {
int sve_max_vl = SVE_VL_MIN;
int sve_max_virtualisable_vl = SVE_VL_MIN;
DECLARE_BITMAP(sve_vq_map, SVE_VQ_MAX);
DECLARE_BITMAP(sve_vq_partial_map, SVE_VQ_MAX);
}

namespace {

/* The length a new program starts with; -1 until the CPUs are known. */
int __sve_default_vl = -1;

void set_sve_default_vl(int val)
{
	WRITE_ONCE(__sve_default_vl, val);
}

u64 read_zcr(void)
{
	return read_sysreg(s3_0_c1_c2_0);
}

void write_zcr(u64 val)
{
	write_sysreg(val, s3_0_c1_c2_0);
	isb();
}

/*
 * Whether this CPU itself has SVE: a snapshot the feature code is given
 * (a test's) may claim it for one without, where the probes would trap.
 */
bool this_cpu_has_sve(void)
{
	return id_aa64pfr0_sve(read_sysreg(s3_0_c0_c4_0));
}

/*
 * The lengths this CPU supports. A length it lacks gives the next
 * shorter one it has, so the search continues below what RDVL answered.
 */
void sve_probe_vqs(unsigned long *map)
{
	bitmap_zero(map, SVE_VQ_MAX);
	if (!this_cpu_has_sve())
		return;
	u64 zcr = read_zcr() & ~ZCR_ELx_LEN_MAX;
	for (unsigned int vq = SVE_VQ_MAX; vq >= SVE_VQ_MIN; --vq) {
		write_zcr(zcr | (vq - 1));
		vq = sve_vq_from_vl(sve_get_vl());
		set_bit(__vq_to_bit(vq), map);
	}
}

int sve_prctl_status(unsigned long flags)
{
	int ret;
	if (flags & PR_SVE_SET_VL_ONEXEC)
		ret = static_cast<int>(current->thread.sve_vl_onexec);
	else
		ret = static_cast<int>(current->thread.sve_vl);
	if (test_thread_flag(TF_SVE_VL_INHERIT))
		ret |= PR_SVE_VL_INHERIT;
	return ret;
}

static_assert((PR_SVE_VL_INHERIT & PR_SVE_VL_LEN_MASK) == 0);

/* Per CPU, for EFI calls made where kernel-mode NEON is not allowed. */
void __init sve_efi_setup(void)
{
	if (!sve_vl_valid(static_cast<unsigned int>(sve_max_vl)))
		goto fail;
	{
		size_t size = sve_buffer_size(sve_vq_from_vl(static_cast<unsigned int>(sve_max_vl)));
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			// kmalloc blocks of this size are at least 16-byte aligned.
			void *buf = kmalloc(size, GFP_KERNEL);
			if (!buf)
				goto fail;
			per_cpu(efi_sve_state, cpu) = buf;
		}
	}
	return;
fail:
	panic("Cannot allocate percpu memory for EFI SVE save/restore");
}

} // namespace

int __find_supported_vector_length(const unsigned long *map, int max_vl, int vl)
{
	if (WARN_ON(!sve_vl_valid(vl)))
		vl = SVE_VL_MIN;
	if (WARN_ON(!sve_vl_valid(max_vl)))
		max_vl = SVE_VL_MIN;
	if (vl > max_vl)
		vl = max_vl;
	unsigned long bit = find_next_bit(map, SVE_VQ_MAX, __vq_to_bit(sve_vq_from_vl(vl)));
	// Vq 1 is always in the map, so the search always finds a length.
	if (WARN_ON(bit >= SVE_VQ_MAX))
		return SVE_VL_MIN;
	return static_cast<int>(sve_vl_from_vq(__bit_to_vq(static_cast<unsigned int>(bit))));
}

extern "C" {

int get_sve_default_vl(void)
{
	return READ_ONCE(__sve_default_vl);
}

int find_supported_vector_length(int vl)
{
	return __find_supported_vector_length(sve_vq_map, sve_max_vl, vl);
}

size_t sve_state_size(const struct task_struct *task)
{
	return sve_buffer_size(sve_vq_from_vl(task->thread.sve_vl));
}

/* A zeroed buffer at the task's length; the caller checks that one exists. */
void sve_alloc(struct task_struct *task)
{
	if (task->thread.sve_state) {
		memset(task->thread.sve_state, 0, sve_state_size(task));
		return;
	}
	task->thread.sve_state = kzalloc(sve_state_size(task), GFP_KERNEL);
}

void sve_free(struct task_struct *task)
{
	WARN_ON(test_tsk_thread_flag(task, TF_SVE));
	kfree(task->thread.sve_state);
	task->thread.sve_state = nullptr;
}

/* The V registers into the low 128 bits of the Z registers in the buffer. */
void fpsimd_to_sve(struct task_struct *task)
{
	if (!system_supports_sve())
		return;
	char *sst = static_cast<char *>(task->thread.sve_state);
	unsigned int vl = task->thread.sve_vl;
	for (unsigned int i = 0; i < 32; i++)
		memcpy(sst + i * vl, task->thread.uw.fpsimd_state.vregs[i], 16);
}

void sve_to_fpsimd(struct task_struct *task)
{
	if (!system_supports_sve())
		return;
	const char *sst = static_cast<const char *>(task->thread.sve_state);
	unsigned int vl = task->thread.sve_vl;
	for (unsigned int i = 0; i < 32; i++)
		memcpy(task->thread.uw.fpsimd_state.vregs[i], sst + i * vl, 16);
}

void fpsimd_sync_to_sve(struct task_struct *task)
{
	if (!test_tsk_thread_flag(task, TF_SVE))
		fpsimd_to_sve(task);
}

void sve_sync_to_fpsimd(struct task_struct *task)
{
	if (test_tsk_thread_flag(task, TF_SVE))
		sve_to_fpsimd(task);
}

void sve_sync_from_fpsimd_zeropad(struct task_struct *task)
{
	if (!test_tsk_thread_flag(task, TF_SVE))
		return;
	memset(task->thread.sve_state, 0, sve_state_size(task));
	fpsimd_to_sve(task);
}

int sve_set_vector_length(struct task_struct *task, unsigned long vl, unsigned long flags)
{
	if (flags & ~static_cast<unsigned long>(PR_SVE_VL_INHERIT | PR_SVE_SET_VL_ONEXEC))
		return -EINVAL;
	if (vl > SVE_VL_MAX || !sve_vl_valid(static_cast<unsigned int>(vl)))
		return -EINVAL;

	// The architecture ends at 256 bytes: longer requests mean "the longest".
	if (vl > SVE_VL_ARCH_MAX)
		vl = SVE_VL_ARCH_MAX;
	unsigned int new_vl = static_cast<unsigned int>(find_supported_vector_length(static_cast<int>(vl)));

	if (flags & (PR_SVE_VL_INHERIT | PR_SVE_SET_VL_ONEXEC))
		task->thread.sve_vl_onexec = new_vl;
	else
		task->thread.sve_vl_onexec = 0;

	if (!(flags & PR_SVE_SET_VL_ONEXEC) && new_vl != task->thread.sve_vl) {
		// The registers at the old length go: keep their FP/SIMD part.
		if (task == current) {
			preempt_disable();
			fpsimd_preserve_current_state();
		}
		fpsimd_flush_task_state(task);
		if (test_and_clear_bit(TF_SVE, &task->thread_info.flags))
			sve_to_fpsimd(task);
		if (task == current)
			preempt_enable();
		// A new buffer at the new length comes with the next SVE use.
		sve_free(task);
		task->thread.sve_vl = new_vl;
	}

	if (flags & PR_SVE_VL_INHERIT)
		set_tsk_thread_flag(task, TF_SVE_VL_INHERIT);
	else
		clear_tsk_thread_flag(task, TF_SVE_VL_INHERIT);
	return 0;
}

int sve_set_current_vl(unsigned long arg)
{
	if (!system_supports_sve())
		return -EINVAL;
	unsigned long vl = arg & PR_SVE_VL_LEN_MASK;
	unsigned long flags = arg & ~vl;
	int ret = sve_set_vector_length(current, vl, flags);
	if (ret)
		return ret;
	return sve_prctl_status(flags);
}

int sve_get_current_vl(void)
{
	if (!system_supports_sve())
		return -EINVAL;
	return sve_prctl_status(0);
}

int sve_default_vector_length_read(void)
{
	return get_sve_default_vl();
}

/* -1 asks for the longest length; others must be valid and round down to a supported one. */
int sve_default_vector_length_write(int vl)
{
	if (vl == -1)
		vl = sve_max_vl;
	if (!sve_vl_valid(vl))
		return -EINVAL;
	set_sve_default_vl(find_supported_vector_length(vl));
	return 0;
}

/* ------------------------------------------------ CPU bring-up */

void sve_init_vq_map(void)
{
	sve_probe_vqs(sve_vq_map);
	bitmap_copy(sve_vq_partial_map, sve_vq_map, SVE_VQ_MAX);
}

/* Each further CPU at boot: the full map keeps what all have, the partial one what any has. */
void sve_update_vq_map(void)
{
	DECLARE_BITMAP(tmp_map, SVE_VQ_MAX);

	sve_probe_vqs(tmp_map);
	bitmap_and(sve_vq_map, sve_vq_map, tmp_map, SVE_VQ_MAX);
	bitmap_or(sve_vq_partial_map, sve_vq_partial_map, tmp_map, SVE_VQ_MAX);
}

/* A CPU coming up late must support every length tasks may already use. */
int sve_verify_vq_map(void)
{
	DECLARE_BITMAP(tmp_map, SVE_VQ_MAX);

	sve_probe_vqs(tmp_map);
	bitmap_complement(tmp_map, tmp_map, SVE_VQ_MAX);
	if (bitmap_intersects(tmp_map, sve_vq_map, SVE_VQ_MAX)) {
		pr_warn("SVE: cpu%d: Required vector length(s) missing\n", static_cast<int>(smp_processor_id()));
		return -EINVAL;
	}
	if (!is_hyp_mode_available())
		return 0;

	// A guest could be given a length this CPU has but others lack.
	bitmap_complement(tmp_map, tmp_map, SVE_VQ_MAX);
	bitmap_andnot(tmp_map, tmp_map, sve_vq_map, SVE_VQ_MAX);
	unsigned long b = find_last_bit(tmp_map, SVE_VQ_MAX);
	if (b >= SVE_VQ_MAX)
		return 0;
	if (static_cast<int>(sve_vl_from_vq(__bit_to_vq(static_cast<unsigned int>(b)))) <=
	    sve_max_virtualisable_vl) {
		pr_warn("SVE: cpu%d: Unsupported vector length(s) present\n",
			static_cast<int>(smp_processor_id()));
		return -EINVAL;
	}
	return 0;
}

void sve_kernel_enable(const struct arm64_cpu_capabilities *)
{
	write_sysreg(read_sysreg(cpacr_el1) | CPACR_EL1_ZEN_EL1EN, cpacr_el1);
	isb();
}

/* ZCR_EL1 for the ID-register snapshot: LEN is the longest length this CPU has. */
u64 read_zcr_features(void)
{
	if (!this_cpu_has_sve())
		return 0;
	sve_kernel_enable(nullptr);
	write_zcr(ZCR_ELx_LEN_MAX);
	u64 zcr = read_zcr() & ~ZCR_ELx_LEN_MAX;
	unsigned int vq_max = sve_vq_from_vl(sve_get_vl());
	return zcr | (vq_max - 1);
}

void __init sve_setup(void)
{
	if (!system_supports_sve())
		return;

	// Vq 1 is architecturally required; a map without it means a probe went wrong.
	if (WARN_ON(!test_bit(__vq_to_bit(SVE_VQ_MIN), sve_vq_map)))
		set_bit(__vq_to_bit(SVE_VQ_MIN), sve_vq_map);

	u64 zcr = read_sanitised_ftr_reg(SYS_ZCR_EL1);
	sve_max_vl = static_cast<int>(sve_vl_from_vq(static_cast<unsigned int>((zcr & ZCR_ELx_LEN_MAX) + 1)));
	if (WARN_ON(sve_max_vl != find_supported_vector_length(sve_max_vl)))
		sve_max_vl = find_supported_vector_length(sve_max_vl);

	set_sve_default_vl(find_supported_vector_length(64));

	DECLARE_BITMAP(tmp_map, SVE_VQ_MAX);
	bitmap_andnot(tmp_map, sve_vq_partial_map, sve_vq_map, SVE_VQ_MAX);
	unsigned long b = find_last_bit(tmp_map, SVE_VQ_MAX);
	if (b >= SVE_VQ_MAX)
		sve_max_virtualisable_vl = SVE_VQ_MAX;
	else if (WARN_ON(b == SVE_VQ_MAX - 1))
		sve_max_virtualisable_vl = SVE_VQ_MIN;
	else
		sve_max_virtualisable_vl =
			static_cast<int>(sve_vl_from_vq(__bit_to_vq(static_cast<unsigned int>(b) + 1)));
	if (sve_max_virtualisable_vl > sve_max_vl)
		sve_max_virtualisable_vl = sve_max_vl;

	pr_info("SVE: maximum available vector length %u bytes per vector\n",
		static_cast<unsigned int>(sve_max_vl));
	pr_info("SVE: default vector length %u bytes per vector\n",
		static_cast<unsigned int>(get_sve_default_vl()));
	if (sve_max_virtualisable_vl < sve_max_vl)
		pr_warn("SVE: unvirtualisable vector lengths present\n");

	sve_efi_setup();
}

} // extern "C"
