/*
 * A task's hold on its address space: a reference taken through the
 * task, the guarded form for inspecting another task, the release at exit
 * and exec, and the task's executable. The task lock keeps task->mm
 * stable against exit and exec.
 */
#include <asm/uaccess.h>
#include <tovek/completion.h>
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/ptrace.h>
#include <tovek/rwsem.h>
#include <tovek/sched.h>
#include <tovek/sched/mm.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/task.h>

namespace {

void complete_vfork_done(struct task_struct *tsk)
{
	task_lock(tsk);
	struct completion *vfork = tsk->vfork_done;
	if (vfork) {
		tsk->vfork_done = nullptr;
		complete(vfork);
	}
	task_unlock(tsk);
}

} // namespace

extern "C" {

struct mm_struct *get_task_mm(struct task_struct *task)
{
	task_lock(task);
	struct mm_struct *mm = task->mm;
	// A kernel thread's mm is one it borrows, not its own.
	if (mm && (task->flags & PF_KTHREAD))
		mm = nullptr;
	if (mm)
		mmget(mm);
	task_unlock(task);
	return mm;
}

/*
 * The exec lock makes the check and the reference refer to the same
 * program image, across an exec that would change the answer.
 */
struct mm_struct *mm_access(struct task_struct *task, unsigned int mode)
{
	int err = down_read_killable(&task->signal->exec_update_lock);
	if (err)
		return static_cast<struct mm_struct *>(ERR_PTR(err));
	struct mm_struct *mm = get_task_mm(task);
	if (mm && mm != current->mm && !ptrace_may_access(task, mode)) {
		mmput(mm);
		mm = static_cast<struct mm_struct *>(ERR_PTR(-EACCES));
	}
	up_read(&task->signal->exec_update_lock);
	return mm;
}

void mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
	// A thread asked to be told of its end: other users of the address
	// space may wait on the word. A group core dump still reads the
	// thread as it was, and a last user leaves nobody to tell.
	if (mm && tsk->clear_child_tid) {
		if (!(tsk->signal->flags & SGF_GROUP_COREDUMP) && atomic_read(&mm->mm_users) > 1) {
			const u32 zero = 0;
			// A fault leaves the word alone: it is the thread's own word.
			(void)copy_to_user(tsk->clear_child_tid, &zero, sizeof(zero));
			// PENDING(futex): waking one waiter on the word (FUTEX_WAKE, 1).
		}
		tsk->clear_child_tid = nullptr;
	}
	// The vfork parent resumes once the child has let go.
	if (tsk->vfork_done)
		complete_vfork_done(tsk);
}

void exit_mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
	// PENDING(futex): futex_exit_release (robust and PI futexes) first.
	mm_release(tsk, mm);
}

void exec_mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
	// PENDING(futex): futex_exec_release (robust and PI futexes) first.
	mm_release(tsk, mm);
}

struct file *get_task_exe_file(struct task_struct *task)
{
	struct file *exe_file = nullptr;
	task_lock(task);
	struct mm_struct *mm = task->mm;
	if (mm && !(task->flags & PF_KTHREAD))
		exe_file = get_mm_exe_file(mm);
	task_unlock(task);
	return exe_file;
}

} // extern "C"
