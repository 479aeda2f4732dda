/*
 * Early consoles from the device tree: the table of early UART drivers
 * and the set-up that maps the UART the "/chosen" stdout path names and
 * registers it as a boot console.
 * PENDING(tty): the "earlycon=" option and the table as a linker section;
 * with one driver a plain table serves.
 */
#include <tovek/serial_core.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/kstrtox.h>
#include <tovek/of.h>
#include <tovek/of_fdt.h>
#include <tovek/printk.h>
#include <tovek/string.h>
#include <asm/fixmap.h>
#include <asm/memory.h>
#include <asm/pgtable-hwdef.h>

extern "C" {
const struct earlycon_id __earlycon_table[] = {
	{ "pl011", 0, "arm,pl011", pl011_early_console_setup },
};
const struct earlycon_id *const __earlycon_table_end = __earlycon_table + ARRAY_SIZE(__earlycon_table);
}

/*
 * A boot console: it replays what was logged before it and gives way to
 * the first real one. Named like the other early consoles: the driver
 * name split at its trailing digits into a name and an index.
 */
static struct console early_con = {
	.name = "uart",
	.write = nullptr,
	.flags = CONSOLE_BACKLOG | CONSOLE_BOOT,
	.index = 0,
	.next = nullptr,
};

static struct earlycon_device early_console_dev = { .con = &early_con };

static void earlycon_name(struct console *con, const char *name)
{
	size_t len = strnlen(name, sizeof(con->name) - 1);
	size_t digits = len;
	while (digits && name[digits - 1] >= '0' && name[digits - 1] <= '9')
		digits--;
	memcpy(con->name, name, digits);
	con->name[digits] = '\0';
	con->index = static_cast<short>(digits < len ? simple_strtoul(name + digits, nullptr, 10) : 0);
}

static bool flat_u32(unsigned long node, const char *name, u32 *out)
{
	return flat_prop_u32(initial_boot_params, static_cast<int>(node), name, out);
}

extern "C" int of_setup_earlycon(const struct earlycon_id *match, unsigned long node,
				 const char *options)
{
	struct earlycon_device *device = &early_console_dev;
	struct earlycon_port *port = &device->port;
	u32 v;

	if (early_con.write)
		return -EBUSY;
	*port = {};
	port->iotype = UPIO_MEM;
	u64 addr = of_flat_dt_translate_address(node);
	u64 offset = flat_u32(node, "reg-offset", &v) ? v : 0;
	// An address beyond the physical address space (or one that wraps
	// with its offset) would put its high bits into the fixmap entry's
	// attributes, and the console would poll whatever that maps.
	if (addr == DT_BAD_ADDR || addr + offset < addr || (addr + offset) >> PHYS_MASK_SHIFT) {
		pr_warn("earlycon: [%s] bad address\n", match->name);
		return -ENXIO;
	}
	port->mapbase = addr + offset;
	if (flat_u32(node, "reg-shift", &v))
		port->regshift = v;
	bool big_endian = of_fdt_is_big_endian(initial_boot_params, node);
	if (flat_u32(node, "reg-io-width", &v)) {
		switch (v) {
		case 1:
			port->iotype = UPIO_MEM;
			break;
		case 2:
			port->iotype = UPIO_MEM16;
			break;
		case 4:
			port->iotype = big_endian ? UPIO_MEM32BE : UPIO_MEM32;
			break;
		default:
			pr_warn("earlycon: [%s] unsupported reg-io-width\n", match->name);
			return -EINVAL;
		}
	}
	device->baud = 0;
	if (flat_u32(node, "current-speed", &v))
		device->baud = v;
	if (flat_u32(node, "clock-frequency", &v))
		port->uartclk = v;

	device->options[0] = '\0';
	if (options && *options) {
		device->baud = static_cast<unsigned int>(simple_strtoul(options, nullptr, 0));
		strscpy(device->options, options, sizeof(device->options));
	}

	__set_fixmap(FIX_EARLYCON_MEM_BASE, port->mapbase & PAGE_MASK, prot_kernel(PROT_DEVICE_nGnRE));
	port->membase = reinterpret_cast<volatile unsigned char *>(fix_to_virt(FIX_EARLYCON_MEM_BASE) +
								   (port->mapbase & ~PAGE_MASK));

	earlycon_name(&early_con, match->name);
	int err = match->setup(device, device->options);
	if (err < 0)
		return err;
	if (!early_con.write)
		return -ENODEV;

	register_console(&early_con);
	pr_info("earlycon: %s%d at MMIO 0x%016llx (options '%s')\n", early_con.name, early_con.index,
		static_cast<unsigned long long>(port->mapbase), device->options);
	return 0;
}
