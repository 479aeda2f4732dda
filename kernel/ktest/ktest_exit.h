/* Ending the test machine with an exit status. */
#pragma once

[[noreturn]] void ktest_exit(int status);
