/*
 * A steal clock of the tests' own: each CPU's stolen time only grows, by
 * what a test adds, so an installed model never hands a CPU time that
 * it did not mean to. Install it with interrupts off around the step
 * under test, so that no tick of this CPU takes the steal first.
 */
#pragma once

#include <tovek/sched/cputime.h>

void steal_model_install(void);
void steal_model_remove(void);
u64 steal_model_read(int cpu);
void steal_model_add(int cpu, u64 ns);
