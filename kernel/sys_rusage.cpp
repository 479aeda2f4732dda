/*
 * What processes consumed: getrusage gathers the CPU time, context
 * switches, faults, block I/O and peak resident size of a thread, of a
 * whole process (its living threads plus the totals its dead threads
 * left in signal_struct) or of its waited-for children; times reports
 * the process's and its children's CPU time in clock ticks.
 */
#include <asm/memory.h>
#include <asm/uaccess.h>
#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/jiffies.h>
#include <tovek/resource.h>
#include <tovek/sched.h>
#include <tovek/sched/cputime.h>
#include <tovek/sched/mm.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/thread_group.h>
#include <tovek/spinlock.h>
#include <tovek/string.h>
#include <tovek/syscalls.h>
#include <tovek/time64.h>

namespace {

/* One thread's own counts; storage I/O in 512-byte blocks. */
void accumulate_thread_rusage(struct task_struct *t, struct rusage *r)
{
	r->ru_nvcsw += static_cast<long>(t->nvcsw);
	r->ru_nivcsw += static_cast<long>(t->nivcsw);
	r->ru_minflt += static_cast<long>(t->min_flt);
	r->ru_majflt += static_cast<long>(t->maj_flt);
	r->ru_inblock += static_cast<long>(t->ioac.read_bytes / 512);
	r->ru_oublock += static_cast<long>(t->ioac.write_bytes / 512);
}

struct __kernel_old_timeval to_timeval(u64 ns)
{
	struct timeval tv = ns_to_timeval(static_cast<s64>(ns));
	return { tv.tv_sec, tv.tv_usec };
}

/* The group's and its children's totals, under p's handler lock; false when p has none left. */
bool gather_group_rusage(struct task_struct *p, int who, struct rusage *r, u64 *utime, u64 *stime,
			 unsigned long *maxrss) __no_lock_check("__lock_task_sighand returns the table locked")
{
	unsigned long flags;
	struct sighand_struct *sighand = __lock_task_sighand(p, &flags);
	if (!sighand)
		return false;
	struct signal_struct *sig = p->signal;
	switch (who) {
	case RUSAGE_BOTH:
	case RUSAGE_CHILDREN:
		*utime = sig->cutime;
		*stime = sig->cstime;
		r->ru_nvcsw = static_cast<long>(sig->cnvcsw);
		r->ru_nivcsw = static_cast<long>(sig->cnivcsw);
		r->ru_minflt = static_cast<long>(sig->cmin_flt);
		r->ru_majflt = static_cast<long>(sig->cmaj_flt);
		r->ru_inblock = static_cast<long>(sig->cinblock);
		r->ru_oublock = static_cast<long>(sig->coublock);
		*maxrss = sig->cmaxrss;
		if (who == RUSAGE_CHILDREN)
			break;
		[[fallthrough]];
	case RUSAGE_SELF: {
		u64 tgutime, tgstime;
		thread_group_cputime_adjusted(p, &tgutime, &tgstime);
		*utime += tgutime;
		*stime += tgstime;
		r->ru_nvcsw += static_cast<long>(sig->nvcsw);
		r->ru_nivcsw += static_cast<long>(sig->nivcsw);
		r->ru_minflt += static_cast<long>(sig->min_flt);
		r->ru_majflt += static_cast<long>(sig->maj_flt);
		r->ru_inblock += static_cast<long>(sig->inblock);
		r->ru_oublock += static_cast<long>(sig->oublock);
		if (*maxrss < sig->maxrss)
			*maxrss = sig->maxrss;
		// The handler lock keeps threads from leaving the list (and
		// folding their counts into sig) while we add them up.
		struct task_struct *t;
		for_each_thread(p, t)
			accumulate_thread_rusage(t, r);
		break;
	}
	default:
		BUG();
	}
	spin_unlock_irqrestore(&sighand->siglock, flags);
	return true;
}

} // namespace

extern "C" {

void getrusage(struct task_struct *p, int who, struct rusage *r)
{
	memset(r, 0, sizeof(*r));
	u64 utime = 0, stime = 0;
	unsigned long maxrss = 0;

	if (who == RUSAGE_THREAD) {
		task_cputime_adjusted(p, &utime, &stime);
		accumulate_thread_rusage(p, r);
		maxrss = READ_ONCE(p->signal->maxrss);
	} else if (!gather_group_rusage(p, who, r, &utime, &stime, &maxrss)) {
		return; // reaped already: nothing to report
	}

	r->ru_utime = to_timeval(utime);
	r->ru_stime = to_timeval(stime);
	// The children's peak is their own: the address space is the process's.
	if (who != RUSAGE_CHILDREN) {
		if (struct mm_struct *mm = get_task_mm(p)) {
			setmax_mm_hiwater_rss(&maxrss, mm);
			mmput(mm);
		}
	}
	r->ru_maxrss = static_cast<long>(maxrss * (PAGE_SIZE / 1024));
}

long sys_getrusage(int who, struct rusage *ru)
{
	if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
		return -EINVAL;
	struct rusage r;
	getrusage(current, who, &r);
	return copy_to_user(ru, &r, sizeof(r)) ? -EFAULT : 0;
}

long sys_times(struct tms *tbuf)
{
	if (tbuf) {
		u64 tgutime, tgstime, cutime, cstime;
		thread_group_cputime_adjusted(current, &tgutime, &tgstime);
		{
			// Reaped children's times are added under this lock.
			spin_irq_guard g(&current->sighand->siglock);
			cutime = current->signal->cutime;
			cstime = current->signal->cstime;
		}
		struct tms tmp = {
			.tms_utime = static_cast<__kernel_clock_t>(nsec_to_clock_t(tgutime)),
			.tms_stime = static_cast<__kernel_clock_t>(nsec_to_clock_t(tgstime)),
			.tms_cutime = static_cast<__kernel_clock_t>(nsec_to_clock_t(cutime)),
			.tms_cstime = static_cast<__kernel_clock_t>(nsec_to_clock_t(cstime)),
		};
		if (copy_to_user(tbuf, &tmp, sizeof(tmp)))
			return -EFAULT;
	}
	return static_cast<long>(jiffies_64_to_clock_t(get_jiffies_64()));
}

} // extern "C"

SYSCALL_WRAPPER(getrusage, sys_getrusage)
SYSCALL_WRAPPER(times, sys_times)
