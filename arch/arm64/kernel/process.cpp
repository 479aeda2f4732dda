/*
 * Power-off, restart and halt, and the register dump of crash reports.
 * PENDING: stopping the other CPUs (SMP bring-up) before halt, power-off
 * and restart.
 */
#include <tovek/kernel.h>
#include <tovek/reboot.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include <asm/sysreg.h>

extern "C" {

void machine_halt(void)
{
	local_daif_mask();
	for (;;)
		wfi();
}

void machine_power_off(void)
{
	local_daif_mask();
	if (pm_power_off)
		pm_power_off();
	// Declared not to return, so a machine still running halts here.
	machine_halt();
}

void machine_restart(const char *cmd)
{
	local_daif_mask();
	// PENDING: stopping the other CPUs (SMP bring-up) and the EFI reset
	// (EFI runtime services) come first.
	do_kernel_restart(cmd);
	pr_emerg("Reboot failed -- System halted\n");
	machine_halt();
}

static void print_pstate(const struct pt_regs *regs)
{
	u64 pstate = regs->pstate;
	const char nzcv[] = {
		pstate & PSR_N_BIT ? 'N' : 'n', pstate & PSR_Z_BIT ? 'Z' : 'z',
		pstate & PSR_C_BIT ? 'C' : 'c', pstate & PSR_V_BIT ? 'V' : 'v', '\0',
	};

	if (compat_user_mode(regs)) {
		printk("pstate: %08llx (%s %c %s %s %c%c%c)\n", static_cast<unsigned long long>(pstate), nzcv,
		       pstate & PSR_AA32_Q_BIT ? 'Q' : 'q', pstate & PSR_AA32_T_BIT ? "T32" : "A32",
		       pstate & PSR_AA32_E_BIT ? "BE" : "LE", pstate & PSR_AA32_A_BIT ? 'A' : 'a',
		       pstate & PSR_AA32_I_BIT ? 'I' : 'i', pstate & PSR_AA32_F_BIT ? 'F' : 'f');
	} else {
		static constexpr const char *const btypes[] = { "--", "jc", "-c", "j-" };
		const char *btype_str = btypes[(pstate & PSR_BTYPE_MASK) >> PSR_BTYPE_SHIFT];

		printk("pstate: %08llx (%s %c%c%c%c %cPAN %cUAO BTYPE=%s)\n",
		       static_cast<unsigned long long>(pstate), nzcv,
		       pstate & PSR_D_BIT ? 'D' : 'd', pstate & PSR_A_BIT ? 'A' : 'a',
		       pstate & PSR_I_BIT ? 'I' : 'i', pstate & PSR_F_BIT ? 'F' : 'f',
		       pstate & PSR_PAN_BIT ? '+' : '-', pstate & PSR_UAO_BIT ? '+' : '-', btype_str);
	}
}

void __show_regs(struct pt_regs *regs)
{
	int i, top_reg;
	u64 lr, sp;

	if (compat_user_mode(regs)) {
		lr = regs->regs[14];
		sp = regs->regs[13];
		top_reg = 12;
	} else {
		lr = regs->regs[30];
		sp = regs->sp;
		top_reg = 29;
	}

	show_regs_print_info(KERN_DEFAULT);
	print_pstate(regs);

	if (!user_mode(regs)) {
		printk("pc : %pS\n", reinterpret_cast<void *>(regs->pc));
		printk("lr : %pS\n", reinterpret_cast<void *>(lr));
	} else {
		printk("pc : %016llx\n", static_cast<unsigned long long>(regs->pc));
		printk("lr : %016llx\n", static_cast<unsigned long long>(lr));
	}
	printk("sp : %016llx\n", static_cast<unsigned long long>(sp));
	if (irqs_masked_by_priority())
		printk("pmr_save: %08llx\n", static_cast<unsigned long long>(regs->pmr_save));

	// Two per line from the top; an odd top register pairs with the next one down.
	i = top_reg;
	while (i >= 0) {
		printk("x%-2d: %016llx ", i, static_cast<unsigned long long>(regs->regs[i]));
		i--;
		if (i % 2 == 0) {
			pr_cont("x%-2d: %016llx ", i, static_cast<unsigned long long>(regs->regs[i]));
			i--;
		}
		pr_cont("\n");
	}
}

void show_regs(struct pt_regs *regs)
{
	__show_regs(regs);
	dump_backtrace(regs, nullptr);
}

}
