/*
 * Publishing the timekeeper to user space: after every timekeeping update
 * the clock bases are copied into the vDSO data records, inside one
 * write section of both records' sequence counts.
 * PENDING(vdso): the vDSO itself and the data page's mapping into processes,
 * and time namespaces; until they exist the records are written but no
 * process reads them.
 */
#include <asm/barrier.h>
#include <asm/irqflags.h>
#include <tovek/hrtimer.h>
#include <tovek/spinlock.h>
#include <tovek/time.h>
#include <tovek/timekeeper_internal.h>
#include <uapi/tovek/time.h>
#include <vdso/datapage.h>

#include "time_internal.h"

extern struct timezone sys_tz;

extern "C" struct vdso_data vdso_time_data[CS_BASES];
struct vdso_data vdso_time_data[CS_BASES];

static void vdso_write_begin(struct vdso_data *vd)
{
	WRITE_ONCE(vd[CS_HRES_COARSE].seq, vd[CS_HRES_COARSE].seq + 1);
	WRITE_ONCE(vd[CS_RAW].seq, vd[CS_RAW].seq + 1);
	smp_wmb();
}

static void vdso_write_end(struct vdso_data *vd)
{
	smp_wmb();
	WRITE_ONCE(vd[CS_HRES_COARSE].seq, vd[CS_HRES_COARSE].seq + 1);
	WRITE_ONCE(vd[CS_RAW].seq, vd[CS_RAW].seq + 1);
}

static void update_vdso_data(struct vdso_data *vd, struct timekeeper *tk)
{
	vd[CS_HRES_COARSE].cycle_last = tk->tkr_mono.cycle_last;
	vd[CS_HRES_COARSE].mask = tk->tkr_mono.mask;
	vd[CS_HRES_COARSE].mult = tk->tkr_mono.mult;
	vd[CS_HRES_COARSE].shift = tk->tkr_mono.shift;
	vd[CS_RAW].cycle_last = tk->tkr_raw.cycle_last;
	vd[CS_RAW].mask = tk->tkr_raw.mask;
	vd[CS_RAW].mult = tk->tkr_raw.mult;
	vd[CS_RAW].shift = tk->tkr_raw.shift;

	u32 shift = tk->tkr_mono.shift;
	struct vdso_timestamp *vdso_ts = &vd[CS_HRES_COARSE].basetime[CLOCK_MONOTONIC];
	vdso_ts->sec = tk->xtime_sec + static_cast<u64>(tk->wall_to_monotonic.tv_sec);
	u64 nsec = tk->tkr_mono.xtime_nsec + (static_cast<u64>(tk->wall_to_monotonic.tv_nsec) << shift);
	while (nsec >= (static_cast<u64>(NSEC_PER_SEC) << shift)) {
		nsec -= static_cast<u64>(NSEC_PER_SEC) << shift;
		vdso_ts->sec++;
	}
	vdso_ts->nsec = nsec;

	// Boot time is monotonic time plus the time spent suspended.
	nsec += static_cast<u64>(tk->monotonic_to_boot.tv_nsec) << shift;
	vdso_ts = &vd[CS_HRES_COARSE].basetime[CLOCK_BOOTTIME];
	vdso_ts->sec = vd[CS_HRES_COARSE].basetime[CLOCK_MONOTONIC].sec + static_cast<u64>(tk->monotonic_to_boot.tv_sec);
	while (nsec >= (static_cast<u64>(NSEC_PER_SEC) << shift)) {
		nsec -= static_cast<u64>(NSEC_PER_SEC) << shift;
		vdso_ts->sec++;
	}
	vdso_ts->nsec = nsec;

	vdso_ts = &vd[CS_RAW].basetime[CLOCK_MONOTONIC_RAW];
	vdso_ts->sec = tk->raw_sec;
	vdso_ts->nsec = tk->tkr_raw.xtime_nsec;

	vdso_ts = &vd[CS_HRES_COARSE].basetime[CLOCK_TAI];
	vdso_ts->sec = tk->xtime_sec + static_cast<u64>(static_cast<s64>(tk->tai_offset));
	vdso_ts->nsec = tk->tkr_mono.xtime_nsec;
}

extern "C" {

/* Called from every timekeeping update. */
void update_vsyscall(struct timekeeper *tk) __must_hold(timekeeper_lock)
{
	struct vdso_data *vd = vdso_time_data;
	s32 clock_mode = tk->tkr_mono.clock ? static_cast<s32>(tk->tkr_mono.clock->vdso_clock_mode) : 0;

	vdso_write_begin(vd);
	vd[CS_HRES_COARSE].clock_mode = clock_mode;
	vd[CS_RAW].clock_mode = clock_mode;

	struct vdso_timestamp *vdso_ts = &vd[CS_HRES_COARSE].basetime[CLOCK_REALTIME];
	vdso_ts->sec = tk->xtime_sec;
	vdso_ts->nsec = tk->tkr_mono.xtime_nsec;

	vdso_ts = &vd[CS_HRES_COARSE].basetime[CLOCK_REALTIME_COARSE];
	vdso_ts->sec = tk->xtime_sec;
	vdso_ts->nsec = tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift;

	vdso_ts = &vd[CS_HRES_COARSE].basetime[CLOCK_MONOTONIC_COARSE];
	vdso_ts->sec = tk->xtime_sec + static_cast<u64>(tk->wall_to_monotonic.tv_sec);
	u64 nsec = (tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift) + static_cast<u64>(tk->wall_to_monotonic.tv_nsec);
	while (nsec >= NSEC_PER_SEC) {
		nsec -= NSEC_PER_SEC;
		vdso_ts->sec++;
	}
	vdso_ts->nsec = nsec;

	WRITE_ONCE(vd[CS_HRES_COARSE].hrtimer_res, hrtimer_resolution);

	// Without a counter user space can read, it must take the system call.
	if (clock_mode != 0)
		update_vdso_data(vd, tk);

	vd[CS_HRES_COARSE].mask = VDSO_COUNTER_MASK;
	vd[CS_RAW].mask = VDSO_COUNTER_MASK;
	vdso_write_end(vd);
}

void update_vsyscall_tz(void)
{
	vdso_time_data[CS_HRES_COARSE].tz_minuteswest = sys_tz.tz_minuteswest;
	vdso_time_data[CS_HRES_COARSE].tz_dsttime = sys_tz.tz_dsttime;
}

/* Other writers bracket their change the same way, under the timekeeper's lock. */
unsigned long vdso_update_begin(void) __acquires(timekeeper_lock)
{
	unsigned long flags = timekeeper_lock_irqsave();
	vdso_write_begin(vdso_time_data);
	return flags;
}

void vdso_update_end(unsigned long flags) __releases(timekeeper_lock)
{
	vdso_write_end(vdso_time_data);
	timekeeper_unlock_irqrestore(flags);
}

} // extern "C"
