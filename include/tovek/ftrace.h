/*
 * The function-graph tracer's per-task return stack, and the task
 * creation event.
 * PENDING(trace): tracing. Until it exists no task has a return stack
 * and no event is recorded.
 */
#pragma once

struct task_struct;

static inline void ftrace_graph_init_task(struct task_struct *) {}
static inline void ftrace_graph_exit_task(struct task_struct *) {}
static inline void trace_task_newtask(struct task_struct *, unsigned long) {}
