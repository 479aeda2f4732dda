/* Module bug tables, report_bug on them and clearing once-warnings. */
#include <tovek/bug.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/module.h>
#include <tovek/string.h>

/* Two BUG-site instructions outside the built-in table, never executed. */
extern "C" const u32 bug_test_module_text[];
asm(".pushsection .text\n"
    ".balign 4\n"
    ".globl bug_test_module_text\n"
    "bug_test_module_text:\n"
    "	brk #0x800\n"
    "	brk #0x800\n"
    ".popsection\n");

namespace {

const char fixture_file[] = "fixture/mod.c";

/* A module as the loader hands it over: ELF header, section headers, its bug table. */
struct fixture_module {
	struct bug_entry table[2];
	struct {
		Elf64_Ehdr hdr;
		Elf64_Shdr sechdrs[4];
		char shstrtab[40];
	} elf;
	struct module mod;
};

fixture_module fixture;

unsigned long site(int i)
{
	return reinterpret_cast<unsigned long>(&bug_test_module_text[i]);
}

void set_entry(struct bug_entry *e, unsigned long addr, u16 line, u16 flags)
{
	e->bug_addr_disp = static_cast<s32>(addr - reinterpret_cast<unsigned long>(e));
	e->file_disp = static_cast<s32>(reinterpret_cast<unsigned long>(fixture_file) -
					reinterpret_cast<unsigned long>(e));
	e->line = line;
	e->flags = flags;
}

/* with_table: whether the ELF image has a "__bug_table" section. */
void build_fixture(bool with_table)
{
	memset(&fixture, 0, sizeof(fixture));
	set_entry(&fixture.table[0], site(0), 42, 0);
	set_entry(&fixture.table[1], site(1), 7,
		  BUGFLAG_WARNING | BUGFLAG_ONCE | BUGFLAG_TAINT(TAINT_WARN));

	static const char names[] = "\0.text\0.shstrtab\0__bug_table";
	memcpy(fixture.elf.shstrtab, names, sizeof(names));
	Elf64_Ehdr *hdr = &fixture.elf.hdr;
	hdr->e_shnum = 4;
	hdr->e_shstrndx = 2;
	Elf64_Shdr *sh = fixture.elf.sechdrs;
	sh[1].sh_name = 1;	// .text
	sh[2].sh_name = 7;	// .shstrtab
	sh[2].sh_offset = offsetof(decltype(fixture.elf), shstrtab);
	sh[3].sh_name = with_table ? 17 : 1;
	sh[3].sh_addr = reinterpret_cast<u64>(fixture.table);
	sh[3].sh_size = sizeof(fixture.table);
}

} // namespace

KTEST(bug, module_table_found_and_removed)
{
	build_fixture(true);
	module_bug_finalize(&fixture.elf.hdr, fixture.elf.sechdrs, &fixture.mod);
	EXPECT_EQ(fixture.mod.num_bugs, 2U);
	EXPECT_TRUE(fixture.mod.bug_table == fixture.table);
	EXPECT_TRUE(module_find_bug(site(0)) == &fixture.table[0]);
	EXPECT_TRUE(find_bug(site(1)) == &fixture.table[1]);

	module_bug_cleanup(&fixture.mod);
	EXPECT_TRUE(find_bug(site(0)) == nullptr);
	// A trap at an address no table records is no bug site; nothing is printed.
	ktest_capture_start();
	EXPECT_EQ(report_bug(site(0), nullptr), BUG_TRAP_TYPE_NONE);
	EXPECT_STREQ(ktest_capture_stop(), "");
	EXPECT_TRUE(list_empty(&module_bug_list));
	// A reader standing on the removed module can still walk on.
	EXPECT_TRUE(fixture.mod.bug_list.next == &module_bug_list);
	EXPECT_TRUE(fixture.mod.bug_list.prev == LIST_POISON2);
}

KTEST(bug, module_without_table)
{
	build_fixture(false);
	fixture.mod.num_bugs = 5;	// stale values from an earlier load
	fixture.mod.bug_table = fixture.table;
	module_bug_finalize(&fixture.elf.hdr, fixture.elf.sechdrs, &fixture.mod);
	EXPECT_EQ(fixture.mod.num_bugs, 0U);
	EXPECT_TRUE(fixture.mod.bug_table == nullptr);
	EXPECT_TRUE(find_bug(site(0)) == nullptr);
	module_bug_cleanup(&fixture.mod);
	EXPECT_TRUE(list_empty(&module_bug_list));
}

/* A BUG entry of a module at line 42: the cut line, then the site. */
KTEST(bug, module_bug_entry_reports_file_and_line)
{
	build_fixture(true);
	module_bug_finalize(&fixture.elf.hdr, fixture.elf.sechdrs, &fixture.mod);

	ktest_capture_start();
	enum bug_trap_type type = report_bug(site(0), nullptr);
	ktest_capture_stop();
	module_bug_cleanup(&fixture.mod);

	EXPECT_EQ(type, BUG_TRAP_TYPE_BUG);
	EXPECT_STREQ(ktest_capture_text(), "------------[ cut here ]------------\nkernel BUG at fixture/mod.c:42!\n");
}

/* Once-warnings of modules and of the kernel fire again after generic_bug_clear_once. */
KTEST(bug, module_warn_once_cleared)
{
	unsigned long saved_taint = tainted_mask;

	build_fixture(true);
	module_bug_finalize(&fixture.elf.hdr, fixture.elf.sechdrs, &fixture.mod);

	ktest_capture_start();
	EXPECT_EQ(report_bug(site(1), nullptr), BUG_TRAP_TYPE_WARN);
	EXPECT_EQ(report_bug(site(1), nullptr), BUG_TRAP_TYPE_WARN);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING: CPU: 0 PID: 1 at fixture/mod.c:7 "), 1);
	EXPECT_TRUE(fixture.table[1].flags & BUGFLAG_DONE);

	generic_bug_clear_once();
	EXPECT_FALSE(fixture.table[1].flags & BUGFLAG_DONE);
	ktest_capture_start();
	EXPECT_EQ(report_bug(site(1), nullptr), BUG_TRAP_TYPE_WARN);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING: CPU: 0 PID: 1 at fixture/mod.c:7 "), 1);

	module_bug_cleanup(&fixture.mod);
	tainted_mask = saved_taint;
}

static noinline bool warn_once_site(void)
{
	return WARN_ON_ONCE(true);
}

/* A message site keeps its guard in the once-only data, not in the table. */
static noinline bool warn_once_message_site(int v)
{
	return WARN_ONCE(true, "bug test once %d\n", v);
}

KTEST(bug, builtin_warn_once_cleared)
{
	unsigned long saved_taint = tainted_mask;

	ktest_capture_start();
	warn_once_site();
	warn_once_site();
	warn_once_message_site(1);
	warn_once_message_site(2);
	generic_bug_clear_once();
	warn_once_site();
	warn_once_site();
	warn_once_message_site(3);
	warn_once_message_site(4);
	ktest_capture_stop();
	tainted_mask = saved_taint;
	EXPECT_EQ(ktest_capture_count("WARNING: CPU: 0 PID: 1 at "), 4);
	// One cut line per report, whether the site or report_bug prints it.
	EXPECT_EQ(ktest_capture_count("------------[ cut here ]------------\n"), 4);
	EXPECT_EQ(ktest_capture_count("bug test once 1\n"), 1);
	EXPECT_EQ(ktest_capture_count("bug test once 2\n"), 0);
	EXPECT_EQ(ktest_capture_count("bug test once 3\n"), 1);
	EXPECT_EQ(ktest_capture_count("bug test once 4\n"), 0);
}
