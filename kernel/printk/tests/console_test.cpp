/*
 * Consoles: which records reach them and in what form, replay to a new
 * console, boot consoles giving way to a real one, "console=" matching,
 * the dropped-records notice, suspend, panic flushing and unblanking.
 *
 * The boot's own consoles stay registered; cases that need an empty list
 * (a new primary console would end the real boot console) set the list
 * aside and put it back. Every test console is unregistered before its
 * case ends.
 */
#include "../internal.h"
#include "test_ring.h"
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/string.h>

namespace {

/* A console that keeps the last 4 KB written to it. */
struct rec_console {
	struct console con;
	char buf[4096];
	size_t len;
	int setup_calls;
	char setup_options[32];
};

void rec_write(struct console *con, const char *s, unsigned int n)
{
	rec_console *rc = container_of(con, rec_console, con);

	if (n >= sizeof(rc->buf))
		return;
	if (rc->len + n >= sizeof(rc->buf)) {
		size_t drop = rc->len + n - (sizeof(rc->buf) - 1);
		memmove(rc->buf, rc->buf + drop, rc->len - drop);
		rc->len -= drop;
	}
	memcpy(rc->buf + rc->len, s, n);
	rc->len += n;
	rc->buf[rc->len] = '\0';
}

int rec_setup(struct console *con, char *options)
{
	rec_console *rc = container_of(con, rec_console, con);

	rc->setup_calls++;
	strscpy(rc->setup_options, options ? options : "(none)", sizeof(rc->setup_options));
	return 0;
}

/* What console_device() must hand back; nobody looks behind the pointer. */
char fake_tty;
struct tty_driver *rec_device(struct console *, int *index)
{
	*index = 0;
	return reinterpret_cast<struct tty_driver *>(&fake_tty);
}

void rec_init(rec_console *rc, const char *name, int flags, int index = 0)
{
	memset(rc, 0, sizeof(*rc));
	strscpy(rc->con.name, name, sizeof(rc->con.name));
	rc->con.write = rec_write;
	rc->con.flags = static_cast<short>(flags);
	rc->con.index = static_cast<short>(index);
}

void rec_clear(rec_console *rc)
{
	rc->len = 0;
	rc->buf[0] = '\0';
}

bool has(const rec_console *rc, const char *text)
{
	return strstr(rc->buf, text) != nullptr;
}

bool registered(const struct console *c)
{
	for (struct console *con = console_drivers; con; con = con->next)
		if (con == c)
			return true;
	return false;
}

/* Console settings a case may change, put back when it ends. */
struct saved_settings {
	int loglevel = console_loglevel;
	bool ignore = ignore_loglevel;
	bool time = printk_time;
	int format = console_msg_format;
	~saved_settings()
	{
		console_loglevel = loglevel;
		ignore_loglevel = ignore;
		printk_time = time;
		console_msg_format = format;
	}
};

/*
 * An empty console list and preferred-console table for one case; the
 * boot's consoles and table come back at its end, with whatever was
 * printed meanwhile.
 */
struct clean_consoles {
	struct console *drivers;
	struct console_cmdline table[MAX_CMDLINECONSOLES];
	int preferred;
	bool has_preferred;
	int set_on_cmdline;

	clean_consoles()
	{
		console_lock();
		drivers = console_drivers;
		console_drivers = nullptr;
		memcpy(table, console_cmdline, sizeof(table));
		memset(console_cmdline, 0, sizeof(console_cmdline));
		preferred = preferred_console;
		has_preferred = has_preferred_console;
		set_on_cmdline = console_set_on_cmdline;
		preferred_console = -1;
		has_preferred_console = false;
		console_unlock();
	}
	~clean_consoles()
	{
		console_lock();
		// Consoles a case left behind must not stay reachable.
		console_drivers = drivers;
		memcpy(console_cmdline, table, sizeof(table));
		preferred_console = preferred;
		has_preferred_console = has_preferred;
		console_set_on_cmdline = set_on_cmdline;
		console_unlock();
	}
};

/* Two test consoles; enabled by their flags, they need no preferred-console entry. */
rec_console con_a, con_b;

} // namespace

KTEST(console, level_filter_and_ignore_loglevel)
{
	saved_settings saved;
	console_loglevel = 7;
	rec_init(&con_a, "ktesta", CONSOLE_ENABLED);
	register_console(&con_a.con);
	ASSERT_TRUE(registered(&con_a.con));

	printk(KERN_DEBUG "ktest: debug line\n");
	printk(KERN_INFO "ktest: info line\n");
	EXPECT_FALSE(has(&con_a, "ktest: debug line"));
	EXPECT_TRUE(has(&con_a, "ktest: info line"));

	ignore_loglevel = true;
	printk(KERN_DEBUG "ktest: debug shown\n");
	EXPECT_TRUE(has(&con_a, "ktest: debug shown"));
	ignore_loglevel = false;

	unregister_console(&con_a.con);
	EXPECT_FALSE(registered(&con_a.con));
	EXPECT_EQ(con_a.con.flags & CONSOLE_ENABLED, 0);
}

KTEST(console, lines_of_one_record_share_the_time_prefix)
{
	saved_settings saved;
	printk_time = true;
	console_msg_format = MSG_FORMAT_DEFAULT;
	rec_init(&con_a, "ktesta", CONSOLE_ENABLED);
	register_console(&con_a.con);
	rec_clear(&con_a);

	printk(KERN_INFO "ktest: first\nktest: second\n");
	unregister_console(&con_a.con);

	const char *first = strstr(con_a.buf, "] ktest: first\n");
	ASSERT_TRUE(first != nullptr);
	const char *second = first + strlen("] ktest: first\n");
	// "[%5lu.%06lu]" is 14 bytes, the ']' found the last of them.
	ASSERT_TRUE(first - con_a.buf >= 13);
	const char *prefix = first - 13;
	EXPECT_EQ(prefix[0], '[');
	EXPECT_EQ(memcmp(second, prefix, 14), 0);
	EXPECT_EQ(strncmp(second + 14, " ktest: second\n", 15), 0);
}

KTEST(console, backlog_replays_to_the_new_console_only)
{
	rec_init(&con_a, "ktesta", CONSOLE_ENABLED);
	rec_init(&con_b, "ktestb", CONSOLE_ENABLED | CONSOLE_BACKLOG);
	register_console(&con_a.con);
	printk(KERN_INFO "ktest: replay marker\n");
	EXPECT_TRUE(has(&con_a, "ktest: replay marker"));
	rec_clear(&con_a);

	register_console(&con_b.con);
	EXPECT_TRUE(has(&con_b, "ktest: replay marker"));
	EXPECT_FALSE(has(&con_a, "ktest: replay marker"));
	EXPECT_TRUE(has(&con_a, "console [ktestb0] enabled"));

	// The replay is over: both get what comes next.
	printk(KERN_INFO "ktest: after the replay\n");
	EXPECT_TRUE(has(&con_a, "ktest: after the replay"));
	EXPECT_TRUE(has(&con_b, "ktest: after the replay"));

	unregister_console(&con_b.con);
	unregister_console(&con_a.con);
}

KTEST(console, real_primary_console_replaces_boot_console)
{
	clean_consoles clean;
	static rec_console boot, real;
	int saved_keep = keep_bootcon;
	keep_bootcon = 0;

	rec_init(&boot, "ktboot", CONSOLE_BOOT);
	register_console(&boot.con);
	ASSERT_TRUE(registered(&boot.con));
	EXPECT_TRUE(has(&boot, "printk: bootconsole [ktboot0] enabled"));
	printk(KERN_INFO "ktest: seen by the boot console\n");

	rec_init(&real, "ktreal", CONSOLE_BACKLOG);
	real.con.device = rec_device;
	register_console(&real.con);

	EXPECT_TRUE(registered(&real.con));
	EXPECT_EQ(real.con.flags & (CONSOLE_PRIMARY | CONSOLE_ENABLED), CONSOLE_PRIMARY | CONSOLE_ENABLED);
	// The boot console has shown the old lines: no replay.
	EXPECT_EQ(real.con.flags & CONSOLE_BACKLOG, 0);
	EXPECT_FALSE(has(&real, "ktest: seen by the boot console"));
	EXPECT_TRUE(has(&real, "printk: console [ktreal0] enabled"));
	EXPECT_TRUE(has(&boot, "printk: console [ktreal0] enabled"));
	EXPECT_TRUE(has(&boot, "printk: bootconsole [ktboot0] disabled"));
	EXPECT_TRUE(has(&real, "printk: bootconsole [ktboot0] disabled"));
	EXPECT_FALSE(registered(&boot.con));
	EXPECT_TRUE(console_drivers == &real.con);
	int index = -1;
	EXPECT_TRUE(console_device(&index) == reinterpret_cast<struct tty_driver *>(&fake_tty));

	// Too late for another boot console.
	static rec_console late;
	rec_init(&late, "ktlate", CONSOLE_BOOT);
	register_console(&late.con);
	EXPECT_FALSE(registered(&late.con));
	EXPECT_TRUE(has(&real, "printk: Too late to register bootconsole ktlate0"));

	unregister_console(&real.con);
	EXPECT_TRUE(console_drivers == nullptr);
	keep_bootcon = saved_keep;
}

KTEST(console, command_line_entry_enables_matching_console)
{
	clean_consoles clean;
	static rec_console match, other_index, other_name;
	char arg[] = "ktcon3,115200n8";

	EXPECT_EQ(console_setup(arg), 1);
	EXPECT_EQ(console_set_on_cmdline, 1);

	rec_init(&match, "ktcon", 0, -1);
	match.con.setup = rec_setup;
	rec_init(&other_index, "ktcon", 0, 2);
	other_index.con.setup = rec_setup;
	rec_init(&other_name, "ktother", 0, -1);
	other_name.con.setup = rec_setup;

	register_console(&other_index.con);
	register_console(&other_name.con);
	register_console(&match.con);

	EXPECT_FALSE(registered(&other_index.con));
	EXPECT_EQ(other_index.setup_calls, 0);
	EXPECT_FALSE(registered(&other_name.con));
	EXPECT_EQ(other_name.setup_calls, 0);

	EXPECT_TRUE(registered(&match.con));
	EXPECT_EQ(match.con.index, 3);
	EXPECT_EQ(match.setup_calls, 1);
	EXPECT_STREQ(match.setup_options, "115200n8");
	EXPECT_EQ(match.con.flags & (CONSOLE_PRIMARY | CONSOLE_ENABLED), CONSOLE_PRIMARY | CONSOLE_ENABLED);

	unregister_console(&match.con);
}

static const struct {
	const char *value;
	const char *name;
	int index;
	const char *options;
} console_option_cases[] = {
	{ "", "ttynull", 0, nullptr },
	{ "null", "ttynull", 0, nullptr },
	{ "ttyAMA1", "ttyAMA", 1, nullptr },
	{ "ttyS2,115200n8", "ttyS", 2, "115200n8" },
	// A bare number names a serial port.
	{ "0,9600", "ttyS", 0, "9600" },
	{ "hvc", "hvc", 0, nullptr },
	// The name is cut to what an entry holds.
	{ "abcdefghijklmnopqrstuvwxyz", "abcdefghijklmno", 0, nullptr },
};

KTEST_TABLE(console, console_option_parsed, console_option_cases, c)
{
	clean_consoles clean;
	char value[64];

	strscpy(value, c.value, sizeof(value));
	EXPECT_EQ(console_setup(value), 1);
	ASSERT_EQ(preferred_console, 0);
	const struct console_cmdline &e = console_cmdline[0];
	EXPECT_STREQ(e.name, c.name);
	EXPECT_EQ(e.index, c.index);
	EXPECT_TRUE(e.user_specified);
	if (c.options)
		EXPECT_STREQ(e.options, c.options);
	else
		EXPECT_TRUE(e.options == nullptr);
	EXPECT_EQ(console_set_on_cmdline, 1);
	EXPECT_TRUE(console_cmdline[1].name[0] == '\0');
}

KTEST(console, preferred_console_table)
{
	clean_consoles clean;
	char names[MAX_CMDLINECONSOLES + 1][8];

	for (int i = 0; i < MAX_CMDLINECONSOLES; i++) {
		scnprintf(names[i], sizeof(names[i]), "kt%d", i);
		EXPECT_EQ(add_preferred_console(names[i], i, nullptr), 0);
		EXPECT_EQ(preferred_console, i);
	}
	EXPECT_FALSE(console_cmdline[0].user_specified);
	EXPECT_EQ(console_set_on_cmdline, clean.set_on_cmdline);

	// Named again, by the user now: the same entry, preferred and the user's.
	EXPECT_EQ(__add_preferred_console(names[2], 2, nullptr, true), 0);
	EXPECT_EQ(preferred_console, 2);
	EXPECT_TRUE(console_cmdline[2].user_specified);

	strscpy(names[MAX_CMDLINECONSOLES], "ktfull", sizeof(names[0]));
	EXPECT_EQ(add_preferred_console(names[MAX_CMDLINECONSOLES], 0, nullptr), -E2BIG);
	EXPECT_EQ(preferred_console, 2);

	// With the table full, a console its driver enabled is still taken (the
	// scan ends at the eighth entry); one that is not enabled matches nothing.
	static rec_console enabled, plain;
	rec_init(&enabled, "ktenabled", CONSOLE_ENABLED);
	rec_init(&plain, "ktplain", 0);
	register_console(&enabled.con);
	register_console(&plain.con);
	EXPECT_TRUE(registered(&enabled.con));
	EXPECT_FALSE(registered(&plain.con));
	unregister_console(&enabled.con);
}

/* A ring of 16 records: printing 40 loses the oldest. */
static test_ring<4, 10> tiny_ring;

KTEST(console, lost_records_announced_before_the_next)
{
	u64 first;

	rec_init(&con_a, "ktesta", CONSOLE_ENABLED);
	register_console(&con_a.con);
	ASSERT_EQ(racy_read(console_dropped), 0ul);

	// Hold the lock so that nothing is printed while the ring overflows.
	console_lock();
	{
		log_on_ring log(tiny_ring.init());
		u64 saved_seq = console_seq;
		console_seq = 0;
		for (int i = 0; i < 40; i++)
			printk(KERN_INFO "ktest: record %d\n", i);
		first = prb_first_valid_seq(prb);
		rec_clear(&con_a);
		console_unlock(); // the console catches up on the tiny ring

		// Back under the lock: no console may read the real log from the tiny ring's place.
		console_lock();
		console_seq = saved_seq;
	}
	console_unlock();
	unregister_console(&con_a.con);

	EXPECT_GE(first, 20u);
	char notice[64];
	scnprintf(notice, sizeof(notice), "** %llu printk messages dropped **\n",
		  static_cast<unsigned long long>(first));
	const char *at = strstr(con_a.buf, notice);
	ASSERT_TRUE(at != nullptr);
	// Once, and right before the first surviving record.
	EXPECT_TRUE(strstr(at + strlen(notice), "printk messages dropped") == nullptr);
	char next[32];
	scnprintf(next, sizeof(next), "ktest: record %llu\n", static_cast<unsigned long long>(first));
	const char *rec = strstr(con_a.buf, next);
	ASSERT_TRUE(rec != nullptr);
	EXPECT_TRUE(rec > at && !memchr(at + strlen(notice), '\n', rec - at - strlen(notice)));
	EXPECT_TRUE(has(&con_a, "ktest: record 39\n"));
	EXPECT_EQ(racy_read(console_dropped), 0ul);
}

KTEST(console, suspended_consoles_print_on_resume)
	__no_lock_check("the console trylocks' results are checked by EXPECT, which the analysis cannot follow")
{
	rec_init(&con_a, "ktesta", CONSOLE_ENABLED);
	register_console(&con_a.con);
	bool enabled = console_suspend_enabled;
	console_suspend_enabled = true;

	suspend_console();
	EXPECT_TRUE(has(&con_a, "printk: Suspending console(s) (use no_console_suspend to debug)"));
	printk(KERN_INFO "ktest: while suspended\n");
	EXPECT_FALSE(has(&con_a, "ktest: while suspended"));

	// The semaphore is had, but the lock does not count as held.
	console_lock();
	EXPECT_EQ(is_console_locked(), 0);
	console_unlock();
	EXPECT_EQ(console_trylock(), 0);
	// Nor does unblanking make it held.
	console_unblank();
	EXPECT_EQ(is_console_locked(), 0);

	resume_console();
	EXPECT_TRUE(has(&con_a, "ktest: while suspended"));
	EXPECT_EQ(console_trylock(), 1);
	EXPECT_EQ(is_console_locked(), 1);
	console_unlock();

	console_suspend_enabled = enabled;
	unregister_console(&con_a.con);
}

KTEST(console, extended_console_gets_the_record_format)
{
	saved_settings saved;
	console_loglevel = 7;
	printk_time = true;
	rec_init(&con_a, "ktesta", CONSOLE_ENABLED);
	rec_init(&con_b, "ktestx", CONSOLE_ENABLED | CONSOLE_EXTENDED);
	register_console(&con_a.con);
	register_console(&con_b.con);
	rec_clear(&con_a);
	rec_clear(&con_b);

	printk(KERN_NOTICE "ktest: two\nlines\x1b\n");
	u64 seq = prb_next_seq(prb) - 1;
	unregister_console(&con_b.con);
	unregister_console(&con_a.con);

	// Level 5 of facility 0, the record's number, "-" for no continuation.
	char head[32];
	scnprintf(head, sizeof(head), "5,%llu,", static_cast<unsigned long long>(seq));
	EXPECT_TRUE(strncmp(con_b.buf, head, strlen(head)) == 0);
	EXPECT_TRUE(has(&con_b, ",-;ktest: two\\x0alines\\x1b\n"));
	// The plain consoles keep the plain form.
	EXPECT_TRUE(has(&con_a, "] ktest: two\n"));
	EXPECT_FALSE(has(&con_a, ";ktest: two"));
}

KTEST(console, keep_bootcon_keeps_the_boot_console)
{
	clean_consoles clean;
	static rec_console boot, real;
	int saved_keep = keep_bootcon;
	keep_bootcon = 1;

	rec_init(&boot, "ktboot", CONSOLE_BOOT);
	register_console(&boot.con);
	rec_init(&real, "ktreal", 0);
	real.con.device = rec_device;
	register_console(&real.con);
	keep_bootcon = saved_keep;

	EXPECT_TRUE(registered(&boot.con));
	EXPECT_TRUE(console_drivers == &real.con);
	printk(KERN_INFO "ktest: to both\n");
	EXPECT_TRUE(has(&boot, "ktest: to both"));
	EXPECT_TRUE(has(&real, "ktest: to both"));

	unregister_console(&boot.con);
	unregister_console(&real.con);
}

/* The user's entries come first; a platform entry serves a console none of them names. */
KTEST(console, platform_entry_serves_when_no_user_entry_matches)
{
	clean_consoles clean;
	static rec_console plat, user;
	char plat_name[] = "ktplat", plat_opts[] = "9600", user_arg[] = "ktuser1";

	ASSERT_EQ(add_preferred_console(plat_name, 0, plat_opts), 0);
	ASSERT_EQ(console_setup(user_arg), 1);
	ASSERT_EQ(preferred_console, 1);

	rec_init(&plat, "ktplat", 0, -1);
	plat.con.setup = rec_setup;
	register_console(&plat.con);
	ASSERT_TRUE(registered(&plat.con));
	EXPECT_EQ(plat.con.index, 0);
	EXPECT_STREQ(plat.setup_options, "9600");

	// The preferred entry's console takes the head and /dev/console.
	rec_init(&user, "ktuser", 0, -1);
	user.con.device = rec_device;
	register_console(&user.con);
	ASSERT_TRUE(registered(&user.con));
	EXPECT_TRUE(console_drivers == &user.con);
	EXPECT_EQ(user.con.index, 1);
	EXPECT_EQ(user.con.flags & CONSOLE_PRIMARY, CONSOLE_PRIMARY);
	EXPECT_EQ(plat.con.flags & CONSOLE_PRIMARY, 0);

	// Its removal gives the primary part back to the new head.
	EXPECT_EQ(unregister_console(&user.con), 0);
	EXPECT_TRUE(console_drivers == &plat.con);
	EXPECT_EQ(plat.con.flags & CONSOLE_PRIMARY, CONSOLE_PRIMARY);
	unregister_console(&plat.con);
}

namespace {

int alias_match(struct console *con, char *name, int idx, char *)
{
	if (strcmp(name, "ktalias") != 0)
		return -ENODEV;
	con->index = static_cast<short>(idx);
	return 0;
}

int failing_setup(struct console *con, char *options)
{
	rec_setup(con, options);
	return -EIO;
}

} // namespace

KTEST(console, driver_match_and_setup_decide)
{
	clean_consoles clean;
	static rec_console aliased, failing;
	char fail_arg[] = "ktfail0,bad", alias_arg[] = "ktalias5";

	ASSERT_EQ(console_setup(fail_arg), 1);
	ASSERT_EQ(console_setup(alias_arg), 1);

	// The driver's own match takes an entry of another name, without setup.
	rec_init(&aliased, "ktreal", 0, -1);
	aliased.con.match = alias_match;
	aliased.con.setup = rec_setup;
	register_console(&aliased.con);
	EXPECT_TRUE(registered(&aliased.con));
	EXPECT_EQ(aliased.con.index, 5);
	EXPECT_EQ(aliased.setup_calls, 0);
	EXPECT_EQ(aliased.con.flags & (CONSOLE_PRIMARY | CONSOLE_ENABLED), CONSOLE_PRIMARY | CONSOLE_ENABLED);

	// A setup that refuses the entry's options keeps the console out.
	rec_init(&failing, "ktfail", 0, -1);
	failing.con.setup = failing_setup;
	register_console(&failing.con);
	EXPECT_FALSE(registered(&failing.con));
	EXPECT_EQ(failing.setup_calls, 1);
	EXPECT_STREQ(failing.setup_options, "bad");
	EXPECT_EQ(failing.con.flags & CONSOLE_ENABLED, 0);

	unregister_console(&aliased.con);
}

KTEST(console, second_registration_warns_and_changes_nothing)
{
	unsigned long taint = tainted_mask;
	rec_init(&con_a, "ktdup", CONSOLE_ENABLED);
	register_console(&con_a.con);
	struct console *next = con_a.con.next;
	short flags = con_a.con.flags;

	ktest_capture_start();
	register_console(&con_a.con);
	ktest_capture_stop();
	tainted_mask = taint;

	EXPECT_EQ(ktest_capture_count("console 'ktdup0' already registered\n"), 1);
	EXPECT_TRUE(con_a.con.next == next);
	EXPECT_EQ(con_a.con.flags, flags);
	unregister_console(&con_a.con);
	EXPECT_FALSE(registered(&con_a.con));
}

namespace {

int exit_calls;
int rec_exit(struct console *)
{
	exit_calls++;
	return 7;
}

} // namespace

KTEST(console, unregister_reports_exit_or_absence)
{
	exit_calls = 0;
	rec_init(&con_a, "ktesta", CONSOLE_ENABLED);
	con_a.con.exit = rec_exit;
	EXPECT_EQ(unregister_console(&con_a.con), 1);
	EXPECT_EQ(con_a.con.flags & CONSOLE_ENABLED, 0);
	EXPECT_EQ(exit_calls, 0);

	con_a.con.flags = CONSOLE_ENABLED;
	register_console(&con_a.con);
	ASSERT_TRUE(registered(&con_a.con));
	EXPECT_EQ(unregister_console(&con_a.con), 7);
	EXPECT_EQ(exit_calls, 1);
	EXPECT_FALSE(registered(&con_a.con));
}

KTEST(console, syslog_format_puts_the_priority_in_front)
{
	saved_settings saved;
	console_msg_format = MSG_FORMAT_SYSLOG;
	printk_time = false;
	rec_init(&con_a, "ktesta", CONSOLE_ENABLED);
	register_console(&con_a.con);

	printk(KERN_WARNING "ktest: with priority\n");
	unregister_console(&con_a.con);
	EXPECT_TRUE(has(&con_a, "\n<4>ktest: with priority\n"));
}

/* A panic prints even when the lock's holder never lets go. */
KTEST(console, flush_on_panic_prints_past_a_held_lock)
{
	clean_consoles clean;
	rec_init(&con_a, "ktesta", CONSOLE_ENABLED);
	register_console(&con_a.con);

	console_lock();
	printk(KERN_INFO "ktest: behind the lock\n");
	EXPECT_FALSE(has(&con_a, "ktest: behind the lock"));
	console_flush_on_panic(CONSOLE_FLUSH_PENDING);
	EXPECT_TRUE(has(&con_a, "ktest: behind the lock"));

	rec_clear(&con_a);
	console_flush_on_panic(CONSOLE_REPLAY_ALL);
	EXPECT_TRUE(has(&con_a, "ktest: behind the lock"));

	// The lock is free again, and held by one at a time.
	EXPECT_EQ(console_trylock(), 1);
	EXPECT_EQ(console_trylock(), 0);
	console_unlock();
	unregister_console(&con_a.con);
}

namespace {

int unblank_calls;
void count_unblank(void)
{
	unblank_calls++;
}

} // namespace

KTEST(console, stop_start_and_unblank)
{
	rec_init(&con_a, "ktesta", CONSOLE_ENABLED);
	con_a.con.unblank = count_unblank;
	register_console(&con_a.con);
	unblank_calls = 0;

	console_unblank();
	EXPECT_EQ(unblank_calls, 1);

	// During an oops a busy lock is given up on, not waited for.
	console_lock();
	int oops = oops_in_progress;
	oops_in_progress = 1;
	console_unblank();
	oops_in_progress = oops;
	console_unlock();
	EXPECT_EQ(unblank_calls, 1);

	console_stop(&con_a.con);
	printk(KERN_INFO "ktest: while stopped\n");
	console_unblank();
	EXPECT_EQ(unblank_calls, 1);
	console_start(&con_a.con);
	printk(KERN_INFO "ktest: started again\n");
	EXPECT_FALSE(has(&con_a, "ktest: while stopped"));
	EXPECT_TRUE(has(&con_a, "ktest: started again"));

	unregister_console(&con_a.con);
}
