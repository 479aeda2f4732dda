/*
 * The flattened device tree: the early scans the boot path runs over the
 * firmware's blob, the flat-tree accessors other early code uses, and the
 * unflattening that builds the live tree from a blob. Flat-tree nodes are
 * named by their offset in the blob's structure block; 0 is the root.
 */
#pragma once

#include <tovek/types.h>

struct device_node;

extern "C" {
/* The blob (NULL when none was accepted) and what the scans found in it. */
extern void *initial_boot_params;
extern u32 of_fdt_crc32;
extern int dt_root_addr_cells;
extern int dt_root_size_cells;
extern long chosen_node_offset;
extern phys_addr_t initrd_start, initrd_end;
extern u64 elfcorehdr_addr;
extern u64 elfcorehdr_size;

/* Boot entry points, in the order the architecture calls them. */
bool early_init_dt_scan(void *params);
bool early_init_dt_verify(void *params);
void early_init_dt_scan_nodes(void);
int early_init_dt_scan_root(void);
int early_init_dt_scan_chosen(char *cmdline);
int early_init_dt_scan_memory(void);
void early_init_dt_check_for_usable_mem_range(void);
void early_init_fdt_scan_reserved_mem(void);
void early_init_fdt_reserve_self(void);
int early_init_dt_scan_chosen_stdout(void);
/* The raw blob in sysfs; refuses a blob whose checksum changed. */
int of_fdt_raw_init(void);

/* A group of s cells at *cellp as a number; advances *cellp past them. */
u64 dt_mem_next_cell(int s, const __be32 **cellp);

/* Flat-tree accessors, on initial_boot_params unless a blob is given. */
int of_scan_flat_dt(int (*it)(unsigned long node, const char *uname, int depth, void *data),
		    void *data);
int of_scan_flat_dt_subnodes(unsigned long parent,
			     int (*it)(unsigned long node, const char *uname, void *data),
			     void *data);
int of_get_flat_dt_subnode_by_name(unsigned long node, const char *uname);
unsigned long of_get_flat_dt_root(void);
int of_get_flat_dt_size(void);
const void *of_get_flat_dt_prop(unsigned long node, const char *name, int *size);
u32 of_get_flat_dt_phandle(unsigned long node);
int of_fdt_is_compatible(const void *blob, unsigned long node, const char *compat);
int of_flat_dt_is_compatible(unsigned long node, const char *compat);
int of_fdt_match(const void *blob, unsigned long node, const char *const *compat);
int of_flat_dt_match(unsigned long node, const char *const *compat);
bool of_fdt_is_big_endian(const void *blob, unsigned long node);
const char *of_flat_dt_get_machine_name(void);
const void *of_flat_dt_match_machine(const void *default_match,
				     const void *(*get_next_compat)(const char *const **));
void of_fdt_limit_memory(int limit);
int __fdt_scan_reserved_mem(unsigned long node, const char *uname, int depth, void *data);

/* Boot memory from the tree's point of view. */
void early_init_dt_add_memory_arch(u64 base, u64 size);
int early_init_dt_reserve_memory_arch(phys_addr_t base, phys_addr_t size, bool nomap);
int early_init_dt_mark_hotplug_memory_arch(u64 base, u64 size);
/* Boot memory for the live tree; panics when there is none. */
void *early_init_dt_alloc_memory_arch(u64 size, u64 align);

/* CPU address of a node's first "reg" address, or DT_BAD_ADDR. */
u64 fdt_translate_address(const void *blob, int node_offset);
u64 of_flat_dt_translate_address(unsigned long node);

/*
 * Builds a tree from blob in one block from dt_alloc(size, align) and
 * returns the block (NULL on failure). The blob's root is stored through
 * mynodes and, with dad, attached below it; detached marks that root
 * DT_NODE_DETACHED. Property values point into the blob, which must
 * outlive the tree.
 */
void *__unflatten_device_tree(const void *blob, struct device_node *dad,
			      struct device_node **mynodes,
			      void *(*dt_alloc)(u64 size, u64 align), bool detached);
/* One pass: with mem NULL it only measures. Bytes used, or -EINVAL. */
int unflatten_dt_nodes(const void *blob, void *mem, struct device_node *dad,
		       struct device_node **nodepp);
/* A detached tree in one kzalloc block, serialised against other callers. */
void *of_fdt_unflatten_tree(const void *blob, struct device_node *dad,
			    struct device_node **mynodes);
/* The boot tree: of_root and the aliases, from initial_boot_params. */
void unflatten_device_tree(void);
/* The same on a copy of the blob, for blobs in memory that is reused. */
void unflatten_and_copy_device_tree(void);
}

/* The first cell of a flat-tree property; false when the property is shorter. */
bool flat_prop_u32(const void *blob, int node, const char *name, u32 *out);
