/*
 * Early reading of the flattened device tree: the command line, the
 * initial RAM disk and the console named by "/chosen".
 * PENDING: the device-tree core (memory and root-cell scans, reserved
 * memory, unflattening and the live tree).
 */
#include <tovek/of_fdt.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/libfdt.h>
#include <tovek/string.h>
#include <asm/kaslr.h>

extern "C" {
void *initial_boot_params;
phys_addr_t initrd_start, initrd_end;
int early_pl011_setup(phys_addr_t base, const char *options);
}

static int chosen_node(const void *fdt)
{
	int node = fdt_path_offset(fdt, "/chosen");
	return node >= 0 ? node : fdt_path_offset(fdt, "/chosen@0");
}

/* Big-endian cells, most significant first, concatenated into a u64. */
static u64 cells_to_u64(const fdt32_t *cells, int n)
{
	u64 v = 0;
	for (int i = 0; i < n; i++)
		v = (v << 32) | fdt32_ld(&cells[i]);
	return v;
}

/* A property of one or two cells, as a u64. */
static bool read_cells_u64(const void *fdt, int node, const char *name, u64 *out)
{
	int len;
	const fdt32_t *p = static_cast<const fdt32_t *>(fdt_getprop(fdt, node, name, &len));
	if (!p || len <= 0 || len % 4 || len > 8)
		return false;
	*out = cells_to_u64(p, len / 4);
	return true;
}

static void early_init_dt_check_for_initrd(const void *fdt, int node)
{
	u64 start, end;
	pr_debug("OF: fdt: Looking for initrd properties... ");
	if (!read_cells_u64(fdt, node, "tovek,initrd-start", &start) ||
	    !read_cells_u64(fdt, node, "tovek,initrd-end", &end))
		return;
	initrd_start = start;
	initrd_end = end;
	pr_debug("OF: fdt: initrd_start=0x%llx  initrd_end=0x%llx\n",
		 static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
}

static void early_init_dt_scan_chosen(const void *fdt)
{
	int node = chosen_node(fdt);
	const char *args = nullptr;
	if (node >= 0) {
		early_init_dt_check_for_initrd(fdt, node);
		args = static_cast<const char *>(fdt_getprop(fdt, node, "bootargs", nullptr));
	}
	if (!args || !*args)
		args = DEFAULT_CMDLINE;
	strscpy(boot_command_line, args, COMMAND_LINE_SIZE);
	pr_debug("Command line is: %s\n", boot_command_line);
}

extern "C" bool early_init_dt_scan(void *params)
{
	if (!params || fdt_check_header(params))
		return false;
	initial_boot_params = params;
	early_init_dt_scan_chosen(params);
	return true;
}

extern "C" const char *of_flat_dt_get_machine_name(void)
{
	const void *fdt = initial_boot_params;
	const char *name = static_cast<const char *>(fdt_getprop(fdt, 0, "model", nullptr));
	if (!name)
		name = static_cast<const char *>(fdt_getprop(fdt, 0, "compatible", nullptr));
	return name;
}

/* The "reg" base of a node, in its parent's address cells. */
static bool node_reg_base(const void *fdt, int node, u64 *base)
{
	int parent = fdt_parent_offset(fdt, node);
	int acells = parent >= 0 ? fdt_address_cells(fdt, parent) : 2;
	int len;
	const fdt32_t *reg = static_cast<const fdt32_t *>(fdt_getprop(fdt, node, "reg", &len));
	if (!reg || acells < 1 || acells > 2 || len < acells * 4)
		return false;
	*base = cells_to_u64(reg, acells);
	return true;
}

extern "C" int early_init_dt_scan_chosen_stdout(void)
{
	const void *fdt = initial_boot_params;
	if (!fdt)
		return -ENODEV;
	int chosen = chosen_node(fdt);
	if (chosen < 0)
		return -ENOENT;
	const char *path = static_cast<const char *>(fdt_getprop(fdt, chosen, "stdout-path", nullptr));
	if (!path)
		path = static_cast<const char *>(fdt_getprop(fdt, chosen, "tovek,stdout-path", nullptr));
	if (!path)
		return -ENOENT;

	const char *options = strchr(path, ':');
	int namelen = options ? static_cast<int>(options - path) : static_cast<int>(strlen(path));
	options = options ? options + 1 : "";
	int node = fdt_path_offset_namelen(fdt, path, namelen);
	if (node < 0)
		return -ENODEV;

	u64 base;
	if (fdt_node_check_compatible(fdt, node, "arm,pl011") || !node_reg_base(fdt, node, &base))
		return -ENODEV;
	return early_pl011_setup(base, options);
}
