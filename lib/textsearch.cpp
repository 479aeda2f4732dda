/*
 * The registry of text-search algorithms. No algorithm is built in: each
 * comes as a module named "ts_" and its name, which registers it.
 * Registration and removal take ts_mod_lock and publish with RCU; look-ups
 * walk the list under RCU and pin the algorithm's module before leaving.
 */
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/kmod.h>
#include <tovek/rculist.h>
#include <tovek/rcupdate.h>
#include <tovek/slab.h>
#include <tovek/spinlock.h>
#include <tovek/string.h>
#include <tovek/textsearch.h>

static DEFINE_SPINLOCK(ts_mod_lock);
// Written under ts_mod_lock, read under RCU.
static LIST_HEAD(ts_ops);

namespace {

/*
 * PENDING(module): the module loader. Every algorithm is built-in code
 * until it exists (a null owner, nothing to pin); a record that names an
 * owner cannot be pinned and so is never handed out.
 */
bool try_module_get(struct module *owner)
{
	return !owner;
}

void module_put(struct module *owner)
{
	(void)owner;
}

/* Asks user space for the module that brings the algorithm; the caller looks again. */
int request_ts_module(const char *algo)
{
	return request_module("ts_%s", algo);
}

struct ts_ops *lookup_ts_algo(const char *name)
{
	struct ts_ops *o;

	rcu_read_lock();
	list_for_each_entry_rcu(o, &ts_ops, list) {
		if (!strcmp(name, o->name)) {
			// Pinned before the read-side section ends, or not handed out.
			if (!try_module_get(o->owner))
				o = nullptr;
			rcu_read_unlock();
			return o;
		}
	}
	rcu_read_unlock();
	return nullptr;
}

unsigned int get_linear_data(unsigned int consumed, const u8 **dst, struct ts_config *conf,
			     struct ts_state *state)
{
	struct ts_linear_state *st = reinterpret_cast<struct ts_linear_state *>(state->cb);

	(void)conf;
	if (likely(consumed < st->len)) {
		*dst = static_cast<const u8 *>(st->data) + consumed;
		return st->len - consumed;
	}
	return 0;
}

} // namespace

extern "C" {

int textsearch_register(struct ts_ops *ops)
{
	struct ts_ops *o;

	if (!ops->name || !ops->find || !ops->init || !ops->get_pattern || !ops->get_pattern_len)
		return -EINVAL;

	spin_guard g(&ts_mod_lock);
	list_for_each_entry(o, &ts_ops, list) {
		if (!strcmp(ops->name, o->name))
			return -EEXIST;
	}
	list_add_tail_rcu(&ops->list, &ts_ops);
	return 0;
}

int textsearch_unregister(struct ts_ops *ops)
{
	struct ts_ops *o;
	int err = -ENOENT;

	spin_lock(&ts_mod_lock);
	list_for_each_entry(o, &ts_ops, list) {
		if (o == ops) {
			list_del_rcu(&o->list);
			err = 0;
			break;
		}
	}
	spin_unlock(&ts_mod_lock);
	// A look-up may still be reading the record: the caller may reuse it only after that.
	if (!err)
		synchronize_rcu();
	return err;
}

struct ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len,
				     gfp_t gfp_mask, int flags)
{
	struct ts_ops *ops;
	struct ts_config *conf;

	if (len == 0)
		return static_cast<struct ts_config *>(ERR_PTR(-EINVAL));

	ops = lookup_ts_algo(algo);
	if (!ops && (flags & TS_AUTOLOAD)) {
		request_ts_module(algo);
		ops = lookup_ts_algo(algo);
	}
	if (!ops)
		return static_cast<struct ts_config *>(ERR_PTR(-ENOENT));

	conf = ops->init(pattern, len, gfp_mask, flags);
	if (IS_ERR(conf)) {
		module_put(ops->owner);
		return conf;
	}
	conf->ops = ops;
	return conf;
}

void textsearch_destroy(struct ts_config *conf)
{
	if (conf->ops) {
		if (conf->ops->destroy)
			conf->ops->destroy(conf);
		module_put(conf->ops->owner);
	}
	kfree(conf);
}

unsigned int textsearch_find_continuous(struct ts_config *conf, struct ts_state *state,
					const void *data, unsigned int len)
{
	struct ts_linear_state *st = reinterpret_cast<struct ts_linear_state *>(state->cb);

	conf->get_next_block = get_linear_data;
	st->data = data;
	st->len = len;

	state->offset = 0;
	unsigned int ret = conf->ops->find(conf, state);
	if (conf->finish)
		conf->finish(conf, state);
	return ret;
}

} // extern "C"
