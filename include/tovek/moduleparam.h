/*
 * Named parameters of the kernel and of its built-in components, set from
 * the command line as name=value. A component's parameters carry its name
 * and a dot: a file defines MODULE_PARAM_PREFIX (for example "printk.")
 * before declaring them; core_param names have no prefix.
 */
#pragma once

#include <tovek/compiler.h>
#include <tovek/types.h>

struct mutex;

struct module;
struct kernel_param;

/* The parameter may be given by its name alone. */
#define KERNEL_PARAM_OPS_FL_NOARG (1 << 0)

/* Setting the parameter taints the kernel. */
#define KERNEL_PARAM_FL_UNSAFE (1 << 0)

struct kernel_param_ops {
	unsigned int flags;
	int (*set)(const char *val, const struct kernel_param *kp);
	int (*get)(char *buffer, const struct kernel_param *kp);
	void (*free)(void *arg);
};

struct kparam_string {
	unsigned int maxlen;
	char *string;
};

struct kparam_array {
	unsigned int max;
	unsigned int elemsize;
	unsigned int *num;
	const struct kernel_param_ops *ops;
	void *elem;
};

struct kernel_param {
	const char *name;
	struct module *mod;
	const struct kernel_param_ops *ops;
	const u16 perm;
	s8 level;
	u8 flags;
	union {
		void *arg;
		const struct kparam_string *str;
		const struct kparam_array *arr;
	};
};

static_assert(sizeof(struct kernel_param) == 40);

extern "C" {
extern const struct kernel_param __start___param[], __stop___param[];

/*
 * The value types. A getter formats the value, ended by a newline, into a
 * buffer of one page (as a sysfs read gives it) and returns its length.
 */
extern const struct kernel_param_ops param_ops_byte, param_ops_short, param_ops_ushort,
	param_ops_int, param_ops_uint, param_ops_long, param_ops_ulong, param_ops_ullong,
	param_ops_hexint, param_ops_bool, param_ops_bool_enable_only, param_ops_invbool,
	param_ops_bint, param_ops_charp, param_ops_string, param_array_ops;

int param_set_byte(const char *val, const struct kernel_param *kp);
int param_get_byte(char *buffer, const struct kernel_param *kp);
int param_set_short(const char *val, const struct kernel_param *kp);
int param_get_short(char *buffer, const struct kernel_param *kp);
int param_set_ushort(const char *val, const struct kernel_param *kp);
int param_get_ushort(char *buffer, const struct kernel_param *kp);
int param_set_int(const char *val, const struct kernel_param *kp);
int param_get_int(char *buffer, const struct kernel_param *kp);
int param_set_uint(const char *val, const struct kernel_param *kp);
int param_get_uint(char *buffer, const struct kernel_param *kp);
int param_set_long(const char *val, const struct kernel_param *kp);
int param_get_long(char *buffer, const struct kernel_param *kp);
int param_set_ulong(const char *val, const struct kernel_param *kp);
int param_get_ulong(char *buffer, const struct kernel_param *kp);
int param_set_ullong(const char *val, const struct kernel_param *kp);
int param_get_ullong(char *buffer, const struct kernel_param *kp);
int param_set_hexint(const char *val, const struct kernel_param *kp);
int param_get_hexint(char *buffer, const struct kernel_param *kp);
int param_set_bool(const char *val, const struct kernel_param *kp);
int param_get_bool(char *buffer, const struct kernel_param *kp);
int param_set_bool_enable_only(const char *val, const struct kernel_param *kp);
int param_set_invbool(const char *val, const struct kernel_param *kp);
int param_get_invbool(char *buffer, const struct kernel_param *kp);
int param_set_bint(const char *val, const struct kernel_param *kp);
int param_set_charp(const char *val, const struct kernel_param *kp);
int param_get_charp(char *buffer, const struct kernel_param *kp);
void param_free_charp(void *arg);
int param_set_copystring(const char *val, const struct kernel_param *kp);
int param_get_string(char *buffer, const struct kernel_param *kp);

/* An unsigned value inside [min, max]; for a component's own set(). */
int param_set_uint_minmax(const char *val, const struct kernel_param *kp, unsigned int min,
			  unsigned int max);

/* The parameter mutex of mod, or of the kernel itself for NULL. */
/* Serialises changes of parameter values; one lock serves every module for now. */
extern struct mutex param_lock;
void kernel_param_lock(struct module *mod) __acquires(param_lock);
void kernel_param_unlock(struct module *mod) __releases(param_lock);

typedef int (*parse_unknown_fn)(char *param, char *val, const char *doing, void *arg);

/*
 * Parses args in place against params; parameters whose level lies
 * outside [min_level, max_level] are skipped. NULL when every word was
 * taken, the text after a "--" word, or an ERR_PTR of the last error.
 */
char *parse_args(const char *doing, char *args, const struct kernel_param *params,
		 unsigned int num, s16 min_level, s16 max_level, void *arg, parse_unknown_fn unknown);
/* Names compare with '-' and '_' as one character. */
bool parameq(const char *a, const char *b);
bool parameqn(const char *a, const char *b, size_t n);
/* Runs each parameter's free, for the values it holds. */
void destroy_params(const struct kernel_param *params, unsigned int num);
}

/* arg initialises the value union: a pointer, or .str = / .arr = for those types. */
#define __module_param_call(prefix, name, ops, arg, perm, level, flags)                      \
	static const char __param_str_##name[] = prefix #name;                               \
	static const struct kernel_param __param_##name __used __section("__param")          \
		__aligned(sizeof(void *)) = { __param_str_##name, nullptr, ops, perm, level, \
					      flags, { arg } }

#define module_param_cb(name, ops, arg, perm) \
	__module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, -1, 0)
/* Set by the pass just before initcall level `level` (0-7) instead of the main pass. */
#define __level_param_cb(name, ops, arg, perm, level) \
	__module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, level, 0)
#define module_param_named(name, value, type, perm) \
	module_param_cb(name, &param_ops_##type, &(value), perm)
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
#define core_param(name, var, type, perm) \
	__module_param_call("", name, &param_ops_##type, &(var), perm, -1, 0)

/* A fixed buffer: the value is copied in and must fit with its terminator. */
#define module_param_string(name, string, len, perm)                                      \
	static const struct kparam_string __param_string_##name = { len, string };       \
	__module_param_call(MODULE_PARAM_PREFIX, name, &param_ops_string,                  \
			    .str = &__param_string_##name, perm, -1, 0)

/* A comma-separated list into array; *nump (if not NULL) gets the count. */
#define module_param_array_named(name, array, type, nump, perm)                           \
	static const struct kparam_array __param_arr_##name = {                           \
		sizeof(array) / sizeof((array)[0]), sizeof((array)[0]), nump,             \
		&param_ops_##type, array };                                               \
	__module_param_call(MODULE_PARAM_PREFIX, name, &param_array_ops,                   \
			    .arr = &__param_arr_##name, perm, -1, 0)
#define module_param_array(name, type, nump, perm) \
	module_param_array_named(name, name, type, nump, perm)
