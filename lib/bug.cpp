/*
 * The bug table: one entry per BUG and WARN site, found by the address of
 * the site's trapping instruction, and report_bug, which turns the trap
 * into a warning (execution goes on) or a fatal bug report.
 * PENDING: the tables of loadable modules (module_find_bug and the
 * module_bug_list), and generic_bug_clear_once.
 */
#include <tovek/bug.h>
#include <tovek/kernel.h>

extern "C" {

struct bug_entry *find_bug(unsigned long bugaddr)
{
	// Traps are rare: a linear search is enough.
	for (struct bug_entry *bug = __start___bug_table; bug < __stop___bug_table; bug++)
		if (bug_addr(bug) == bugaddr)
			return bug;
	return nullptr;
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
		printk(KERN_DEFAULT "------------[ cut here ]------------\n");

	if (warning) {
		__warn(file, static_cast<int>(line), reinterpret_cast<void *>(bugaddr), BUG_GET_TAINT(bug),
		       regs);
		return BUG_TRAP_TYPE_WARN;
	}

	pr_crit("kernel BUG at %s:%u!\n", file, line);
	return BUG_TRAP_TYPE_BUG;
}

}
