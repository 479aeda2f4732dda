/*
 * Windowed running maximum or minimum of a measurement, kept in three
 * samples: the best in the window and two later candidates that take over
 * when it ages out. Times are u32 in the caller's unit and may wrap.
 * The caller serialises updates of one record.
 */
#pragma once

#include <tovek/types.h>

struct minmax_sample {
	u32 t;	// time of the measurement
	u32 v;	// its value
};

/* s[0] is the best in the window; s[1], s[2] are later candidates, in time order. */
struct minmax {
	struct minmax_sample s[3];
};

extern "C" {
/* The windowed maximum (minimum) after taking in meas taken at time t. */
u32 minmax_running_max(struct minmax *m, u32 win, u32 t, u32 meas);
u32 minmax_running_min(struct minmax *m, u32 win, u32 t, u32 meas);
/* Ages the candidates against the new sample *val; returns s[0].v. */
u32 minmax_subwin_update(struct minmax *m, u32 win, const struct minmax_sample *val);
}

static inline u32 minmax_get(const struct minmax *m)
{
	return m->s[0].v;
}

/* Starts the filter afresh from one measurement; returns it. */
static inline u32 minmax_reset(struct minmax *m, u32 t, u32 meas)
{
	struct minmax_sample val = { t, meas };

	m->s[0] = m->s[1] = m->s[2] = val;
	return meas;
}
