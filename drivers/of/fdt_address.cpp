/*
 * Address translation on the flattened tree, for early code (early
 * consoles) that needs a CPU address before the live tree exists: a
 * node's first "reg" address mapped up through the "ranges" of every
 * ancestor, with the default bus rules only.
 */
#include <tovek/of_fdt.h>
#include <tovek/kernel.h>
#include <tovek/libfdt.h>
#include <tovek/of.h>
#include <tovek/string.h>

#include "of_private.h"

static constexpr int OF_MAX_ADDR_CELLS = 4;

static bool counts_ok(int na, int ns)
{
	return na > 0 && na <= OF_MAX_ADDR_CELLS && ns > 0;
}

/* A bus node's cells, the root's where the node has none. */
static void bus_count_cells(const void *blob, int bus, int *na, int *ns)
{
	u32 v;

	*na = flat_prop_u32(blob, bus, "#address-cells", &v) ? static_cast<int>(v) : dt_root_addr_cells;
	*ns = flat_prop_u32(blob, bus, "#size-cells", &v) ? static_cast<int>(v) : dt_root_size_cells;
}

/*
 * Whether the number in n cells fits 64 bits: only the last two cells may
 * be non-zero. Read as 64 bits, a wider one would lose its high cells and
 * name another address.
 */
static bool cells_fit_u64(const fdt32_t *cells, int n)
{
	for (int i = 0; i < n - 2; i++)
		if (be32_at(cells + i))
			return false;
	return true;
}

static u64 default_map(const fdt32_t *addr, const fdt32_t *range, int na, int ns, int pna)
{
	u64 cp = be_cells_at(range, na);
	u64 s = be_cells_at(range + na + pna, ns);
	u64 da = be_cells_at(addr, na);
	pr_debug("OF: fdt: default map, cp=%llx, s=%llx, da=%llx\n", static_cast<unsigned long long>(cp),
		 static_cast<unsigned long long>(s), static_cast<unsigned long long>(da));
	// da fits 64 bits: a child base that does not lies above it, and a
	// size that does not covers everything from the base on.
	if (!cells_fit_u64(range, na) || da < cp)
		return DT_BAD_ADDR;
	if (cells_fit_u64(range + na + pna, ns) && da - cp >= s)
		return DT_BAD_ADDR;
	return da - cp;
}

/*
 * One level up through bus's "ranges"; false when it does not translate,
 * including when the parent address would not fit 64 bits or the
 * parent's cells.
 */
static bool translate_one(const void *blob, int bus, fdt32_t *addr, int na, int ns, int pna,
			  const char *name)
{
	int rlen;
	const auto *ranges = static_cast<const fdt32_t *>(fdt_getprop(blob, bus, "ranges", &rlen));
	u64 offset = DT_BAD_ADDR, base = 0;
	if (!ranges)
		return false;
	if (rlen == 0) {
		offset = be_cells_at(addr, na);
		memset(addr, 0, static_cast<size_t>(pna) * 4);
		pr_debug("OF: fdt: empty ranges, 1:1 translation\n");
	} else {
		pr_debug("OF: fdt: walking ranges...\n");
		// In 64 bits: a huge "#size-cells" must not wrap the entry size
		// negative and walk the scan out of the property.
		long one = static_cast<long>(na) + pna + ns;
		for (long left = rlen / 4; left >= one; left -= one, ranges += one) {
			offset = default_map(addr, ranges, na, ns, pna);
			if (offset != DT_BAD_ADDR)
				break;
		}
		if (offset == DT_BAD_ADDR) {
			pr_debug("OF: fdt: not found !\n");
			return false;
		}
		memcpy(addr, ranges + na, static_cast<size_t>(pna) * 4);
		base = be_cells_at(addr, pna);
	}
	pr_debug("OF: fdt: with offset: %llx\n", static_cast<unsigned long long>(offset));
	u64 sum = base + offset;
	if (!cells_fit_u64(addr, pna) || sum < base || (pna == 1 && sum >> 32)) {
		pr_err("OF: fdt: address of %s does not fit %d bits\n", name, pna == 1 ? 32 : 64);
		return false;
	}
	be_cells_add(addr, offset, pna);
	return true;
}

extern "C" u64 fdt_translate_address(const void *blob, int node_offset)
{
	fdt32_t addr[OF_MAX_ADDR_CELLS];
	const char *name = fdt_get_name(blob, node_offset, nullptr);
	int na, ns, pna, pns, len;

	if (!name)
		return DT_BAD_ADDR;
	pr_debug("OF: fdt: ** translation for device %s **\n", name);
	int parent = fdt_parent_offset(blob, node_offset);
	if (parent < 0)
		return DT_BAD_ADDR;
	bus_count_cells(blob, parent, &na, &ns);
	if (!counts_ok(na, ns)) {
		pr_err("OF: fdt: Bad cell count for %s\n", name);
		return DT_BAD_ADDR;
	}
	pr_debug("OF: fdt: bus (na=%d, ns=%d) on %s\n", na, ns, fdt_get_name(blob, parent, nullptr));

	// A "reg" shorter than one address has no address either.
	const auto *reg = static_cast<const fdt32_t *>(fdt_getprop(blob, node_offset, "reg", &len));
	if (!reg || len < na * 4) {
		pr_err("OF: fdt: warning: device tree node '%s' has no address.\n", name);
		return DT_BAD_ADDR;
	}
	memcpy(addr, reg, static_cast<size_t>(na) * 4);
	if (!cells_fit_u64(addr, na)) {
		pr_err("OF: fdt: address of %s does not fit 64 bits\n", name);
		return DT_BAD_ADDR;
	}

	for (int bus = parent;; bus = parent) {
		parent = fdt_parent_offset(blob, bus);
		if (parent < 0) {
			pr_debug("OF: fdt: reached root node\n");
			return be_cells_at(addr, na);
		}
		bus_count_cells(blob, parent, &pna, &pns);
		const char *bus_name = fdt_get_name(blob, bus, nullptr);
		if (!counts_ok(pna, pns)) {
			pr_err("OF: fdt: Bad cell count for %s\n", bus_name ? bus_name : "");
			return DT_BAD_ADDR;
		}
		pr_debug("OF: fdt: parent bus (na=%d, ns=%d) on %s\n", pna, pns,
			 fdt_get_name(blob, parent, nullptr));
		if (!translate_one(blob, bus, addr, na, ns, pna, name))
			return DT_BAD_ADDR;
		na = pna;
		ns = pns;
	}
}

extern "C" u64 of_flat_dt_translate_address(unsigned long node)
{
	return fdt_translate_address(initial_boot_params, static_cast<int>(node));
}
