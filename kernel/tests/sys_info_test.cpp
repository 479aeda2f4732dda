/*
 * sysinfo and getcpu: the figures sysinfo reports and their unit, and
 * the CPU and node getcpu writes.
 */
#include <tovek/cpumask.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/ktest_syscall.h>
#include <tovek/mm.h>
#include <tovek/sched.h>
#include <tovek/sched/loadavg.h>
#include <tovek/sched/signal.h>
#include <tovek/string.h>
#include <tovek/syscalls.h>
#include <tovek/timekeeping.h>
#include <tovek/topology.h>
#include <uapi/tovek/sysinfo.h>

namespace {
long boot_seconds_rounded_up(void)
{
	s64 ns = ktime_get_boottime();
	return static_cast<long>((ns + NSEC_PER_SEC - 1) / NSEC_PER_SEC);
}
} // namespace

/* RAM and swap of this machine fit in bytes: the unit is one byte. */
KTEST(sys_info, sysinfo_reports_bytes_when_ram_and_swap_fit)
{
	struct sysinfo info;
	memset(&info, 0xa5, sizeof(info));
	long before = boot_seconds_rounded_up();
	int threads_before = racy_read(nr_threads);
	unsigned long loads_before[3];
	get_avenrun(loads_before, 0, SI_LOAD_SHIFT - FSHIFT);
	ASSERT_EQ(ktest_syscall(__NR_sysinfo, reinterpret_cast<u64>(&info)), 0L);
	long after = boot_seconds_rounded_up();
	int threads_after = racy_read(nr_threads);

	EXPECT_EQ(info.mem_unit, 1u);
	EXPECT_EQ(info.totalram, totalram_pages() * PAGE_SIZE);
	EXPECT_TRUE(info.freeram > 0 && info.freeram <= info.totalram);
	EXPECT_EQ(info.freeram % PAGE_SIZE, 0ul);
	EXPECT_LE(info.sharedram, info.totalram);
	EXPECT_EQ(info.totalswap, 0ul);
	EXPECT_EQ(info.freeswap, 0ul);
	EXPECT_EQ(info.totalhigh, 0ul);
	EXPECT_EQ(info.freehigh, 0ul);
	// The record is zeroed first: no padding carries stale bytes out.
	EXPECT_EQ(info.pad, 0u);

	EXPECT_TRUE(before <= info.uptime && info.uptime <= after);
	EXPECT_TRUE(info.uptime > 0);
	EXPECT_TRUE(info.procs == static_cast<u16>(threads_before) || info.procs == static_cast<u16>(threads_after));
	// Loads move every five seconds: the reading matches the one before or after.
	unsigned long loads_after[3];
	get_avenrun(loads_after, 0, SI_LOAD_SHIFT - FSHIFT);
	for (int i = 0; i < 3; i++)
		EXPECT_TRUE(info.loads[i] == loads_before[i] || info.loads[i] == loads_after[i]);
}

KTEST(sys_info, sysinfo_to_a_bad_address_faults)
{
	EXPECT_EQ(sys_sysinfo(reinterpret_cast<struct sysinfo *>(16)), static_cast<long>(-EFAULT));
}

KTEST(sys_info, getcpu_writes_the_current_cpu_and_node)
{
	unsigned int cpu = ~0u, node = ~0u;
	// Held on one CPU, the answer must be that CPU.
	migrate_disable();
	long ret = ktest_syscall(__NR_getcpu, reinterpret_cast<u64>(&cpu), reinterpret_cast<u64>(&node), 0);
	unsigned int here = raw_smp_processor_id();
	migrate_enable();
	ASSERT_EQ(ret, 0L);
	EXPECT_EQ(cpu, here);
	EXPECT_EQ(node, static_cast<unsigned int>(cpu_to_node(static_cast<int>(here))));

	// Either pointer may be left out.
	cpu = ~0u;
	EXPECT_EQ(sys_getcpu(&cpu, nullptr, nullptr), 0L);
	EXPECT_TRUE(cpu_online(cpu));
	node = ~0u;
	EXPECT_EQ(sys_getcpu(nullptr, &node, nullptr), 0L);
	EXPECT_EQ(node, 0u);
}

/* A bad pointer does not keep the other one from being written. */
KTEST(sys_info, getcpu_tries_both_pointers)
{
	unsigned int cpu = ~0u, node = ~0u;
	auto *bad = reinterpret_cast<unsigned int *>(16);
	EXPECT_EQ(sys_getcpu(bad, &node, nullptr), static_cast<long>(-EFAULT));
	EXPECT_EQ(node, 0u);
	EXPECT_EQ(sys_getcpu(&cpu, bad, nullptr), static_cast<long>(-EFAULT));
	EXPECT_TRUE(cpu_online(cpu));
}
