/*
 * sysinfo and getcpu: the system-wide memory, load and uptime figures,
 * and the CPU and memory node the caller runs on.
 */
#include <asm/uaccess.h>
#include <tovek/errno.h>
#include <tovek/mm.h>
#include <tovek/sched.h>
#include <tovek/sched/loadavg.h>
#include <tovek/sched/signal.h>
#include <tovek/string.h>
#include <tovek/syscalls.h>
#include <tovek/time64.h>
#include <tovek/timekeeping.h>
#include <tovek/topology.h>
#include <uapi/tovek/sysinfo.h>

namespace {

/*
 * A unit of one byte spares user space the multiplication when every
 * figure fits in bytes, which is whenever RAM plus swap does.
 */
void sysinfo_in_bytes(struct sysinfo *info)
{
	unsigned long mem_total, bytes;
	if (__builtin_add_overflow(info->totalram, info->totalswap, &mem_total) ||
	    __builtin_mul_overflow(mem_total, static_cast<unsigned long>(info->mem_unit), &bytes))
		return;
	unsigned long unit = info->mem_unit;
	info->mem_unit = 1;
	info->totalram *= unit;
	info->freeram *= unit;
	info->sharedram *= unit;
	info->bufferram *= unit;
	info->totalswap *= unit;
	info->freeswap *= unit;
	info->totalhigh *= unit;
	info->freehigh *= unit;
}

void do_sysinfo(struct sysinfo *info)
{
	memset(info, 0, sizeof(*info));

	// Every task lives in the initial time namespace, whose boot offset is zero.
	struct timespec64 tp = ns_to_timespec64(ktime_get_boottime());
	info->uptime = tp.tv_sec + (tp.tv_nsec ? 1 : 0);

	get_avenrun(info->loads, 0, SI_LOAD_SHIFT - FSHIFT);
	info->procs = static_cast<u16>(racy_read(nr_threads));

	si_meminfo(info);
	// PENDING(reclaim): the swap figures, once there is swap (none now: zero is the truth).
	info->totalswap = 0;
	info->freeswap = 0;
	sysinfo_in_bytes(info);
}

} // namespace

extern "C" {

long sys_sysinfo(struct sysinfo *info)
{
	struct sysinfo val;
	do_sysinfo(&val);
	if (copy_to_user(info, &val, sizeof(val)))
		return -EFAULT;
	return 0;
}

/* Both pointers are tried, so a bad one does not keep the other unwritten. */
long sys_getcpu(unsigned int *cpup, unsigned int *nodep, void *)
{
	bool fault = false;
	unsigned int cpu = raw_smp_processor_id();
	if (cpup)
		fault |= copy_to_user(cpup, &cpu, sizeof(cpu)) != 0;
	if (nodep) {
		unsigned int node = static_cast<unsigned int>(cpu_to_node(static_cast<int>(cpu)));
		fault |= copy_to_user(nodep, &node, sizeof(node)) != 0;
	}
	return fault ? -EFAULT : 0;
}

} // extern "C"

SYSCALL_WRAPPER(sysinfo, sys_sysinfo)
SYSCALL_WRAPPER(getcpu, sys_getcpu)
