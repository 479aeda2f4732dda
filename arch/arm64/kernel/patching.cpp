/*
 * Kernel text patching. The text mapping stays read-only and executable;
 * an instruction is written through a writable, never-executable alias of
 * its page in the FIX_TEXT_POKE0 slot, mapped for the one write under
 * patch_lock, and the instruction cache is then brought up to date.
 */
#include <tovek/stop_machine.h>
#include <asm/cacheflush.h>
#include <asm/extable.h>
#include <asm/fixmap.h>
#include <asm/insn.h>
#include <asm/memory.h>
#include <asm/patching.h>
#include <asm/pgtable-hwdef.h>
#include <asm/processor.h>
#include <asm/sections.h>
#include <tovek/atomic.h>
#include <tovek/bug.h>
#include <tovek/cpu.h>
#include <tovek/cpumask.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/spinlock.h>

DEFINE_RAW_SPINLOCK(patch_lock);

/*
 * One 32-bit load or store whose fault is repaired: -EFAULT instead of an
 * oops. The kernel runs little-endian, so the word is the instruction.
 */
static int load_u32_nofault(const void *addr, u32 *value)
{
	int err;
	u32 v;

	asm volatile("1:	ldr	%w1, [%2]\n"
		     "	mov	%w0, #0\n"
		     "2:\n"
		     ".pushsection .fixup, \"ax\"\n"
		     "3:	mov	%w0, %w3\n"
		     "	mov	%w1, #0\n"
		     "	b	2b\n"
		     ".popsection\n"
		     _ASM_EXTABLE(1b, 3b)
		     : "=&r"(err), "=&r"(v)
		     : "r"(addr), "r"(-EFAULT)
		     : "memory");
	if (!err)
		*value = v;
	return err;
}

static int store_u32_nofault(void *addr, u32 value)
{
	int err;

	asm volatile("1:	str	%w1, [%2]\n"
		     "	mov	%w0, #0\n"
		     "2:\n"
		     ".pushsection .fixup, \"ax\"\n"
		     "3:	mov	%w0, %w3\n"
		     "	b	2b\n"
		     ".popsection\n"
		     _ASM_EXTABLE(1b, 3b)
		     : "=&r"(err)
		     : "r"(value), "r"(addr), "r"(-EFAULT)
		     : "memory");
	return err;
}

/*
 * Text of the image itself: its pages are found from the image's physical
 * address. Init text counts only until it is freed; after that its pages
 * belong to others and must never be written through an alias.
 * PENDING(module): kernel_text_address, once module text lies beside the
 * image's.
 */
static bool is_image_text(unsigned long addr)
{
	if (addr >= reinterpret_cast<unsigned long>(_text) && addr < reinterpret_cast<unsigned long>(_etext))
		return true;
	return system_state < SYSTEM_FREEING_INITMEM &&
	       addr >= reinterpret_cast<unsigned long>(__inittext_begin) &&
	       addr < reinterpret_cast<unsigned long>(__inittext_end);
}

/*
 * Everything from here to the unmap may run while a pass of several
 * writes holds patch_lock (aarch64_insn_poke_begin to _end), with the
 * text it runs on half rewritten: keep it free of patched sequences and
 * of atomics.
 */

/* Maps the page holding addr writable at the slot; returns addr's alias there. */
static void *patch_map(void *addr)
{
	unsigned long uaddr = reinterpret_cast<unsigned long>(addr);

	// PENDING(module): module text through vmalloc_to_page, once modules exist.
	// Until then any other address has no page we could look up.
	BUG_ON(!is_image_text(uaddr));

	// A slot already on this page stays as it is.
	phys_addr_t phys = __pa_symbol(uaddr);
	__set_fixmap(FIX_TEXT_POKE0, phys & PAGE_MASK, prot_kernel(PROT_NORMAL));
	return reinterpret_cast<void *>(fix_to_virt(FIX_TEXT_POKE0) + (phys & ~PAGE_MASK));
}

static void patch_unmap(void)
{
	clear_fixmap(FIX_TEXT_POKE0);
}

extern "C" unsigned long aarch64_insn_poke_begin(void)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&patch_lock, flags);
	return flags;
}

extern "C" int aarch64_insn_write_held(void *addr, u32 insn)
{
	// A word off its alignment would straddle two instructions, or run
	// past the end of the slot into whatever the next fixmap page maps.
	if (!IS_ALIGNED(reinterpret_cast<unsigned long>(addr), AARCH64_INSN_SIZE))
		return -EINVAL;
	return store_u32_nofault(patch_map(addr), insn);
}

extern "C" void aarch64_insn_poke_end(unsigned long flags)
{
	patch_unmap();
	raw_spin_unlock_irqrestore(&patch_lock, flags);
}

static int __aarch64_insn_write(void *addr, u32 insn)
{
	unsigned long flags = aarch64_insn_poke_begin();
	int ret = aarch64_insn_write_held(addr, insn);
	aarch64_insn_poke_end(flags);
	return ret;
}

extern "C" int aarch64_insn_read(void *addr, u32 *insnp)
{
	return load_u32_nofault(addr, insnp);
}

extern "C" int aarch64_insn_write(void *addr, u32 insn)
{
	return __aarch64_insn_write(addr, insn);
}

extern "C" int aarch64_insn_patch_text_nosync(void *addr, u32 insn)
{
	unsigned long uaddr = reinterpret_cast<unsigned long>(addr);

	if (!IS_ALIGNED(uaddr, AARCH64_INSN_SIZE))
		return -EINVAL;

	int ret = aarch64_insn_write(addr, insn);
	if (ret == 0)
		__flush_icache_range(uaddr, uaddr + AARCH64_INSN_SIZE);
	return ret;
}

/*
 * Run on every online CPU at once. The first CPU to arrive patches; the
 * others spin until its final increment lifts the count past the number
 * of CPUs, which happens only after every write and its cache
 * maintenance, then discard what they prefetched.
 */
extern "C" int aarch64_insn_patch_text_cb(void *arg)
{
	auto *pp = static_cast<struct aarch64_insn_patch *>(arg);
	int ret = 0;

	if (atomic_inc_return(&pp->cpu_count) == 1) {
		for (int i = 0; ret == 0 && i < pp->insn_cnt; i++)
			ret = aarch64_insn_patch_text_nosync(pp->text_addrs[i], pp->new_insns[i]);
		atomic_inc(&pp->cpu_count);
	} else {
		while (atomic_read(&pp->cpu_count) <= static_cast<int>(cpumask_weight(cpu_online_mask)))
			cpu_relax();
		isb();
	}
	return ret;
}

extern "C" int aarch64_insn_patch_text(void *addrs[], u32 insns[], int cnt)
{
	struct aarch64_insn_patch patch = {
		.text_addrs = addrs,
		.new_insns = insns,
		.insn_cnt = cnt,
		.cpu_count = ATOMIC_INIT(0),
	};

	if (cnt <= 0)
		return -EINVAL;

	// Every online CPU runs the callback: the first patches, the rest
	// wait for it with interrupts masked and resynchronise.
	lockdep_assert_cpus_held();
	return stop_machine_cpuslocked(aarch64_insn_patch_text_cb, &patch, cpu_online_mask);
}
