/*
 * What task creation and release tell performance events, uprobes and
 * the profiler.
 * PENDING(perf): perf events, uprobes and the profiler. Until they exist
 * no task has events, probes or profile hand-offs to copy or free.
 */
#pragma once

struct task_struct;

static inline int perf_event_init_task(struct task_struct *, unsigned long) { return 0; }
static inline void perf_event_free_task(struct task_struct *) {}
static inline void perf_event_fork(struct task_struct *) {}
static inline void perf_event_delayed_put(struct task_struct *) {}
static inline void perf_event_namespaces(struct task_struct *) {}
static inline void uprobe_copy_process(struct task_struct *, unsigned long) {}
/* Whether the profiler keeps the task's record for itself (then it frees it later). */
static inline bool profile_handoff_task(struct task_struct *) { return false; }
