/* Which kernel signals carry the plain fault record. */
#include <tovek/ktest.h>
#include <tovek/signal.h>

static const struct {
	int sig, code;
	bool fault;
} layouts[] = {
	{ SIGILL, ILL_ILLOPC, true },	{ SIGILL, 11, true },	  { SIGILL, 12, false },
	{ SIGTRAP, TRAP_BRKPT, true },	{ SIGTRAP, 5, true },	  { SIGTRAP, 6, false },
	{ SIGSEGV, SEGV_MAPERR, true }, { SIGSEGV, 3, false },	  { SIGSEGV, 4, false },
	{ SIGSEGV, 7, true },		{ SIGSEGV, 8, false },	  { SIGBUS, BUS_ADRALN, true },
	{ SIGBUS, BUS_MCEERR_AR, false }, { SIGFPE, FPE_FLTUNK, true }, { SIGFPE, 16, false },
	{ SIGSEGV, SI_USER, false },	{ SIGSEGV, SI_KERNEL, false }, { SIGKILL, 1, false },
	{ SIGHUP, 1, false },
};

KTEST_TABLE(signal, fault_layout, layouts, c)
{
	EXPECT_EQ(siginfo_layout_is_fault(c.sig, c.code), c.fault);
}
