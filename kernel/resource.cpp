/*
 * The resource trees and driver claims on them.
 * PENDING(resource): the rest of the resource tree: insertion and
 * adjustment, the allocator, the walkers, the boot options and memremap.
 * PENDING(procfs): /proc/iomem and /proc/ioports.
 * PENDING(driver-core): device-managed claims.
 */
#include <tovek/ioport.h>
#include <tovek/errno.h>
#include <tovek/printk.h>
#include <tovek/slab.h>
#include <tovek/spinlock.h>

extern "C" {
struct resource ioport_resource = {
	.start = 0,
	.end = 0xffffff,
	.name = "PCI IO",
	.flags = IORES_FLAG_IO,
};

struct resource iomem_resource = {
	.start = 0,
	.end = ~resource_size_t(0),
	.name = "PCI mem",
	.flags = IORES_FLAG_MEM,
};
}

static DEFINE_RWLOCK(resource_lock);

/* Links new below root, or returns what it collides with (root when it does not fit). */
static struct resource *__request_resource(struct resource *root, struct resource *new_res)
{
	resource_size_t start = new_res->start, end = new_res->end;

	if (end < start || start < root->start || end > root->end)
		return root;
	struct resource **p = &root->child;
	for (;;) {
		struct resource *tmp = *p;
		if (!tmp || tmp->start > end) {
			new_res->sibling = tmp;
			*p = new_res;
			new_res->parent = root;
			return nullptr;
		}
		p = &tmp->sibling;
		if (tmp->end < start)
			continue;
		return tmp;
	}
}

/* Unlinks old with its whole subtree. */
static int __release_resource(struct resource *old)
{
	if (!old->parent)
		return -EINVAL;
	for (struct resource **p = &old->parent->child; *p; p = &(*p)->sibling) {
		if (*p == old) {
			*p = old->sibling;
			old->parent = nullptr;
			return 0;
		}
	}
	return -EINVAL;
}

struct resource *request_resource_conflict(struct resource *root, struct resource *new_res)
{
	write_guard g(&resource_lock);
	return __request_resource(root, new_res);
}

int request_resource(struct resource *root, struct resource *new_res)
{
	return request_resource_conflict(root, new_res) ? -EBUSY : 0;
}

int release_resource(struct resource *old)
{
	write_guard g(&resource_lock);
	return __release_resource(old);
}

struct resource *__request_region(struct resource *parent, resource_size_t start,
				  resource_size_t n, const char *name, int flags)
{
	auto *res = static_cast<struct resource *>(kzalloc(sizeof(struct resource), GFP_KERNEL));
	if (!res)
		return nullptr;
	res->name = name;
	res->start = start;
	res->end = start + n - 1;

	write_guard g(&resource_lock);
	for (;;) {
		res->flags = (parent->flags & (IORES_FLAG_TYPE_BITS | IORES_FLAG_SYSRAM)) |
			     IORES_FLAG_BUSY | static_cast<unsigned int>(flags);
		res->desc = parent->desc;

		struct resource *conflict = __request_resource(parent, res);
		if (!conflict)
			return res;
		if (conflict->desc == IORES_DESC_DEVICE_PRIVATE_MEMORY)
			pr_warn("resource: Unaddressable device %s %pR conflicts with %pR",
				conflict->name, conflict, res);
		// Claims descend into ranges that are recorded but not claimed.
		if (conflict != parent && !(conflict->flags & IORES_FLAG_BUSY)) {
			parent = conflict;
			continue;
		}
		// A muxed claim of a busy range fails like any other: sleeping
		// until the muxed holder lets go is not built, and no caller asks
		// for a muxed claim yet.
		break;
	}
	kfree(res);
	return nullptr;
}

void __release_region(struct resource *parent, resource_size_t start, resource_size_t n)
{
	resource_size_t end = start + n - 1;

	{
		write_guard g(&resource_lock);
		struct resource **p = &parent->child;
		while (*p) {
			struct resource *res = *p;
			if (res->start <= start && res->end >= end) {
				if (!(res->flags & IORES_FLAG_BUSY)) {
					p = &res->child;
					continue;
				}
				if (res->start != start || res->end != end)
					break;
				*p = res->sibling;
				kfree(res);
				return;
			}
			p = &res->sibling;
		}
	}
	pr_warn("Trying to free nonexistent resource <%016llx-%016llx>\n",
		static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
}
