/*
 * The RCU tree: one rcu_state, a combining tree of rcu_node that gathers
 * the CPUs' quiescent states towards the root, and each CPU's rcu_data.
 * What the tree's files share stays here.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/completion.h>
#include <tovek/cpumask.h>
#include <tovek/mutex.h>
#include <tovek/percpu.h>
#include <tovek/rcu_segcblist.h>
#include <tovek/rcutree.h>
#include <tovek/spinlock.h>
#include <tovek/swait.h>
#include <tovek/wait.h>
#include "rcu.h"

#define RCU_FANOUT 64
#define RCU_FANOUT_LEAF 16
#define RCU_NUM_LVLS 3
#define NUM_RCU_LVL_0 1
#define NUM_RCU_LVL_1 4
#define NUM_RCU_LVL_2 256
#define NUM_RCU_NODES (NUM_RCU_LVL_0 + NUM_RCU_LVL_1 + NUM_RCU_LVL_2)
static_assert(NUM_RCU_LVL_2 * RCU_FANOUT_LEAF == NR_CPUS, "the leaves cover every CPU");
static_assert(NUM_RCU_NODES == 261);

/* gp_flags */
#define RCU_GP_FLAG_INIT 0x1
#define RCU_GP_FLAG_FQS 0x2
#define RCU_GP_FLAG_OVLD 0x4

/* gp_state */
#define RCU_GP_IDLE 0
#define RCU_GP_WAIT_GPS 1
#define RCU_GP_DONE_GPS 2
#define RCU_GP_ONOFF 3
#define RCU_GP_INIT 4
#define RCU_GP_WAIT_FQS 5
#define RCU_GP_DOING_FQS 6
#define RCU_GP_CLEANUP 7
#define RCU_GP_CLEANED 8

/* The dynticks counter: bit 1 while RCU watches the CPU, bit 0 a special request. */
#define RCU_DYNTICKS_IDX 0x2
#define RCU_DYNTICK_CTRL_MASK 0x1
#define DYNTICK_IRQ_NONIDLE ((long)((~0UL >> 2) + 1))
static_assert(DYNTICK_IRQ_NONIDLE == 0x4000000000000000L);

/* rcu_cpu_kthread_status */
#define RCU_KTHREAD_STOPPED 0
#define RCU_KTHREAD_RUNNING 1
#define RCU_KTHREAD_WAITING 2
#define RCU_KTHREAD_OFFCPU 3
#define RCU_KTHREAD_YIELDING 4

/*
 * A node's lock covers its grace-period state and masks. Other CPUs read
 * gp_seq through rcu_seq_current, and qsmask, qsmaskinitnext and
 * cbovldmask through racy_read, where a stale value only delays or
 * repeats a step that is then taken under the lock. The shape (grp*,
 * level, parent) is fixed once rcu_init_one has built the tree.
 */
struct rcu_node {
	raw_spinlock_t lock;
	unsigned long gp_seq __guarded_by(lock);
	unsigned long gp_seq_needed __guarded_by(lock);
	unsigned long completedqs __guarded_by(lock);
	unsigned long qsmask __guarded_by(lock);
	unsigned long rcu_gp_init_mask __guarded_by(lock);
	unsigned long qsmaskinit __guarded_by(lock);
	unsigned long qsmaskinitnext __guarded_by(lock);
	/* Odd while a CPU of this leaf comes or goes: written by that CPU, read by the grace-period thread. */
	unsigned long ofl_seq;
	unsigned long expmask __guarded_by(lock);
	unsigned long expmaskinit __guarded_by(lock);
	unsigned long expmaskinitnext __guarded_by(lock);
	unsigned long cbovldmask __guarded_by(lock);
	unsigned long ffmask __guarded_by(lock);
	unsigned long grpmask;
	int grplo;
	int grphi;
	u8 grpnum;
	u8 level;
	bool wait_blkd_tasks __guarded_by(lock);
	struct rcu_node *parent;
	// Blocked readers and priority boosting: present, never populated,
	// because a reader of this flavour never blocks.
	struct list_head blkd_tasks __guarded_by(lock);
	struct list_head *gp_tasks __guarded_by(lock);
	struct list_head *exp_tasks __guarded_by(lock);
	struct list_head *boost_tasks __guarded_by(lock);
	unsigned long boost_time __guarded_by(lock);
	struct task_struct *boost_kthread_task;
	unsigned int boost_kthread_status;
	unsigned long n_boosts;
	struct swait_queue_head nocb_gp_wq[2];
	/* Held by the one caller that climbs on towards the root to ask for a forcing scan. */
	raw_spinlock_t fqslock;
	raw_spinlock_t exp_lock;
	unsigned long exp_seq_rq __guarded_by(exp_lock);
	struct wait_queue_head exp_wq[4];
	bool exp_need_flush;
};

union rcu_noqs {
	struct {
		u8 norm;
		u8 exp;
	} b;
	u16 s;
};

struct rcu_data {
	unsigned long gp_seq;
	unsigned long gp_seq_needed;
	union rcu_noqs cpu_no_qs;
	bool core_needs_qs;
	bool beenonline;
	bool gpwrap;
	bool cpu_started;
	struct rcu_node *mynode;
	unsigned long grpmask;
	unsigned long ticks_this_gp;
	unsigned int softirq_snap;

	struct rcu_segcblist cblist;
	long qlen_last_fqs_check;
	unsigned long n_cbs_invoked;
	unsigned long n_force_qs_snap;
	long blimit;

	long dynticks_nesting;
	long dynticks_nmi_nesting;
	atomic_t dynticks;
	int dynticks_snap;
	bool rcu_need_heavy_qs;
	bool rcu_urgent_qs;
	bool rcu_forced_tick;
	bool exp_deferred_qs;

	struct callback_head barrier_head;

	unsigned long last_fqs_resched;
	bool rcu_iw_pending;
	unsigned long rcu_iw_gp_seq;
	unsigned long rcu_ofl_gp_seq;
	short rcu_ofl_gp_flags;
	unsigned long rcu_onl_gp_seq;
	short rcu_onl_gp_flags;

	struct task_struct *rcu_cpu_kthread_task;
	unsigned int rcu_cpu_kthread_status;
	u8 rcu_cpu_has_work;
	int cpu;
};

struct rcu_state {
	struct rcu_node node[NUM_RCU_NODES];
	struct rcu_node *level[RCU_NUM_LVLS + 1];
	int ncpus;
	int n_online_cpus;
	u8 boost;
	unsigned long gp_seq;
	unsigned long gp_max;
	struct task_struct *gp_kthread;
	struct swait_queue_head gp_wq;
	short gp_flags;
	short gp_state;
	unsigned long gp_wake_time;
	unsigned long gp_wake_seq;

	struct mutex barrier_mutex;
	atomic_t barrier_cpu_count;
	struct completion barrier_completion;
	unsigned long barrier_sequence;

	struct mutex exp_mutex;
	struct mutex exp_wake_mutex;
	unsigned long expedited_sequence;
	atomic_t expedited_need_qs;
	struct swait_queue_head expedited_wq;
	int ncpus_snap;
	u8 cbovld;
	u8 cbovldnext;

	unsigned long jiffies_force_qs;
	unsigned long jiffies_kick_kthreads;
	unsigned long n_force_qs;
	unsigned long gp_start;
	unsigned long gp_end;
	unsigned long gp_activity;
	unsigned long gp_req_activity;
	unsigned long jiffies_stall;
	unsigned long jiffies_resched;
	unsigned long n_force_qs_gpstart;
	const char *name;
	char abbr;
	raw_spinlock_t ofl_lock;
};

extern "C" {
extern struct rcu_state rcu_state;
DECLARE_PER_CPU(struct rcu_data, rcu_data);

extern int num_rcu_lvl[];
extern int rcu_num_lvls;
extern int rcu_num_nodes;
extern int rcu_fanout_leaf;
extern bool rcu_fanout_exact;
extern unsigned long jiffies_till_first_fqs;
extern unsigned long jiffies_till_next_fqs;
extern unsigned long jiffies_till_sched_qs;
extern unsigned long jiffies_to_sched_qs;
extern int kthread_prio;
extern int gp_preinit_delay, gp_init_delay, gp_cleanup_delay;
extern bool dump_tree;
extern long blimit, qhimark, qlowmark, qovld, qovld_calc;
extern int rcu_divisor;
extern long rcu_resched_ns;
extern bool use_softirq;
extern int rcu_scheduler_fully_active;
extern int rcu_cpu_stall_timeout;

/* tree.cpp: the grace-period machinery */
void rcu_init_geometry(void);
void rcu_init_one(void);
bool rcu_start_this_gp(struct rcu_node *rnp_start, struct rcu_data *rdp, unsigned long gp_seq_req)
	__must_hold(rnp_start->lock);
void rcu_gp_kthread_wake(void);
int rcu_gp_kthread(void *unused);
/*
 * Clears mask in rnp for grace period gps and climbs while a node has no
 * more to wait for; releases rnp->lock, restoring flags, on every path.
 */
void rcu_report_qs_rnp(unsigned long mask, struct rcu_node *rnp, unsigned long gps,
		       unsigned long flags) __releases(rnp->lock);
/* A leaf whose last CPU left: its ancestors stop waiting for it. */
void rcu_cleanup_dead_rnp(struct rcu_node *rnp_leaf) __must_hold(rnp_leaf->lock);
bool __note_gp_changes(struct rcu_node *rnp, struct rcu_data *rdp) __must_hold(rnp->lock);
void note_gp_changes(struct rcu_data *rdp);
void check_cb_ovld_locked(struct rcu_data *rdp, struct rcu_node *rnp) __must_hold(rnp->lock);
int param_set_first_fqs_jiffies(const char *val, const struct kernel_param *kp);
int param_set_next_fqs_jiffies(const char *val, const struct kernel_param *kp);

/* tree_qs.cpp: quiescent states */
void rcu_qs(void);
void rcu_report_qs_rdp(struct rcu_data *rdp);
void rcu_disable_urgency_upon_qs(struct rcu_data *rdp);
int rcu_dynticks_snap(struct rcu_data *rdp);
/* The forcing scan's predicates, with the CPU's leaf locked: 1 when the CPU was quiescent. */
int dyntick_save_progress_counter(struct rcu_data *rdp) __must_hold(rdp->mynode->lock);
int rcu_implicit_dynticks_qs(struct rcu_data *rdp) __must_hold(rdp->mynode->lock);
void rcu_gpnum_ovf(struct rcu_node *rnp, struct rcu_data *rdp) __must_hold(rnp->lock);

/* tree_callbacks.cpp: callbacks */
bool rcu_accelerate_cbs(struct rcu_node *rnp, struct rcu_data *rdp) __must_hold(rnp->lock);
void rcu_accelerate_cbs_unlocked(struct rcu_node *rnp, struct rcu_data *rdp) __must_not_hold(rnp->lock);
bool rcu_advance_cbs(struct rcu_node *rnp, struct rcu_data *rdp) __must_hold(rnp->lock);
void invoke_rcu_core(void);
void rcu_core(void);
void rcu_core_si(struct softirq_action *h);
void rcu_do_batch(struct rcu_data *rdp);
}

static inline struct rcu_node *rcu_get_root(void)
{
	return &rcu_state.node[0];
}

static inline bool rcu_is_leaf_node(const struct rcu_node *rnp)
{
	return rnp->level == rcu_num_lvls - 1;
}

static inline bool rcu_gp_in_progress(void)
{
	return rcu_seq_state(rcu_seq_current(&rcu_state.gp_seq));
}

static inline bool rcu_rdp_is_offloaded(struct rcu_data *rdp)
{
	return rcu_segcblist_is_offloaded(&rdp->cblist);
}

/* Breadth first, root first. */
#define rcu_for_each_node_breadth_first(rnp) \
	for ((rnp) = &rcu_state.node[0]; (rnp) < &rcu_state.node[rcu_num_nodes]; (rnp)++)
#define rcu_first_leaf_node() (rcu_state.level[rcu_num_lvls - 1])
#define rcu_for_each_leaf_node(rnp) \
	for ((rnp) = rcu_first_leaf_node(); (rnp) < &rcu_state.node[rcu_num_nodes]; (rnp)++)
#define for_each_leaf_node_possible_cpu(rnp, cpu)                                   \
	for ((cpu) = cpumask_next((rnp)->grplo - 1, cpu_possible_mask);             \
	     (cpu) <= (rnp)->grphi && (cpu) < (int)nr_cpu_ids;                      \
	     (cpu) = cpumask_next((cpu), cpu_possible_mask))
#define leaf_node_cpu_bit(rnp, cpu) (1UL << ((cpu) - (rnp)->grplo))
#define for_each_leaf_node_cpu_mask(rnp, cpu, mask)                                 \
	for ((cpu) = cpumask_next((rnp)->grplo - 1, cpu_possible_mask);             \
	     (cpu) <= (rnp)->grphi && (cpu) < (int)nr_cpu_ids;                      \
	     (cpu) = cpumask_next((cpu), cpu_possible_mask))                        \
		if (leaf_node_cpu_bit(rnp, cpu) & (mask))

static inline unsigned long rcu_rnp_online_cpus(struct rcu_node *rnp)
{
	return racy_read(rnp->qsmaskinitnext);
}

extern "C" {
/* tree_boot.cpp: publishes the new grace-period thread, or stops the boot if there is none. */
void rcu_publish_gp_kthread(struct task_struct *t);
}
