/*
 * Asynchronous function calls: independent steps run in parallel on the
 * unbound workqueue, each with an increasing cookie; a caller can wait for
 * every call older than a cookie, in one domain or in all registered ones.
 */
#pragma once

#include <tovek/list.h>
#include <tovek/nodemask.h>
#include <tovek/types.h>

typedef u64 async_cookie_t;
typedef void (*async_func_t)(void *data, async_cookie_t cookie);

struct async_domain {
	struct list_head pending;  // entries in cookie order
	unsigned registered : 1;   // also on the global list, waited for by async_synchronize_full
};

#define ASYNC_DOMAIN(name) struct async_domain name = { LIST_HEAD_INIT(name.pending), 1 }
#define ASYNC_DOMAIN_EXCLUSIVE(name) struct async_domain name = { LIST_HEAD_INIT(name.pending), 0 }

extern "C" {
async_cookie_t async_schedule_node_domain(async_func_t func, void *data, int node, struct async_domain *domain);
async_cookie_t async_schedule_node(async_func_t func, void *data, int node);
void async_synchronize_full(void);
void async_synchronize_full_domain(struct async_domain *domain);
void async_unregister_domain(struct async_domain *domain);
void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain);
void async_synchronize_cookie(async_cookie_t cookie);
bool current_is_async(void);
}

static inline async_cookie_t async_schedule(async_func_t func, void *data)
{
	return async_schedule_node(func, data, NUMA_NO_NODE);
}

static inline async_cookie_t async_schedule_domain(async_func_t func, void *data, struct async_domain *domain)
{
	return async_schedule_node_domain(func, data, NUMA_NO_NODE, domain);
}
