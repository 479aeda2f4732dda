/*
 * A polled console on a PL011 UART, for messages before the serial
 * drivers exist.
 * PENDING: the earlycon framework and the PL011 serial driver.
 */
#include <asm/fixmap.h>
#include <asm/io.h>
#include <tovek/kernel.h>
#include <tovek/printk.h>

#define UART01x_DR 0x00
#define UART01x_FR 0x18
#define UART01x_FR_TXFF (1 << 5)
#define UART01x_FR_BUSY (1 << 3)

static volatile char *pl011_base;

static void pl011_putc(char c)
{
	while (readl_relaxed(pl011_base + UART01x_FR) & UART01x_FR_TXFF)
		asm volatile("yield");
	writel_relaxed(static_cast<unsigned char>(c), pl011_base + UART01x_DR);
}

static void early_pl011_write(struct console *con, const char *s, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++) {
		if (s[i] == '\n')
			pl011_putc('\r');
		pl011_putc(s[i]);
	}
	while (readl(pl011_base + UART01x_FR) & UART01x_FR_BUSY)
		asm volatile("yield");
}

/*
 * A boot console: it replays what was logged before it and gives way to
 * the first real one. Named like the other early consoles: the driver
 * name "pl011" split at its trailing digits into a name and an index.
 */
static struct console early_pl011_console = {
	.name = "pl",
	.write = early_pl011_write,
	.flags = CONSOLE_BACKLOG | CONSOLE_BOOT,
	.index = 11,
	.next = nullptr,
};

extern "C" int early_pl011_setup(phys_addr_t base, const char *options)
{
	__set_fixmap(FIX_EARLYCON_MEM_BASE, base & PAGE_MASK, prot_kernel(PROT_DEVICE_nGnRE));
	pl011_base = reinterpret_cast<volatile char *>(fix_to_virt(FIX_EARLYCON_MEM_BASE) + (base & ~PAGE_MASK));
	register_console(&early_pl011_console);
	pr_info("earlycon: %s%d at MMIO 0x%016llx (options '%s')\n", early_pl011_console.name,
		early_pl011_console.index, static_cast<unsigned long long>(base), options);
	return 0;
}
