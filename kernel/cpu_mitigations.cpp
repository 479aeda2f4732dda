/*
 * The "mitigations=" option: one switch over all speculative-execution
 * mitigations, read by the architecture code as it examines each CPU.
 */
#include <tovek/cpu.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/printk.h>
#include <tovek/string.h>

extern "C" {
enum cpu_mitigations cpu_mitigations = CPU_MITIGATIONS_AUTO;

bool cpu_mitigations_off(void)
{
	return cpu_mitigations == CPU_MITIGATIONS_OFF;
}

bool cpu_mitigations_auto_nosmt(void)
{
	return cpu_mitigations == CPU_MITIGATIONS_AUTO_NOSMT;
}
}

static int __init mitigations_parse_cmdline(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (!strcmp(arg, "off"))
		cpu_mitigations = CPU_MITIGATIONS_OFF;
	else if (!strcmp(arg, "auto"))
		cpu_mitigations = CPU_MITIGATIONS_AUTO;
	else if (!strcmp(arg, "auto,nosmt"))
		cpu_mitigations = CPU_MITIGATIONS_AUTO_NOSMT;
	else
		pr_crit("Unsupported mitigations=%s, system may still be vulnerable\n", arg);
	return 0;
}
early_param("mitigations", mitigations_parse_cmdline);
