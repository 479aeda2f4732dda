/*
 * Work a task runs itself on its way back to user mode or at its exit.
 */
#pragma once

#include <tovek/types.h>

extern "C" {
/* Runs and empties the current task's queued work. */
void task_work_run(void);
}
