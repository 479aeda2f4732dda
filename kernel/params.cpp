/*
 * Named parameters: splitting a command line into name=value words,
 * matching them against kernel_param records and the standard value
 * types (numbers, booleans, strings, arrays).
 * PENDING(sysfs): publishing the built-in parameters and module versions
 * under /sys/module (param_sysfs_init, locate_module_kobject).
 * PENDING(module): the parameters of loaded modules there
 * (module_param_sysfs_setup/remove).
 */
#include <tovek/bug.h>
#include <tovek/cmdline.h>
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/kstrtox.h>
#include <tovek/list.h>
#include <tovek/moduleparam.h>
#include <tovek/mutex.h>
#include <tovek/slab.h>
#include <tovek/spinlock.h>
#include <tovek/string.h>
#include <asm/irqflags.h>
#include <asm/memory.h>

/* The longest value a charp parameter takes. */
#define CHARP_MAX 1024

extern "C" {
DEFINE_MUTEX(param_lock);

void kernel_param_lock(struct module *mod)
{
	// PENDING(module): each loaded module's own param_lock (module loader).
	mutex_lock(&param_lock);
}

void kernel_param_unlock(struct module *mod)
{
	mutex_unlock(&param_lock);
}

}

/* Array elements are set and read only under the parameter lock. */
static void check_kparam_locked(struct module *mod)
{
	// PENDING(lockdep): lockdep_assert_held with lock debugging; until then the
	// owner word says whether anyone holds it.
	WARN_ON(!mutex_is_locked(&param_lock));
}

static char dash2underscore(char c)
{
	return c == '-' ? '_' : c;
}

extern "C" bool parameqn(const char *a, const char *b, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (dash2underscore(a[i]) != dash2underscore(b[i]))
			return false;
	}
	return true;
}

extern "C" bool parameq(const char *a, const char *b)
{
	// The terminator takes part, so a prefix is no match.
	return parameqn(a, b, strlen(a) + 1);
}

static void param_check_unsafe(const struct kernel_param *kp)
{
	if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
		pr_notice("Setting dangerous option %s - tainting kernel\n", kp->name);
		add_taint(TAINT_USER, LOCKDEP_STILL_OK);
	}
}

static int parse_one(char *param, char *val, const char *doing, const struct kernel_param *params,
		     unsigned int num, s16 min_level, s16 max_level, void *arg,
		     parse_unknown_fn unknown)
{
	for (unsigned int i = 0; i < num; i++) {
		const struct kernel_param *kp = &params[i];
		int err;

		if (!parameq(param, kp->name))
			continue;
		// Another pass sets it.
		if (kp->level < min_level || kp->level > max_level)
			return 0;
		if (!val && !(kp->ops->flags & KERNEL_PARAM_OPS_FL_NOARG))
			return -EINVAL;
		kernel_param_lock(kp->mod);
		param_check_unsafe(kp);
		err = kp->ops->set(val, kp);
		kernel_param_unlock(kp->mod);
		return err;
	}
	if (unknown)
		return unknown(param, val, doing, arg);
	return -ENOENT;
}

extern "C" char *parse_args(const char *doing, char *args, const struct kernel_param *params,
			    unsigned int num, s16 min_level, s16 max_level, void *arg,
			    parse_unknown_fn unknown)
{
	char *param, *val, *err = nullptr;

	args = skip_spaces(args);
	while (*args) {
		args = next_arg(args, &param, &val);
		// The rest of the line belongs to the caller.
		if (!val && !strcmp(param, "--"))
			return err ? err : args;

		bool irq_was_disabled = irqs_disabled();
		int ret = parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown);
		if (irq_was_disabled && !irqs_disabled())
			pr_warn("%s: option '%s' enabled irq's!\n", doing, param);

		switch (ret) {
		case 0:
			continue;
		case -ENOENT:
			pr_err("%s: Unknown parameter `%s'\n", doing, param);
			break;
		case -ENOSPC:
			pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ? val : "", param);
			break;
		default:
			pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ? val : "", param);
			break;
		}
		// One bad word does not stop the others.
		err = static_cast<char *>(ERR_PTR(ret));
	}
	return err;
}

/* ------------------------------------------------------- numbers */

#define STANDARD_PARAM_DEF(name, type, format, strto)                                  \
	extern "C" int param_set_##name(const char *val, const struct kernel_param *kp)  \
	{                                                                                \
		return strto(val, 0, static_cast<type *>(kp->arg));                      \
	}                                                                                \
	extern "C" int param_get_##name(char *buffer, const struct kernel_param *kp)     \
	{                                                                                \
		return scnprintf(buffer, PAGE_SIZE, format "\n",                         \
				 *static_cast<type *>(kp->arg));                         \
	}                                                                                \
	extern "C" const struct kernel_param_ops param_ops_##name = {                    \
		0, param_set_##name, param_get_##name, nullptr                           \
	}

STANDARD_PARAM_DEF(byte, unsigned char, "%hhu", kstrtou8);
STANDARD_PARAM_DEF(short, short, "%hi", kstrtos16);
STANDARD_PARAM_DEF(ushort, unsigned short, "%hu", kstrtou16);
STANDARD_PARAM_DEF(int, int, "%i", kstrtoint);
STANDARD_PARAM_DEF(uint, unsigned int, "%u", kstrtouint);
STANDARD_PARAM_DEF(long, long, "%li", kstrtol);
STANDARD_PARAM_DEF(ulong, unsigned long, "%lu", kstrtoul);
STANDARD_PARAM_DEF(ullong, unsigned long long, "%llu", kstrtoull);

extern "C" {

int param_set_hexint(const char *val, const struct kernel_param *kp)
{
	return param_set_uint(val, kp);
}

int param_get_hexint(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%#08x\n", *static_cast<unsigned int *>(kp->arg));
}

const struct kernel_param_ops param_ops_hexint = { 0, param_set_hexint, param_get_hexint,
						   nullptr };

int param_set_uint_minmax(const char *val, const struct kernel_param *kp, unsigned int min,
			  unsigned int max)
{
	unsigned int num;
	int ret;

	if (!val)
		return -EINVAL;
	ret = kstrtouint(val, 0, &num);
	if (ret)
		return ret;
	if (num < min || num > max)
		return -EINVAL;
	*static_cast<unsigned int *>(kp->arg) = num;
	return 0;
}

/* ------------------------------------------------------ booleans */

int param_set_bool(const char *val, const struct kernel_param *kp)
{
	// The name alone means "on".
	if (!val)
		val = "1";
	return kstrtobool(val, static_cast<bool *>(kp->arg));
}

static int show_bool(char *buffer, bool value)
{
	return scnprintf(buffer, PAGE_SIZE, "%c\n", value ? 'Y' : 'N');
}

int param_get_bool(char *buffer, const struct kernel_param *kp)
{
	return show_bool(buffer, *static_cast<bool *>(kp->arg));
}

const struct kernel_param_ops param_ops_bool = { KERNEL_PARAM_OPS_FL_NOARG, param_set_bool,
						 param_get_bool, nullptr };

/* The boolean a value means, without storing it yet. */
static int parse_bool_value(const char *val, const struct kernel_param *kp, bool *value)
{
	struct kernel_param dummy = *kp;
	dummy.arg = value;
	return param_set_bool(val, &dummy);
}

int param_set_bool_enable_only(const char *val, const struct kernel_param *kp)
{
	bool new_value;
	int err = parse_bool_value(val, kp, &new_value);
	if (err)
		return err;
	// Something was switched on that cannot be switched off again.
	if (!new_value && *static_cast<bool *>(kp->arg))
		return -EROFS;
	*static_cast<bool *>(kp->arg) = new_value;
	return 0;
}

const struct kernel_param_ops param_ops_bool_enable_only = {
	KERNEL_PARAM_OPS_FL_NOARG, param_set_bool_enable_only, param_get_bool, nullptr
};

int param_set_invbool(const char *val, const struct kernel_param *kp)
{
	bool value;
	int err = parse_bool_value(val, kp, &value);
	if (!err)
		*static_cast<bool *>(kp->arg) = !value;
	return err;
}

int param_get_invbool(char *buffer, const struct kernel_param *kp)
{
	return show_bool(buffer, !*static_cast<bool *>(kp->arg));
}

const struct kernel_param_ops param_ops_invbool = { 0, param_set_invbool, param_get_invbool,
						    nullptr };

/* A boolean kept in an int: 0 or 1. */
int param_set_bint(const char *val, const struct kernel_param *kp)
{
	bool value;
	int err = parse_bool_value(val, kp, &value);
	if (!err)
		*static_cast<int *>(kp->arg) = value;
	return err;
}

const struct kernel_param_ops param_ops_bint = { KERNEL_PARAM_OPS_FL_NOARG, param_set_bint,
						 param_get_int, nullptr };

/* ------------------------------------------------------- strings */

/* A heap copy of a string parameter, recorded so it is freed only once. */
struct kmalloced_param {
	struct list_head list;
	char val[];
};
static LIST_HEAD(kmalloced_params);
static DEFINE_SPINLOCK(kmalloced_params_lock);

static char *kmalloc_parameter(size_t size)
{
	auto *p = static_cast<struct kmalloced_param *>(kmalloc(sizeof(struct kmalloced_param) + size, GFP_KERNEL));
	if (!p)
		return nullptr;
	spin_lock(&kmalloced_params_lock);
	list_add(&p->list, &kmalloced_params);
	spin_unlock(&kmalloced_params_lock);
	return p->val;
}

/* Frees param only if it is one of our copies: boot values point into the command line. */
static void maybe_kfree_parameter(void *param)
{
	struct kmalloced_param *p, *found = nullptr;
	spin_lock(&kmalloced_params_lock);
	list_for_each_entry(p, &kmalloced_params, list) {
		if (p->val == param) {
			list_del(&p->list);
			found = p;
			break;
		}
	}
	spin_unlock(&kmalloced_params_lock);
	kfree(found);
}

int param_set_charp(const char *val, const struct kernel_param *kp)
{
	if (strlen(val) > CHARP_MAX) {
		pr_err("%s: string parameter too long\n", kp->name);
		return -ENOSPC;
	}
	maybe_kfree_parameter(*static_cast<char **>(kp->arg));
	// Before the heap exists the value points into the text it was given,
	// as at boot, where that is the command line.
	if (slab_is_available()) {
		char *copy = kmalloc_parameter(strlen(val) + 1);
		if (!copy)
			return -ENOMEM;
		strcpy(copy, val);
		*static_cast<const char **>(kp->arg) = copy;
	} else {
		*static_cast<const char **>(kp->arg) = val;
	}
	return 0;
}

int param_get_charp(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%s\n", *static_cast<const char **>(kp->arg));
}

void param_free_charp(void *arg)
{
	maybe_kfree_parameter(*static_cast<char **>(arg));
}

const struct kernel_param_ops param_ops_charp = { 0, param_set_charp, param_get_charp,
						  param_free_charp };

int param_set_copystring(const char *val, const struct kernel_param *kp)
{
	const struct kparam_string *kps = kp->str;

	if (strlen(val) + 1 > kps->maxlen) {
		pr_err("%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
		return -ENOSPC;
	}
	strcpy(kps->string, val);
	return 0;
}

int param_get_string(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%s\n", kp->str->string);
}

const struct kernel_param_ops param_ops_string = { 0, param_set_copystring, param_get_string,
						   nullptr };

}

/* -------------------------------------------------------- arrays */

/* Without a count every slot holds a value. */
static unsigned int array_count(const struct kparam_array *arr)
{
	return arr->num ? *arr->num : arr->max;
}

static void *array_elem(const struct kparam_array *arr, unsigned int i)
{
	return static_cast<char *>(arr->elem) + arr->elemsize * i;
}

/*
 * The elements are split off in place: the list must be writable, and a
 * charp element keeps pointing into it.
 */
static int param_array_set(const char *val, const struct kernel_param *kp)
{
	const struct kparam_array *arr = kp->arr;
	unsigned int temp_num;
	unsigned int *num = arr->num ? arr->num : &temp_num;
	struct kernel_param elem_kp = { kp->name, kp->mod, arr->ops, 0, kp->level, 0, { nullptr } };
	char *piece = const_cast<char *>(val);
	char end;

	*num = 0;
	do {
		if (*num == arr->max) {
			pr_err("%s: can only take %i arguments\n", kp->name, static_cast<int>(arr->max));
			return -EINVAL;
		}
		size_t len = strcspn(piece, ",");
		end = piece[len];
		piece[len] = '\0';
		elem_kp.arg = array_elem(arr, *num);
		check_kparam_locked(kp->mod);
		int ret = arr->ops->set(piece, &elem_kp);
		// Elements already set stay set.
		if (ret)
			return ret;
		piece += len + 1;
		(*num)++;
	} while (end == ',');
	return 0;
}

static int param_array_get(char *buffer, const struct kernel_param *kp)
{
	const struct kparam_array *arr = kp->arr;
	struct kernel_param elem_kp = *kp;
	int off = 0;

	for (unsigned int i = 0; i < array_count(arr); i++) {
		// Each element's newline but the last becomes a comma.
		if (i)
			buffer[off - 1] = ',';
		elem_kp.arg = array_elem(arr, i);
		check_kparam_locked(kp->mod);
		int ret = arr->ops->get(buffer + off, &elem_kp);
		if (ret < 0)
			return ret;
		off += ret;
	}
	buffer[off] = '\0';
	return off;
}

static void param_array_free(void *arg)
{
	const struct kparam_array *arr = static_cast<const struct kparam_array *>(arg);

	if (!arr->ops->free)
		return;
	for (unsigned int i = 0; i < array_count(arr); i++)
		arr->ops->free(array_elem(arr, i));
}

extern "C" const struct kernel_param_ops param_array_ops = { 0, param_array_set, param_array_get,
							     param_array_free };

/* Gives back what the values of params hold (a module's, as it goes away). */
extern "C" void destroy_params(const struct kernel_param *params, unsigned int num)
{
	for (unsigned int i = 0; i < num; i++) {
		if (params[i].ops->free)
			params[i].ops->free(params[i].arg);
	}
}
