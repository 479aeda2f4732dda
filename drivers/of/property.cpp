/*
 * Typed readers over device-tree properties, the port/endpoint graph
 * helpers, and the operation table through which the generic firmware-node
 * interface reaches device-tree nodes.
 *
 * Property values are big-endian cells. Every reader checks the length
 * before it touches the value, so a short or malformed property is an
 * error and never a read past its end.
 */
#define pr_fmt(fmt) "OF: " fmt

#include <tovek/of.h>
#include <tovek/of_address.h>
#include <tovek/of_graph.h>
#include <tovek/of_irq.h>
#include <tovek/device.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/string.h>
#include "of_private.h"

static constexpr u32 u32_max = ~0u;

static u8 u8_at(const void *p)
{
	return *static_cast<const u8 *>(p);
}

static u16 be16_at(const void *p)
{
	const u8 *b = static_cast<const u8 *>(p);
	return u16((b[0] << 8) | b[1]);
}

static u64 be64_at(const void *p)
{
	const u8 *b = static_cast<const u8 *>(p);
	return (u64(be32_at(b)) << 32) | be32_at(b + 4);
}

/* An empty property (a boolean) has no value to read. */
static bool property_has_value(const struct property *pp)
{
	return pp->value && pp->length > 0;
}

extern "C" {

const void *of_find_property_value_of_size(const struct device_node *np, const char *propname,
					   u32 min, u32 max, size_t *len)
{
	struct property *prop = of_find_property(np, propname, nullptr);

	if (!prop)
		return ERR_PTR(-EINVAL);
	if (!property_has_value(prop))
		return ERR_PTR(-ENODATA);
	if (u32(prop->length) < min)
		return ERR_PTR(-EOVERFLOW);
	if (max && u32(prop->length) > max)
		return ERR_PTR(-EOVERFLOW);
	if (len)
		*len = prop->length;
	return prop->value;
}

}

/*
 * The element window in bytes. A window that does not fit in 32 bits can
 * only be satisfied by a property longer than any blob, so it is refused
 * rather than truncated into a small one.
 */
static const void *variable_array_value(const struct device_node *np, const char *propname,
					size_t elem, size_t sz_min, size_t sz_max, size_t *count)
{
	if (sz_min > u32_max / elem || sz_max > u32_max / elem)
		return ERR_PTR(-EOVERFLOW);

	size_t len;
	const void *val = of_find_property_value_of_size(np, propname, u32(sz_min * elem),
							 u32(sz_max * elem), &len);
	if (IS_ERR(val))
		return val;
	*count = sz_max ? len / elem : sz_min;
	return val;
}

/* Decodes between sz_min and sz_max (0: exactly sz_min) big-endian elements. */
template <typename T, T (*decode)(const void *)>
static int read_variable_array(const struct device_node *np, const char *propname, T *out_values,
			       size_t sz_min, size_t sz_max)
{
	size_t count;
	const void *val = variable_array_value(np, propname, sizeof(T), sz_min, sz_max, &count);

	if (IS_ERR(val))
		return PTR_ERR(val);
	const u8 *p = static_cast<const u8 *>(val);
	for (size_t i = 0; i < count; i++)
		out_values[i] = decode(p + i * sizeof(T));
	return int(count);
}

/* Decodes element index, after checking the property holds all of it. */
template <typename T, T (*decode)(const void *)>
static int read_indexed(const struct device_node *np, const char *propname, u32 index,
			T *out_value)
{
	if (index >= u32_max / sizeof(T))
		return -EOVERFLOW;
	const void *val = of_find_property_value_of_size(np, propname, u32((index + 1) * sizeof(T)),
							 0, nullptr);
	if (IS_ERR(val))
		return PTR_ERR(val);
	*out_value = decode(static_cast<const u8 *>(val) + index * sizeof(T));
	return 0;
}

extern "C" {

int of_property_read_variable_u8_array(const struct device_node *np, const char *propname,
				       u8 *out_values, size_t sz_min, size_t sz_max)
{
	return read_variable_array<u8, u8_at>(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_variable_u16_array(const struct device_node *np, const char *propname,
					u16 *out_values, size_t sz_min, size_t sz_max)
{
	return read_variable_array<u16, be16_at>(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_variable_u32_array(const struct device_node *np, const char *propname,
					u32 *out_values, size_t sz_min, size_t sz_max)
{
	return read_variable_array<u32, be32_at>(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_variable_u64_array(const struct device_node *np, const char *propname,
					u64 *out_values, size_t sz_min, size_t sz_max)
{
	return read_variable_array<u64, be64_at>(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_u64(const struct device_node *np, const char *propname, u64 *out_value)
{
	return read_indexed<u64, be64_at>(np, propname, 0, out_value);
}

int of_property_read_u32_index(const struct device_node *np, const char *propname, u32 index,
			       u32 *out_value)
{
	return read_indexed<u32, be32_at>(np, propname, index, out_value);
}

int of_property_read_u64_index(const struct device_node *np, const char *propname, u32 index,
			       u64 *out_value)
{
	return read_indexed<u64, be64_at>(np, propname, index, out_value);
}

int of_property_count_elems_of_size(const struct device_node *np, const char *propname,
				    int elem_size)
{
	struct property *prop = of_find_property(np, propname, nullptr);

	if (!prop)
		return -EINVAL;
	if (!property_has_value(prop))
		return -ENODATA;
	// A caller's element size of 0 would divide by zero.
	if (elem_size <= 0)
		return -EINVAL;
	if (prop->length % elem_size) {
		pr_err("size of %s in node %pOF is not a multiple of %d\n", propname, np, elem_size);
		return -EINVAL;
	}
	return prop->length / elem_size;
}

const __be32 *of_prop_next_u32(struct property *prop, const __be32 *cur, u32 *pu)
{
	if (!prop || !prop->value)
		return nullptr;

	const u8 *start = static_cast<const u8 *>(prop->value);
	const u8 *end = start + prop->length;
	const u8 *next = cur ? reinterpret_cast<const u8 *>(cur + 1) : start;

	// The whole cell must lie inside the value.
	if (next < start || next + sizeof(__be32) > end)
		return nullptr;
	*pu = be32_at(next);
	return reinterpret_cast<const __be32 *>(next);
}

const char *of_prop_next_string(struct property *prop, const char *cur)
{
	if (!prop || !prop->value)
		return nullptr;

	const char *start = static_cast<const char *>(prop->value);
	const char *end = start + prop->length;

	if (!cur)
		return start < end ? start : nullptr;
	if (cur < start || cur >= end)
		return nullptr;
	const char *next = cur + strnlen(cur, size_t(end - cur)) + 1;
	return next < end ? next : nullptr;
}

int of_property_read_string(const struct device_node *np, const char *propname,
			    const char **out_string)
{
	struct property *prop = of_find_property(np, propname, nullptr);

	if (!prop)
		return -EINVAL;
	if (!property_has_value(prop))
		return -ENODATA;
	const char *s = static_cast<const char *>(prop->value);
	if (strnlen(s, size_t(prop->length)) >= size_t(prop->length))
		return -EILSEQ;
	*out_string = s;
	return 0;
}

int of_property_read_string_helper(const struct device_node *np, const char *propname,
				   const char **out_strs, size_t sz, int skip)
{
	// A negative skip would count strings it never stored.
	if (skip < 0)
		return -EINVAL;

	struct property *prop = of_find_property(np, propname, nullptr);

	if (!prop)
		return -EINVAL;
	if (!property_has_value(prop))
		return -ENODATA;

	const char *p = static_cast<const char *>(prop->value);
	const char *end = p + prop->length;
	size_t i = 0;

	for (; p < end && (!out_strs || i < size_t(skip) + sz); i++) {
		size_t l = strnlen(p, size_t(end - p)) + 1;
		if (p + l > end)
			return -EILSEQ;
		if (out_strs && i >= size_t(skip))
			*out_strs++ = p;
		p += l;
	}
	return i > size_t(skip) ? int(i - size_t(skip)) : -ENODATA;
}

int of_property_match_string(const struct device_node *np, const char *propname,
			     const char *string)
{
	struct property *prop = of_find_property(np, propname, nullptr);

	if (!prop)
		return -EINVAL;
	if (!property_has_value(prop))
		return -ENODATA;

	const char *p = static_cast<const char *>(prop->value);
	const char *end = p + prop->length;

	for (int i = 0; p < end; i++) {
		size_t l = strnlen(p, size_t(end - p)) + 1;
		if (p + l > end)
			return -EILSEQ;
		pr_debug("comparing %s with %s\n", string, p);
		if (!strcmp(string, p))
			return i;
		p += l;
	}
	return -ENODATA;
}

}

/* Graphs. */

extern "C" {

bool of_graph_is_present(const struct device_node *node)
{
	struct device_node *ports = of_get_child_by_name(node, "ports");

	if (ports)
		node = ports;
	struct device_node *port = of_get_child_by_name(node, "port");
	of_node_put(ports);
	of_node_put(port);
	return port != nullptr;
}

int of_graph_parse_endpoint(const struct device_node *node, struct of_endpoint *endpoint)
{
	struct device_node *port_node = of_get_parent(node);

	WARN_ONCE(!port_node, "%s(): endpoint %pOF has no parent node\n", __func__, node);

	endpoint->port = 0;
	endpoint->id = 0;
	endpoint->local_node = node;
	of_property_read_u32(port_node, "reg", &endpoint->port);
	of_property_read_u32(node, "reg", &endpoint->id);
	of_node_put(port_node);
	return 0;
}

struct device_node *of_graph_get_port_by_id(struct device_node *parent, u32 id)
{
	struct device_node *ports = of_get_child_by_name(parent, "ports");
	struct device_node *port;

	if (ports)
		parent = ports;
	for_each_child_of_node(parent, port) {
		u32 port_id = 0;

		if (!of_node_name_eq(port, "port"))
			continue;
		of_property_read_u32(port, "reg", &port_id);
		if (port_id == id)
			break;
	}
	of_node_put(ports);
	return port;
}

}

/* The next sibling of port named "port"; drops port. */
static struct device_node *next_port(struct device_node *port)
{
	struct device_node *container = of_get_parent(port);

	do
		port = of_get_next_child(container, port);
	while (port && !of_node_name_eq(port, "port"));
	of_node_put(container);
	return port;
}

extern "C" {

struct device_node *of_graph_get_next_endpoint(const struct device_node *parent,
					       struct device_node *prev)
{
	struct device_node *port;

	if (!parent)
		return nullptr;

	if (!prev) {
		struct device_node *ports = of_get_child_by_name(parent, "ports");
		const struct device_node *container = ports ? ports : parent;

		port = of_get_child_by_name(container, "port");
		if (!port)
			pr_err("graph: no port node found in %pOF\n", container);
		of_node_put(ports);
		if (!port)
			return nullptr;
	} else {
		port = of_get_parent(prev);
		if (WARN_ONCE(!port, "%s(): endpoint %pOF has no parent node\n", __func__, prev)) {
			of_node_put(prev);
			return nullptr;
		}
	}

	// Every child of a port is an endpoint; when one port runs out, go on
	// with the next sibling named "port".
	for (;;) {
		struct device_node *endpoint = of_get_next_child(port, prev);
		if (endpoint) {
			of_node_put(port);
			return endpoint;
		}
		prev = nullptr;
		port = next_port(port);
		if (!port)
			return nullptr;
	}
}

struct device_node *of_graph_get_endpoint_by_regs(const struct device_node *parent, int port_reg,
						  int reg)
{
	struct of_endpoint endpoint;
	struct device_node *node;

	for_each_endpoint_of_node(parent, node) {
		of_graph_parse_endpoint(node, &endpoint);
		if ((port_reg == -1 || endpoint.port == unsigned(port_reg)) &&
		    (reg == -1 || endpoint.id == unsigned(reg)))
			return node;
	}
	return nullptr;
}

int of_graph_get_endpoint_count(const struct device_node *np)
{
	struct device_node *endpoint;
	int num = 0;

	for_each_endpoint_of_node(np, endpoint)
		num++;
	return num;
}

struct device_node *of_graph_get_remote_endpoint(const struct device_node *node)
{
	return of_parse_phandle(node, "remote-endpoint", 0);
}

struct device_node *of_graph_get_remote_port(const struct device_node *node)
{
	struct device_node *np = of_graph_get_remote_endpoint(node);

	return np ? of_get_next_parent(np) : nullptr;
}

struct device_node *of_graph_get_port_parent(struct device_node *node)
{
	if (!node)
		return nullptr;

	// Endpoint → port → device, or one level more through "ports".
	struct device_node *port = of_get_parent(node);
	struct device_node *parent = of_get_next_parent(port);
	if (parent && of_node_name_eq(parent, "ports"))
		parent = of_get_next_parent(parent);
	return parent;
}

struct device_node *of_graph_get_remote_port_parent(const struct device_node *node)
{
	struct device_node *np = of_graph_get_remote_endpoint(node);
	struct device_node *pp = of_graph_get_port_parent(np);

	of_node_put(np);
	return pp;
}

struct device_node *of_graph_get_remote_node(const struct device_node *node, u32 port,
					     u32 endpoint)
{
	struct device_node *endpoint_node = of_graph_get_endpoint_by_regs(node, int(port), int(endpoint));

	if (!endpoint_node) {
		pr_debug("no valid endpoint (%d, %d) for node %pOF\n", port, endpoint, node);
		return nullptr;
	}

	struct device_node *remote = of_graph_get_remote_port_parent(endpoint_node);
	of_node_put(endpoint_node);
	if (!remote) {
		pr_debug("no valid remote node\n");
		return nullptr;
	}
	if (!of_device_is_available(remote)) {
		pr_debug("not available for remote node\n");
		of_node_put(remote);
		return nullptr;
	}
	return remote;
}

}

/* Firmware-node operations for device-tree nodes. */

static struct fwnode_handle *of_fwnode_get(struct fwnode_handle *fwnode)
{
	return of_fwnode_handle(of_node_get(to_of_node(fwnode)));
}

static void of_fwnode_put(struct fwnode_handle *fwnode)
{
	of_node_put(to_of_node(fwnode));
}

static bool of_fwnode_property_present(const struct fwnode_handle *fwnode, const char *propname)
{
	return of_property_read_bool(to_of_node(fwnode), propname);
}

static int of_fwnode_property_read_int_array(const struct fwnode_handle *fwnode,
					     const char *propname, unsigned int elem_size,
					     void *val, size_t nval)
{
	const struct device_node *node = to_of_node(fwnode);
	int ret;

	if (!val)
		return of_property_count_elems_of_size(node, propname, int(elem_size));

	switch (elem_size) {
	case sizeof(u8):
		ret = of_property_read_variable_u8_array(node, propname, static_cast<u8 *>(val),
							 nval, 0);
		break;
	case sizeof(u16):
		ret = of_property_read_variable_u16_array(node, propname, static_cast<u16 *>(val),
							  nval, 0);
		break;
	case sizeof(u32):
		ret = of_property_read_variable_u32_array(node, propname, static_cast<u32 *>(val),
							  nval, 0);
		break;
	case sizeof(u64):
		ret = of_property_read_variable_u64_array(node, propname, static_cast<u64 *>(val),
							  nval, 0);
		break;
	default:
		return -ENXIO;
	}
	return ret < 0 ? ret : 0;
}

static int of_fwnode_property_read_string_array(const struct fwnode_handle *fwnode,
						const char *propname, const char **val,
						size_t nval)
{
	return of_property_read_string_helper(to_of_node(fwnode), propname, val, nval, 0);
}

static bool of_fwnode_device_is_available(const struct fwnode_handle *fwnode)
{
	return of_device_is_available(to_of_node(fwnode));
}

static const void *of_fwnode_device_get_match_data(const struct fwnode_handle *,
						   const struct device *dev)
{
	return of_device_get_match_data(dev);
}

static struct fwnode_handle *of_fwnode_get_parent(const struct fwnode_handle *fwnode)
{
	return of_fwnode_handle(of_get_parent(to_of_node(fwnode)));
}

/* Unavailable children are invisible to the generic interface. */
static struct fwnode_handle *of_fwnode_get_next_child_node(const struct fwnode_handle *fwnode,
							   struct fwnode_handle *child)
{
	return of_fwnode_handle(of_get_next_available_child(to_of_node(fwnode), to_of_node(child)));
}

static struct fwnode_handle *of_fwnode_get_named_child_node(const struct fwnode_handle *fwnode,
							    const char *childname)
{
	const struct device_node *node = to_of_node(fwnode);
	struct device_node *child;

	for_each_available_child_of_node(node, child) {
		if (of_node_name_eq(child, childname))
			return of_fwnode_handle(child);
	}
	return nullptr;
}

static int of_fwnode_get_reference_args(const struct fwnode_handle *fwnode, const char *prop,
					const char *nargs_prop, unsigned int nargs,
					unsigned int index, struct fwnode_reference_args *args)
{
	const struct device_node *node = to_of_node(fwnode);
	struct of_phandle_args of_args;
	int ret;

	if (nargs_prop)
		ret = of_parse_phandle_with_args(node, prop, nargs_prop, int(index), &of_args);
	else
		ret = of_parse_phandle_with_fixed_args(node, prop, int(nargs), int(index), &of_args);
	if (ret < 0)
		return ret;
	if (!args) {
		of_node_put(of_args.np);
		return 0;
	}

	args->fwnode = of_fwnode_handle(of_args.np);
	args->nargs = unsigned(of_args.args_count);
	for (int i = 0; i < NR_FWNODE_REFERENCE_ARGS; i++)
		args->args[i] = i < of_args.args_count ? of_args.args[i] : 0;
	return 0;
}

static struct fwnode_handle *of_fwnode_graph_get_next_endpoint(const struct fwnode_handle *fwnode,
							       struct fwnode_handle *prev)
{
	return of_fwnode_handle(of_graph_get_next_endpoint(to_of_node(fwnode), to_of_node(prev)));
}

static struct fwnode_handle *of_fwnode_graph_get_remote_endpoint(const struct fwnode_handle *fwnode)
{
	return of_fwnode_handle(of_graph_get_remote_endpoint(to_of_node(fwnode)));
}

static struct fwnode_handle *of_fwnode_graph_get_port_parent(struct fwnode_handle *fwnode)
{
	struct device_node *np = of_get_parent(to_of_node(fwnode));

	if (np && of_node_name_eq(np, "ports"))
		np = of_get_next_parent(np);
	return of_fwnode_handle(np);
}

static int of_fwnode_graph_parse_endpoint(const struct fwnode_handle *fwnode,
					  struct fwnode_endpoint *endpoint)
{
	const struct device_node *node = to_of_node(fwnode);
	struct device_node *port_node = of_get_parent(node);

	endpoint->local_fwnode = fwnode;
	endpoint->port = 0;
	endpoint->id = 0;
	of_property_read_u32(port_node, "reg", &endpoint->port);
	of_property_read_u32(node, "reg", &endpoint->id);
	of_node_put(port_node);
	return 0;
}

/*
 * Supplier discovery. Each binding names one phandle-bearing property (or
 * a suffix of such names) and returns the supplier of entry index, or NULL
 * when the property is not its own or the entry does not exist.
 */
struct supplier_bindings {
	struct device_node *(*parse_prop)(struct device_node *np, const char *prop_name, int index);
};

/* A name longer than the suffix that ends with it. */
static bool has_suffix(const char *name, const char *suffix)
{
	size_t len = strlen(name), suffix_len = strlen(suffix);

	return len > suffix_len && !strcmp(name + len - suffix_len, suffix);
}

static struct device_node *parse_phandle_entry(struct device_node *np, const char *prop_name,
					       const char *cells_name, int index)
{
	struct of_phandle_args sup_args;

	if (of_parse_phandle_with_args(np, prop_name, cells_name, index, &sup_args))
		return nullptr;
	return sup_args.np;
}

template <const char *prop, const char *cells>
static struct device_node *parse_simple(struct device_node *np, const char *prop_name, int index)
{
	if (strcmp(prop_name, prop))
		return nullptr;
	return parse_phandle_entry(np, prop_name, cells, index);
}

template <const char *suffix, const char *cells>
static struct device_node *parse_suffix(struct device_node *np, const char *prop_name, int index)
{
	if (!has_suffix(prop_name, suffix))
		return nullptr;
	return parse_phandle_entry(np, prop_name, cells, index);
}

namespace prop_names {
static constexpr char clocks[] = "clocks", clock_cells[] = "#clock-cells";
static constexpr char interconnects[] = "interconnects",
		      interconnect_cells[] = "#interconnect-cells";
static constexpr char iommus[] = "iommus", iommu_cells[] = "#iommu-cells";
static constexpr char mboxes[] = "mboxes", mbox_cells[] = "#mbox-cells";
static constexpr char io_channel[] = "io-channel", io_channel_cells[] = "#io-channel-cells";
static constexpr char interrupt_parent[] = "interrupt-parent";
static constexpr char dmas[] = "dmas", dma_cells[] = "#dma-cells";
static constexpr char power_domains[] = "power-domains",
		      power_domain_cells[] = "#power-domain-cells";
static constexpr char hwlocks[] = "hwlocks", hwlock_cells[] = "#hwlock-cells";
static constexpr char extcon[] = "extcon";
static constexpr char interrupts_extended[] = "interrupts-extended",
		      interrupt_cells[] = "#interrupt-cells";
static constexpr char nvmem_cells[] = "nvmem-cells";
static constexpr char phys[] = "phys", phy_cells[] = "#phy-cells";
static constexpr char wakeup_parent[] = "wakeup-parent";
static constexpr char pinctrl0[] = "pinctrl-0", pinctrl1[] = "pinctrl-1", pinctrl2[] = "pinctrl-2",
		      pinctrl3[] = "pinctrl-3", pinctrl4[] = "pinctrl-4", pinctrl5[] = "pinctrl-5",
		      pinctrl6[] = "pinctrl-6", pinctrl7[] = "pinctrl-7", pinctrl8[] = "pinctrl-8";
static constexpr char supply[] = "-supply";
static constexpr char gpio[] = "-gpio", gpios[] = "-gpios", gpio_cells[] = "#gpio-cells";
}

/* Entry index of "iommu-map" is four cells; its second names the supplier. */
static struct device_node *parse_iommu_maps(struct device_node *np, const char *prop_name,
					    int index)
{
	if (strcmp(prop_name, "iommu-map"))
		return nullptr;
	return of_parse_phandle(np, prop_name, index * 4 + 1);
}

using namespace prop_names;

static const struct supplier_bindings of_supplier_bindings[] = {
	{ .parse_prop = parse_simple<clocks, clock_cells> },
	{ .parse_prop = parse_simple<interconnects, interconnect_cells> },
	{ .parse_prop = parse_simple<iommus, iommu_cells> },
	{ .parse_prop = parse_iommu_maps },
	{ .parse_prop = parse_simple<mboxes, mbox_cells> },
	{ .parse_prop = parse_simple<io_channel, io_channel_cells> },
	{ .parse_prop = parse_simple<interrupt_parent, nullptr> },
	{ .parse_prop = parse_simple<dmas, dma_cells> },
	{ .parse_prop = parse_simple<power_domains, power_domain_cells> },
	{ .parse_prop = parse_simple<hwlocks, hwlock_cells> },
	{ .parse_prop = parse_simple<extcon, nullptr> },
	{ .parse_prop = parse_simple<interrupts_extended, interrupt_cells> },
	{ .parse_prop = parse_simple<nvmem_cells, nullptr> },
	{ .parse_prop = parse_simple<phys, phy_cells> },
	{ .parse_prop = parse_simple<wakeup_parent, nullptr> },
	{ .parse_prop = parse_simple<pinctrl0, nullptr> },
	{ .parse_prop = parse_simple<pinctrl1, nullptr> },
	{ .parse_prop = parse_simple<pinctrl2, nullptr> },
	{ .parse_prop = parse_simple<pinctrl3, nullptr> },
	{ .parse_prop = parse_simple<pinctrl4, nullptr> },
	{ .parse_prop = parse_simple<pinctrl5, nullptr> },
	{ .parse_prop = parse_simple<pinctrl6, nullptr> },
	{ .parse_prop = parse_simple<pinctrl7, nullptr> },
	{ .parse_prop = parse_simple<pinctrl8, nullptr> },
	{ .parse_prop = parse_suffix<supply, nullptr> },
	{ .parse_prop = parse_suffix<gpio, gpio_cells> },
	{ .parse_prop = parse_suffix<gpios, gpio_cells> },
	{},
};
static_assert(ARRAY_SIZE(of_supplier_bindings) == 27 + 1);

static bool of_is_ancestor_of(const struct device_node *ancestor, const struct device_node *node)
{
	for (; node; node = node->parent) {
		if (node == ancestor)
			return true;
	}
	return false;
}

/*
 * The supplier of a phandle is the nearest node at or above it with a
 * "compatible": that is the node a device will be made for. A disabled
 * node on the way means no device will ever supply.
 */
static void of_link_to_phandle(struct device_node *con_np, struct device_node *sup_np)
{
	struct device_node *sup = of_node_get(sup_np);

	while (sup) {
		if (!of_device_is_available(sup)) {
			of_node_put(sup);
			sup = nullptr;
			break;
		}
		if (of_find_property(sup, "compatible", nullptr))
			break;
		sup = of_get_next_parent(sup);
	}

	if (!sup) {
		pr_debug("Not linking %pOFP to %pOFP - No device\n", con_np, sup_np);
		return;
	}
	// A node never depends on its own descendants.
	if (of_is_ancestor_of(con_np, sup)) {
		pr_debug("Not linking %pOFP to %pOFP - is descendant\n", con_np, sup);
		of_node_put(sup);
		return;
	}
	// Populated without a device: it will never get one.
	if (!sup->fwnode.dev && of_node_check_flag(sup, DT_NODE_POPULATED)) {
		pr_debug("Not linking %pOFP to %pOFP - No struct device\n", con_np, sup);
		of_node_put(sup);
		return;
	}
	fwnode_link_add(of_fwnode_handle(con_np), of_fwnode_handle(sup));
	of_node_put(sup);
}

static void of_link_property(struct device_node *con_np, const char *prop_name)
{
	for (const struct supplier_bindings *s = of_supplier_bindings; s->parse_prop; s++) {
		struct device_node *phandle = s->parse_prop(con_np, prop_name, 0);
		if (!phandle)
			continue;
		// The first binding that knows the property owns all its entries.
		for (int i = 1; phandle; i++) {
			of_link_to_phandle(con_np, phandle);
			of_node_put(phandle);
			phandle = s->parse_prop(con_np, prop_name, i);
		}
		return;
	}
}

static int of_fwnode_add_links(struct fwnode_handle *fwnode)
{
	struct device_node *con_np = to_of_node(fwnode);
	struct property *p;

	if (!con_np)
		return -EINVAL;
	for_each_property_of_node(con_np, p)
		of_link_property(con_np, p->name);
	return 0;
}

static const char *of_fwnode_get_name(const struct fwnode_handle *fwnode)
{
	const struct device_node *node = to_of_node(fwnode);

	if (!node)
		return nullptr;
	return kbasename(node->full_name);
}

static const char *of_fwnode_get_name_prefix(const struct fwnode_handle *fwnode)
{
	const struct device_node *node = to_of_node(fwnode);

	if (!node || !node->parent)
		return "";
	return "/";
}

static bool of_fwnode_device_dma_supported(const struct fwnode_handle *)
{
	return true;
}

static enum dev_dma_attr of_fwnode_device_get_dma_attr(const struct fwnode_handle *fwnode)
{
	return of_dma_is_coherent(to_of_node(fwnode)) ? DEV_DMA_COHERENT : DEV_DMA_NON_COHERENT;
}

static void *of_fwnode_iomap(struct fwnode_handle *fwnode, int index)
{
	return of_iomap(to_of_node(fwnode), index);
}

static int of_fwnode_irq_get(const struct fwnode_handle *fwnode, unsigned int index)
{
	return of_irq_get(to_of_node(fwnode), int(index));
}

extern "C" {

const struct fwnode_operations of_fwnode_ops = {
	.get = of_fwnode_get,
	.put = of_fwnode_put,
	.device_is_available = of_fwnode_device_is_available,
	.device_get_match_data = of_fwnode_device_get_match_data,
	.property_present = of_fwnode_property_present,
	.property_read_int_array = of_fwnode_property_read_int_array,
	.property_read_string_array = of_fwnode_property_read_string_array,
	.get_parent = of_fwnode_get_parent,
	.get_next_child_node = of_fwnode_get_next_child_node,
	.get_named_child_node = of_fwnode_get_named_child_node,
	.get_reference_args = of_fwnode_get_reference_args,
	.graph_get_next_endpoint = of_fwnode_graph_get_next_endpoint,
	.graph_get_remote_endpoint = of_fwnode_graph_get_remote_endpoint,
	.graph_get_port_parent = of_fwnode_graph_get_port_parent,
	.graph_parse_endpoint = of_fwnode_graph_parse_endpoint,
	.add_links = of_fwnode_add_links,
	.get_name = of_fwnode_get_name,
	.get_name_prefix = of_fwnode_get_name_prefix,
	.device_dma_supported = of_fwnode_device_dma_supported,
	.device_get_dma_attr = of_fwnode_device_get_dma_attr,
	.iomap = of_fwnode_iomap,
	.irq_get = of_fwnode_irq_get,
};

}
