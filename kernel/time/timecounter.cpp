/*
 * Timecounters: a device's cycle counter turned into accumulated
 * nanoseconds. Reads must come at least once per counter wrap.
 */
#include <tovek/timecounter.h>

namespace {
u64 cyc2ns_frac(const struct cyclecounter *cc, u64 cycles, u64 mask, u64 *frac)
{
	u64 ns = cycles * cc->mult + *frac;

	*frac = ns & mask;
	return ns >> cc->shift;
}
} // namespace

extern "C" {

void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp)
{
	tc->cc = cc;
	tc->cycle_last = cc->read(cc);
	tc->nsec = start_tstamp;
	tc->mask = (1ULL << cc->shift) - 1;
	tc->frac = 0;
}

u64 timecounter_read(struct timecounter *tc)
{
	u64 now = tc->cc->read(tc->cc);
	u64 delta = (now - tc->cycle_last) & tc->cc->mask;

	tc->nsec += cyc2ns_frac(tc->cc, delta, tc->mask, &tc->frac);
	tc->cycle_last = now;
	return tc->nsec;
}

u64 timecounter_cyc2time(const struct timecounter *tc, u64 cycle_tstamp)
{
	const struct cyclecounter *cc = tc->cc;
	u64 delta = (cycle_tstamp - tc->cycle_last) & cc->mask;
	u64 frac = tc->frac;

	// More than half the counter range ahead means the stamp lies in the past.
	if (delta > cc->mask / 2) {
		delta = (tc->cycle_last - cycle_tstamp) & cc->mask;
		return tc->nsec - ((delta * cc->mult - frac) >> cc->shift);
	}
	return tc->nsec + cyc2ns_frac(cc, delta, tc->mask, &frac);
}

} // extern "C"
