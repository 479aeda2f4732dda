/*
 * A walk over the processes below one thread group, for callers that
 * must visit a whole subtree (the child-subreaper option).
 */
#include <tovek/list.h>
#include <tovek/sched.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/task.h>

extern "C" void walk_process_tree(struct task_struct *top, proc_visitor visitor, void *data)
{
	struct task_struct *leader, *parent, *child;
	int res;

	read_lock(&tasklist_lock);
	leader = top = top->group_leader;
down:
	// Every thread of the group has children of its own.
	list_for_each_entry(parent, &leader->signal->thread_head, thread_node) {
		list_for_each_entry(child, &parent->children, sibling) {
			res = visitor(child, data);
			if (res) {
				if (res < 0)
					goto out;
				leader = child;
				goto down;
			}
up:;
		}
	}

	if (leader != top) {
		// Back in the group above, at the sibling after the group just done.
		child = leader;
		parent = child->real_parent;
		leader = parent->group_leader;
		goto up;
	}
out:
	read_unlock(&tasklist_lock);
}
