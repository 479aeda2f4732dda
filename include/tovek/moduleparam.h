/*
 * Named parameters of the kernel and of its built-in components, set from
 * the command line as name=value. A component's parameters carry its name
 * and a dot: a file defines MODULE_PARAM_PREFIX (for example "printk.")
 * before declaring them; core_param names have no prefix.
 */
#pragma once

#include <tovek/compiler.h>
#include <tovek/types.h>

struct module;
struct kernel_param;

/* The parameter may be given by its name alone. */
#define KERNEL_PARAM_OPS_FL_NOARG (1 << 0)

/* Setting the parameter taints the kernel. */
#define KERNEL_PARAM_FL_UNSAFE (1 << 0)
#define KERNEL_PARAM_FL_HWPARAM (1 << 1)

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

extern const struct kernel_param_ops param_ops_byte, param_ops_short, param_ops_ushort,
	param_ops_int, param_ops_uint, param_ops_long, param_ops_ulong, param_ops_ullong,
	param_ops_hexint, param_ops_bool, param_ops_bool_enable_only, param_ops_invbool,
	param_ops_bint, param_ops_charp, param_ops_string;

typedef int (*parse_unknown_fn)(char *param, char *val, const char *doing, void *arg);

char *parse_args(const char *doing, char *args, const struct kernel_param *params,
		 unsigned int num, s16 min_level, s16 max_level, void *arg, parse_unknown_fn unknown);
bool parameq(const char *a, const char *b);
bool parameqn(const char *a, const char *b, size_t n);
}

#define __module_param_call(prefix, name, ops, arg, perm, level, flags)                      \
	static const char __param_str_##name[] = prefix #name;                               \
	static const struct kernel_param __param_##name __used __section("__param")          \
		__aligned(sizeof(void *)) = { __param_str_##name, nullptr, ops, perm, level, \
					      flags, { arg } }

#define module_param_cb(name, ops, arg, perm) \
	__module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, -1, 0)
#define module_param_named(name, value, type, perm) \
	module_param_cb(name, &param_ops_##type, &(value), perm)
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
#define core_param(name, var, type, perm) \
	__module_param_call("", name, &param_ops_##type, &(var), perm, -1, 0)
