/*
 * Crash scenarios for the boots that must end in a panic: the runner
 * names one with "ktest.crash=NAME" and checks what the console shows.
 */
#include "el0_harness.h"
#include <asm/exception.h>
#include <asm/io.h>
#include <asm/memory.h>
#include <asm/sections.h>
#include <asm/stacktrace.h>
#include <asm/sysreg.h>
#include <tovek/bug.h>
#include <tovek/kernel.h>
#include <tovek/sched.h>
#include <tovek/signal.h>
#include <tovek/string.h>

extern "C" {
noinline void ktest_crash_bug_site(void);
noinline void ktest_crash_run(const char *name) __noreturn;
/* The panic path's own scenarios (kernel/tests/panic_crash.cpp); returns if none matches. */
void ktest_crash_panic(const char *name);
/* The slab allocator's scenarios (mm/tests/slab_crash.cpp); returns if none matches. */
void ktest_crash_slab(const char *name);
/* RCU's scenarios (kernel/rcu/tests/rcu_crash.cpp); returns if none matches. */
void ktest_crash_rcu(const char *name);
/* Stopping the other CPUs in a panic (smp_stop_crash.cpp); returns if none matches. */
void ktest_crash_smp(const char *name);
/* Capability checks (kernel/tests/capability_crash.cpp); returns if none matches. */
void ktest_crash_capability(const char *name);
}

/* A kernel BUG: the oops, its call trace, then the end of the boot task. */
extern "C" noinline void ktest_crash_bug_site(void)
{
	BUG();
}

/* An exception whose frame would cross the bottom of the task stack. */
static noinline void crash_stack_overflow(void)
{
	unsigned long sp = task_stack_page(current) + 64;
	asm volatile("mov sp, %0\n\tudf #0x5a" : : "r"(sp) : "memory");
}

/*
 * A real interrupt with no root handler: a software-generated interrupt
 * to this CPU through the GICv3 of QEMU's virt machine (distributor at
 * 0x08000000, this CPU's redistributor at 0x080a0000), mapped for this
 * boot only.
 */
#define TEST_GICD 0x800000UL
#define TEST_GICR_RD 0x810000UL
#define TEST_GICR_SGI 0x820000UL

static volatile void *gic(unsigned long addr)
{
	return reinterpret_cast<volatile void *>(addr);
}

static noinline void crash_irq_without_handler(void)
{
	ttbr0_map_device_for_test(TEST_GICD, 0x08000000);
	ttbr0_map_device_for_test(TEST_GICR_RD, 0x080a0000);
	ttbr0_map_device_for_test(TEST_GICR_SGI, 0x080b0000);

	writel(readl(gic(TEST_GICR_RD + 0x14)) & ~2u, gic(TEST_GICR_RD + 0x14));	// GICR_WAKER
	while (readl(gic(TEST_GICR_RD + 0x14)) & 4)
		;
	writel(1, gic(TEST_GICR_SGI + 0x80));	// SGI 0 in group 1
	writel(0xa0, gic(TEST_GICR_SGI + 0x400));	// its priority
	writel(1, gic(TEST_GICR_SGI + 0x100));	// enabled
	writel(0x12, gic(TEST_GICD));		// ARE, group 1 enabled
	while (readl(gic(TEST_GICD)) & (1u << 31))
		;
	write_sysreg(read_sysreg(s3_0_c12_c12_5) | 1, s3_0_c12_c12_5);	// ICC_SRE_EL1.SRE
	isb();
	write_sysreg(0xf0, s3_0_c4_c6_0);	// ICC_PMR_EL1
	write_sysreg(1, s3_0_c12_c12_7);	// ICC_IGRPEN1_EL1
	isb();
	write_sysreg(1, s3_0_c12_c11_5);	// ICC_SGI1R_EL1: SGI 0 to CPU 0
	isb();
	asm volatile("msr daifclr, #2" : : : "memory");
	for (;;)
		wfi();
}

/* A kernel load that nothing repairs: the oops names the address and decodes the abort. */
static noinline void crash_kernel_load(unsigned long addr)
{
	u64 value = *reinterpret_cast<volatile u64 *>(addr);
	panic("ktest: the load from %016lx returned %llx", addr, static_cast<unsigned long long>(value));
}

/* A store to kernel text, which is mapped read-only: the value written is the one there. */
static noinline void crash_write_kernel_text(void)
{
	auto *insn = reinterpret_cast<volatile u32 *>(_stext);
	*insn = *insn;
	panic("ktest: the write to kernel text at %p went through", _stext);
}

/* The same store through the linear map's alias of text, read-only once the CPUs are up. */
static noinline void crash_write_text_alias(void)
{
	auto *insn = static_cast<volatile u32 *>(__va(__pa_symbol(_stext)));
	*insn = *insn;
	panic("ktest: the write to the linear alias of kernel text at %p went through", insn);
}

/* The debug fault table has eight entries: a ninth is a caller's bug. */
static noinline void crash_hook_debug_fault_code_9th(void)
{
	hook_debug_fault_code(8, nullptr, SIGTRAP, TRAP_BRKPT, "ktest");
}

extern "C" void ktest_crash_run(const char *name)
{
	if (!strcmp(name, "bug"))
		ktest_crash_bug_site();
	else if (!strcmp(name, "stack-overflow"))
		crash_stack_overflow();
	else if (!strcmp(name, "irq-without-handler"))
		crash_irq_without_handler();
	else if (!strcmp(name, "fault-null"))
		crash_kernel_load(0xffff);
	else if (!strcmp(name, "fault-paging-request"))
		crash_kernel_load(0x10000);
	else if (!strcmp(name, "fault-kernel-address"))
		crash_kernel_load(0xffff7ffffffe0000UL);
	else if (!strcmp(name, "write-kernel-text"))
		crash_write_kernel_text();
	else if (!strcmp(name, "write-text-alias"))
		crash_write_text_alias();
	else if (!strcmp(name, "hook-debug-fault-code-8"))
		crash_hook_debug_fault_code_9th();
	else
		ktest_crash_panic(name);
	ktest_crash_slab(name);
	ktest_crash_rcu(name);
	ktest_crash_smp(name);
	ktest_crash_capability(name);
	panic("ktest: no crash scenario \"%s\" (or it returned)", name);
}
