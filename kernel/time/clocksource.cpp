/*
 * The clocksource registry: the multiplier and shift that turn a counter's
 * cycles into nanoseconds, the list of counters ordered by rating, and the
 * choice of the counter the timekeeper reads (best rating, or the one a
 * boot option or the sysfs file names). Counters are trusted: there is no
 * cross-checking watchdog, and its hooks do nothing.
 */
#define pr_fmt(fmt) "clocksource: " fmt

#include <tovek/clocksource.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/mutex.h>
#include <tovek/printk.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/time64.h>
#include <tovek/timekeeping.h>

#include "time_internal.h"

namespace {
LIST_HEAD(clocksource_list);
DEFINE_MUTEX(clocksource_mutex);
int finished_booting;
char override_name[CS_NAME_LEN];

/* Counters wider than 32 bits are converted over at most this many seconds, for precision. */
constexpr u64 max_conversion_secs = 600;
constexpr size_t sysfs_page_size = 65536;

struct mutex_scope {
	explicit mutex_scope(struct mutex *m) : m_(m) { mutex_lock(m_); }
	~mutex_scope() { mutex_unlock(m_); }
	mutex_scope(const mutex_scope &) = delete;
	mutex_scope &operator=(const mutex_scope &) = delete;
	struct mutex *m_;
};

/* Behind every entry of at least its rating, so equal ratings keep registration order. */
void clocksource_enqueue(struct clocksource *cs)
{
	struct list_head *entry = &clocksource_list;
	struct clocksource *tmp;

	list_for_each_entry(tmp, &clocksource_list, list) {
		if (tmp->rating < cs->rating)
			break;
		entry = &tmp->list;
	}
	list_add(&cs->list, entry);
}

bool on_list(struct clocksource *cs)
{
	return cs->list.next && !list_empty(&cs->list);
}

void clocksource_select_locked(bool skipcur)
{
	if (!finished_booting || list_empty(&clocksource_list))
		return;

	bool oneshot = tick_oneshot_mode_active();
	struct clocksource *best = nullptr, *cs;

	list_for_each_entry(cs, &clocksource_list, list) {
		if (skipcur && cs == curr_clocksource)
			continue;
		if (oneshot && !(cs->flags & CS_HRES_OK))
			continue;
		best = cs;
		break;
	}
	if (!best)
		return;

	if (override_name[0]) {
		list_for_each_entry(cs, &clocksource_list, list) {
			if (skipcur && cs == curr_clocksource)
				continue;
			if (strcmp(cs->name, override_name) != 0)
				continue;
			if (oneshot && !(cs->flags & CS_HRES_OK)) {
				if (cs->flags & CS_UNSTABLE) {
					pr_warn("Override clocksource %s is unstable and not HRT compatible - cannot switch while in HRT/NOHZ mode\n",
						cs->name);
					override_name[0] = '\0';
				} else {
					pr_info("Override clocksource %s is not currently HRT compatible - deferring\n",
						cs->name);
				}
			} else {
				best = cs;
			}
			break;
		}
	}

	if (curr_clocksource != best && !timekeeping_notify(best)) {
		pr_info("Switched to clocksource %s\n", best->name);
		curr_clocksource = best;
	}
}

/* Takes the counter off the list unless it is current and nothing can replace it. */
int clocksource_unbind_locked(struct clocksource *cs)
{
	if (cs == curr_clocksource) {
		clocksource_select_locked(true);
		if (cs == curr_clocksource)
			return -EBUSY;
	}
	list_del_init(&cs->list);
	return 0;
}

int copy_override(const char *str)
{
	mutex_scope g(&clocksource_mutex);

	if (str)
		strscpy(override_name, str, sizeof(override_name));
	return 1;
}
} // namespace

struct clocksource *curr_clocksource;

extern "C" {

void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
	u32 sftacc = 32;
	u64 t = (static_cast<u64>(maxsec) * from) >> 32;
	u64 m = 0;
	u32 sft;

	// How many bits the multiplier may use so that maxsec worth of cycles times it fits.
	while (t) {
		t >>= 1;
		sftacc--;
	}
	for (sft = 32; sft > 0; sft--) {
		m = ((static_cast<u64>(to) << sft) + from / 2) / from;
		if (!(m >> sftacc))
			break;
	}
	*mult = static_cast<u32>(m);
	*shift = sft;
}

u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cycles)
{
	// The multiplier may be steered up by maxadj: leave room for that.
	u64 cycles = ~0ULL / (static_cast<u64>(mult) + maxadj);

	if (cycles > mask)
		cycles = mask;
	u64 ns = clocksource_cyc2ns(cycles, mult - maxadj, shift);
	if (max_cycles)
		*max_cycles = cycles;
	return ns >> 1;
}

void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq)
{
	if (freq) {
		u64 sec = cs->mask / freq / scale;

		if (!sec)
			sec = 1;
		else if (sec > max_conversion_secs && cs->mask > 0xffffffffULL)
			sec = max_conversion_secs;
		clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, NSEC_PER_SEC / scale,
				       static_cast<u32>(sec * scale));
	}

	cs->maxadj = static_cast<u32>(static_cast<u64>(cs->mult) * 11 / 100);
	while (freq && (static_cast<u64>(cs->mult) + cs->maxadj > 0xffffffffULL ||
			cs->mult < cs->maxadj)) {
		cs->mult >>= 1;
		cs->shift--;
		cs->maxadj = static_cast<u32>(static_cast<u64>(cs->mult) * 11 / 100);
	}

	static bool warned_overflow;
	if (!freq && static_cast<u64>(cs->mult) + cs->maxadj > 0xffffffffULL && !warned_overflow) {
		warned_overflow = true;
		printk(KERN_WARNING "timekeeping: Clocksource %s might overflow on 11%% adjustment\n",
		       cs->name);
	}

	cs->max_idle_ns = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->maxadj, cs->mask,
						&cs->max_cycles);
	pr_info("%s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n", cs->name,
		static_cast<unsigned long long>(cs->mask),
		static_cast<unsigned long long>(cs->max_cycles),
		static_cast<long long>(cs->max_idle_ns));
}

int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq)
{
	if (static_cast<unsigned int>(cs->vdso_clock_mode) >= VDSO_CLOCKMODE_MAX) {
		pr_warn("clocksource %s registered with invalid VDSO mode %d. Disabling VDSO support.\n",
			cs->name, static_cast<int>(cs->vdso_clock_mode));
		cs->vdso_clock_mode = VDSO_CLOCKMODE_NONE;
	}

	__clocksource_update_freq_scale(cs, scale, freq);

	mutex_scope g(&clocksource_mutex);
	clocksource_enqueue(cs);
	if (cs->flags & CS_CONTINUOUS)
		cs->flags |= CS_HRES_OK;
	clocksource_select_locked(false);
	return 0;
}

void clocksource_change_rating(struct clocksource *cs, int rating)
{
	mutex_scope g(&clocksource_mutex);

	list_del(&cs->list);
	cs->rating = rating;
	clocksource_enqueue(cs);
	clocksource_select_locked(false);
}

int clocksource_unregister(struct clocksource *cs)
{
	mutex_scope g(&clocksource_mutex);

	if (!on_list(cs))
		return 0;
	return clocksource_unbind_locked(cs);
}

void clocksource_suspend(void)
{
	struct clocksource *cs;

	list_for_each_entry_reverse(cs, &clocksource_list, list)
		if (cs->suspend)
			cs->suspend(cs);
}

void clocksource_resume(void)
{
	struct clocksource *cs;

	list_for_each_entry(cs, &clocksource_list, list)
		if (cs->resume)
			cs->resume(cs);
}

void clocksource_mark_unstable(struct clocksource *cs)
{
}

void clocksource_touch_watchdog(void)
{
}

ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt)
{
	size_t len = cnt;

	if (!cnt || cnt >= CS_NAME_LEN)
		return -EINVAL;
	if (buf[len - 1] == '\n')
		len--;
	memcpy(dst, buf, len);
	dst[len] = '\0';
	return static_cast<ssize_t>(cnt);
}

} // extern "C"

ssize_t current_clocksource_show(char *buf)
{
	mutex_scope g(&clocksource_mutex);

	return scnprintf(buf, sysfs_page_size, "%s\n",
			 curr_clocksource ? curr_clocksource->name : "");
}

ssize_t current_clocksource_store(const char *buf, size_t count)
{
	mutex_scope g(&clocksource_mutex);
	ssize_t ret = sysfs_get_uname(buf, override_name, count);

	if (ret >= 0)
		clocksource_select_locked(false);
	return ret;
}

ssize_t available_clocksource_show(char *buf)
{
	mutex_scope g(&clocksource_mutex);
	bool oneshot = tick_oneshot_mode_active();
	struct clocksource *cs;
	size_t count = 0;

	list_for_each_entry(cs, &clocksource_list, list) {
		if (oneshot && !(cs->flags & CS_HRES_OK))
			continue;
		// One byte stays free for the newline.
		count += scnprintf(buf + count, sysfs_page_size - count - 1, "%s ", cs->name);
	}
	count += scnprintf(buf + count, sysfs_page_size - count, "\n");
	return static_cast<ssize_t>(count);
}

ssize_t unbind_clocksource_store(const char *buf, size_t count)
{
	char name[CS_NAME_LEN];
	ssize_t ret = sysfs_get_uname(buf, name, count);

	if (ret < 0)
		return ret;

	mutex_scope g(&clocksource_mutex);
	struct clocksource *cs;
	ret = -ENODEV;
	list_for_each_entry(cs, &clocksource_list, list) {
		if (strcmp(cs->name, name) != 0)
			continue;
		int err = clocksource_unbind_locked(cs);
		ret = err ? err : static_cast<ssize_t>(count);
		break;
	}
	return ret;
}

const char *clocksource_override_name(void)
{
	return override_name;
}

/*
 * Kept out of the start-up section: these run again only from tests,
 * and are tiny.
 */
int clocksource_setup_option(const char *str)
{
	return copy_override(str);
}

int clocksource_clock_option(const char *str)
{
	if (str && !strcmp(str, "pmtmr")) {
		pr_warn("clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
		return copy_override("acpi_pm");
	}
	pr_warn("clock= boot option is deprecated - use clocksource=xyz\n");
	return copy_override(str);
}

namespace {
int clocksource_setup(char *str)
{
	return clocksource_setup_option(str);
}
__setup("clocksource=", clocksource_setup);

int boot_override_clock(char *str)
{
	return clocksource_clock_option(str);
}
__setup("clock=", boot_override_clock);

/* From here on every registration may switch; before it only the list fills. */
int __init clocksource_done_booting(void)
{
	mutex_scope g(&clocksource_mutex);

	curr_clocksource = clocksource_default_clock();
	finished_booting = 1;
	clocksource_select_locked(false);
	return 0;
}
fs_initcall(clocksource_done_booting);

/*
 * PENDING(sysfs): sysfs. The "clocksource" bus and its device clocksource0 with
 * current_clocksource (0644), available_clocksource (0444) and
 * unbind_clocksource (0200) are registered at the device level once the
 * file layer exists; the bodies above are what those files do.
 */
} // namespace
