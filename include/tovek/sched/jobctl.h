/* Job-control bits of a task (task_struct.jobctl). */
#pragma once

#define JC_TASK_WORK_BIT 24
/* Task work was queued in signal mode: the signal path must run it. */
#define JC_TASK_WORK (1UL << JC_TASK_WORK_BIT)
