/*
 * The bug table: one entry per BUG and WARN site, found by the address of
 * the site's trapping instruction, and report_bug, which turns the trap
 * into a warning (execution goes on) or a fatal bug report. Modules bring
 * their own tables, kept on module_bug_list while they are loaded.
 */
#include <tovek/bug.h>
#include <tovek/kernel.h>
#include <tovek/module.h>
#include <tovek/rculist.h>
#include <tovek/string.h>

extern "C" {

extern char __start_once[], __end_once[];

struct list_head module_bug_list = LIST_HEAD_INIT(module_bug_list);

/* Traps are rare: linear searches are enough. */
struct bug_entry *module_find_bug(unsigned long bugaddr)
{
	struct module *mod;

	list_for_each_entry_rcu(mod, &module_bug_list, bug_list)
		for (unsigned int i = 0; i < mod->num_bugs; i++)
			if (bug_addr(&mod->bug_table[i]) == bugaddr)
				return &mod->bug_table[i];
	return nullptr;
}

void module_bug_finalize(const Elf64_Ehdr *hdr, const Elf64_Shdr *sechdrs, struct module *mod)
{
	const char *secstrings =
		reinterpret_cast<const char *>(hdr) + sechdrs[hdr->e_shstrndx].sh_offset;

	mod->num_bugs = 0;
	mod->bug_table = nullptr;
	for (unsigned int i = 1; i < hdr->e_shnum; i++) {
		if (strcmp(secstrings + sechdrs[i].sh_name, "__bug_table"))
			continue;
		mod->bug_table = reinterpret_cast<struct bug_entry *>(sechdrs[i].sh_addr);
		mod->num_bugs = static_cast<unsigned int>(sechdrs[i].sh_size / sizeof(struct bug_entry));
		break;
	}
	// The table is complete before a trap can find it.
	list_add_rcu(&mod->bug_list, &module_bug_list);
}

void module_bug_cleanup(struct module *mod)
{
	list_del_rcu(&mod->bug_list);
}

struct bug_entry *find_bug(unsigned long bugaddr)
{
	for (struct bug_entry *bug = __start___bug_table; bug < __stop___bug_table; bug++)
		if (bug_addr(bug) == bugaddr)
			return bug;
	return module_find_bug(bugaddr);
}

static void clear_once_table(struct bug_entry *start, struct bug_entry *end)
{
	for (struct bug_entry *bug = start; bug < end; bug++)
		bug->flags &= ~BUGFLAG_DONE;
}

void generic_bug_clear_once(void)
{
	struct module *mod;

	list_for_each_entry_rcu(mod, &module_bug_list, bug_list)
		clear_once_table(mod->bug_table, mod->bug_table + mod->num_bugs);
	clear_once_table(__start___bug_table, __stop___bug_table);
	// The guards of every printk_once and message-carrying WARN_ONCE site.
	memset(__start_once, 0, static_cast<size_t>(__end_once - __start_once));
}

enum bug_trap_type report_bug(unsigned long bugaddr, struct pt_regs *regs)
{
	if (!is_valid_bugaddr(bugaddr))
		return BUG_TRAP_TYPE_NONE;

	struct bug_entry *bug = find_bug(bugaddr);
	if (!bug)
		return BUG_TRAP_TYPE_NONE;

	const char *file = bug_file(bug);
	unsigned int line = bug->line;
	bool warning = bug->flags & BUGFLAG_WARNING;
	bool once = bug->flags & BUGFLAG_ONCE;
	bool done = bug->flags & BUGFLAG_DONE;

	if (warning && once) {
		if (done)
			return BUG_TRAP_TYPE_WARN;
		// Two CPUs hitting the site at once may both report it; that is fine.
		bug->flags |= BUGFLAG_DONE;
	}

	// A site with a message printed the cut line itself, before trapping.
	if (!(bug->flags & BUGFLAG_NO_CUT_HERE))
		printk(KERN_DEFAULT CUT_HERE);

	if (warning) {
		__warn(file, static_cast<int>(line), reinterpret_cast<void *>(bugaddr), BUG_GET_TAINT(bug),
		       regs, nullptr);
		return BUG_TRAP_TYPE_WARN;
	}

	pr_crit("kernel BUG at %s:%u!\n", file, line);
	return BUG_TRAP_TYPE_BUG;
}

}
