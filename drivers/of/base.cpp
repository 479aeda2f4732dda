/*
 * The read side of the live device tree: node references, walks, lookups
 * by path, name, type, compatible string and phandle, properties, phandle
 * lists with their argument cells, id maps, cell sizes, CPU nodes and the
 * aliases found at start-up.
 */
#define pr_fmt(fmt) "OF: " fmt

#include <tovek/of.h>
#include <tovek/console.h>
#include <tovek/cpumask.h>
#include <tovek/ctype.h>
#include <tovek/errno.h>
#include <tovek/kasprintf.h>
#include <tovek/kernel.h>
#include <tovek/kstrtox.h>
#include <tovek/printk.h>
#include <tovek/slab.h>
#include <tovek/string.h>

#include "of_private.h"

/* A phandle no node may carry: the unflattener's end-of-tree marker. */
static constexpr phandle OF_PHANDLE_ILLEGAL = 0xdeadbeef;

extern "C" {

struct device_node *of_root;
struct device_node *of_chosen;
struct device_node *of_aliases;
struct device_node *of_stdout;
const char *of_stdout_options;
DEFINE_RAW_SPINLOCK(devtree_lock);
DEFINE_MUTEX(of_mutex);

LIST_HEAD(aliases_lookup);

struct device_node **phandle_cache;
u32 phandle_cache_mask;

/* ------------------------------------------------------------ properties */

struct property *__of_find_property(const struct device_node *np, const char *name, int *lenp)
{
	if (!np)
		return nullptr;
	for (struct property *pp = np->properties; pp; pp = pp->next) {
		if (!strcmp(pp->name, name)) {
			if (lenp)
				*lenp = pp->length;
			return pp;
		}
	}
	return nullptr;
}

struct property *of_find_property(const struct device_node *np, const char *name, int *lenp)
{
	raw_spin_lock_irqsave_guard g(&devtree_lock);
	return __of_find_property(np, name, lenp);
}

const void *__of_get_property(const struct device_node *np, const char *name, int *lenp)
{
	struct property *pp = __of_find_property(np, name, lenp);
	return pp ? pp->value : nullptr;
}

const void *of_get_property(const struct device_node *np, const char *name, int *lenp)
{
	struct property *pp = of_find_property(np, name, lenp);
	return pp ? pp->value : nullptr;
}

} // extern "C"

/*
 * A property value read as one string, or NULL when it is missing or not
 * terminated inside the property: a path or status that runs on into the
 * next property would be read from bytes that are not its own.
 */
static const char *property_string(const struct property *pp)
{
	if (!pp || !pp->value || pp->length <= 0)
		return nullptr;
	const char *s = static_cast<const char *>(pp->value);
	return strnlen(s, pp->length) < static_cast<size_t>(pp->length) ? s : nullptr;
}

static bool __of_device_is_available(const struct device_node *device)
{
	if (!device)
		return false;
	struct property *pp = __of_find_property(device, "status", nullptr);
	if (!pp || !pp->value || pp->length <= 0)
		return true;
	const char *status = property_string(pp);
	return status && (!strcmp(status, "okay") || !strcmp(status, "ok"));
}

extern "C" {

/* --------------------------------------------------------- names, types */

bool of_node_name_eq(const struct device_node *np, const char *name)
{
	if (!np || !name)
		return false;
	const char *node_name = kbasename(np->full_name);
	size_t len = strchrnul(node_name, '@') - node_name;
	return strlen(name) == len && !strncmp(node_name, name, len);
}

bool of_node_name_prefix(const struct device_node *np, const char *prefix)
{
	if (!np || !prefix)
		return false;
	return !strncmp(kbasename(np->full_name), prefix, strlen(prefix));
}

bool __of_node_is_type(const struct device_node *np, const char *type)
{
	const char *match = property_string(__of_find_property(np, "device_type", nullptr));
	return type && match && !strcmp(match, type);
}

bool of_device_is_big_endian(const struct device_node *device)
{
	return of_property_read_bool(device, "big-endian");
}

bool of_device_is_available(const struct device_node *device)
{
	raw_spin_lock_irqsave_guard g(&devtree_lock);
	return __of_device_is_available(device);
}

/* ------------------------------------------------------------ compatible */

int __of_device_is_compatible(const struct device_node *device, const char *compat,
			      const char *type, const char *name)
{
	int score = 0;

	if (compat && compat[0]) {
		struct property *prop = __of_find_property(device, "compatible", nullptr);
		if (!prop || !prop->value || prop->length <= 0)
			return 0;
		const char *cp = static_cast<const char *>(prop->value);
		size_t left = prop->length;
		for (int index = 0; left; index++) {
			size_t len = strnlen(cp, left);
			if (len == left)
				break; // unterminated tail: not a string of this property
			if (!strcasecmp(cp, compat)) {
				score = 0x3fffffff - (index << 2);
				break;
			}
			cp += len + 1;
			left -= len + 1;
		}
		if (!score)
			return 0;
	}

	if (type && type[0]) {
		if (!__of_node_is_type(device, type))
			return 0;
		score += 2;
	}

	if (name && name[0]) {
		if (!of_node_name_eq(device, name))
			return 0;
		score++;
	}

	return score;
}

int of_device_is_compatible(const struct device_node *device, const char *compat)
{
	raw_spin_lock_irqsave_guard g(&devtree_lock);
	return __of_device_is_compatible(device, compat, nullptr, nullptr);
}

int of_device_compatible_match(const struct device_node *device, const char *const *compat)
{
	int best = 0;

	if (!compat)
		return 0;
	for (; *compat; compat++) {
		int score = of_device_is_compatible(device, *compat);
		if (score > best)
			best = score;
	}
	return best;
}

int of_machine_is_compatible(const char *compat)
{
	struct device_node *root = of_find_node_by_path("/");
	int score = 0;

	if (root) {
		score = of_device_is_compatible(root, compat);
		of_node_put(root);
	}
	return score;
}

const struct of_device_id *__of_match_node(const struct of_device_id *matches,
					   const struct device_node *node)
{
	const struct of_device_id *best_match = nullptr;
	int best_score = 0;

	if (!matches)
		return nullptr;
	for (; matches->name[0] || matches->type[0] || matches->compatible[0]; matches++) {
		int score = __of_device_is_compatible(node, matches->compatible, matches->type,
						      matches->name);
		if (score > best_score) {
			best_match = matches;
			best_score = score;
		}
	}
	return best_match;
}

const struct of_device_id *of_match_node(const struct of_device_id *matches,
					 const struct device_node *node)
{
	raw_spin_lock_irqsave_guard g(&devtree_lock);
	return __of_match_node(matches, node);
}

/* ----------------------------------------------------------------- walks */

struct device_node *of_get_parent(const struct device_node *node)
{
	if (!node)
		return nullptr;
	raw_spin_lock_irqsave_guard g(&devtree_lock);
	return of_node_get(node->parent);
}

struct device_node *of_get_next_parent(struct device_node *node)
{
	if (!node)
		return nullptr;
	raw_spin_lock_irqsave_guard g(&devtree_lock);
	struct device_node *parent = of_node_get(node->parent);
	of_node_put(node);
	return parent;
}

struct device_node *__of_get_next_child(const struct device_node *node, struct device_node *prev)
{
	if (!node)
		return nullptr;
	struct device_node *next = prev ? prev->sibling : node->child;
	of_node_get(next);
	of_node_put(prev);
	return next;
}

struct device_node *of_get_next_child(const struct device_node *node, struct device_node *prev)
{
	raw_spin_lock_irqsave_guard g(&devtree_lock);
	return __of_get_next_child(node, prev);
}

struct device_node *of_get_next_available_child(const struct device_node *node,
						struct device_node *prev)
{
	if (!node)
		return nullptr;
	raw_spin_lock_irqsave_guard g(&devtree_lock);
	struct device_node *next = prev ? prev->sibling : node->child;
	while (next && !__of_device_is_available(next))
		next = next->sibling;
	of_node_get(next);
	of_node_put(prev);
	return next;
}

struct device_node *of_get_child_by_name(const struct device_node *node, const char *name)
{
	struct device_node *child;

	for_each_child_of_node(node, child)
		if (of_node_name_eq(child, name))
			break;
	return child;
}

struct device_node *__of_find_all_nodes(struct device_node *prev)
{
	struct device_node *np;

	if (!prev)
		return of_root;
	if (prev->child)
		return prev->child;
	// Climb until an ancestor has a next sibling; the root has neither.
	for (np = prev; np->parent && !np->sibling; np = np->parent)
		;
	return np->sibling;
}

struct device_node *of_find_all_nodes(struct device_node *prev)
{
	raw_spin_lock_irqsave_guard g(&devtree_lock);
	struct device_node *np = of_node_get(__of_find_all_nodes(prev));
	of_node_put(prev);
	return np;
}

} // extern "C"

/*
 * The first node after `from` in pre-order (from of_root itself when
 * `from` is NULL) that satisfies `match`, referenced; drops `from`.
 */
template <typename Match>
static struct device_node *find_node_from(struct device_node *from, Match match)
{
	struct device_node *np;

	raw_spin_lock_irqsave_guard g(&devtree_lock);
	for_each_of_allnodes_from(from, np)
		if (match(np))
			break;
	of_node_get(np);
	of_node_put(from);
	return np;
}

extern "C" {

struct device_node *of_find_node_by_name(struct device_node *from, const char *name)
{
	return find_node_from(from, [name](struct device_node *np) {
		return of_node_name_eq(np, name);
	});
}

struct device_node *of_find_node_by_type(struct device_node *from, const char *type)
{
	return find_node_from(from, [type](struct device_node *np) {
		return __of_node_is_type(np, type);
	});
}

struct device_node *of_find_compatible_node(struct device_node *from, const char *type,
					    const char *compat)
{
	return find_node_from(from, [type, compat](struct device_node *np) {
		return __of_device_is_compatible(np, compat, type, nullptr) != 0;
	});
}

struct device_node *of_find_node_with_property(struct device_node *from, const char *prop_name)
{
	return find_node_from(from, [prop_name](struct device_node *np) {
		return __of_find_property(np, prop_name, nullptr) != nullptr;
	});
}

struct device_node *of_find_matching_node_and_match(struct device_node *from,
						    const struct of_device_id *matches,
						    const struct of_device_id **match)
{
	const struct of_device_id *found = nullptr;

	if (match)
		*match = nullptr;
	struct device_node *np = find_node_from(from, [matches, &found](struct device_node *np) {
		found = __of_match_node(matches, np);
		return found != nullptr;
	});
	if (np && match)
		*match = found;
	return np;
}

} // extern "C"

/* ----------------------------------------------------------------- paths */

/* The child of `parent` named by the path component at `path`. */
static struct device_node *__of_find_node_by_path(struct device_node *parent, const char *path)
{
	size_t len = strcspn(path, "/:");

	if (!len)
		return nullptr;
	for (struct device_node *child = parent->child; child; child = child->sibling) {
		const char *name = kbasename(child->full_name);
		if (strlen(name) == len && !strncmp(path, name, len))
			return child;
	}
	return nullptr;
}

/* Walks `path` down from `node` (referenced), stopping at the options. */
static struct device_node *__of_find_node_by_full_path(struct device_node *node, const char *path)
{
	const char *separator = strchr(path, ':');

	while (node && *path == '/') {
		struct device_node *prev = node;

		path++;
		node = of_node_get(__of_find_node_by_path(node, path));
		of_node_put(prev);
		path = strchrnul(path, '/');
		if (separator && separator < path)
			break;
	}
	return node;
}

extern "C" struct device_node *of_find_node_opts_by_path(const char *path, const char **opts)
{
	const char *separator = strchr(path, ':');
	struct device_node *np = nullptr;

	if (opts)
		*opts = separator ? separator + 1 : nullptr;

	if (!strcmp(path, "/"))
		return of_node_get(of_root);

	if (*path != '/') {
		// The alias name ends at the options or at the first "/",
		// whichever comes first: an alias name holds neither.
		const char *p = strchrnul(path, '/');
		if (separator && separator < p)
			p = separator;
		size_t len = p - path;

		if (!of_aliases)
			return nullptr;
		for (struct property *pp = of_aliases->properties; pp; pp = pp->next) {
			if (strlen(pp->name) == len && !strncmp(pp->name, path, len)) {
				// Only a full path: an alias naming an alias
				// could name itself and never end.
				const char *target = property_string(pp);
				if (target && target[0] == '/')
					np = of_find_node_by_path(target);
				break;
			}
		}
		if (!np)
			return nullptr;
		path = p;
	}

	raw_spin_lock_irqsave_guard g(&devtree_lock);
	if (!np)
		np = of_node_get(of_root);
	return __of_find_node_by_full_path(np, path);
}

/* ------------------------------------------------------------- phandles */

static void __of_free_phandle_cache(void) __must_hold(devtree_lock)
{
	if (!phandle_cache)
		return;
	for (u32 k = 0; k <= phandle_cache_mask; k++)
		of_node_put(phandle_cache[k]);
	kfree(phandle_cache);
	phandle_cache = nullptr;
	phandle_cache_mask = 0;
}

static bool phandle_is_cacheable(phandle handle)
{
	return handle && handle != OF_PHANDLE_ILLEGAL;
}

extern "C" {

int of_free_phandle_cache(void)
{
	raw_spin_lock_irqsave_guard g(&devtree_lock);
	__of_free_phandle_cache();
	return 0;
}

int of_populate_phandle_cache(void)
{
	struct device_node *np;
	u32 count = 0;

	raw_spin_lock_irqsave_guard g(&devtree_lock);
	__of_free_phandle_cache();
	if (!of_root)
		return 0;

	for_each_of_allnodes(np)
		if (phandle_is_cacheable(np->phandle))
			count++;

	u32 entries = 1;
	while (entries < count)
		entries <<= 1;

	phandle_cache = static_cast<struct device_node **>(
		kcalloc(entries, sizeof(*phandle_cache), GFP_ATOMIC));
	if (!phandle_cache)
		return 0;
	phandle_cache_mask = entries - 1;

	for_each_of_allnodes(np) {
		if (!phandle_is_cacheable(np->phandle))
			continue;
		struct device_node **slot = &phandle_cache[np->phandle & phandle_cache_mask];
		of_node_put(*slot);
		*slot = of_node_get(np);
	}
	return 0;
}

void __of_free_phandle_cache_entry(phandle handle)
{
	if (!handle || !phandle_cache)
		return;
	struct device_node **slot = &phandle_cache[handle & phandle_cache_mask];
	if (*slot && (*slot)->phandle == handle) {
		of_node_put(*slot);
		*slot = nullptr;
	}
}

struct device_node *of_find_node_by_phandle(phandle handle)
{
	struct device_node *np = nullptr;

	if (!handle)
		return nullptr;

	raw_spin_lock_irqsave_guard g(&devtree_lock);
	u32 masked = handle & phandle_cache_mask;
	if (phandle_cache) {
		struct device_node *cached = phandle_cache[masked];
		if (cached && cached->phandle == handle) {
			if (!of_node_check_flag(cached, DT_NODE_DETACHED))
				return of_node_get(cached);
			// No %pOF here: printing a node walks its parents under this lock.
			pr_warn("phandle 0x%x: detached node still in the phandle cache\n", handle);
			of_node_put(cached);
			phandle_cache[masked] = nullptr;
		}
	}

	for_each_of_allnodes(np)
		if (np->phandle == handle && !of_node_check_flag(np, DT_NODE_DETACHED))
			break;

	if (np && phandle_cache) {
		of_node_put(phandle_cache[masked]);
		phandle_cache[masked] = of_node_get(np);
	}
	return of_node_get(np);
}

} // extern "C"

/* ------------------------------------------------------- phandle lists */

extern "C" {

int of_phandle_iterator_init(struct of_phandle_iterator *it, const struct device_node *np,
			     const char *list_name, const char *cells_name, int cell_count)
{
	int size;

	memset(it, 0, sizeof(*it));

	const __be32 *list = static_cast<const __be32 *>(of_get_property(np, list_name, &size));
	if (!list || size <= 0)
		return -ENOENT;

	it->cells_name = cells_name;
	it->cell_count = cell_count;
	it->parent = np;
	it->list_end = list + size / sizeof(*list);
	it->phandle_end = list;
	it->cur = list;
	return 0;
}

int of_phandle_iterator_next(struct of_phandle_iterator *it)
{
	u32 count = 0;

	of_node_put(it->node);
	it->node = nullptr;

	if (!it->cur || it->phandle_end >= it->list_end)
		return -ENOENT;

	it->cur = it->phandle_end;
	it->phandle = be32_at(it->cur++);

	if (it->phandle) {
		it->node = of_find_node_by_phandle(it->phandle);
		if (it->cells_name) {
			if (!it->node) {
				pr_err("%pOF: could not find phandle\n", it->parent);
				goto err;
			}
			if (of_property_read_u32(it->node, it->cells_name, &count)) {
				pr_err("%pOF: could not get %s for %pOF\n", it->parent, it->cells_name,
				       it->node);
				goto err;
			}
		} else {
			count = it->cell_count;
		}

		// Compared as a count: a huge cell count must not wrap the pointer.
		if (count > static_cast<u32>(it->list_end - it->cur)) {
			pr_err("%pOF: arguments longer than property\n", it->parent);
			goto err;
		}
	}

	it->phandle_end = it->cur + count;
	it->cur_count = count;
	return 0;

err:
	of_node_put(it->node);
	it->node = nullptr;
	return -EINVAL;
}

int of_phandle_iterator_args(struct of_phandle_iterator *it, u32 *args, int size)
{
	int count = it->cur_count;

	if (WARN_ON(size < count))
		count = size;
	for (int i = 0; i < count; i++)
		args[i] = be32_at(it->cur++);
	return count;
}

int __of_parse_phandle_with_args(const struct device_node *np, const char *list_name,
				 const char *cells_name, int cell_count, int index,
				 struct of_phandle_args *out_args)
{
	struct of_phandle_iterator it;
	int cur_index = 0;
	int rc;

	if (index < 0)
		return -EINVAL;

	rc = of_phandle_iterator_init(&it, np, list_name, cells_name, cell_count);
	if (rc)
		return rc;
	while ((rc = of_phandle_iterator_next(&it)) == 0) {
		if (cur_index++ != index)
			continue;
		if (!it.phandle) {
			rc = -ENOENT; // an empty entry names nothing
			break;
		}
		if (out_args) {
			out_args->args_count =
				of_phandle_iterator_args(&it, out_args->args, MAX_PHANDLE_ARGS);
			out_args->np = it.node;
		} else {
			of_node_put(it.node);
		}
		return 0;
	}
	of_node_put(it.node);
	return rc;
}

int of_parse_phandle_with_args(const struct device_node *np, const char *list_name,
			       const char *cells_name, int index, struct of_phandle_args *out_args)
{
	if (index < 0)
		return -EINVAL;
	return __of_parse_phandle_with_args(np, list_name, cells_name, 0, index, out_args);
}

int of_parse_phandle_with_fixed_args(const struct device_node *np, const char *list_name,
				     int cell_count, int index, struct of_phandle_args *out_args)
{
	if (index < 0)
		return -EINVAL;
	return __of_parse_phandle_with_args(np, list_name, nullptr, cell_count, index, out_args);
}

struct device_node *of_parse_phandle(const struct device_node *np, const char *phandle_name,
				     int index)
{
	struct of_phandle_args args;

	if (index < 0)
		return nullptr;
	if (__of_parse_phandle_with_args(np, phandle_name, nullptr, 0, index, &args))
		return nullptr;
	return args.np;
}

int of_count_phandle_with_args(const struct device_node *np, const char *list_name,
			       const char *cells_name)
{
	struct of_phandle_iterator it;
	int count = 0;
	int rc;

	rc = of_phandle_iterator_init(&it, np, list_name, cells_name, 0);
	if (rc)
		return rc;
	while ((rc = of_phandle_iterator_next(&it)) == 0)
		count++;
	return rc == -ENOENT ? count : rc;
}

} // extern "C"

/* ------------------------------------------------------------ nexus maps */

namespace {

/* The four property names a nexus stem gives, allocated together. */
struct nexus_names {
	char *cells;
	char *map;
	char *mask;
	char *pass;

	explicit nexus_names(const char *stem)
		: cells(kasprintf(GFP_KERNEL, "#%s-cells", stem)),
		  map(kasprintf(GFP_KERNEL, "%s-map", stem)),
		  mask(kasprintf(GFP_KERNEL, "%s-map-mask", stem)),
		  pass(kasprintf(GFP_KERNEL, "%s-map-pass-thru", stem))
	{
	}
	~nexus_names()
	{
		kfree(cells);
		kfree(map);
		kfree(mask);
		kfree(pass);
	}
	nexus_names(const nexus_names &) = delete;
	nexus_names &operator=(const nexus_names &) = delete;

	bool ok() const { return cells && map && mask && pass; }
};

/*
 * A mask or pass-through property of `cells` cells, or `fallback` when it
 * is absent; NULL when it is present but shorter than the specifier, so
 * that matching never reads past it.
 */
const __be32 *nexus_cells(const struct device_node *np, const char *name, u32 cells,
			  const __be32 *fallback)
{
	int len;
	const void *v = of_get_property(np, name, &len);

	if (!v)
		return fallback;
	if (len < 0 || static_cast<u32>(len) / sizeof(__be32) < cells)
		return nullptr;
	return static_cast<const __be32 *>(v);
}

} // namespace

extern "C" int of_parse_phandle_with_args_map(const struct device_node *np, const char *list_name,
					      const char *stem_name, int index,
					      struct of_phandle_args *out_args)
{
	static constexpr __be32 all_ones[MAX_PHANDLE_ARGS] = { 0xffffffff, 0xffffffff, 0xffffffff,
		0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff,
		0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff };
	static constexpr __be32 no_bits[MAX_PHANDLE_ARGS] = {};
	__be32 match_cells[MAX_PHANDLE_ARGS];
	const __be32 *match_array = match_cells;
	struct device_node *cur, *next = nullptr;
	u32 list_size, new_size = 0;
	int ret;

	if (index < 0)
		return -EINVAL;

	nexus_names names(stem_name);
	if (!names.ok())
		return -ENOMEM;

	ret = __of_parse_phandle_with_args(np, list_name, names.cells, 0, index, out_args);
	if (ret)
		return ret;

	cur = out_args->np;
	ret = of_property_read_u32(cur, names.cells, &list_size);
	if (ret < 0)
		goto put;
	// The specifier lives in arrays of MAX_PHANDLE_ARGS cells.
	if (list_size > MAX_PHANDLE_ARGS || list_size > static_cast<u32>(out_args->args_count)) {
		ret = -EINVAL;
		goto put;
	}
	for (u32 i = 0; i < list_size; i++)
		match_cells[i] = cpu_to_be32_cell(out_args->args[i]);

	ret = -EINVAL;
	while (cur) {
		int map_bytes;
		const __be32 *map =
			static_cast<const __be32 *>(of_get_property(cur, names.map, &map_bytes));
		if (!map) {
			ret = 0; // not a nexus: cur is the provider
			goto out;
		}
		long map_len = map_bytes / static_cast<long>(sizeof(__be32));

		const __be32 *mask = nexus_cells(cur, names.mask, list_size, all_ones);
		if (!mask)
			goto put;

		bool match = false;
		while (map_len > static_cast<long>(list_size) + 1 && !match) {
			match = true;
			for (u32 i = 0; i < list_size; i++, map_len--)
				match &= !((match_array[i] ^ *map++) & mask[i]);

			of_node_put(next);
			next = of_find_node_by_phandle(be32_at(map));
			map++;
			map_len--;
			if (!next)
				goto put;

			// A parent that is switched off never takes the specifier.
			if (!of_device_is_available(next))
				match = false;

			ret = of_property_read_u32(next, names.cells, &new_size);
			if (ret)
				goto put;
			ret = -EINVAL;
			if (WARN_ON(new_size > MAX_PHANDLE_ARGS))
				goto put;
			if (map_len < static_cast<long>(new_size))
				goto put;

			map += new_size;
			map_len -= new_size;
		}
		if (!match)
			goto put;

		const __be32 *pass = nexus_cells(cur, names.pass, list_size, no_bits);
		if (!pass)
			goto put;

		// The parent cells as written are what the next round matches.
		match_array = map - new_size;
		for (u32 i = 0; i < new_size; i++) {
			__be32 val = match_array[i];
			if (i < list_size) {
				val &= ~pass[i];
				val |= cpu_to_be32_cell(out_args->args[i]) & pass[i];
			}
			out_args->args[i] = be32_at(&val);
		}
		out_args->args_count = list_size = new_size;
		out_args->np = next;
		of_node_put(cur);
		cur = next;
		next = nullptr;
	}
put:
	of_node_put(cur);
	of_node_put(next);
	out_args->np = nullptr;
	return ret;
out:
	of_node_put(next);
	return ret;
}

/* -------------------------------------------------------------- id maps */

extern "C" int of_map_id(struct device_node *np, u32 id, const char *map_name,
			 const char *map_mask_name, struct device_node **target, u32 *id_out)
{
	u32 map_mask = 0xffffffff;
	int map_len;

	if (!np || !map_name || (!target && !id_out))
		return -EINVAL;

	const __be32 *map = static_cast<const __be32 *>(of_get_property(np, map_name, &map_len));
	if (!map) {
		if (target)
			return -ENODEV;
		*id_out = id; // no map: the id passes unchanged
		return 0;
	}

	if (!map_len || map_len % (4 * sizeof(*map))) {
		pr_err("%pOF: Error: Bad %s length: %d\n", np, map_name, map_len);
		return -EINVAL;
	}

	if (map_mask_name)
		of_property_read_u32(np, map_mask_name, &map_mask);
	u32 masked_id = map_mask & id;

	for (; map_len > 0; map_len -= 4 * sizeof(*map), map += 4) {
		u32 id_base = be32_at(map + 0);
		u32 phandle = be32_at(map + 1);
		u32 out_base = be32_at(map + 2);
		u32 id_len = be32_at(map + 3);

		if (id_base & ~map_mask) {
			pr_err("%pOF: Invalid %s translation - %s-mask (0x%x) ignores id-base (0x%x)\n",
			       np, map_name, map_name, map_mask, id_base);
			return -EFAULT;
		}

		// Offset form: a range reaching the top of the id space must not wrap.
		if (masked_id < id_base || masked_id - id_base >= id_len)
			continue;

		struct device_node *phandle_node = of_find_node_by_phandle(phandle);
		if (!phandle_node)
			return -ENODEV;

		if (target) {
			if (*target) {
				of_node_put(phandle_node);
				if (*target != phandle_node)
					continue;
			} else {
				*target = phandle_node;
			}
		} else {
			of_node_put(phandle_node);
		}

		u32 out = masked_id - id_base + out_base;
		if (id_out)
			*id_out = out;
		pr_debug("%pOF: %s, using mask %08x, id-base: %08x, out-base: %08x, length: %08x, id: %08x -> %08x\n",
			 np, map_name, map_mask, id_base, out_base, id_len, id, out);
		return 0;
	}

	pr_info("%pOF: no %s translation for id 0x%x on %pOF\n", np, map_name, id,
		target && *target ? *target : nullptr);
	if (id_out)
		*id_out = id;
	return 0;
}

extern "C" void of_print_phandle_args(const char *msg, const struct of_phandle_args *args)
{
	int count = min(args->args_count, MAX_PHANDLE_ARGS);

	printk("%s %pOF", msg, args->np);
	for (int i = 0; i < count; i++)
		pr_cont("%c%08x", i ? ',' : ':', args->args[i]);
	pr_cont("\n");
}

/* ----------------------------------------------------------- cell sizes */

static int bus_cells(struct device_node *np, const char *name)
{
	u32 cells;

	for (; np; np = np->parent)
		if (!of_property_read_u32(np, name, &cells))
			return cells;
	return 1; // the default when no ancestor says
}

extern "C" {

int of_bus_n_addr_cells(struct device_node *np)
{
	return bus_cells(np, "#address-cells");
}

int of_bus_n_size_cells(struct device_node *np)
{
	return bus_cells(np, "#size-cells");
}

int of_n_addr_cells(struct device_node *np)
{
	if (np->parent)
		np = np->parent;
	return of_bus_n_addr_cells(np);
}

int of_n_size_cells(struct device_node *np)
{
	if (np->parent)
		np = np->parent;
	return of_bus_n_size_cells(np);
}

/* ------------------------------------------------------ CPUs and caches */

bool arch_find_n_match_cpu_physical_id(struct device_node *cpun, int cpu, unsigned int *thread)
{
	int prop_len;
	int ac = of_n_addr_cells(cpun);
	const __be32 *cell = static_cast<const __be32 *>(of_get_property(cpun, "reg", &prop_len));

	if (!cell || ac <= 0)
		return false;
	int entries = prop_len / static_cast<int>(sizeof(*cell) * ac);
	for (int tid = 0; tid < entries; tid++, cell += ac) {
		if (arch_match_cpu_phys_id(cpu, be_cells_at(cell, ac))) {
			if (thread)
				*thread = tid;
			return true;
		}
	}
	return false;
}

struct device_node *of_get_cpu_node(int cpu, unsigned int *thread)
{
	struct device_node *cpun;

	for_each_node_by_type(cpun, "cpu")
		if (arch_find_n_match_cpu_physical_id(cpun, cpu, thread))
			return cpun;
	return nullptr;
}

int of_cpu_node_to_id(struct device_node *cpu_node)
{
	unsigned int cpu;

	// PENDING(driver-core): CPU devices: take each CPU's node from its device once
	// they exist; until then match through the "cpu" nodes.
	for_each_cpu(cpu, cpu_possible_mask) {
		struct device_node *np = of_get_cpu_node(cpu, nullptr);
		bool found = np == cpu_node;
		of_node_put(np);
		if (found)
			return cpu;
	}
	return -ENODEV;
}

struct device_node *of_get_cpu_state_node(struct device_node *cpu_node, int index)
{
	struct of_phandle_args args;

	if (!of_parse_phandle_with_args(cpu_node, "power-domains", "#power-domain-cells", 0,
					&args)) {
		struct device_node *state_node = of_parse_phandle(args.np, "domain-idle-states", index);
		of_node_put(args.np);
		if (state_node)
			return state_node;
	}
	return of_parse_phandle(cpu_node, "cpu-idle-states", index);
}

struct device_node *of_find_next_cache_node(const struct device_node *np)
{
	struct device_node *cache_node = of_parse_phandle(np, "l2-cache", 0);

	if (!cache_node)
		cache_node = of_parse_phandle(np, "next-level-cache", 0);
	return cache_node;
}

int of_find_last_cache_level(unsigned int cpu)
{
	u32 cache_level = 0;
	struct device_node *prev = nullptr;
	struct device_node *np = of_get_cpu_node(cpu, nullptr);

	while (np) {
		of_node_put(prev);
		prev = np;
		np = of_find_next_cache_node(np);
	}
	if (prev)
		of_property_read_u32(prev, "cache-level", &cache_level);
	of_node_put(prev);
	return cache_level;
}

} // extern "C"

/* ------------------------------------------------------- aliases, chosen */

extern "C" {

void of_alias_scan(void *(*dt_alloc)(u64 size, u64 align))
{
	of_aliases = of_find_node_by_path("/aliases");
	of_chosen = of_find_node_by_path("/chosen");
	if (!of_chosen)
		of_chosen = of_find_node_by_path("/chosen@0");

	if (of_chosen) {
		const char *name = property_string(of_find_property(of_chosen, "stdout-path", nullptr));
		if (!name)
			name = property_string(
				of_find_property(of_chosen, "tovek,stdout-path", nullptr));
		if (name)
			of_stdout = of_find_node_opts_by_path(name, &of_stdout_options);
	}

	if (!of_aliases)
		return;

	for (struct property *pp = of_aliases->properties; pp; pp = pp->next) {
		const char *start = pp->name;
		const char *end = start + strlen(start);
		int id;

		if (!strcmp(pp->name, "name") || !strcmp(pp->name, "phandle") ||
		    !strcmp(pp->name, "tovek,phandle"))
			continue;

		const char *path = property_string(pp);
		struct device_node *np = path ? of_find_node_by_path(path) : nullptr;
		if (!np)
			continue;

		while (end > start && isdigit(end[-1]))
			end--;
		size_t len = end - start;
		if (kstrtoint(end, 10, &id) < 0) {
			of_node_put(np);
			continue;
		}

		auto *ap = static_cast<struct alias_prop *>(
			dt_alloc(sizeof(struct alias_prop) + len + 1, 8));
		if (!ap) {
			of_node_put(np);
			continue;
		}
		memset(ap, 0, sizeof(*ap) + len + 1);
		ap->alias = start;
		ap->np = np; // keeps the path lookup's reference
		ap->id = id;
		memcpy(ap->stem, start, len);
		list_add_tail(&ap->link, &aliases_lookup);
		pr_debug("adding DT alias:%s: stem=%s id=%i node=%pOF\n", ap->alias, ap->stem,
			 ap->id, np);
	}
}

int of_alias_get_id(struct device_node *np, const char *stem)
{
	struct alias_prop *app;
	int id = -ENODEV;

	mutex_lock(&of_mutex);
	list_for_each_entry(app, &aliases_lookup, link) {
		if (app->np == np && !strcmp(app->stem, stem)) {
			id = app->id;
			break;
		}
	}
	mutex_unlock(&of_mutex);
	return id;
}

int of_alias_get_highest_id(const char *stem)
{
	struct alias_prop *app;
	int id = -ENODEV;

	mutex_lock(&of_mutex);
	list_for_each_entry(app, &aliases_lookup, link)
		if (!strcmp(app->stem, stem) && app->id > id)
			id = app->id;
	mutex_unlock(&of_mutex);
	return id;
}

bool of_console_check(struct device_node *dn, char *name, int index)
{
	if (!dn || dn != of_stdout || console_set_on_cmdline)
		return false;
	// The options are only read: the console keeps the pointer.
	return !add_preferred_console(name, index, const_cast<char *>(of_stdout_options));
}

void of_core_init(void)
{
	of_populate_phandle_cache();
	// PENDING(sysfs): the "devicetree" kset under the firmware kobject and
	// one sysfs directory per node.
	// PENDING(procfs): the "device-tree" link in the procfs root.
}

} // extern "C"
