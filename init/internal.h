/*
 * What the start-up code keeps from the command line: the first program's
 * arguments and environment, the options of start-up itself and the
 * parameter-pass callbacks.
 */
#pragma once

#include <tovek/init.h>
#include <tovek/list.h>

/* Usable slots after argv_init[0] and in envp_init; one more ends each. */
#define MAX_INIT_ARGS 32
#define MAX_INIT_ENVS 32

/* An initcall that "initcall_blacklist=" keeps from running. */
struct blacklist_entry {
	struct list_head next;
	char *buf;
};

extern "C" {
extern const char *argv_init[MAX_INIT_ARGS + 2];
extern const char *envp_init[MAX_INIT_ENVS + 2];
/* Set when argv_init ("init") or envp_init ("env") overflowed, and the word. */
extern const char *panic_later, *panic_param;
extern char *execute_command;
extern char *ramdisk_execute_command;
extern struct list_head blacklisted_initcalls;
/* Lockup-detector threshold in seconds. PENDING(watchdog): read by the lockup detector. */
extern int watchdog_thresh;

/* parse_args callbacks of the parameter passes: all return 0. */
int do_early_param(char *param, char *val, const char *doing, void *arg);
int unknown_bootoption(char *param, char *val, const char *doing, void *arg);
int set_init_arg(char *param, char *val, const char *doing, void *arg);
int repair_env_string(char *param, char *val, const char *doing, void *arg);
}

/*
 * The main pass over line, as start_kernel runs it: built-in parameters,
 * classic options, the first program's environment and arguments; every
 * word after "--" is an argument of the first program.
 */
void parse_boot_options(char *line);

/*
 * The set-up table walks, over any table: tests give their own entries so
 * that the kernel's real options are not called.
 */
void early_options_apply(const struct obs_kernel_param *start,
			 const struct obs_kernel_param *end, char *param, char *val);
bool obsolete_checksetup_in(const struct obs_kernel_param *start,
			    const struct obs_kernel_param *end, char *line);
