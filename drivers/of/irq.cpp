/*
 * Interrupt specifiers from the device tree: "interrupts" or
 * "interrupts-extended" of a device, translated through "interrupt-map"
 * nexus nodes until an "interrupt-controller" interprets them; the start
 * of the controllers in parent-before-child order; MSI domains.
 */
#include <tovek/of_irq.h>
#include <tovek/device.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/ioport.h>
#include <tovek/irq.h>
#include <tovek/kernel.h>
#include <tovek/list.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include "of_private.h"

/*
 * A well-formed tree needs a few levels of translation and a few
 * "interrupt-parent" hops; a walk that goes on longer is going round a
 * loop in the tree and would never end.
 */
static constexpr int max_irq_walk = 64;

extern "C" struct device_node *of_irq_find_parent(struct device_node *child)
{
	struct device_node *p;
	int hops = 0;

	if (!of_node_get(child))
		return nullptr;
	do {
		u32 parent;
		if (of_property_read_u32(child, "interrupt-parent", &parent)) {
			p = of_get_parent(child);
		} else {
			/* Only phandle hops can close a loop: parents end at the root. */
			if (++hops > max_irq_walk) {
				pr_err("OF: %pOF: interrupt-parent loop detected\n", child);
				of_node_put(child);
				return nullptr;
			}
			p = of_find_node_by_phandle(parent);
		}
		of_node_put(child);
		child = p;
	} while (p && !of_get_property(p, "#interrupt-cells", nullptr));
	return p;
}

extern "C" int of_irq_parse_raw(const __be32 *addr, struct of_phandle_args *out_irq)
{
	struct device_node *ipar, *tnode, *old, *newpar = nullptr;
	__be32 initial_match_array[MAX_PHANDLE_ARGS];
	const __be32 *match_array = initial_match_array;
	u32 intsize = 1, addrsize, newintsize = 0, newaddrsize = 0;
	int imaplen, match, rc = -EINVAL;
	int levels = 0;

	ipar = of_node_get(out_irq->np);
	do {
		if (!of_property_read_u32(ipar, "#interrupt-cells", &intsize))
			break;
		tnode = ipar;
		ipar = of_irq_find_parent(ipar);
		of_node_put(tnode);
	} while (ipar);
	if (!ipar) {
		pr_debug("OF:  -> no parent found !\n");
		goto fail;
	}
	pr_debug("OF: of_irq_parse_raw: ipar=%pOF, size=%d\n", ipar, intsize);

	if (out_irq->args_count < 0 || static_cast<u32>(out_irq->args_count) != intsize)
		goto fail;

	/* A "#address-cells" too short to hold a cell is passed over, not read past. */
	addrsize = 2;
	old = of_node_get(ipar);
	while (old && of_property_read_u32(old, "#address-cells", &addrsize))
		old = of_get_next_parent(old);
	of_node_put(old);
	pr_debug("OF:  -> addrsize=%d\n", addrsize);

	/* Each size alone too, so that a huge cell count cannot wrap the sum. */
	if (addrsize > MAX_PHANDLE_ARGS || addrsize + intsize > MAX_PHANDLE_ARGS) {
		pr_warn("OF: %pOF: interrupt specifier of %u address and %u interrupt cells is too long\n",
			ipar, addrsize, intsize);
		rc = -EFAULT;
		goto fail;
	}

	for (u32 i = 0; i < addrsize; i++)
		initial_match_array[i] = addr ? addr[i] : 0;
	for (u32 i = 0; i < intsize; i++)
		initial_match_array[addrsize + i] = cpu_to_be32_cell(out_irq->args[i]);

	while (ipar) {
		const __be32 *imap, *imask;
		__be32 mask[MAX_PHANDLE_ARGS];
		int masklen;

		if (++levels > max_irq_walk) {
			pr_err("OF: %pOF: interrupt-map loop detected\n", ipar);
			rc = -EINVAL;
			goto fail;
		}

		if (of_property_read_bool(ipar, "interrupt-controller")) {
			pr_debug("OF:  -> got it !\n");
			/*
			 * The walk may have started below the controller; the
			 * result names it and keeps the reference taken on it.
			 */
			out_irq->np = ipar;
			return 0;
		}
		if (addrsize && !addr) {
			pr_debug("OF:  -> no reg passed in when needed !\n");
			goto fail;
		}

		imap = static_cast<const __be32 *>(of_get_property(ipar, "interrupt-map", &imaplen));
		if (!imap) {
			pr_debug("OF:  -> no map, getting parent\n");
			newpar = of_irq_find_parent(ipar);
			goto skiplevel;
		}
		imaplen /= static_cast<int>(sizeof(u32));

		/*
		 * The mask covers every cell compared; one shorter than that
		 * is malformed and must not be read past its end.
		 */
		imask = static_cast<const __be32 *>(
			of_get_property(ipar, "interrupt-map-mask", &masklen));
		for (u32 i = 0; i < addrsize + intsize; i++)
			mask[i] = ~0u;
		if (imask) {
			if (masklen < static_cast<int>((addrsize + intsize) * sizeof(u32))) {
				pr_debug("OF:  -> interrupt-map-mask too short\n");
				goto fail;
			}
			memcpy(mask, imask, (addrsize + intsize) * sizeof(u32));
		}

		match = 0;
		while (imaplen > static_cast<int>(addrsize + intsize + 1) && !match) {
			match = 1;
			for (u32 i = 0; i < addrsize + intsize; i++, imaplen--)
				match &= !((match_array[i] ^ *imap++) & mask[i]);
			pr_debug("OF:  -> match=%d (imaplen=%d)\n", match, imaplen);

			/* The previous entry's parent did not match; drop it. */
			of_node_put(newpar);
			newpar = of_find_node_by_phandle(be32_at(imap));
			imap++;
			--imaplen;
			if (!newpar) {
				pr_debug("OF:  -> imap parent not found !\n");
				goto fail;
			}
			if (!of_device_is_available(newpar))
				match = 0;
			if (of_property_read_u32(newpar, "#interrupt-cells", &newintsize)) {
				pr_debug("OF:  -> parent lacks #interrupt-cells!\n");
				goto fail;
			}
			if (of_property_read_u32(newpar, "#address-cells", &newaddrsize))
				newaddrsize = 0;
			pr_debug("OF:  -> newintsize=%d, newaddrsize=%d\n", newintsize, newaddrsize);

			if (newaddrsize > MAX_PHANDLE_ARGS || newintsize > MAX_PHANDLE_ARGS ||
			    newaddrsize + newintsize > MAX_PHANDLE_ARGS) {
				pr_warn("OF: %pOF: parent specifier of %u address and %u interrupt cells is too long\n",
					newpar, newaddrsize, newintsize);
				rc = -EFAULT;
				goto fail;
			}
			if (imaplen < static_cast<int>(newaddrsize + newintsize)) {
				rc = -EFAULT;
				goto fail;
			}
			imap += newaddrsize + newintsize;
			imaplen -= static_cast<int>(newaddrsize + newintsize);
			pr_debug("OF:  -> imaplen=%d\n", imaplen);
		}
		if (!match)
			goto fail;

		/* The parent's cells as the map writes them key the next level. */
		match_array = imap - newaddrsize - newintsize;
		for (u32 i = 0; i < newintsize; i++)
			out_irq->args[i] = be32_at(imap - newintsize + i);
		out_irq->args_count = static_cast<int>(newintsize);
		intsize = newintsize;
		addrsize = newaddrsize;

	skiplevel:
		pr_debug("OF:  -> new parent: %pOF\n", newpar);
		out_irq->np = newpar;
		of_node_put(ipar);
		ipar = newpar;
		newpar = nullptr;
	}
	rc = -ENOENT;
fail:
	of_node_put(ipar);
	of_node_put(newpar);
	return rc;
}

extern "C" int of_irq_parse_one(struct device_node *device, int index,
				struct of_phandle_args *out_irq)
{
	struct device_node *p;
	__be32 addr_buf[MAX_PHANDLE_ARGS] = {};
	const __be32 *addr = nullptr;
	u32 intsize;
	int len, res;

	pr_debug("OF: of_irq_parse_one: dev=%pOF, index=%d\n", device, index);

	/* Copied, so a "reg" shorter than the address cells reads zeros, not past its end. */
	const __be32 *reg = static_cast<const __be32 *>(of_get_property(device, "reg", &len));
	if (reg) {
		size_t n = len > 0 ? static_cast<size_t>(len) : 0;
		memcpy(addr_buf, reg, n < sizeof(addr_buf) ? n : sizeof(addr_buf));
		addr = addr_buf;
	}

	res = of_parse_phandle_with_args(device, "interrupts-extended", "#interrupt-cells", index,
					 out_irq);
	if (!res) {
		p = out_irq->np;
		res = of_irq_parse_raw(addr, out_irq);
		of_node_put(p);
		return res;
	}

	p = of_irq_find_parent(device);
	if (!p)
		return -EINVAL;
	if (of_property_read_u32(p, "#interrupt-cells", &intsize)) {
		res = -EINVAL;
		goto out;
	}
	pr_debug("OF:  parent=%pOF, intsize=%d\n", p, intsize);
	/* The cells land in a fixed array: a larger count is malformed. */
	if (intsize > MAX_PHANDLE_ARGS) {
		pr_warn("OF: %pOF: #interrupt-cells = %u is too large\n", p, intsize);
		res = -EINVAL;
		goto out;
	}

	out_irq->np = p;
	out_irq->args_count = static_cast<int>(intsize);
	for (u32 i = 0; i < intsize; i++) {
		res = of_property_read_u32_index(device, "interrupts",
						 static_cast<u32>(index) * intsize + i,
						 out_irq->args + i);
		if (res)
			goto out;
	}
	pr_debug("OF:  intspec=%d\n", *out_irq->args);
	res = of_irq_parse_raw(addr, out_irq);
out:
	of_node_put(p);
	return res;
}

extern "C" unsigned int irq_of_parse_and_map(struct device_node *dev, int index)
{
	struct of_phandle_args oirq;

	if (of_irq_parse_one(dev, index, &oirq))
		return 0;
	unsigned int irq = irq_create_of_mapping(&oirq);
	of_node_put(oirq.np);
	return irq;
}

extern "C" int of_irq_get(struct device_node *dev, int index)
{
	struct of_phandle_args oirq;
	int rc = of_irq_parse_one(dev, index, &oirq);
	if (rc)
		return rc;

	/* No domain yet: the controller has not started, so probe again later. */
	if (!irq_find_host(oirq.np))
		rc = -EPROBE_DEFER;
	else
		rc = static_cast<int>(irq_create_of_mapping(&oirq));
	of_node_put(oirq.np);
	return rc;
}

extern "C" int of_irq_get_byname(struct device_node *dev, const char *name)
{
	if (!name)
		return -EINVAL;
	int index = of_property_match_string(dev, "interrupt-names", name);
	if (index < 0)
		return index;
	return of_irq_get(dev, index);
}

extern "C" int of_irq_count(struct device_node *dev)
{
	struct of_phandle_args irq;
	int nr = 0;

	while (of_irq_parse_one(dev, nr, &irq) == 0) {
		of_node_put(irq.np);
		nr++;
	}
	return nr;
}

extern "C" int of_irq_to_resource(struct device_node *dev, int index, struct resource *r)
{
	int irq = of_irq_get(dev, index);
	if (irq <= 0 || !r)
		return irq;

	const char *name = nullptr;
	memset(r, 0, sizeof(*r));
	of_property_read_string_index(dev, "interrupt-names", index, &name);
	r->start = r->end = static_cast<resource_size_t>(irq);
	r->flags = IORES_FLAG_IRQ | (irq_get_trigger_type(static_cast<unsigned int>(irq)) &
				     IRQ_TYPE_SENSE_MASK);
	r->name = name ? name : of_node_full_name(dev);
	return irq;
}

extern "C" int of_irq_to_resource_table(struct device_node *dev, struct resource *res,
					int nr_irqs)
{
	int i;
	for (i = 0; i < nr_irqs; i++, res++)
		if (of_irq_to_resource(dev, i, res) <= 0)
			break;
	return i;
}

struct of_intc_desc {
	struct list_head list;
	of_irq_init_cb_t irq_init_cb;
	struct device_node *dev;
	struct device_node *interrupt_parent;
};

/* The record is off every list; only a controller never started drops its node. */
static void __init free_intc_desc(struct of_intc_desc *desc, bool drop_dev)
{
	if (drop_dev)
		of_node_put(desc->dev);
	of_node_put(desc->interrupt_parent);
	kfree(desc);
}

extern "C" void __init of_irq_init(const struct of_device_id *matches)
{
	const struct of_device_id *match;
	struct device_node *np, *parent = nullptr;
	struct of_intc_desc *desc, *temp;
	LIST_HEAD(intc_desc_list);
	LIST_HEAD(intc_parent_list);

	for_each_matching_node_and_match(np, matches, &match) {
		if (!of_property_read_bool(np, "interrupt-controller") ||
		    !of_device_is_available(np))
			continue;
		if (!match->data) {
			pr_warn("of_irq_init: no init function for %s\n", match->compatible);
			continue;
		}
		desc = static_cast<struct of_intc_desc *>(kzalloc(sizeof(*desc), GFP_KERNEL));
		if (!desc) {
			pr_warn("of_irq_init: out of memory for %pOF\n", np);
			of_node_put(np);
			goto err;
		}
		desc->irq_init_cb = reinterpret_cast<of_irq_init_cb_t>(const_cast<void *>(match->data));
		desc->dev = of_node_get(np);
		desc->interrupt_parent = of_irq_find_parent(np);
		if (desc->interrupt_parent == np) {
			of_node_put(desc->interrupt_parent);
			desc->interrupt_parent = nullptr;
		}
		list_add_tail(&desc->list, &intc_desc_list);
	}

	/* Roots first, then the children of each started controller, level by level. */
	while (!list_empty(&intc_desc_list)) {
		list_for_each_entry_safe(desc, temp, &intc_desc_list, list) {
			if (desc->interrupt_parent != parent)
				continue;
			list_del(&desc->list);
			of_node_set_flag(desc->dev, DT_NODE_POPULATED);
			pr_debug("OF: of_irq_init: init %pOF (%p), parent %p\n", desc->dev, desc->dev,
				 desc->interrupt_parent);
			if (desc->irq_init_cb(desc->dev, desc->interrupt_parent)) {
				of_node_clear_flag(desc->dev, DT_NODE_POPULATED);
				free_intc_desc(desc, true);
				continue;
			}
			list_add_tail(&desc->list, &intc_parent_list);
		}

		desc = list_first_entry_or_null(&intc_parent_list, struct of_intc_desc, list);
		if (!desc) {
			pr_err("OF: of_irq_init: children remain, but no parents\n");
			break;
		}
		list_del(&desc->list);
		parent = desc->dev;
		free_intc_desc(desc, false);
	}

	list_for_each_entry_safe(desc, temp, &intc_parent_list, list) {
		list_del(&desc->list);
		free_intc_desc(desc, false);
	}
err:
	list_for_each_entry_safe(desc, temp, &intc_desc_list, list) {
		list_del(&desc->list);
		free_intc_desc(desc, true);
	}
}

extern "C" u32 __of_msi_map_rid(struct device *dev, struct device_node **np, u32 rid_in)
{
	u32 rid_out = rid_in;

	for (struct device *parent_dev = dev; parent_dev; parent_dev = parent_dev->parent) {
		if (!parent_dev->of_node)
			continue;
		if (!of_map_id(parent_dev->of_node, rid_in, "msi-map", "msi-map-mask", np, &rid_out))
			break;
	}
	return rid_out;
}

extern "C" u32 of_msi_map_rid(struct device *dev, struct device_node *msi_np, u32 rid_in)
{
	struct device_node *np = msi_np;
	u32 rid_out = __of_msi_map_rid(dev, &np, rid_in);

	/* A controller found for the caller is not handed back: drop it. */
	if (!msi_np)
		of_node_put(np);
	return rid_out;
}

extern "C" struct irq_domain *of_msi_map_get_device_domain(struct device *dev, u32 rid)
{
	struct device_node *np = nullptr;

	__of_msi_map_rid(dev, &np, rid);
	struct irq_domain *d = np ? irq_find_matching_host(np, DOMAIN_BUS_PCI_MSI) : nullptr;
	of_node_put(np);
	return d;
}

extern "C" struct irq_domain *of_msi_get_domain(struct device *dev, struct device_node *np,
						enum irq_domain_bus_token token)
{
	struct irq_domain *d;

	struct device_node *msi_np = of_parse_phandle(np, "msi-parent", 0);
	if (msi_np && !of_property_read_bool(msi_np, "#msi-cells")) {
		d = irq_find_matching_host(msi_np, token);
		if (!d)
			of_node_put(msi_np);
		return d;
	}
	of_node_put(msi_np);

	if (token == DOMAIN_BUS_PLATFORM_MSI) {
		struct of_phandle_args args;
		for (int index = 0;
		     !of_parse_phandle_with_args(np, "msi-parent", "#msi-cells", index, &args);
		     index++) {
			d = irq_find_matching_host(args.np, token);
			if (d)
				return d;
			of_node_put(args.np);
		}
	}
	return nullptr;
}

extern "C" void of_msi_configure(struct device *dev, struct device_node *np)
{
	dev_set_msi_domain(dev, of_msi_get_domain(dev, np, DOMAIN_BUS_PLATFORM_MSI));
}
