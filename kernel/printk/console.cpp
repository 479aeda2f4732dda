/*
 * Consoles: the list of output devices, which of them the command line
 * and the platform prefer, and the console lock whose holder prints every
 * pending record to them. A CPU that finds the lock busy leaves its record
 * to the holder, or waits for the holder to hand the lock over after the
 * record it is printing, so no CPU prints other CPUs' messages for long.
 */
#define pr_fmt(fmt) "printk: " fmt

#include "internal.h"
#include <tovek/cpuhotplug.h>
#include <tovek/bug.h>
#include <tovek/cpumask.h>
#include <tovek/ctype.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/kstrtox.h>
#include <tovek/sched.h>
#include <tovek/semaphore.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <asm/barrier.h>
#include <asm/processor.h>
#include <asm/sections.h>

extern "C" {
struct console *console_drivers;
int console_set_on_cmdline;

struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
int preferred_console = -1;
bool has_preferred_console;

bool printk_time = true;
bool ignore_loglevel;
int keep_bootcon;
bool console_suspend_enabled = true;
int console_msg_format = MSG_FORMAT_DEFAULT;

u64 console_seq;
unsigned long console_dropped;
}

DEFINE_SEMAPHORE(console_sem);
/* Held through console_lock or console_trylock (not while suspended); read without the lock. */
static int console_locked;
static int console_may_schedule __guarded_by(console_sem);
static int console_suspended __guarded_by(console_sem);

/* Replay to one new console only, until console_seq reaches the stop. */
static struct console *exclusive_console __guarded_by(console_sem);
static u64 exclusive_console_stop_seq __guarded_by(console_sem);

static int nr_ext_console_drivers __guarded_by(console_sem);

/* The hand-over: who prints right now, and whether a CPU waits for it. */
static DEFINE_RAW_SPINLOCK(console_owner_lock);
static struct task_struct *console_owner;
static bool console_waiter;

#define for_each_console(con) for ((con) = console_drivers; (con); (con) = (con)->next)

/* console.flags is a short: the bit operations would widen it to int. */
static void console_set_flags(struct console *con, int bits)
{
	con->flags = static_cast<short>(con->flags | bits);
}

static void console_clear_flags(struct console *con, int bits)
{
	con->flags = static_cast<short>(con->flags & ~bits);
}

/* ------------------------------------------------------------ the semaphore */

/* printk from inside the semaphore's own lock must not come back here. */
static int down_trylock_console_sem(void) __cond_acquires(0, console_sem)
{
	unsigned long flags;

	printk_safe_enter_irqsave(flags);
	int busy = down_trylock(&console_sem);
	printk_safe_exit_irqrestore(flags);
	return busy;
}

static void up_console_sem(void) __releases(console_sem)
{
	unsigned long flags;

	printk_safe_enter_irqsave(flags);
	up(&console_sem);
	printk_safe_exit_irqrestore(flags);
}

/* Sleeps: only console_lock's callers, which may. */
static void down_console_sem(void) __acquires(console_sem)
{
	down(&console_sem);
}

extern "C" void console_lock(void)
{
	down_console_sem();
	if (console_suspended)
		return;
	console_locked = 1;
	console_may_schedule = 1;
}

extern "C" int console_trylock(void)
{
	if (down_trylock_console_sem())
		return 0;
	if (console_suspended) {
		up_console_sem();
		return 0;
	}
	console_locked = 1;
	console_may_schedule = 0;
	return 1;
}

extern "C" int is_console_locked(void)
{
	return console_locked;
}

extern "C" void console_conditional_schedule(void)
{
	if (console_may_schedule)
		cond_resched();
}

/* ------------------------------------------------------------ hand-over */

static void console_lock_spinning_enable(void)
{
	raw_spin_lock(&console_owner_lock);
	console_owner = current;
	raw_spin_unlock(&console_owner_lock);
}

/* Returns 1 when a waiter took the lock over: the caller must not release it. */
static int console_lock_spinning_disable_and_check(void)
{
	raw_spin_lock(&console_owner_lock);
	bool waiter = READ_ONCE(console_waiter);
	console_owner = nullptr;
	raw_spin_unlock(&console_owner_lock);

	if (!waiter)
		return 0;
	// The waiter spins on this store: from now on it owns the semaphore.
	// Release: it must see console_seq and the rest as this CPU left them.
	smp_store_release(&console_waiter, false);
	return 1;
}

extern "C" int console_trylock_spinning(void)
{
	bool spin = false;
	unsigned long flags;

	if (console_trylock())
		return 1;

	printk_safe_enter_irqsave(flags);
	raw_spin_lock(&console_owner_lock);
	struct task_struct *owner = READ_ONCE(console_owner);
	bool waiter = READ_ONCE(console_waiter);
	if (!waiter && owner && owner != current) {
		WRITE_ONCE(console_waiter, true);
		spin = true;
	}
	raw_spin_unlock(&console_owner_lock);

	// Nobody is printing, or someone already waits: the holder prints our record.
	if (!spin) {
		printk_safe_exit_irqrestore(flags);
		return 0;
	}
	// Acquire: pairs with the owner's release when it hands over.
	while (smp_load_acquire(&console_waiter))
		cpu_relax();
	printk_safe_exit_irqrestore(flags);
	return 1;
}

/* ------------------------------------------------------------ printing */

/* A CPU that is not online yet may only use consoles that say they can cope. */
static bool have_callable_console(void)
{
	struct console *con;

	for_each_console(con)
		if ((con->flags & CONSOLE_ENABLED) && (con->flags & CONSOLE_ANYTIME))
			return true;
	return false;
}

static bool this_cpu_online(void)
{
	return cpumask_test_cpu(raw_smp_processor_id(), cpu_online_mask);
}

static bool can_use_console(void)
{
	return this_cpu_online() || have_callable_console();
}

/* PENDING(trace): the "console" trace event (tracing). */
static void call_console_drivers(const char *ext_text, size_t ext_len, const char *text, size_t len)
	__must_hold(console_sem)
{
	static char dropped_text[DROPPED_TEXT_MAX];
	size_t dropped_len = 0;
	struct console *con;
	bool online = this_cpu_online();

	if (!console_drivers)
		return;

	if (console_dropped) {
		dropped_len = static_cast<size_t>(scnprintf(dropped_text, sizeof(dropped_text),
							    "** %lu printk messages dropped **\n",
							    console_dropped));
		console_dropped = 0;
	}

	for_each_console(con) {
		if (exclusive_console && con != exclusive_console)
			continue;
		if (!(con->flags & CONSOLE_ENABLED) || !con->write)
			continue;
		if (!online && !(con->flags & CONSOLE_ANYTIME))
			continue;
		if (con->flags & CONSOLE_EXTENDED) {
			con->write(con, ext_text, static_cast<unsigned int>(ext_len));
		} else {
			if (dropped_len)
				con->write(con, dropped_text, static_cast<unsigned int>(dropped_len));
			con->write(con, text, static_cast<unsigned int>(len));
		}
	}
}

/*
 * Reads the record at console_seq, or the next one that passes the console
 * level, into r. Records overwritten before the consoles got them are
 * counted as dropped. Runs inside a printk-safe section.
 */
static bool read_next_printable_record(struct printk_record *r) __must_hold(console_sem)
{
	for (;;) {
		if (!prb_read_valid(prb, console_seq, r))
			return false;
		if (console_seq != r->info->seq) {
			console_dropped += static_cast<unsigned long>(r->info->seq - console_seq);
			console_seq = r->info->seq;
		}
		if (!suppress_message_printing(r->info->level))
			return true;
		console_seq++;
	}
}

extern "C" void console_unlock(void)
	__no_lock_check("the lock may pass to a waiting CPU mid-loop, and a late record retakes it by trylock")
{
	// Only the lock holder uses them.
	static char ext_text[CONSOLE_EXT_LOG_MAX];
	static char text[CONSOLE_LOG_MAX];
	unsigned long flags;
	struct printk_info info;
	struct printk_record r;
	bool retry;

	if (console_suspended) {
		up_console_sem();
		return;
	}

	prb_rec_init_rd(&r, &info, text, sizeof(text));

	// A holder that took the lock where it may sleep offers the CPU after each record.
	bool do_cond_resched = console_may_schedule;
	do {
		console_may_schedule = 0;

		if (!can_use_console()) {
			console_locked = 0;
			up_console_sem();
			return;
		}

		for (;;) {
			size_t ext_len = 0;
			size_t len;

			printk_safe_enter_irqsave(flags);
			if (!read_next_printable_record(&r))
				break; // still in the safe section: left below

			if (exclusive_console && console_seq >= exclusive_console_stop_seq)
				exclusive_console = nullptr;

			// The plain form is rendered in place over the record text: extended first.
			if (nr_ext_console_drivers)
				ext_len = record_print_ext_text(ext_text, sizeof(ext_text), &r);
			len = record_print_text(&r, console_msg_format & MSG_FORMAT_SYSLOG, printk_time);
			console_seq++;

			console_lock_spinning_enable();
			call_console_drivers(ext_text, ext_len, text, len);
			if (console_lock_spinning_disable_and_check()) {
				printk_safe_exit_irqrestore(flags);
				return;
			}
			printk_safe_exit_irqrestore(flags);
			if (do_cond_resched)
				cond_resched();
		}

		// Here the loop left us in the safe section with interrupts off.
		u64 next_seq = console_seq;
		console_locked = 0;
		up(&console_sem);

		// A record that came after the loop looked: print it unless a new holder will.
		retry = prb_read_valid(prb, next_seq, nullptr);
		printk_safe_exit_irqrestore(flags);
	} while (retry && console_trylock());
}

extern "C" void console_unblank(void)
{
	struct console *con;

	// An oops may have come from the holder itself: never wait for it then.
	if (oops_in_progress) {
		if (down_trylock_console_sem() != 0)
			return;
	} else {
		console_lock();
	}

	// Suspended consoles have no lock holder, even one that unblanks them.
	if (!console_suspended)
		console_locked = 1;
	console_may_schedule = 0;
	for_each_console(con)
		if ((con->flags & CONSOLE_ENABLED) && con->unblank)
			con->unblank();
	console_unlock();
}

extern "C" void console_flush_on_panic(enum con_flush_mode mode)
	__no_lock_check("prints and releases whether or not the trylock had the lock")
{
	// The holder may be a stopped CPU: print whether or not the lock was had.
	console_trylock();
	console_may_schedule = 0;

	if (mode == CONSOLE_REPLAY_ALL) {
		unsigned long flags;

		printk_safe_enter_irqsave(flags);
		console_seq = prb_first_valid_seq(prb);
		printk_safe_exit_irqrestore(flags);
	}
	console_unlock();
}

extern "C" struct tty_driver *console_device(int *index)
{
	struct console *con;
	struct tty_driver *driver = nullptr;

	console_lock();
	for_each_console(con) {
		if (!con->device)
			continue;
		driver = con->device(con, index);
		if (driver)
			break;
	}
	console_unlock();
	return driver;
}

extern "C" void console_stop(struct console *console)
{
	console_lock();
	console_clear_flags(console, CONSOLE_ENABLED);
	console_unlock();
}

extern "C" void console_start(struct console *console)
{
	console_lock();
	console_set_flags(console, CONSOLE_ENABLED);
	console_unlock();
}

/* Messages stay in the ring while suspended and are printed on resume. */
extern "C" void suspend_console(void)
{
	if (!console_suspend_enabled)
		return;
	pr_info("Suspending console(s) (use no_console_suspend to debug)\n");
	console_lock();
	console_suspended = 1;
	// Released: nobody holds the lock while suspended, whoever takes the semaphore.
	console_locked = 0;
	up_console_sem();
}

extern "C" void resume_console(void)
{
	if (!console_suspend_enabled)
		return;
	down_console_sem();
	console_suspended = 0;
	console_unlock();
}

/*
 * PENDING(pm): cpuhp_tasks_frozen, set while system suspend takes CPUs
 * down with tasks frozen; no suspend exists, so always flush.
 */
extern "C" int console_cpu_notify(unsigned int cpu)
{
	(void)cpu;
	if (console_trylock())
		console_unlock();
	return 0;
}

/* ------------------------------------------------------------ preferred consoles */

extern "C" int __add_preferred_console(char *name, int idx, char *options, bool user_specified)
{
	struct console_cmdline *c;
	int i;

	// Entries fill from the front and are never freed: the first free one ends the scan.
	for (i = 0, c = console_cmdline; i < MAX_CMDLINECONSOLES && c->name[0]; i++, c++) {
		if (strcmp(c->name, name) == 0 && c->index == idx) {
			preferred_console = i;
			// A platform entry the user names too becomes the user's.
			if (user_specified) {
				c->user_specified = true;
				console_set_on_cmdline = 1;
			}
			return 0;
		}
	}
	if (i == MAX_CMDLINECONSOLES)
		return -E2BIG;

	preferred_console = i;
	strscpy(c->name, name, sizeof(c->name));
	c->options = options;
	c->index = idx;
	c->user_specified = user_specified;
	if (user_specified)
		console_set_on_cmdline = 1;
	return 0;
}

extern "C" int add_preferred_console(char *name, int idx, char *options)
{
	return __add_preferred_console(name, idx, options, false);
}

/* One "console=" value: name and index, then options after the first comma. */
extern "C" int console_setup(char *str)
{
	char buf[sizeof(console_cmdline[0].name) + 4];
	char *s, *options;
	int idx;

	if (str[0] == 0 || strcmp(str, "null") == 0) {
		__add_preferred_console(const_cast<char *>("ttynull"), 0, nullptr, true);
		return 1;
	}

	// A bare number names a serial port.
	if (isdigit(str[0])) {
		strcpy(buf, "ttyS");
		strncpy(buf + 4, str, sizeof(buf) - 5);
	} else {
		strncpy(buf, str, sizeof(buf) - 1);
	}
	buf[sizeof(buf) - 1] = 0;

	options = strchr(str, ',');
	if (options)
		*(options++) = 0;

	for (s = buf; *s; s++)
		if (isdigit(*s) || *s == ',')
			break;
	idx = static_cast<int>(simple_strtoul(s, nullptr, 10));
	*s = 0;

	__add_preferred_console(buf, idx, options, true);
	console_set_on_cmdline = 1;
	return 1;
}

/*
 * Match a new console against the preferred-console entries of one kind:
 * the user's first, the platform's after. On a match the console is
 * enabled, and it is primary if the entry is the preferred one.
 */
static int try_enable_new_console(struct console *newcon, bool user_specified)
{
	struct console_cmdline *c;
	int i, err;

	for (i = 0, c = console_cmdline; i < MAX_CMDLINECONSOLES && c->name[0]; i++, c++) {
		if (c->user_specified != user_specified)
			continue;
		if (!newcon->match || newcon->match(newcon, c->name, c->index, c->options) != 0) {
			static_assert(sizeof(c->name) == sizeof(newcon->name));
			if (strcmp(c->name, newcon->name) != 0)
				continue;
			if (newcon->index >= 0 && newcon->index != c->index)
				continue;
			if (newcon->index < 0)
				newcon->index = static_cast<short>(c->index);
			if (newcon->setup && (err = newcon->setup(newcon, c->options)) != 0)
				return err;
		}
		console_set_flags(newcon, CONSOLE_ENABLED);
		if (i == preferred_console) {
			console_set_flags(newcon, CONSOLE_PRIMARY);
			has_preferred_console = true;
		}
		return 0;
	}

	/*
	 * A console its driver enabled itself is still welcome in the platform
	 * pass. The scan stops at the table's end: a full table has no free
	 * entry to look at, and the driver's choice is kept then too.
	 */
	if (!user_specified && (newcon->flags & CONSOLE_ENABLED))
		return 0;
	return -ENOENT;
}

static bool console_is_registered(const struct console *newcon)
{
	struct console *con;

	for_each_console(con)
		if (con == newcon)
			return true;
	return false;
}

static bool is_primary_real_console(const struct console *con)
{
	return (con->flags & (CONSOLE_PRIMARY | CONSOLE_BOOT)) == CONSOLE_PRIMARY;
}

extern "C" void register_console(struct console *newcon)
{
	struct console *con;
	struct console *bcon = nullptr;
	unsigned long flags;
	int err;

	if (WARN(console_is_registered(newcon), "console '%s%d' already registered\n", newcon->name,
		 newcon->index))
		return;

	// Once a real console runs, a boot console would only print everything twice.
	if (newcon->flags & CONSOLE_BOOT) {
		for_each_console(con) {
			if (!(con->flags & CONSOLE_BOOT)) {
				pr_info("Too late to register bootconsole %s%d\n", newcon->name,
					newcon->index);
				return;
			}
		}
	}

	if (console_drivers && (console_drivers->flags & CONSOLE_BOOT))
		bcon = console_drivers;

	if (!has_preferred_console || bcon || !console_drivers)
		has_preferred_console = preferred_console >= 0;

	// Nothing preferred: the first console that can be set up takes the part.
	if (!has_preferred_console) {
		if (newcon->index < 0)
			newcon->index = 0;
		if (!newcon->setup || newcon->setup(newcon, nullptr) == 0) {
			console_set_flags(newcon, CONSOLE_ENABLED);
			if (newcon->device) {
				console_set_flags(newcon, CONSOLE_PRIMARY);
				has_preferred_console = true;
			}
		}
	}

	err = try_enable_new_console(newcon, true);
	if (err == -ENOENT)
		err = try_enable_new_console(newcon, false);

	// Braille consoles are served elsewhere: no log output here.
	if (err || (newcon->flags & CONSOLE_BRAILLE))
		return;

	// The boot console has shown the old messages already.
	if (bcon && is_primary_real_console(newcon))
		console_clear_flags(newcon, CONSOLE_BACKLOG);

	console_lock();
	if ((newcon->flags & CONSOLE_PRIMARY) || !console_drivers) {
		newcon->next = console_drivers;
		console_drivers = newcon;
		if (newcon->next)
			console_clear_flags(newcon->next, CONSOLE_PRIMARY);
		console_set_flags(newcon, CONSOLE_PRIMARY);
	} else {
		newcon->next = console_drivers->next;
		console_drivers->next = newcon;
	}

	if (newcon->flags & CONSOLE_EXTENDED)
		nr_ext_console_drivers++;

	if (newcon->flags & CONSOLE_BACKLOG) {
		// Replay from the syslog reader's position to this console alone.
		exclusive_console = newcon;
		exclusive_console_stop_seq = console_seq;
		raw_spin_lock_irqsave(&syslog_lock, flags);
		console_seq = syslog_seq;
		raw_spin_unlock_irqrestore(&syslog_lock, flags);
	}
	console_unlock();
	// PENDING(tty): console_sysfs_notify (the tty layer).
	pr_info("%sconsole [%s%d] enabled\n", (newcon->flags & CONSOLE_BOOT) ? "boot" : "",
		newcon->name, newcon->index);

	if (bcon && is_primary_real_console(newcon) && !keep_bootcon) {
		// Each removal changes the list: look again from its head.
		for (;;) {
			for_each_console(con)
				if (con->flags & CONSOLE_BOOT)
					break;
			if (!con)
				break;
			unregister_console(con);
		}
	}
}

extern "C" int unregister_console(struct console *console)
{
	struct console *con;
	int res;

	pr_info("%sconsole [%s%d] disabled\n", (console->flags & CONSOLE_BOOT) ? "boot" : "",
		console->name, console->index);

	console_lock();
	if (!console_is_registered(console)) {
		console_clear_flags(console, CONSOLE_ENABLED);
		console_unlock();
		return 1;
	}

	if (console_drivers == console) {
		console_drivers = console->next;
	} else {
		for_each_console(con) {
			if (con->next == console) {
				con->next = console->next;
				break;
			}
		}
	}

	if (console->flags & CONSOLE_EXTENDED)
		nr_ext_console_drivers--;
	// A replay cut short by a hand-over must not keep the others silent.
	if (exclusive_console == console)
		exclusive_console = nullptr;

	// The new head is the one behind /dev/console now.
	if (console_drivers && (console->flags & CONSOLE_PRIMARY))
		console_set_flags(console_drivers, CONSOLE_PRIMARY);

	console_clear_flags(console, CONSOLE_ENABLED);
	console_unlock();
	// PENDING(tty): console_sysfs_notify (the tty layer).

	res = 0;
	if (console->exit)
		res = console->exit(console);
	return res;
}

/* ------------------------------------------------------------ start-up */

/*
 * PENDING(tty): n_tty_init (the tty layer).
 * PENDING(trace): the initcall trace events.
 */
extern "C" void console_init(void)
{
	for (console_initcall_t *call = __con_initcall_start; call < __con_initcall_end; call++)
		(*call)();
}

static bool overlaps_init_memory(const void *p, size_t size)
{
	auto begin = reinterpret_cast<unsigned long>(p);

	return begin < reinterpret_cast<unsigned long>(__init_end) &&
	       begin + size > reinterpret_cast<unsigned long>(__init_begin);
}

static bool in_init_memory(const void *p)
{
	return overlaps_init_memory(p, 1);
}

static bool console_uses_init_memory(const struct console *con)
{
	return overlaps_init_memory(con, sizeof(*con)) ||
	       in_init_memory(reinterpret_cast<const void *>(con->write)) ||
	       in_init_memory(reinterpret_cast<const void *>(con->read)) ||
	       in_init_memory(reinterpret_cast<const void *>(con->device)) ||
	       in_init_memory(reinterpret_cast<const void *>(con->unblank)) ||
	       in_init_memory(con->data);
}

/*
 * Init memory is freed after the late initcalls: a boot console that
 * lives there must go before, whether or not a real one has come.
 */
static int printk_late_init(void)
{
	struct console *con = console_drivers;

	while (con) {
		struct console *next = con->next;
		if ((con->flags & CONSOLE_BOOT) && console_uses_init_memory(con)) {
			pr_warn("bootconsole [%s%d] uses init memory and must be disabled even before the real one is ready\n",
				con->name, con->index);
			unregister_console(con);
		}
		con = next;
	}
	// Output a CPU left in the ring when it went or came is flushed by the CPU that saw it.
	int ret = cpuhp_setup_state_nocalls(CPUHP_PRINTK_DEAD, "printk:dead", nullptr, console_cpu_notify);
	WARN_ON(ret);
	ret = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "printk:online", console_cpu_notify, nullptr);
	WARN_ON(ret < 0);
	return 0;
}
late_initcall(printk_late_init);
