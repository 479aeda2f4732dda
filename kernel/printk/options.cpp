/*
 * The kernel log's command-line options and parameters. The behaviour
 * behind each lives with the code it changes; here they are only read.
 */
#include "internal.h"
#include <tovek/cmdline.h>
#include <tovek/init.h>
#include <tovek/jiffies.h>
#include <tovek/kernel.h>
#include <tovek/string.h>

#define MODULE_PARAM_PREFIX "printk."
#include <tovek/moduleparam.h>

#define BOOT_DELAY_MAX_MS (10 * 1000)

extern "C" {

/*
 * The "lpj=" value. That option is read after the early ones, so at boot
 * boot_delay finds it unset and guesses 1,000,000.
 */
extern unsigned long preset_lpj;

static int __init boot_delay_setup(char *str)
{
	unsigned long lpj = preset_lpj ? preset_lpj : 1000000;

	loops_per_msec = static_cast<unsigned long long>(lpj) / 1000 * HZ;

	get_option(&str, &boot_delay);
	// Milliseconds: a negative value is no delay at all, not a huge one.
	if (boot_delay > BOOT_DELAY_MAX_MS || boot_delay < 0)
		boot_delay = 0;

	pr_debug("boot_delay: %u, preset_lpj: %lu, lpj: %lu, HZ: %d, loops_per_msec: %llu\n",
		 boot_delay, preset_lpj, lpj, HZ, loops_per_msec);
	return 0;
}
early_param("boot_delay", boot_delay_setup);

static int __init ignore_loglevel_setup(char *str)
{
	(void)str;
	ignore_loglevel = true;
	pr_info("debug: ignoring loglevel setting.\n");
	return 0;
}
early_param("ignore_loglevel", ignore_loglevel_setup);

static int __init keep_bootcon_setup(char *str)
{
	(void)str;
	keep_bootcon = 1;
	pr_info("debug: skip boot console de-registration.\n");
	return 0;
}
early_param("keep_bootcon", keep_bootcon_setup);

__setup("console=", console_setup);

static int __init console_msg_format_setup(char *str)
{
	if (!str)
		return 1;
	if (!strcmp(str, "syslog"))
		console_msg_format = MSG_FORMAT_SYSLOG;
	if (!strcmp(str, "default"))
		console_msg_format = MSG_FORMAT_DEFAULT;
	return 1;
}
__setup("console_msg_format=", console_msg_format_setup);

/* A setting from the command line wins over the sysctl: it is locked. */
static int __init control_devkmsg(char *str)
{
	if (!str || __control_devkmsg(str) < 0)
		return 1;

	if (devkmsg_log == DEVKMSG_LOG_MASK_ON)
		strcpy(devkmsg_log_str, "on");
	else if (devkmsg_log == DEVKMSG_LOG_MASK_OFF)
		strcpy(devkmsg_log_str, "off");
	else
		strcpy(devkmsg_log_str, "ratelimit");
	devkmsg_log |= DEVKMSG_LOG_MASK_LOCK;
	return 1;
}
__setup("printk.devkmsg=", control_devkmsg);

static int __init console_suspend_disable(char *str)
{
	(void)str;
	console_suspend_enabled = false;
	return 1;
}
__setup("no_console_suspend", console_suspend_disable);

}

module_param_named(time, printk_time, bool, 0644);
module_param(ignore_loglevel, bool, 0644);
module_param_named(console_suspend, console_suspend_enabled, bool, 0644);
module_param_named(always_kmsg_dump, always_kmsg_dump, bool, 0644);

/*
 * PENDING(sysctl): the sysctl table. The log's sysctls, all 0644, are "printk"
 * (console_printk), "printk_ratelimit" (printk_ratelimit_state's interval,
 * in seconds), "printk_ratelimit_burst", "printk_delay" (printk_delay_msec,
 * 0 to 10,000), "printk_devkmsg" (as printk.devkmsg= unless locked),
 * "dmesg_restrict" (0 or 1) and "kptr_restrict" (0 to 2).
 */
