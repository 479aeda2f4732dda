/* What the exit path's files share among themselves. */
#pragma once

struct task_struct;

/* Reparents tsk's children, tells its parent, and releases what nobody will wait for. */
void exit_notify(struct task_struct *tsk, bool group_dead);
