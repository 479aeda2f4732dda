/* The PSTATE line of the register dump, for both execution states. */
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>

static const struct {
	u64 pstate;
	const char *line;
} pstate_lines[] = {
	{ 0x600003c5, "pstate: 600003c5 (nZCv DAIF -PAN -UAO BTYPE=--)\n" },
	{ 0x90c00c00, "pstate: 90c00c00 (NzcV daif +PAN +UAO BTYPE=j-)\n" },
	{ 0x00000405, "pstate: 00000405 (nzcv daif -PAN -UAO BTYPE=jc)\n" },
	{ 0x00000805, "pstate: 00000805 (nzcv daif -PAN -UAO BTYPE=-c)\n" },
	{ 0x08000230, "pstate: 08000230 (nzcv Q T32 BE aif)\n" },	// AArch32 user
	{ 0xf00001d0, "pstate: f00001d0 (NZCV q A32 LE AIF)\n" },
};

KTEST_TABLE(process, show_regs_pstate_line, pstate_lines, c)
{
	struct pt_regs regs = {};
	regs.pstate = c.pstate;

	ktest_capture_start();
	__show_regs(&regs);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count(c.line), 1);
}
