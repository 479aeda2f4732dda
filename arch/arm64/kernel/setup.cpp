/*
 * The architecture's part of start_kernel: the boot CPU's identity, the
 * device tree, the early console, the exception masks, the end of the
 * identity map, boot memory and the final kernel page tables.
 */
#include <asm/boot.h>
#include <asm/cpu_ops.h>
#include <asm/smp.h>
#include <asm/fixmap.h>
#include <asm/kpti.h>
#include <asm/memory.h>
#include <asm/mmu_context.h>
#include <asm/pgtable-hwdef.h>
#include <asm/pgtable.h>
#include <asm/sections.h>
#include <asm/setup.h>
#include <asm/sysreg.h>
#include <tovek/early_ioremap.h>
#include <tovek/init.h>
#include <tovek/jump_label.h>
#include <tovek/kernel.h>
#include <tovek/memblock.h>
#include <tovek/mm_types.h>
#include <tovek/of_fdt.h>
#include <tovek/psci.h>

extern "C" {
/* An array, not per-CPU: setup_arch fills it for every CPU number before per-CPU areas exist. */
u64 __cpu_logical_map[NR_CPUS];
}

extern "C" void smp_setup_processor_id(void)
{
	u64 mpidr = read_sysreg(mpidr_el1) & MPIDR_HWID_BITMASK;

	for (auto &hwid : __cpu_logical_map)
		hwid = INVALID_HWID;
	__cpu_logical_map[0] = mpidr;
	// Per-CPU offsets are zero until the per-CPU areas exist.
	write_sysreg(0, tpidr_el1);
	pr_info("Booting Tovek on physical CPU 0x%010lx [0x%08x]\n", mpidr,
		static_cast<u32>(read_sysreg(midr_el1)));
}

static void __init setup_machine_fdt(phys_addr_t dt_phys)
{
	int size;
	void *dt_virt = fixmap_remap_fdt(dt_phys, &size, prot_kernel(PROT_NORMAL));

	if (dt_virt)
		memblock_reserve(dt_phys, size);
	if (!dt_virt || !early_init_dt_scan(dt_virt)) {
		pr_crit("\nError: invalid device tree blob at physical address %pa (virtual address 0x%p)\n"
			"The dtb must be 8-byte aligned and must not exceed 2 MB in size\n"
			"\nPlease check your bootloader.", &dt_phys, dt_virt);
		for (;;)
			asm volatile("yield");
	}

	// Nothing writes the tree from here on.
	fixmap_remap_fdt(dt_phys, &size, prot_kernel(PROT_NORMAL_RO));

	const char *name = of_flat_dt_get_machine_name();
	if (name) {
		pr_info("Machine model: %s\n", name);
		dump_stack_set_arch_desc("%s (DT)", name);
	}
}

extern "C" void __init setup_arch(char **cmdline_p)
{
	init_mm.start_code = reinterpret_cast<unsigned long>(_text);
	init_mm.end_code = reinterpret_cast<unsigned long>(_etext);
	init_mm.end_data = reinterpret_cast<unsigned long>(_edata);
	init_mm.brk = reinterpret_cast<unsigned long>(_end);
	*cmdline_p = boot_command_line;

	// A relocated kernel will need isolation: map it non-global from the start.
	arm64_use_ng_mappings = kaslr_requires_kpti();
	early_fixmap_init();
	early_ioremap_init();

	setup_machine_fdt(__fdt_pointer);

	jump_label_init();
	parse_early_param();

	// PENDING(tty): the earlycon option and the serial drivers.
	// PENDING(acpi): ACPI's SPCR.
	// Until then the console named by "/chosen" is always used. It comes after the
	// early options, as the console of the boot-table set-up does, so that
	// "loglevel" applies to the messages it replays.
	early_init_dt_scan_chosen_stdout();

	// Debug and SError exceptions may be taken; IRQ and FIQ stay masked.
	asm volatile("msr daifclr, #0xc" : : : "memory");

	cpu_uninstall_idmap();

	// PENDING(efi): efi_init (EFI runtime services): the memory map and system
	// table the EFI stub leaves in "/chosen" ("tovek,uefi-*") are not read
	// yet, so memory comes from the device tree's memory nodes, runtime
	// regions are not kept reserved and no runtime service is ever called.
	arm64_memblock_init();
	paging_init();
	// PENDING(acpi): acpi_table_upgrade and acpi_boot_table_init (ACPI).

	// PENDING(acpi): ACPI start-up decides first whether the device tree is used.
	unflatten_device_tree();

	bootmem_init();

	// PENDING(resource): the standard resources.
	early_ioremap_reset();

	psci_dt_init();
	// The boot CPU may have no enable method: only the others need one.
	init_cpu_ops(0);
	smp_init_cpus();
	// PENDING(pm): the MPIDR hash (suspend and resume).
	// PENDING(tty): conswitchp = &dummy_con (virtual terminals).

	if (boot_args[1] || boot_args[2] || boot_args[3]) {
		pr_err("WARNING: x1-x3 nonzero in violation of boot protocol:\n"
		       "\tx1: %016llx\n\tx2: %016llx\n\tx3: %016llx\n"
		       "This indicates a broken bootloader or old kernel\n",
		       static_cast<unsigned long long>(boot_args[1]),
		       static_cast<unsigned long long>(boot_args[2]),
		       static_cast<unsigned long long>(boot_args[3]));
	}
}
