/*
 * Matching devices against driver tables through their device-tree node,
 * and the module alias a node's "compatible" gives.
 */
#include <tovek/of.h>
#include <tovek/device.h>
#include <tovek/errno.h>
#include <tovek/string.h>

extern "C" {

const struct of_device_id *of_match_device(const struct of_device_id *matches,
					   const struct device *dev)
{
	if (!matches || !dev || !dev->of_node)
		return nullptr;
	return of_match_node(matches, dev->of_node);
}

const void *of_device_get_match_data(const struct device *dev)
{
	if (!dev || !dev->driver || !dev->driver->of_match_table)
		return nullptr;
	const struct of_device_id *match = of_match_device(dev->driver->of_match_table, dev);
	return match ? match->data : nullptr;
}

int of_modalias_node(struct device_node *node, char *modalias, int len)
{
	int cplen;
	const char *compatible =
		static_cast<const char *>(of_get_property(node, "compatible", &cplen));

	if (!compatible || cplen <= 0 || strnlen(compatible, cplen) >= static_cast<size_t>(cplen))
		return -ENODEV;
	const char *p = strchr(compatible, ',');
	if (len > 0)
		strscpy(modalias, p ? p + 1 : compatible, len);
	return 0;
}

}
