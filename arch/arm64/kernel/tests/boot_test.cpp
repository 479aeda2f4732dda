/*
 * The early boot path as the running kernel sees it: relocation, KASLR,
 * the boot-mode words and the EL2 stub. Expectations that depend on how
 * QEMU was started come from "ktest.expect.*" words on the command line.
 */
#include <asm/boot.h>
#include <asm/kaslr.h>
#include <asm/memory.h>
#include <asm/sections.h>
#include <asm/sysreg.h>
#include <tovek/init.h>
#include <tovek/ktest.h>
#include <tovek/libfdt.h>
#include <tovek/of_fdt.h>
#include <tovek/sched.h>
#include <tovek/string.h>

extern "C" {
extern const char tovek_banner[];
void hyp_stub_probe(void);
}

namespace {
int data_probe = 1;
int bss_probe;
const char rodata_probe[] = "rodata";
int __initdata initdata_probe = 2;
void text_probe() {}

/* Filled by the relocation walk; volatile so each load really reads it. */
void *volatile relocated[] = {
	reinterpret_cast<void *>(&text_probe), &data_probe, &bss_probe,
	const_cast<char *>(rodata_probe), &initdata_probe, &init_task, _text, _end,
};

phys_addr_t translate(const void *va)
{
	asm volatile("at s1e1r, %0" : : "r"(va));
	isb();
	u64 par = read_sysreg(par_el1);
	return (par & 1) ? ~0ULL : (par & 0x0000fffffffff000ULL) | (reinterpret_cast<u64>(va) & 0xfff);
}

u64 kaslr_displacement()
{
	return kimage_vaddr - KIMAGE_VADDR;
}
} // namespace

KTEST(boot, relocated_pointers_match_symbols)
{
	void *expected[] = {
		reinterpret_cast<void *>(&text_probe), &data_probe, &bss_probe,
		const_cast<char *>(rodata_probe), &initdata_probe, &init_task, _text, _end,
	};
	static_assert(sizeof(expected) == sizeof(relocated));
	for (size_t i = 0; i < ARRAY_SIZE(expected); i++) {
		t->row = static_cast<long>(i);
		EXPECT_EQ(relocated[i], expected[i]);
	}
}

KTEST(boot, image_offsets_agree_with_translation)
{
	EXPECT_EQ(kimage_vaddr, reinterpret_cast<u64>(_text));
	EXPECT_EQ(__pa_symbol(_text), translate(_text));
	EXPECT_EQ(__pa_symbol(&data_probe), translate(&data_probe));
	// The virtual address keeps the 2 MB phase of the physical one.
	EXPECT_EQ(kaslr_displacement() % MIN_KIMG_ALIGN, __pa_symbol(_text) % MIN_KIMG_ALIGN);
}

KTEST(boot, kaslr_status_and_displacement)
{
	unsigned long long expected;
	if (ktest_param_ull("ktest.expect.kaslr", &expected))
		EXPECT_EQ(static_cast<unsigned long long>(kaslr_status), expected);

	u64 disp = kaslr_displacement();
	if (ktest_param_ull("ktest.expect.displacement", &expected))
		EXPECT_EQ(disp, expected);
	if (kaslr_status == KASLR_ENABLED) {
		// Moved by a second relocation walk into the middle of the area.
		EXPECT_GE(disp, 1ULL << 45);
		EXPECT_LT(disp, (1ULL << 45) + (1ULL << 46));
		EXPECT_TRUE(IS_ALIGNED(module_alloc_base, SZ_64K));
		u64 low = reinterpret_cast<u64>(_end) - SZ_4G;
		if (low < MODULES_VADDR)
			low = MODULES_VADDR;
		EXPECT_GE(module_alloc_base, low);
		EXPECT_LE(module_alloc_base, low + SZ_4G - (reinterpret_cast<u64>(_end) - reinterpret_cast<u64>(_stext)));
	} else {
		EXPECT_EQ(disp, __pa_symbol(_text) % MIN_KIMG_ALIGN);
		EXPECT_EQ(module_alloc_base, reinterpret_cast<u64>(_etext) - MODULES_VSIZE);
	}
}

KTEST(boot, kaslr_seed_is_wiped)
{
	const void *fdt = initial_boot_params;
	int node = fdt_path_offset(fdt, "/chosen");
	ASSERT_TRUE(node >= 0);
	int len = 0;
	const void *seed = fdt_getprop(fdt, node, "kaslr-seed", &len);

	unsigned long long want;
	if (ktest_param_ull("ktest.expect.seed", &want))
		EXPECT_EQ(seed != nullptr, want != 0);
	if (!seed)
		return;
	// Only an 8-byte property is a seed, and only a seed is wiped.
	static const char zero[8] = {};
	if (len == 8)
		EXPECT_EQ(memcmp(seed, zero, sizeof(zero)), 0);
	else if (len > 0 && len < 8)
		EXPECT_NE(memcmp(seed, zero, len), 0); // the runner never writes a zero one
}

/* Where the loader (or the EFI stub) put the image in physical memory. */
KTEST(boot, image_physical_placement)
{
	unsigned long long want;
	phys_addr_t phys = __pa_symbol(_text);
	if (ktest_param_ull("ktest.expect.image_phys", &want))
		EXPECT_EQ(phys, want);
	// A random placement keeps the 2 MB phase but leaves the first slot.
	if (ktest_param_ull("ktest.expect.image_phys_not", &want))
		EXPECT_NE(phys, want);
}

KTEST(boot, boot_mode_words)
{
	unsigned long long el = read_sysreg(CurrentEL) >> 2;
	unsigned long long want;
	if (ktest_param_ull("ktest.expect.el", &want))
		EXPECT_EQ(el, want);
	if (ktest_param_ull("ktest.expect.hyp", &want))
		EXPECT_EQ(is_hyp_mode_available(), want != 0);

	if (is_hyp_mode_available()) {
		EXPECT_EQ(__boot_cpu_mode[0], static_cast<u32>(BOOT_CPU_MODE_EL2));
		EXPECT_EQ(__boot_cpu_mode[1], static_cast<u32>(BOOT_CPU_MODE_EL2));
	} else {
		// An EL1 boot writes word 0; word 1 keeps its initial EL1 value.
		EXPECT_EQ(el, 1ULL);
		EXPECT_EQ(__boot_cpu_mode[0], static_cast<u32>(BOOT_CPU_MODE_EL1));
		EXPECT_EQ(__boot_cpu_mode[1], static_cast<u32>(BOOT_CPU_MODE_EL1));
	}
}

static long hyp_stub_call(unsigned long fn, unsigned long a1 = 0, unsigned long a2 = 0)
{
	register unsigned long x0 asm("x0") = fn;
	register unsigned long x1 asm("x1") = a1;
	register unsigned long x2 asm("x2") = a2;
	asm volatile("hvc #0" : "+r"(x0), "+r"(x1), "+r"(x2) : : "x3", "x4", "memory");
	return static_cast<long>(x0);
}

KTEST(boot, hyp_stub_calls)
{
	if (!is_hyp_mode_available() || (read_sysreg(CurrentEL) >> 2) != 1) {
		ktest_skip(t, "no EL2 stub: not entered at EL2, or running at EL2 with VHE");
		return;
	}
	EXPECT_EQ(hyp_stub_call(7), static_cast<long>(HVC_STUB_ERR));
	EXPECT_EQ(__hyp_reset_vectors(), 0L);
	EXPECT_EQ(__hyp_set_vectors(__pa_symbol(__hyp_stub_vectors)), 0L);
	// The stub still answers after reinstalling itself.
	EXPECT_EQ(hyp_stub_call(7), static_cast<long>(HVC_STUB_ERR));
	// Soft restart enters the routine at EL2 with x2 moved into x0.
	EXPECT_EQ(hyp_stub_call(HVC_SOFT_RESTART, __pa_symbol(hyp_stub_probe), 41), 42L);
}

KTEST(boot, early_state_words)
{
	EXPECT_EQ(__early_cpu_boot_status, 0ULL);
	EXPECT_EQ(vabits_actual, 48ULL);
	// QEMU's memory lies below 2^48: the identity map keeps its defaults.
	EXPECT_EQ(idmap_t0sz, 16ULL);
	EXPECT_EQ(idmap_ptrs_per_pgd, 64ULL);
	EXPECT_EQ(secondary_holding_pen_release, ~0ULL);
	EXPECT_EQ(*end_of_stack(&init_task), static_cast<unsigned long>(STACK_END_MAGIC));
}

KTEST(boot, boot_arguments)
{
	EXPECT_EQ(boot_args[0], __fdt_pointer);
	unsigned long long nonzero = 0;
	ktest_param_ull("ktest.expect.x1x3", &nonzero);
	for (int i = 1; i <= 3; i++) {
		t->row = i;
		if (nonzero)
			EXPECT_EQ(boot_args[i], static_cast<u64>(i));
		else
			EXPECT_EQ(boot_args[i], 0ULL);
	}
}

KTEST(boot, banner_names_the_system)
{
	EXPECT_EQ(strncmp(tovek_banner, "Tovek version ", 14), 0);
	EXPECT_TRUE(strstr(tovek_banner, " SMP ") != nullptr);
}

static const struct {
	const char *cmdline;
	bool disabled;
} nokaslr_cases[] = {
	{ "nokaslr", true },
	{ "console=ttyAMA0 nokaslr", true },
	{ "nokaslrfoo", true },
	{ " nokaslr", true },
	{ "x=nokaslr", false },
	{ "foonokaslr", false },
	// Only the first occurrence is examined.
	{ "foonokaslr nokaslr", false },
	{ "console=ttyAMA0", false },
	{ "", false },
};

KTEST_TABLE(kaslr, nokaslr_option, nokaslr_cases, c)
{
	EXPECT_EQ(kaslr_disabled_by_cmdline(c.cmdline), c.disabled);
}
