/* Ending the test machine with an exit status. */
#pragma once

[[noreturn]] void ktest_exit(int status);

/*
 * "ktest.exit=none": the verdict is only printed, and start-up runs on to
 * its own end as the plain image's does (init memory freed, then power-off).
 */
bool ktest_exit_left_to_start_up(void);
