/*
 * What the page allocator asks of the out-of-memory killer.
 */
#pragma once

#include <tovek/gfp.h>
#include <tovek/mmzone.h>
#include <tovek/mutex.h>
#include <tovek/nodemask.h>

struct mem_cgroup;
struct task_struct;

enum oom_constraint {
	CONSTRAINT_NONE,
	CONSTRAINT_CPUSET,
	CONSTRAINT_MEMORY_POLICY,
	CONSTRAINT_MEMCG,
};

/* One out-of-memory invocation; the caller fills the first five fields. */
struct oom_control {
	struct zonelist *zonelist;
	/* Null: every node. */
	nodemask_t *nodemask;
	/* Null for a system-wide out-of-memory. */
	struct mem_cgroup *memcg;
	const gfp_t gfp_mask;
	/* -1: asked for from the keyboard, never a reason to panic. */
	const int order;
	unsigned long totalpages;
	struct task_struct *chosen;
	long chosen_points;
	enum oom_constraint constraint;
};

extern "C" {
/* Held around out_of_memory; the allocator only tries it. */
extern struct mutex oom_lock;
/* True when memory was freed or a victim is on its way out. */
bool out_of_memory(struct oom_control *oc);
}

/*
 * Whether the task was chosen to die for memory and may use the reserve
 * kept for that. PENDING(oom): the OOM killer; until it exists no task is ever
 * chosen.
 */
static inline bool tsk_is_oom_victim(struct task_struct *tsk)
{
	return false;
}
