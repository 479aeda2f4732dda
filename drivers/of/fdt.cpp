/*
 * The flattened device tree: the early scans of the firmware's blob (root
 * cells, "/chosen", memory banks and reservations), the flat-tree
 * accessors other early code uses, and the unflattening that builds the
 * live tree.
 */
#include <tovek/of_fdt.h>
#include <tovek/bug.h>
#include <tovek/crc32.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/libfdt.h>
#include <tovek/memblock.h>
#include <tovek/mutex.h>
#include <tovek/of.h>
#include <tovek/of_reserved_mem.h>
#include <tovek/random.h>
#include <tovek/serial_core.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <asm/boot.h>
#include <asm/kaslr.h>
#include <asm/memory.h>

#include "of_private.h"

extern "C" {
void *initial_boot_params;
u32 of_fdt_crc32;
int dt_root_addr_cells;
int dt_root_size_cells;
long chosen_node_offset = -1;
phys_addr_t initrd_start, initrd_end;
// PENDING(kexec): the crash-dump code, which owns these; they live here until it exists.
u64 elfcorehdr_addr;
u64 elfcorehdr_size;
}

/* ------------------------------------------------------------ helpers */

bool flat_prop_u32(const void *blob, int node, const char *name, u32 *out)
{
	int len;
	const void *p = fdt_getprop(blob, node, name, &len);
	if (!p || len < 4)
		return false;
	*out = fdt32_ld(static_cast<const fdt32_t *>(p));
	return true;
}

/* Whether a string property holds exactly value; an unterminated one never does. */
static bool flat_prop_streq(const void *blob, int node, const char *name, const char *value)
{
	int len;
	const char *p = static_cast<const char *>(fdt_getprop(blob, node, name, &len));
	if (!p || len <= 0 || strnlen(p, static_cast<size_t>(len)) == static_cast<size_t>(len))
		return false;
	return !strcmp(p, value);
}

static bool flat_node_is_available(const void *blob, int node)
{
	if (!fdt_getprop(blob, node, "status", nullptr))
		return true;
	return flat_prop_streq(blob, node, "status", "okay") ||
	       flat_prop_streq(blob, node, "status", "ok");
}

/*
 * Bytes of one (address, size) pair in root cells, 0 when the root's cell
 * counts cannot describe one: a zero or negative count would make the
 * scans below loop in place or walk backwards through the blob.
 */
static long root_pair_bytes(void)
{
	if (dt_root_addr_cells < 0 || dt_root_size_cells < 0)
		return 0;
	long cells = static_cast<long>(dt_root_addr_cells) + dt_root_size_cells;
	return cells > 0 ? cells * 4 : 0;
}

static int chosen_offset(const void *blob)
{
	int node = fdt_path_offset(blob, "/chosen");
	return node >= 0 ? node : fdt_path_offset(blob, "/chosen@0");
}

/* Old blobs store full paths as node names; callers want the last part. */
static const char *flat_uname(const char *name)
{
	return *name == '/' ? kbasename(name) : name;
}

extern "C" u64 dt_mem_next_cell(int s, const __be32 **cellp)
{
	u64 r = be_cells_at(*cellp, s);
	*cellp += s;
	return r;
}

/* ----------------------------------------------------- flat accessors */

extern "C" int of_scan_flat_dt(int (*it)(unsigned long node, const char *uname, int depth,
					 void *data),
			       void *data)
{
	const void *blob = initial_boot_params;
	int depth = -1, rc = 0;
	if (!blob)
		return 0;
	for (int offset = fdt_next_node(blob, -1, &depth); offset >= 0 && depth >= 0 && !rc;
	     offset = fdt_next_node(blob, offset, &depth)) {
		const char *name = fdt_get_name(blob, offset, nullptr);
		if (!name)
			break;
		rc = it(static_cast<unsigned long>(offset), flat_uname(name), depth, data);
	}
	return rc;
}

extern "C" int of_scan_flat_dt_subnodes(unsigned long parent,
					int (*it)(unsigned long node, const char *uname,
						  void *data),
					void *data)
{
	const void *blob = initial_boot_params;
	int node;
	fdt_for_each_subnode(node, blob, static_cast<int>(parent)) {
		const char *name = fdt_get_name(blob, node, nullptr);
		if (!name)
			break;
		int rc = it(static_cast<unsigned long>(node), flat_uname(name), data);
		if (rc)
			return rc;
	}
	return 0;
}

extern "C" int of_get_flat_dt_subnode_by_name(unsigned long node, const char *uname)
{
	return fdt_subnode_offset(initial_boot_params, static_cast<int>(node), uname);
}

extern "C" unsigned long of_get_flat_dt_root(void)
{
	return 0;
}

extern "C" int of_get_flat_dt_size(void)
{
	return static_cast<int>(fdt_totalsize(initial_boot_params));
}

extern "C" const void *of_get_flat_dt_prop(unsigned long node, const char *name, int *size)
{
	return fdt_getprop(initial_boot_params, static_cast<int>(node), name, size);
}

extern "C" u32 of_get_flat_dt_phandle(unsigned long node)
{
	return fdt_get_phandle(initial_boot_params, static_cast<int>(node));
}

extern "C" int of_fdt_is_compatible(const void *blob, unsigned long node, const char *compat)
{
	int len;
	const char *cp = static_cast<const char *>(
		fdt_getprop(blob, static_cast<int>(node), "compatible", &len));
	if (!cp)
		return 0;
	for (int score = 1; len > 0; score++) {
		size_t l = strnlen(cp, static_cast<size_t>(len));
		// An unterminated last string is not a name.
		if (l == static_cast<size_t>(len))
			break;
		if (!strcasecmp(cp, compat))
			return score;
		cp += l + 1;
		len -= static_cast<int>(l + 1);
	}
	return 0;
}

extern "C" bool of_fdt_is_big_endian(const void *blob, unsigned long node)
{
	return fdt_getprop(blob, static_cast<int>(node), "big-endian", nullptr) != nullptr;
}

extern "C" int of_fdt_match(const void *blob, unsigned long node, const char *const *compat)
{
	unsigned int best = 0;
	if (!compat)
		return 0;
	for (; *compat; compat++) {
		unsigned int score = static_cast<unsigned int>(of_fdt_is_compatible(blob, node, *compat));
		if (score && (!best || score < best))
			best = score;
	}
	return static_cast<int>(best);
}

extern "C" int of_flat_dt_is_compatible(unsigned long node, const char *compat)
{
	return of_fdt_is_compatible(initial_boot_params, node, compat);
}

extern "C" int of_flat_dt_match(unsigned long node, const char *const *compat)
{
	return of_fdt_match(initial_boot_params, node, compat);
}

extern "C" const char *of_flat_dt_get_machine_name(void)
{
	unsigned long root = of_get_flat_dt_root();
	const char *name = static_cast<const char *>(of_get_flat_dt_prop(root, "model", nullptr));
	if (!name)
		name = static_cast<const char *>(of_get_flat_dt_prop(root, "compatible", nullptr));
	return name;
}

extern "C" const void *of_flat_dt_match_machine(const void *default_match,
						const void *(*get_next_compat)(const char *const **))
{
	const void *data, *best_data = default_match;
	const char *const *compat;
	unsigned long root = of_get_flat_dt_root();
	unsigned int best_score = ~0u;

	while ((data = get_next_compat(&compat))) {
		unsigned int score = static_cast<unsigned int>(of_flat_dt_match(root, compat));
		if (score > 0 && score < best_score) {
			best_data = data;
			best_score = score;
		}
	}
	if (!best_data) {
		int size;
		const char *prop = static_cast<const char *>(of_get_flat_dt_prop(root, "compatible", &size));
		pr_err("OF: fdt: \n unrecognized device tree list:\n[ ");
		while (prop && size > 0) {
			size_t l = strnlen(prop, static_cast<size_t>(size));
			if (l == static_cast<size_t>(size))
				break;
			pr_cont("'%s' ", prop);
			prop += l + 1;
			size -= static_cast<int>(l + 1);
		}
		pr_cont("]\n\n");
		return nullptr;
	}
	pr_info("OF: fdt: Machine model: %s\n", of_flat_dt_get_machine_name());
	return best_data;
}

extern "C" void of_fdt_limit_memory(int limit)
{
	void *blob = initial_boot_params;
	long pair = root_pair_bytes();
	int memory = fdt_path_offset(blob, "/memory");
	int len;
	if (memory < 0 || !pair || limit < 0 || !fdt_getprop(blob, memory, "reg", &len))
		return;
	if (len > limit * pair) {
		// Shrinking keeps the leading bytes where they are.
		void *data;
		fdt_setprop_placeholder(blob, memory, "reg", static_cast<int>(limit * pair), &data);
	}
}

/* -------------------------------------------------- memblock wrappers */

extern "C" void early_init_dt_add_memory_arch(u64 base, u64 size)
{
	if (base & ~PAGE_MASK) {
		u64 gap = PAGE_SIZE - (base & ~PAGE_MASK);
		if (size < gap) {
			pr_warn("OF: fdt: Ignoring memory block 0x%llx - 0x%llx\n",
				static_cast<unsigned long long>(base),
				static_cast<unsigned long long>(base + size));
			return;
		}
		size -= gap;
		base += gap;
	}
	size &= PAGE_MASK;
	memblock_add(base, size);
}

extern "C" int early_init_dt_reserve_memory_arch(phys_addr_t base, phys_addr_t size, bool nomap)
{
	if (!nomap)
		return memblock_reserve(base, size);
	// Memory already taken (the kernel image, the tree, the initrd, an
	// earlier region) must keep its linear map: the kernel reaches it there.
	if (memblock_overlaps_region(&memblock.memory, base, size) && memblock_is_region_reserved(base, size))
		return -EBUSY;
	return memblock_remove(base, size);
}

extern "C" int early_init_dt_mark_hotplug_memory_arch(u64 base, u64 size)
{
	return memblock_mark_hotplug(base, size);
}

extern "C" void early_init_fdt_reserve_self(void)
{
	if (!initial_boot_params)
		return;
	// The blob is reached through the fixmap, which has no linear
	// translation: its physical address is the one the boot loader gave.
	early_init_dt_reserve_memory_arch(__fdt_pointer, fdt_totalsize(initial_boot_params), false);
}

/* ------------------------------------------------------ early scans */

extern "C" int early_init_dt_scan_root(void)
{
	const void *blob = initial_boot_params;
	int node = fdt_path_offset(blob, "/");
	u32 v;
	if (node < 0)
		return -ENODEV;

	dt_root_size_cells = dt_root_addr_cells = 1;
	if (flat_prop_u32(blob, node, "#size-cells", &v))
		dt_root_size_cells = static_cast<int>(v);
	pr_debug("OF: fdt: dt_root_size_cells = %x\n", dt_root_size_cells);
	if (flat_prop_u32(blob, node, "#address-cells", &v))
		dt_root_addr_cells = static_cast<int>(v);
	pr_debug("OF: fdt: dt_root_addr_cells = %x\n", dt_root_addr_cells);
	return 0;
}

static void early_init_dt_check_for_initrd(const void *blob, int node)
{
	int len;
	pr_debug("OF: fdt: Looking for initrd properties... ");
	const auto *prop = static_cast<const __be32 *>(fdt_getprop(blob, node, "tovek,initrd-start", &len));
	if (!prop)
		return;
	u64 start = dt_mem_next_cell(len / 4, &prop);
	prop = static_cast<const __be32 *>(fdt_getprop(blob, node, "tovek,initrd-end", &len));
	if (!prop)
		return;
	u64 end = dt_mem_next_cell(len / 4, &prop);
	initrd_start = start;
	initrd_end = end;
	pr_debug("OF: fdt: initrd_start=0x%llx  initrd_end=0x%llx\n",
		 static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
}

static void early_init_dt_check_for_elfcorehdr(const void *blob, int node)
{
	int len;
	pr_debug("OF: fdt: Looking for elfcorehdr property... ");
	const auto *prop = static_cast<const __be32 *>(fdt_getprop(blob, node, "tovek,elfcorehdr", &len));
	long pair = root_pair_bytes();
	if (!prop || !pair || len < pair)
		return;
	elfcorehdr_addr = dt_mem_next_cell(dt_root_addr_cells, &prop);
	elfcorehdr_size = dt_mem_next_cell(dt_root_size_cells, &prop);
	pr_debug("OF: fdt: elfcorehdr_start=0x%llx elfcorehdr_size=0x%llx\n",
		 static_cast<unsigned long long>(elfcorehdr_addr),
		 static_cast<unsigned long long>(elfcorehdr_size));
}

extern "C" int early_init_dt_scan_chosen(char *cmdline)
{
	void *blob = initial_boot_params;
	int node = chosen_offset(blob);
	int len;
	if (node < 0)
		return -ENOENT;
	chosen_node_offset = node;

	early_init_dt_check_for_initrd(blob, node);
	early_init_dt_check_for_elfcorehdr(blob, node);

	const char *args = static_cast<const char *>(fdt_getprop(blob, node, "bootargs", &len));
	if (args && len > 0)
		strscpy(cmdline, args, min(static_cast<size_t>(len), static_cast<size_t>(COMMAND_LINE_SIZE)));
	if (!cmdline[0])
		strscpy(cmdline, DEFAULT_CMDLINE, COMMAND_LINE_SIZE);
	pr_debug("OF: fdt: Command line is: %s\n", cmdline);

	const void *seed = fdt_getprop(blob, node, "rng-seed", &len);
	if (seed && len > 0) {
		add_device_randomness(seed, static_cast<size_t>(len));
		// Nobody after us (sysfs, a kexec'd kernel) may see the seed;
		// the checksum follows the erased blob.
		fdt_nop_property(blob, node, "rng-seed");
		of_fdt_crc32 = crc32_be(~0u, static_cast<const unsigned char *>(blob),
					fdt_totalsize(blob));
	}
	return 0;
}

extern "C" int early_init_dt_scan_memory(void)
{
	const void *blob = initial_boot_params;
	long pair = root_pair_bytes();
	int node;

	fdt_for_each_subnode(node, blob, 0) {
		int len;
		if (!flat_prop_streq(blob, node, "device_type", "memory"))
			continue;
		const auto *reg = static_cast<const __be32 *>(fdt_getprop(blob, node, "tovek,usable-memory", &len));
		if (!reg)
			reg = static_cast<const __be32 *>(fdt_getprop(blob, node, "reg", &len));
		if (!reg)
			continue;
		bool hotpluggable = fdt_getprop(blob, node, "hotpluggable", nullptr) != nullptr;
		const char *name = fdt_get_name(blob, node, nullptr);
		pr_debug("OF: fdt: memory scan node %s, reg size %d,\n", name ? name : "", len);

		for (long left = pair ? len : 0; left >= pair && pair; left -= pair) {
			u64 base = dt_mem_next_cell(dt_root_addr_cells, &reg);
			u64 size = dt_mem_next_cell(dt_root_size_cells, &reg);
			if (!size)
				continue;
			pr_debug("OF: fdt:  - %llx, %llx\n", static_cast<unsigned long long>(base),
				 static_cast<unsigned long long>(size));
			early_init_dt_add_memory_arch(base, size);
			if (hotpluggable && early_init_dt_mark_hotplug_memory_arch(base, size))
				pr_warn("OF: fdt: failed to mark hotplug range 0x%llx - 0x%llx\n",
					static_cast<unsigned long long>(base),
					static_cast<unsigned long long>(base + size));
		}
	}
	return 0;
}

extern "C" void early_init_dt_check_for_usable_mem_range(void)
{
	static constexpr int MAX_USABLE_RANGES = 2;
	struct { u64 base, size; } rgn[MAX_USABLE_RANGES] = {};
	const void *blob = initial_boot_params;
	long pair = root_pair_bytes();
	int len;

	if (chosen_node_offset < 0)
		return;
	pr_debug("OF: fdt: Looking for usable-memory-range property... ");
	const auto *prop = static_cast<const __be32 *>(
		fdt_getprop(blob, static_cast<int>(chosen_node_offset), "tovek,usable-memory-range", &len));
	if (!prop || !pair || !len || len % pair)
		return;

	int n = 0;
	for (long left = len; n < MAX_USABLE_RANGES && left >= pair; n++, left -= pair) {
		rgn[n].base = dt_mem_next_cell(dt_root_addr_cells, &prop);
		rgn[n].size = dt_mem_next_cell(dt_root_size_cells, &prop);
		pr_debug("OF: fdt: cap_mem_regions[%d]: base=%pa, size=%pa\n", n, &rgn[n].base,
			 &rgn[n].size);
	}
	memblock_cap_memory_range(rgn[0].base, rgn[0].size);
	for (int i = 1; i < n && rgn[i].size; i++)
		memblock_add(rgn[i].base, rgn[i].size);
}

extern "C" void early_init_dt_scan_nodes(void)
{
	early_init_dt_scan_root();
	if (early_init_dt_scan_chosen(boot_command_line))
		pr_warn("OF: fdt: No chosen node found, continuing without\n");
	early_init_dt_scan_memory();
	early_init_dt_check_for_usable_mem_range();
}

extern "C" bool early_init_dt_verify(void *params)
{
	if (!params || fdt_check_header(params))
		return false;
	initial_boot_params = params;
	of_fdt_crc32 = crc32_be(~0u, static_cast<const unsigned char *>(params),
				fdt_totalsize(params));
	return true;
}

extern "C" bool early_init_dt_scan(void *params)
{
	bool ok = early_init_dt_verify(params);
	if (ok)
		early_init_dt_scan_nodes();
	return ok;
}

/* --------------------------------------------------- reserved memory */

/* The reserved-memory node must use the root's cells and map 1:1 ("ranges"). */
static bool reserved_mem_root_ok(const void *blob, int node)
{
	u32 v;
	if (!flat_prop_u32(blob, node, "#size-cells", &v) || static_cast<int>(v) != dt_root_size_cells)
		return false;
	if (!flat_prop_u32(blob, node, "#address-cells", &v) || static_cast<int>(v) != dt_root_addr_cells)
		return false;
	return fdt_getprop(blob, node, "ranges", nullptr) != nullptr;
}

static int reserved_mem_reserve_reg(const void *blob, int node, const char *uname)
{
	long pair = root_pair_bytes();
	int len;
	const auto *reg = static_cast<const __be32 *>(fdt_getprop(blob, node, "reg", &len));
	if (!reg)
		return -ENOENT;
	if (!pair || (len && len % pair)) {
		pr_err("OF: fdt: Reserved memory: invalid reg property in '%s', skipping node.\n", uname);
		return -EINVAL;
	}
	bool nomap = fdt_getprop(blob, node, "no-map", nullptr) != nullptr;

	for (bool first = true; len >= pair; len -= static_cast<int>(pair), first = false) {
		phys_addr_t base = dt_mem_next_cell(dt_root_addr_cells, &reg);
		phys_addr_t size = dt_mem_next_cell(dt_root_size_cells, &reg);
		int err = size ? early_init_dt_reserve_memory_arch(base, size, nomap) : -EINVAL;
		if (!err)
			pr_debug("OF: fdt: Reserved memory: reserved region for node '%s': base %pa, size %ld MiB\n",
				 uname, &base, static_cast<long>(size >> 20));
		else if (err == -EBUSY)
			pr_err("OF: fdt: Reserved memory: no-map region of node '%s' overlaps memory in use, refused: base %pa, size %ld MiB\n",
			       uname, &base, static_cast<long>(size >> 20));
		else
			pr_info("OF: fdt: Reserved memory: failed to reserve memory for node '%s': base %pa, size %ld MiB\n",
				uname, &base, static_cast<long>(size >> 20));
		if (first)
			fdt_reserved_mem_save_node(static_cast<unsigned long>(node), uname, base, size);
	}
	return 0;
}

/*
 * data, when given, is the scan's own "found" flag, so that each scan
 * starts afresh; without it the flag is the boot's.
 */
extern "C" int __fdt_scan_reserved_mem(unsigned long node, const char *uname, int depth, void *data)
{
	static bool boot_found;
	const void *blob = initial_boot_params;
	bool *found = data ? static_cast<bool *>(data) : &boot_found;
	int offset = static_cast<int>(node);

	if (!*found) {
		if (depth != 1 || strcmp(uname, "reserved-memory"))
			return 0;
		if (!reserved_mem_root_ok(blob, offset)) {
			pr_err("OF: fdt: Reserved memory: unsupported node format, ignoring\n");
			return 1;
		}
		*found = true;
		return 0;
	}
	if (depth < 2)
		return 1;
	if (!flat_node_is_available(blob, offset))
		return 0;
	if (reserved_mem_reserve_reg(blob, offset, uname) == -ENOENT &&
	    fdt_getprop(blob, offset, "size", nullptr))
		fdt_reserved_mem_save_node(node, uname, 0, 0);
	return 0;
}

static void early_init_dt_reserve_elfcorehdr(void)
{
	if (!elfcorehdr_size)
		return;
	if (memblock_is_region_reserved(elfcorehdr_addr, elfcorehdr_size)) {
		pr_warn("OF: fdt: elfcorehdr is overlapped\n");
		return;
	}
	memblock_reserve(elfcorehdr_addr, elfcorehdr_size);
	pr_info("OF: fdt: Reserving %llu KiB of memory at 0x%llx for elfcorehdr\n",
		static_cast<unsigned long long>(elfcorehdr_size / 1024),
		static_cast<unsigned long long>(elfcorehdr_addr));
}

extern "C" void early_init_fdt_scan_reserved_mem(void)
{
	const void *blob = initial_boot_params;
	if (!blob)
		return;

	for (int n = 0;; n++) {
		u64 base, size;
		if (fdt_get_mem_rsv(blob, n, &base, &size) || !size)
			break;
		early_init_dt_reserve_memory_arch(base, size, false);
	}

	bool found = false;
	of_scan_flat_dt(__fdt_scan_reserved_mem, &found);
	fdt_init_reserved_mem();
	early_init_dt_reserve_elfcorehdr();
}

/* ------------------------------------------------------ early console */

extern "C" int early_init_dt_scan_chosen_stdout(void)
{
	const void *blob = initial_boot_params;
	int len;
	if (!blob)
		return -ENOENT;
	int node = chosen_offset(blob);
	if (node < 0)
		return -ENOENT;
	const char *path = static_cast<const char *>(fdt_getprop(blob, node, "stdout-path", &len));
	if (!path)
		path = static_cast<const char *>(fdt_getprop(blob, node, "tovek,stdout-path", &len));
	// An unterminated path is unusable: its options would run past it.
	if (!path || len <= 0 || !*path || strnlen(path, static_cast<size_t>(len)) == static_cast<size_t>(len))
		return -ENOENT;

	const char *colon = strchrnul(path, ':');
	const char *options = *colon ? colon + 1 : "";
	int namelen = static_cast<int>(colon - path);
	int target = fdt_path_offset_namelen(blob, path, namelen);
	if (target < 0) {
		pr_warn("OF: fdt: earlycon: stdout-path %.*s not found\n", namelen, path);
		return 0;
	}
	for (const struct earlycon_id *match = __earlycon_table; match < __earlycon_table_end; match++) {
		if (!match->compatible[0])
			continue;
		if (fdt_node_check_compatible(blob, target, match->compatible))
			continue;
		// The set-up's own result: a console that did not start is not a success.
		return of_setup_earlycon(match, static_cast<unsigned long>(target), options);
	}
	return -ENODEV;
}

/* ---------------------------------------------------------- raw blob */

extern "C" int of_fdt_raw_init(void)
{
	const void *blob = initial_boot_params;
	if (!blob)
		return 0;
	if (of_fdt_crc32 != crc32_be(~0u, static_cast<const unsigned char *>(blob), fdt_totalsize(blob))) {
		pr_warn("OF: fdt: not creating '/sys/firmware/fdt': CRC check failed\n");
		return 0;
	}
	// PENDING(sysfs): sysfs: the read-only binary file "fdt" under the firmware
	// kobject, totalsize bytes read straight from the blob. Until sysfs
	// exists the file is not created, and this says so.
	return -ENOSYS;
}
late_initcall(of_fdt_raw_init);

/*
 * Unflattening: the blob becomes a tree of device_node records, all in
 * one zeroed block. Two passes share one walk: the first measures, the
 * second places the records at the same offsets.
 */

// Deeper nodes are skipped: the parent stack has one slot per depth.
static constexpr int FDT_MAX_DEPTH = 64;

static DEFINE_MUTEX(of_fdt_unflatten_mutex);

namespace {
// Bump placement into the block; without a block it only counts bytes.
struct tree_cursor {
	char *mem;
	size_t used;

	void *place(size_t size, size_t align)
	{
		used = ALIGN(used, align);
		void *p = mem ? mem + used : nullptr;
		used += size;
		return p;
	}
};
} // namespace

static void populate_properties(const void *blob, int offset, tree_cursor &c,
				struct device_node *np, const char *nodename)
{
	struct property **pprev = np ? &np->properties : nullptr;
	bool has_name = false;

	for (int cur = fdt_first_property_offset(blob, offset); cur >= 0;
	     cur = fdt_next_property_offset(blob, cur)) {
		const char *pname = nullptr;
		int sz = 0;
		const void *val = fdt_getprop_by_offset(blob, cur, &pname, &sz);
		if (!val) {
			pr_warn("OF: fdt: Cannot locate property at 0x%x\n", cur);
			continue;
		}
		if (!pname) {
			pr_warn("OF: fdt: Cannot find property name at 0x%x\n", cur);
			continue;
		}
		if (!strcmp(pname, "name"))
			has_name = true;

		auto *pp = static_cast<struct property *>(c.place(sizeof(struct property), alignof(struct property)));
		if (!pp)
			continue;

		// A phandle shorter than one cell is not read: its value may
		// end at the edge of the blob.
		if (sz >= 4) {
			if (!strcmp(pname, "phandle") || !strcmp(pname, "tovek,phandle")) {
				if (!np->phandle)
					np->phandle = be32_at(val);
			} else if (!strcmp(pname, "ibm,phandle")) {
				np->phandle = be32_at(val);
			}
		}
		pp->name = const_cast<char *>(pname);
		pp->length = sz;
		pp->value = const_cast<void *>(val);
		*pprev = pp;
		pprev = &pp->next;
	}

	if (has_name)
		return;

	// Old blobs carry no "name": derive it from the node name, without
	// any path prefix or unit address.
	const char *start = nodename;
	for (const char *p = nodename; *p; p++)
		if (*p == '/')
			start = p + 1;
	const char *end = start;
	while (*end && *end != '@')
		end++;
	size_t len = static_cast<size_t>(end - start) + 1;

	auto *pp = static_cast<struct property *>(c.place(sizeof(struct property) + len, alignof(struct property)));
	if (!pp)
		return;
	char *value = reinterpret_cast<char *>(pp + 1);
	memcpy(value, start, len - 1);
	value[len - 1] = '\0';
	pp->name = const_cast<char *>("name");
	pp->length = static_cast<int>(len);
	pp->value = value;
	*pprev = pp;
	pr_debug("OF: fdt: fixed up name for %s -> %s\n", nodename, value);
}

/* Places one node; false when its name cannot be read. */
static bool populate_node(const void *blob, int offset, tree_cursor &c, struct device_node *dad,
			  struct device_node **pnp)
{
	int len = 0;
	const char *pathp = fdt_get_name(blob, offset, &len);
	*pnp = nullptr;
	if (!pathp || len < 0)
		return false;

	size_t namelen = static_cast<size_t>(len) + 1;
	auto *np = static_cast<struct device_node *>(
		c.place(sizeof(struct device_node) + namelen, alignof(struct device_node)));
	if (np) {
		char *fn = reinterpret_cast<char *>(np + 1);
		memcpy(fn, pathp, namelen - 1);
		fn[namelen - 1] = '\0';
		np->full_name = fn;
		kobject_init(&np->kobj, &of_node_ktype);
		fwnode_init(&np->fwnode, &of_fwnode_ops);
		if (dad) {
			np->parent = dad;
			np->sibling = dad->child;
			dad->child = np;
		}
	}

	populate_properties(blob, offset, c, np, pathp);

	if (np) {
		np->name = static_cast<const char *>(of_get_property(np, "name", nullptr));
		if (!np->name)
			np->name = "<NULL>";
		np->type = static_cast<const char *>(of_get_property(np, "device_type", nullptr));
		if (!np->type)
			np->type = "<NULL>";
	}
	*pnp = np;
	return true;
}

/* Children were pushed at the front; put every list back in blob order. */
static void reverse_nodes(struct device_node *parent)
{
	if (!parent || !parent->child)
		return;
	for (struct device_node *child = parent->child; child; child = child->sibling)
		reverse_nodes(child);

	struct device_node *child = parent->child;
	parent->child = nullptr;
	while (child) {
		struct device_node *next = child->sibling;
		child->sibling = parent->child;
		parent->child = child;
		child = next;
	}
}

extern "C" int unflatten_dt_nodes(const void *blob, void *mem, struct device_node *dad,
				  struct device_node **nodepp)
{
	struct device_node *nps[FDT_MAX_DEPTH] = {};
	struct device_node *root = nullptr;
	tree_cursor c{ static_cast<char *>(mem), 0 };
	int depth = 0, initial_depth = 0, offset;

	if (nodepp)
		*nodepp = nullptr;
	if (dad)
		depth = initial_depth = 1;
	nps[depth] = dad;

	for (offset = 0; offset >= 0 && depth >= initial_depth;
	     offset = fdt_next_node(blob, offset, &depth)) {
		if (WARN_ON_ONCE(depth >= FDT_MAX_DEPTH - 1))
			continue;
		// A node whose name cannot be read ends the walk; what was
		// built so far stays.
		if (!populate_node(blob, offset, c, nps[depth], &nps[depth + 1]))
			goto done;
		if (!root)
			root = nps[depth + 1];
		if (mem && nodepp && !*nodepp)
			*nodepp = nps[depth + 1];
	}

	if (offset < 0 && offset != -FDT_ERR_NOTFOUND) {
		pr_err("OF: fdt: Error %d processing FDT\n", offset);
		return -EINVAL;
	}
done:
	if (mem)
		reverse_nodes(root);
	return static_cast<int>(c.used);
}

extern "C" void *__unflatten_device_tree(const void *blob, struct device_node *dad,
					 struct device_node **mynodes,
					 void *(*dt_alloc)(u64 size, u64 align), bool detached)
{
	pr_debug(" -> unflatten_device_tree()\n");
	// A failed build leaves the caller no stale root.
	if (mynodes)
		*mynodes = nullptr;
	if (!blob) {
		pr_debug("No device tree pointer\n");
		return nullptr;
	}
	pr_debug("Unflattening device tree:\n");
	pr_debug("magic: %08x\n", fdt_magic(blob));
	pr_debug("size: %08x\n", fdt_totalsize(blob));
	pr_debug("version: %08x\n", fdt_version(blob));

	if (fdt_check_header(blob)) {
		pr_err("OF: fdt: Invalid device tree blob header\n");
		return nullptr;
	}

	int measured = unflatten_dt_nodes(blob, nullptr, dad, nullptr);
	if (measured < 0)
		return nullptr;

	size_t size = ALIGN(static_cast<size_t>(measured), 4);
	pr_debug("  size is %d, allocating...\n", static_cast<int>(size));
	void *mem = dt_alloc(size + 4, alignof(struct device_node));
	if (!mem)
		return nullptr;
	memset(mem, 0, size);
	fdt32_st(static_cast<char *>(mem) + size, 0xdeadbeef);
	pr_debug("  unflattening %p...\n", mem);

	unflatten_dt_nodes(blob, mem, dad, mynodes);
	u32 marker = fdt32_ld(reinterpret_cast<const fdt32_t *>(static_cast<char *>(mem) + size));
	if (marker != 0xdeadbeef)
		pr_warn("OF: fdt: End of tree marker overwritten: %08x\n", marker);

	if (detached && mynodes && *mynodes) {
		of_node_set_flag(*mynodes, DT_NODE_DETACHED);
		pr_debug("unflattened tree is detached\n");
	}
	pr_debug(" <- unflatten_device_tree()\n");
	return mem;
}

static void *kernel_tree_alloc(u64 size, u64 align)
{
	(void)align;
	return kzalloc(size, GFP_KERNEL);
}

extern "C" void *of_fdt_unflatten_tree(const void *blob, struct device_node *dad,
				       struct device_node **mynodes)
{
	mutex_lock(&of_fdt_unflatten_mutex);
	void *mem = __unflatten_device_tree(blob, dad, mynodes, kernel_tree_alloc, true);
	mutex_unlock(&of_fdt_unflatten_mutex);
	return mem;
}

/* ------------------------------------------------------- boot tree */

extern "C" void *early_init_dt_alloc_memory_arch(u64 size, u64 align)
{
	void *ptr = memblock_alloc_try_nid_nopanic(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE,
						   NUMA_NO_NODE);
	if (!ptr)
		panic("%s: Failed to allocate %llu bytes align=0x%llx\n", __func__,
		      static_cast<unsigned long long>(size), static_cast<unsigned long long>(align));
	return ptr;
}

extern "C" void unflatten_device_tree(void)
{
	__unflatten_device_tree(initial_boot_params, nullptr, &of_root,
				early_init_dt_alloc_memory_arch, false);
	of_alias_scan(early_init_dt_alloc_memory_arch);
}

extern "C" void unflatten_and_copy_device_tree(void)
{
	if (!initial_boot_params) {
		pr_warn("OF: fdt: No valid device tree found, continuing without\n");
		return;
	}
	u32 size = fdt_totalsize(initial_boot_params);
	void *dt = early_init_dt_alloc_memory_arch(size, 64);
	memcpy(dt, initial_boot_params, size);
	initial_boot_params = dt;
	unflatten_device_tree();
}
