/*
 * The ptrace access policy, seen through mm_access: which ids must
 * match, when the target's dumpable mode or capabilities ask for
 * CAP_SYS_PTRACE, and the modes the check refuses outright. The runner
 * (a kernel thread) is the caller, on the credentials of each case; the
 * target is a task record with its own credentials and address space.
 */
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/mm_types.h>
#include <tovek/panic.h>
#include <tovek/ptrace.h>
#include <tovek/rwsem.h>
#include <tovek/sched.h>
#include <tovek/sched/coredump.h>
#include <tovek/sched/mm.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/task.h>
#include <tovek/spinlock.h>
#include <tovek/string.h>
#include <tovek/user_namespace.h>
#include "cred_fixture.h"

namespace {

struct mm_struct_storage target_mm_storage = MM_STRUCT_STORAGE_INIT(target_mm_storage);

/* A process of its own: task, group and address space, on cred, with the given dumpable mode. */
struct target_task {
	struct task_struct task;
	struct signal_struct signal;

	target_task(const struct cred *cred, int dumpable)
	{
		memset(static_cast<void *>(&task), 0, sizeof(task));
		memset(static_cast<void *>(&signal), 0, sizeof(signal));
		spin_lock_init(&task.alloc_lock);
		init_rwsem(&signal.exec_update_lock);
		task.signal = &signal;
		task.real_cred = task.cred = cred;
		struct mm_struct *mm = &target_mm_storage.mm;
		memset(static_cast<void *>(mm), 0, sizeof(*mm));
		atomic_set(&mm->mm_users, 1);
		atomic_set(&mm->mm_count, 1);
		mm->mm_qv = &target_mm_storage.qv;
		mm->user_ns = &init_user_ns;
		mm->flags = static_cast<unsigned long>(dumpable);
		task.mm = mm;
	}
	target_task(const target_task &) = delete;
	target_task &operator=(const target_task &) = delete;

	/* 0 when mm_access handed out the address space (the reference is given back), else its error. */
	long access(unsigned int mode)
	{
		struct mm_struct *mm = mm_access(&task, mode);
		if (IS_ERR(mm))
			return PTR_ERR(mm);
		if (mm != task.mm)
			return -EINVAL;
		atomic_dec(&mm->mm_users);
		return 0;
	}
};

constexpr kernel_cap_t ptrace_cap = { { 1u << CAP_SYS_PTRACE, 0 } };
constexpr kernel_cap_t kill_cap = { { 1u << CAP_KILL, 0 } };

} // namespace

static const struct {
	const char *what;
	uid_t target_uid;
	int dumpable;
	kernel_cap_t caller_caps, target_caps;
	unsigned int mode;
	long ret;
} accesses[] = {
	{ "the same user's dumpable process", 1000, SUID_DUMP_USER, {}, {}, PTRACE_MODE_READ_FSCREDS, 0 },
	{ "attaching to it with real ids", 1000, SUID_DUMP_USER, {}, {}, PTRACE_MODE_ATTACH_REALCREDS, 0 },
	{ "a root process", 0, SUID_DUMP_USER, {}, {}, PTRACE_MODE_READ_FSCREDS, -EACCES },
	{ "a non-dumpable process of the same user", 1000, SUID_DUMP_DISABLE, {}, {},
	  PTRACE_MODE_READ_FSCREDS, -EACCES },
	{ "one dumpable for root only", 1000, SUID_DUMP_ROOT, {}, {}, PTRACE_MODE_ATTACH_REALCREDS, -EACCES },
	{ "a root process with CAP_SYS_PTRACE", 0, SUID_DUMP_USER, ptrace_cap, {}, PTRACE_MODE_READ_FSCREDS, 0 },
	{ "a non-dumpable one with CAP_SYS_PTRACE", 1000, SUID_DUMP_DISABLE, ptrace_cap, {},
	  PTRACE_MODE_ATTACH_REALCREDS, 0 },
	{ "the same user holding capabilities the caller lacks", 1000, SUID_DUMP_USER, {}, kill_cap,
	  PTRACE_MODE_READ_REALCREDS, -EACCES },
	{ "no mode of credentials", 1000, SUID_DUMP_USER, ptrace_cap, {}, PTRACE_MODE_READ, -EACCES },
	{ "both modes of credentials", 1000, SUID_DUMP_USER, ptrace_cap, {},
	  PTRACE_MODE_READ | PTRACE_MODE_FSCREDS | PTRACE_MODE_REALCREDS, -EACCES },
};

KTEST_TABLE(ptrace_access, mm_access_follows_the_policy, accesses, c)
{
	test_cred caller(1000, 1000, c.caller_caps), target(c.target_uid, c.target_uid, c.target_caps);
	target_task tgt(&target.cred, c.dumpable);
	unsigned long saved_taint = tainted_mask;
	ktest_capture_start();
	long ret;
	{
		scoped_cred as(&caller.cred);
		ret = tgt.access(c.mode);
	}
	ktest_capture_stop();
	tainted_mask = saved_taint;
	EXPECT_EQ(ret, c.ret);
	EXPECT_EQ(atomic_read(&tgt.task.mm->mm_users), 1);
	// Only a mode without exactly one kind of ids is a caller's bug worth a warning.
	bool bad_mode = !(c.mode & PTRACE_MODE_FSCREDS) == !(c.mode & PTRACE_MODE_REALCREDS);
	EXPECT_EQ(ktest_capture_count("denying ptrace access check without PTRACE_MODE_*CREDS\n"),
		  bad_mode ? 1 : 0);
}

/* One's own address space is always one's own, whoever owns the task record. */
KTEST(ptrace_access, own_address_space_is_always_allowed)
{
	unprivileged_cred caller;
	target_task tgt(&init_cred, SUID_DUMP_DISABLE);
	scoped_cred as(&caller.cred);
	struct mm_struct *saved = current->mm;
	current->mm = tgt.task.mm;
	long ret = tgt.access(PTRACE_MODE_ATTACH_REALCREDS);
	current->mm = saved;
	EXPECT_EQ(ret, 0L);
}

/* The file-system ids or the real ids are compared, as the mode says; every id of the target counts. */
KTEST(ptrace_access, the_mode_chooses_which_ids_compare)
{
	test_cred caller(0, 0, CAP_EMPTY_SET), target(1000, 1000, CAP_EMPTY_SET);
	caller.cred.fsuid = KUIDT_INIT(1000);
	caller.cred.fsgid = KGIDT_INIT(1000);
	target_task tgt(&target.cred, SUID_DUMP_USER);
	scoped_cred as(&caller.cred);
	EXPECT_EQ(tgt.access(PTRACE_MODE_READ_FSCREDS), 0L);
	EXPECT_EQ(tgt.access(PTRACE_MODE_READ_REALCREDS), static_cast<long>(-EACCES));

	// A target that changed its saved uid or effective gid is another user's.
	target.cred.suid = KUIDT_INIT(0);
	EXPECT_EQ(tgt.access(PTRACE_MODE_READ_FSCREDS), static_cast<long>(-EACCES));
	target.cred.suid = KUIDT_INIT(1000);
	target.cred.egid = KGIDT_INIT(0);
	EXPECT_EQ(tgt.access(PTRACE_MODE_READ_FSCREDS), static_cast<long>(-EACCES));
}

/* A thread of the caller's own process is always open to it; a task without an address space needs the capability. */
KTEST(ptrace_access, own_process_and_tasks_without_an_address_space)
{
	unprivileged_cred caller;
	test_cred same_user(1000, 1000, CAP_EMPTY_SET);
	target_task tgt(&init_cred, SUID_DUMP_DISABLE);
	scoped_cred as(&caller.cred);

	tgt.task.signal = current->signal;
	EXPECT_TRUE(ptrace_may_access(&tgt.task, PTRACE_MODE_ATTACH_REALCREDS));
	tgt.task.signal = &tgt.signal;
	EXPECT_FALSE(ptrace_may_access(&tgt.task, PTRACE_MODE_ATTACH_REALCREDS));

	tgt.task.real_cred = &same_user.cred;
	tgt.task.mm = nullptr;
	task_lock(&tgt.task);
	EXPECT_EQ(__ptrace_may_access(&tgt.task, PTRACE_MODE_READ_FSCREDS), -EPERM);
	task_unlock(&tgt.task);
	test_cred tracer(1000, 1000, ptrace_cap);
	scoped_cred with_cap(&tracer.cred);
	EXPECT_TRUE(ptrace_may_access(&tgt.task, PTRACE_MODE_READ_FSCREDS | PTRACE_MODE_NOAUDIT));
	// The check does not count as using privilege.
	EXPECT_FALSE(current->flags & PF_SUPERPRIV);
}

/* What exec asks: the tracer's privilege as saved at attach, not its present one. */
KTEST(ptrace_access, ptracer_capable_asks_the_saved_credentials)
{
	unprivileged_cred plain;
	test_cred tracer(1000, 1000, ptrace_cap);
	target_task tgt(&plain.cred, SUID_DUMP_USER);
	EXPECT_TRUE(ptracer_capable(&tgt.task, &init_user_ns));
	tgt.task.ptracer_cred = &plain.cred;
	{
		// The caller's own privilege does not count.
		scoped_cred as(&tracer.cred);
		EXPECT_FALSE(ptracer_capable(&tgt.task, &init_user_ns));
	}
	tgt.task.ptracer_cred = &tracer.cred;
	EXPECT_TRUE(ptracer_capable(&tgt.task, &init_user_ns));
}
