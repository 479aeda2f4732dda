/*
 * The PL011 early console's transmit path on registers made up in memory:
 * every character goes out while the UART has room, and a UART that never
 * has room or never drains costs a bounded wait instead of the boot.
 */
#include "../earlycon_pl011.h"
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/sched_clock.h>
#include <tovek/string.h>

namespace {

/* DR at 0x00, FR at 0x18: 16 words, as the UART lays them out. */
alignas(64) u32 regs[16];

void set_flags(u32 fr)
{
	WRITE_ONCE(regs[UART01x_FR / 4], fr);
}

u32 last_sent(void)
{
	return READ_ONCE(regs[UART01x_DR / 4]);
}

struct pl011_early_port fake_port(void)
{
	return { .base = reinterpret_cast<volatile unsigned char *>(regs), .tx_stuck = false, .busy_stuck = false };
}

} // namespace

KTEST(earlycon_pl011, a_ready_uart_gets_every_character)
{
	struct pl011_early_port port = fake_port();
	set_flags(0);
	WRITE_ONCE(regs[UART01x_DR / 4], 0);
	EXPECT_EQ(pl011_early_emit(&port, "ok\n", 3), 0U);
	EXPECT_EQ(last_sent(), static_cast<u32>('\n'));
	EXPECT_FALSE(port.tx_stuck);
	EXPECT_FALSE(port.busy_stuck);
}

/*
 * A flag that never clears: the first wait runs out (about 10 ms), the
 * later ones give up at once, so a thousand characters take far less
 * than a thousand waits. TXFF drops the characters; BUSY only ends the
 * wait for the drain, and the characters still go out.
 */
static const struct {
	const char *name;
	u32 flags;
	unsigned int dropped;
	bool tx_stuck, busy_stuck;
} stuck_cases[] = {
	{ "transmit FIFO always full", UART01x_FR_TXFF | UART01x_FR_BUSY, 1000, true, true },
	{ "always busy", UART01x_FR_BUSY, 0, false, true },
};

KTEST_TABLE(earlycon_pl011, a_stuck_uart_costs_a_bounded_wait, stuck_cases, c)
{
	static char text[1000];
	memset(text, 'x', sizeof(text));
	ktest_timed(t, 3, [&](struct ktest *t) {
		struct pl011_early_port port = fake_port();
		set_flags(c.flags);
		u64 t0 = local_clock();
		unsigned int dropped = 0;
		for (int i = 0; i < 10; i++)
			dropped += pl011_early_emit(&port, text, sizeof(text) / 10);
		u64 elapsed_ms = (local_clock() - t0) / 1000000;
		EXPECT_EQ(dropped, c.dropped);
		EXPECT_EQ(port.tx_stuck, c.tx_stuck);
		EXPECT_EQ(port.busy_stuck, c.busy_stuck);
		EXPECT_LE(elapsed_ms, 200ULL);
		// Each wait that runs out lasts about 10 ms, not a poll or two.
		EXPECT_GE(elapsed_ms, 5ULL);
	});
}

/* A UART that recovers is used again at once. */
KTEST(earlycon_pl011, a_uart_that_recovers_is_used_again)
{
	struct pl011_early_port port = fake_port();
	set_flags(UART01x_FR_TXFF);
	EXPECT_EQ(pl011_early_emit(&port, "ab", 2), 2U);
	EXPECT_TRUE(port.tx_stuck);
	set_flags(0);
	EXPECT_EQ(pl011_early_emit(&port, "c", 1), 0U);
	EXPECT_FALSE(port.tx_stuck);
	EXPECT_EQ(last_sent(), static_cast<u32>('c'));
}
