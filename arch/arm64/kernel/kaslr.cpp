/*
 * Kernel address randomisation: choose a 2 MB-aligned displacement for
 * the image and a window for modules from the firmware's seed and the
 * CPU's own entropy. Runs before BSS is final (the boot path clears it
 * again after moving the kernel), so its results live in data.
 */
#include <asm/cacheflush.h>
#include <asm/fixmap.h>
#include <asm/kaslr.h>
#include <asm/memory.h>
#include <asm/sections.h>
#include <asm/sysreg.h>
#include <tovek/arm-smccc.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/libfdt.h>
#include <tovek/notifier.h>
#include <tovek/panic.h>
#include <tovek/printk.h>
#include <tovek/string.h>

extern "C" {
u64 module_alloc_base __section(".data");
u16 memstart_offset_seed __section(".data");
int kaslr_status __section(".data");
}

/* Read the seed and wipe it, so it cannot be read back after boot. */
static u64 get_kaslr_seed(void *fdt)
{
	int node = fdt_path_offset(fdt, "/chosen");
	if (node < 0)
		return 0;

	int len;
	void *prop = fdt_getprop_w(fdt, node, "kaslr-seed", &len);
	if (!prop || len != sizeof(u64))
		return 0;

	u64 seed = fdt64_ld(static_cast<const fdt64_t *>(prop));
	memset(prop, 0, sizeof(u64));
	return seed;
}

static const char *get_cmdline(const void *fdt)
{
	int node = fdt_path_offset(fdt, "/chosen");
	if (node >= 0) {
		const char *prop = static_cast<const char *>(fdt_getprop(fdt, node, "bootargs", nullptr));
		if (prop)
			return prop;
	}
	return DEFAULT_CMDLINE;
}

bool kaslr_disabled_by_cmdline(const char *cmdline)
{
	const char *str = strstr(cmdline, "nokaslr");
	return str && (str == cmdline || str[-1] == ' ');
}

static bool get_random_rndr(u64 *v)
{
	if (!(read_sysreg(id_aa64isar0_el1) >> 60))
		return false;
	u64 value;
	int ok;
	asm volatile("mrs %0, " __stringify(SYS_RNDR_EL0) "\n\tcset %w1, ne"
		     : "=r"(value), "=r"(ok) : : "cc");
	if (ok)
		*v = value;
	return ok;
}

/* Entropy from the firmware's random-number service, else from RNDR. */
static u64 arch_entropy(void)
{
	u64 v = 0;
	if (smccc_trng_available) {
		struct arm_smccc_res res;
		arm_smccc_1_1_invoke(ARM_SMCCC_TRNG_RND64, 64, 0, 0, &res);
		if (static_cast<long>(res.a0) >= 0)
			return res.a3;
	}
	get_random_rndr(&v);
	return v;
}

static void clean_to_poc(const void *p, size_t n)
{
	__clean_dcache_area_poc(const_cast<void *>(p), n);
}

extern "C" u64 kaslr_early_init(phys_addr_t dt_phys)
{
	// Modules sit just below the kernel unless randomised below.
	module_alloc_base = reinterpret_cast<u64>(_etext) - MODULES_VSIZE;
	clean_to_poc(&module_alloc_base, sizeof(module_alloc_base));

	early_fixmap_init();
	int size;
	void *fdt = fixmap_remap_fdt(dt_phys, &size, prot_kernel(PROT_NORMAL));
	if (!fdt) {
		kaslr_status = KASLR_DISABLED_FDT_REMAP;
		return 0;
	}

	u64 seed = get_kaslr_seed(fdt);

	if (kaslr_disabled_by_cmdline(get_cmdline(fdt))) {
		kaslr_status = KASLR_DISABLED_CMDLINE;
		return 0;
	}

	if (system_state != SYSTEM_BOOTING)
		pr_warn("kaslr: entropy requested after boot\n");
	seed ^= arch_entropy();

	if (!seed) {
		kaslr_status = KASLR_DISABLED_NO_SEED;
		return 0;
	}

	// A 2 MB-aligned displacement in the middle half of the 2^47-byte area.
	u64 offset = (1ULL << 45) + (seed & 0x00003fffffe00000ULL);
	memstart_offset_seed = static_cast<u16>(seed >> 48);

	// Modules: a 4 GB window that covers the kernel at its final place.
	u64 final_end = reinterpret_cast<u64>(_end) + offset;
	u64 image_span = reinterpret_cast<u64>(_end) - reinterpret_cast<u64>(_stext);
	u64 window = final_end - SZ_4G;
	if (window < MODULES_VADDR)
		window = MODULES_VADDR;
	module_alloc_base = ALIGN_DOWN(window + (((SZ_4G - image_span) * (seed & 0x1fffff)) >> 21),
				       SZ_64K);
	clean_to_poc(&module_alloc_base, sizeof(module_alloc_base));
	clean_to_poc(&memstart_offset_seed, sizeof(memstart_offset_seed));

	return offset;
}

static int __init kaslr_init(void)
{
	switch (kaslr_status) {
	case KASLR_ENABLED:
		pr_info("KASLR enabled\n");
		break;
	case KASLR_DISABLED_CMDLINE:
		pr_info("KASLR disabled on command line\n");
		break;
	case KASLR_DISABLED_NO_SEED:
		pr_warn("KASLR disabled due to lack of seed\n");
		break;
	case KASLR_DISABLED_FDT_REMAP:
		pr_warn("KASLR disabled due to FDT remapping failure\n");
		break;
	}
	return 0;
}
core_initcall(kaslr_init);

/* On panic: where the image and the linear map's base moved, to read addresses in the report. */
static int dump_kernel_offset(struct notifier_block *self, unsigned long v, void *p)
{
	(void)self;
	(void)v;
	(void)p;
	unsigned long offset = kimage_vaddr - KIMAGE_VADDR;

	if (offset) {
		pr_emerg("Kernel Offset: 0x%lx from 0x%lx\n", offset, KIMAGE_VADDR);
		pr_emerg("PHYS_OFFSET: 0x%llx\n", static_cast<unsigned long long>(PHYS_OFFSET));
	} else {
		pr_emerg("Kernel Offset: disabled\n");
	}
	return 0;
}

static struct notifier_block kernel_offset_notifier = {
	.notifier_call = dump_kernel_offset,
	.next = nullptr,
	.priority = 0,
};

static int __init register_kernel_offset_dumper(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &kernel_offset_notifier);
	return 0;
}
device_initcall(register_kernel_offset_dumper);
