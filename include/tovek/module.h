/*
 * Loadable modules.
 * PENDING(module): the module loader; the kernel is one image with no modules,
 * and the module record holds only what the bug table needs.
 */
#pragma once

#include <tovek/list.h>
#include <tovek/types.h>
#include <uapi/tovek/elf.h>

struct bug_entry;
struct exception_table_entry;

/* The width of a module's name, its terminating NUL included. */
#define MODULE_NAME_LEN (64 - sizeof(unsigned long))

/* One memory region of a module. PENDING(module): the other layout fields. */
struct module_layout {
	void *base;
	u32 size;
};

struct module {
	/* The module's BUG and WARN sites, on module_bug_list while it is loaded. */
	struct list_head bug_list;
	struct bug_entry *bug_table;
	unsigned int num_bugs;
	/* Its core and init regions, and its exception table (sorted at load). */
	struct module_layout core_layout;
	struct module_layout init_layout;
	u32 num_exentries;
	struct exception_table_entry *extable;
};

extern "C" {
/* The "Modules linked in:" line of crash reports. */
void print_modules(void);

/* Bug tables of loaded modules; the loader adds and removes under its lock. */
extern struct list_head module_bug_list;
void module_bug_finalize(const Elf64_Ehdr *hdr, const Elf64_Shdr *sechdrs, struct module *mod);
void module_bug_cleanup(struct module *mod);
struct bug_entry *module_find_bug(unsigned long bugaddr);
}
