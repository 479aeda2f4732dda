/* What clock providers and users see of a clock's identity. */
#pragma once

struct clk;

/*
 * PENDING(clk): the common clock framework. No clock exists yet, so no
 * pointer names one: its name is unknown, as a null clock's is.
 */
static inline const char *__clk_get_name(const struct clk *clk)
{
	(void)clk;
	return nullptr;
}
