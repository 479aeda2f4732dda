/*
 * Firmware links: supplier-consumer pairs found in the firmware
 * description before either side has a device, kept on both nodes so the
 * driver core can turn them into device links once the devices exist.
 * PENDING(driver-core): the rest of the driver core (devices, device links, probing,
 * link flags and cycle handling).
 */
#include <tovek/fwnode.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/mutex.h>
#include <tovek/slab.h>

static DEFINE_MUTEX(fwnode_link_lock);

static bool fwnode_link_exists(const struct fwnode_handle *con, const struct fwnode_handle *sup)
{
	struct fwnode_link *link;

	list_for_each_entry(link, &sup->consumers, s_hook) {
		if (link->consumer == con)
			return true;
	}
	return false;
}

static void __fwnode_link_del(struct fwnode_link *link)
{
	pr_debug("%pfwf Dropping the fwnode link to %pfwf\n", link->consumer, link->supplier);
	list_del(&link->s_hook);
	list_del(&link->c_hook);
	kfree(link);
}

extern "C" {

int fwnode_link_add(struct fwnode_handle *con, struct fwnode_handle *sup)
{
	// Allocated before the lock is taken, so the allocator never runs under it.
	struct fwnode_link *link = static_cast<struct fwnode_link *>(kzalloc(sizeof(*link), GFP_KERNEL));
	int ret = 0;

	mutex_lock(&fwnode_link_lock);
	if (fwnode_link_exists(con, sup)) {
		// The pair is recorded once, however often it is asked for.
	} else if (!link) {
		ret = -ENOMEM;
	} else {
		link->supplier = sup;
		link->consumer = con;
		list_add(&link->s_hook, &sup->consumers);
		list_add(&link->c_hook, &con->suppliers);
		pr_debug("%pfwf Linked as a fwnode consumer to %pfwf\n", con, sup);
		link = nullptr;
	}
	mutex_unlock(&fwnode_link_lock);

	kfree(link);
	return ret;
}

void fwnode_links_purge(struct fwnode_handle *fwnode)
{
	struct fwnode_link *link, *tmp;

	mutex_lock(&fwnode_link_lock);
	list_for_each_entry_safe(link, tmp, &fwnode->suppliers, c_hook)
		__fwnode_link_del(link);
	list_for_each_entry_safe(link, tmp, &fwnode->consumers, s_hook)
		__fwnode_link_del(link);
	mutex_unlock(&fwnode_link_lock);
}

}
