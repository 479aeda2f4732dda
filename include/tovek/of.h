/*
 * The live device tree: nodes and properties built from the firmware's
 * blob, their lookups and typed property readers. Every lookup that
 * returns a node returns it referenced; drop it with of_node_put.
 */
#pragma once

#include <tovek/fwnode.h>
#include <tovek/kobject.h>
#include <tovek/list.h>
#include <tovek/spinlock.h>
#include <tovek/mutex.h>
#include <tovek/types.h>
#include <tovek/compiler.h>
#include <tovek/err.h>
#include <tovek/string.h>

typedef u32 phandle;

struct device;

struct property {
	char *name;
	int length;
	void *value;
	struct property *next;
	unsigned long _flags;
	struct bin_attribute *attr;
};

struct device_node {
	const char *name;
	const char *type;
	phandle phandle;
	const char *full_name;
	struct fwnode_handle fwnode;
	struct property *properties;
	struct property *deadprops;
	struct device_node *parent;
	struct device_node *child;
	struct device_node *sibling;
	struct kobject kobj;
	unsigned long _flags;
	void *data;
};

/* Bit numbers of device_node::_flags (DT_NODE_DYNAMIC also of property::_flags). */
#define DT_NODE_DYNAMIC 1
#define DT_NODE_DETACHED 2
#define DT_NODE_POPULATED 3
#define DT_NODE_CHILDREN_POPULATED 4
#define DT_NODE_OVERLAY 5
#define DT_NODE_CSET_OWNED 6

#define MAX_PHANDLE_ARGS 16

struct of_phandle_args {
	struct device_node *np;
	int args_count;
	u32 args[MAX_PHANDLE_ARGS];
};

struct of_phandle_iterator {
	const char *cells_name;
	int cell_count;
	const struct device_node *parent;
	const __be32 *list_end;
	const __be32 *phandle_end;
	const __be32 *cur;
	u32 cur_count;
	phandle phandle;
	struct device_node *node;
};

/* A driver match-table entry; a table ends with an all-empty entry. */
struct of_device_id {
	char name[32];
	char type[32];
	char compatible[128];
	const void *data;
};

/* An address that could not be translated. */
#define DT_BAD_ADDR (~0ULL)

extern "C" {
extern struct device_node *of_root;
extern struct device_node *of_chosen;
extern struct device_node *of_aliases;
extern struct device_node *of_stdout;
extern const char *of_stdout_options;
extern raw_spinlock_t devtree_lock;
extern struct mutex of_mutex;
extern const struct fwnode_operations of_fwnode_ops;
extern const struct kobj_type of_node_ktype;
}

static inline bool is_of_node(const struct fwnode_handle *fwnode)
{
	return fwnode && !IS_ERR_VALUE(reinterpret_cast<unsigned long>(fwnode)) &&
	       fwnode->ops == &of_fwnode_ops;
}

static inline struct device_node *to_of_node(const struct fwnode_handle *fwnode)
{
	return is_of_node(fwnode) ? container_of(const_cast<struct fwnode_handle *>(fwnode),
						 struct device_node, fwnode)
				  : nullptr;
}

static inline struct fwnode_handle *of_fwnode_handle(struct device_node *np)
{
	return np ? &np->fwnode : nullptr;
}

static inline bool of_node_check_flag(const struct device_node *n, unsigned long flag)
{
	return (n->_flags >> flag) & 1;
}

static inline void of_node_set_flag(struct device_node *n, unsigned long flag)
{
	__atomic_fetch_or(&n->_flags, 1UL << flag, __ATOMIC_RELAXED);
}

static inline bool of_node_test_and_set_flag(struct device_node *n, unsigned long flag)
{
	return (__atomic_fetch_or(&n->_flags, 1UL << flag, __ATOMIC_ACQ_REL) >> flag) & 1;
}

static inline void of_node_clear_flag(struct device_node *n, unsigned long flag)
{
	__atomic_fetch_and(&n->_flags, ~(1UL << flag), __ATOMIC_RELAXED);
}

static inline bool of_property_check_flag(const struct property *p, unsigned long flag)
{
	return (p->_flags >> flag) & 1;
}

static inline bool of_have_populated_dt(void)
{
	return of_root != nullptr;
}

static inline const char *of_node_full_name(const struct device_node *np)
{
	return np ? np->full_name : "<no-node>";
}

extern "C" {
/* References (the boot tree is never freed; dynamic nodes are). */
struct device_node *of_node_get(struct device_node *node);
void of_node_put(struct device_node *node);

/* Names and types. */
bool of_node_name_eq(const struct device_node *np, const char *name);
bool of_node_name_prefix(const struct device_node *np, const char *prefix);
bool __of_node_is_type(const struct device_node *np, const char *type);
bool of_device_is_big_endian(const struct device_node *device);

/* Walking the tree. */
struct device_node *of_get_parent(const struct device_node *node);
struct device_node *of_get_next_parent(struct device_node *node);
struct device_node *__of_get_next_child(const struct device_node *node, struct device_node *prev);
struct device_node *of_get_next_child(const struct device_node *node, struct device_node *prev);
struct device_node *of_get_next_available_child(const struct device_node *node,
						struct device_node *prev);
struct device_node *of_get_child_by_name(const struct device_node *node, const char *name);
struct device_node *__of_find_all_nodes(struct device_node *prev);
struct device_node *of_find_all_nodes(struct device_node *prev);
struct device_node *of_find_node_by_name(struct device_node *from, const char *name);
struct device_node *of_find_node_by_type(struct device_node *from, const char *type);
struct device_node *of_find_compatible_node(struct device_node *from, const char *type,
					    const char *compat);
struct device_node *of_find_node_with_property(struct device_node *from, const char *prop_name);
struct device_node *of_find_matching_node_and_match(struct device_node *from,
						    const struct of_device_id *matches,
						    const struct of_device_id **match);
struct device_node *of_find_node_opts_by_path(const char *path, const char **opts);

/* Properties. */
struct property *__of_find_property(const struct device_node *np, const char *name, int *lenp);
struct property *of_find_property(const struct device_node *np, const char *name, int *lenp);
const void *__of_get_property(const struct device_node *np, const char *name, int *lenp);
const void *of_get_property(const struct device_node *np, const char *name, int *lenp);
bool of_device_is_available(const struct device_node *device);

/* Compatible matching. */
int __of_device_is_compatible(const struct device_node *device, const char *compat,
			      const char *type, const char *name);
int of_device_is_compatible(const struct device_node *device, const char *compat);
int of_device_compatible_match(const struct device_node *device, const char *const *compat);
int of_machine_is_compatible(const char *compat);
const struct of_device_id *__of_match_node(const struct of_device_id *matches,
					   const struct device_node *node);
const struct of_device_id *of_match_node(const struct of_device_id *matches,
					 const struct device_node *node);
const struct of_device_id *of_match_device(const struct of_device_id *matches,
					   const struct device *dev);
const void *of_device_get_match_data(const struct device *dev);
int of_modalias_node(struct device_node *node, char *modalias, int len);

/* Phandles. */
struct device_node *of_find_node_by_phandle(phandle handle);
int of_populate_phandle_cache(void);
int of_free_phandle_cache(void);
/* For a node being detached. */
void __of_free_phandle_cache_entry(phandle handle) __must_hold(devtree_lock);
int of_phandle_iterator_init(struct of_phandle_iterator *it, const struct device_node *np,
			     const char *list_name, const char *cells_name, int cell_count);
int of_phandle_iterator_next(struct of_phandle_iterator *it);
int of_phandle_iterator_args(struct of_phandle_iterator *it, u32 *args, int size);
int __of_parse_phandle_with_args(const struct device_node *np, const char *list_name,
				 const char *cells_name, int cell_count, int index,
				 struct of_phandle_args *out_args);
int of_parse_phandle_with_args(const struct device_node *np, const char *list_name,
			       const char *cells_name, int index, struct of_phandle_args *out_args);
int of_parse_phandle_with_fixed_args(const struct device_node *np, const char *list_name,
				     int cell_count, int index, struct of_phandle_args *out_args);
struct device_node *of_parse_phandle(const struct device_node *np, const char *phandle_name,
				     int index);
int of_count_phandle_with_args(const struct device_node *np, const char *list_name,
			       const char *cells_name);
int of_parse_phandle_with_args_map(const struct device_node *np, const char *list_name,
				   const char *stem_name, int index,
				   struct of_phandle_args *out_args);
int of_map_id(struct device_node *np, u32 id, const char *map_name, const char *map_mask_name,
	      struct device_node **target, u32 *id_out);
void of_print_phandle_args(const char *msg, const struct of_phandle_args *args);

/* Cell sizes. */
int of_bus_n_addr_cells(struct device_node *np);
int of_bus_n_size_cells(struct device_node *np);
int of_n_addr_cells(struct device_node *np);
int of_n_size_cells(struct device_node *np);

/* CPUs and caches. */
bool arch_match_cpu_phys_id(int cpu, u64 phys_id);
bool arch_find_n_match_cpu_physical_id(struct device_node *cpun, int cpu, unsigned int *thread);
struct device_node *of_get_cpu_node(int cpu, unsigned int *thread);
int of_cpu_node_to_id(struct device_node *cpu_node);
struct device_node *of_get_cpu_state_node(struct device_node *cpu_node, int index);
struct device_node *of_find_next_cache_node(const struct device_node *np);
int of_find_last_cache_level(unsigned int cpu);

/* Aliases, "/chosen" and the console. */
void of_alias_scan(void *(*dt_alloc)(u64 size, u64 align));
int of_alias_get_id(struct device_node *np, const char *stem);
int of_alias_get_highest_id(const char *stem);
bool of_console_check(struct device_node *dn, char *name, int index);
void of_core_init(void);

/* Typed property readers. */
const void *of_find_property_value_of_size(const struct device_node *np, const char *propname,
					   u32 min, u32 max, size_t *len);
int of_property_read_variable_u8_array(const struct device_node *np, const char *propname,
				       u8 *out_values, size_t sz_min, size_t sz_max);
int of_property_read_variable_u16_array(const struct device_node *np, const char *propname,
					u16 *out_values, size_t sz_min, size_t sz_max);
int of_property_read_variable_u32_array(const struct device_node *np, const char *propname,
					u32 *out_values, size_t sz_min, size_t sz_max);
int of_property_read_variable_u64_array(const struct device_node *np, const char *propname,
					u64 *out_values, size_t sz_min, size_t sz_max);
int of_property_read_u64(const struct device_node *np, const char *propname, u64 *out_value);
int of_property_read_u32_index(const struct device_node *np, const char *propname, u32 index,
			       u32 *out_value);
int of_property_read_u64_index(const struct device_node *np, const char *propname, u32 index,
			       u64 *out_value);
int of_property_count_elems_of_size(const struct device_node *np, const char *propname,
				    int elem_size);
const __be32 *of_prop_next_u32(struct property *prop, const __be32 *cur, u32 *pu);
const char *of_prop_next_string(struct property *prop, const char *cur);
int of_property_read_string(const struct device_node *np, const char *propname,
			    const char **out_string);
int of_property_read_string_helper(const struct device_node *np, const char *propname,
				   const char **out_strs, size_t sz, int skip);
int of_property_match_string(const struct device_node *np, const char *propname,
			     const char *string);
}

/* Convenience forms over the readers above. */
static inline int of_property_read_u32_array(const struct device_node *np, const char *propname,
					     u32 *out_values, size_t sz)
{
	int ret = of_property_read_variable_u32_array(np, propname, out_values, sz, 0);
	return ret >= 0 ? 0 : ret;
}

static inline int of_property_read_u64_array(const struct device_node *np, const char *propname,
					     u64 *out_values, size_t sz)
{
	int ret = of_property_read_variable_u64_array(np, propname, out_values, sz, 0);
	return ret >= 0 ? 0 : ret;
}

static inline int of_property_read_u32(const struct device_node *np, const char *propname,
				       u32 *out_value)
{
	return of_property_read_u32_array(np, propname, out_value, 1);
}

static inline bool of_property_read_bool(const struct device_node *np, const char *propname)
{
	return of_find_property(np, propname, nullptr) != nullptr;
}

static inline int of_property_count_u32_elems(const struct device_node *np, const char *propname)
{
	return of_property_count_elems_of_size(np, propname, sizeof(u32));
}

static inline int of_property_count_strings(const struct device_node *np, const char *propname)
{
	return of_property_read_string_helper(np, propname, nullptr, 0, 0);
}

static inline int of_property_read_string_index(const struct device_node *np,
						const char *propname, int index,
						const char **output)
{
	int rc = of_property_read_string_helper(np, propname, output, 1, index);
	return rc < 0 ? rc : 0;
}

static inline struct device_node *of_find_node_by_path(const char *path)
{
	return of_find_node_opts_by_path(path, nullptr);
}

static inline struct device_node *of_find_matching_node(struct device_node *from,
							 const struct of_device_id *matches)
{
	return of_find_matching_node_and_match(from, matches, nullptr);
}

static inline const char *kbasename(const char *path)
{
	const char *tail = strrchr(path, '/');
	return tail ? tail + 1 : path;
}

#define for_each_of_allnodes_from(from, dn) \
	for (dn = __of_find_all_nodes(from); dn; dn = __of_find_all_nodes(dn))
#define for_each_of_allnodes(dn) for_each_of_allnodes_from(nullptr, dn)
#define for_each_child_of_node(parent, child) \
	for (child = of_get_next_child(parent, nullptr); child; child = of_get_next_child(parent, child))
#define for_each_available_child_of_node(parent, child)                 \
	for (child = of_get_next_available_child(parent, nullptr); child; \
	     child = of_get_next_available_child(parent, child))
#define for_each_property_of_node(dn, pp) for (pp = dn->properties; pp != nullptr; pp = pp->next)
#define for_each_matching_node_and_match(dn, matches, match) \
	for (dn = of_find_matching_node_and_match(nullptr, matches, match); dn; \
	     dn = of_find_matching_node_and_match(dn, matches, match))
#define for_each_node_by_type(dn, type) \
	for (dn = of_find_node_by_type(nullptr, type); dn; dn = of_find_node_by_type(dn, type))
#define for_each_compatible_node(dn, type, compatible) \
	for (dn = of_find_compatible_node(nullptr, type, compatible); dn; \
	     dn = of_find_compatible_node(dn, type, compatible))
