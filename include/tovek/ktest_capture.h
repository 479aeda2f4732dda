/*
 * Test support: the console text printed between ktest_capture_start and
 * ktest_capture_stop, for tests that check what the kernel reports.
 * Only the test image has it.
 */
#pragma once

#include <tovek/types.h>

/* Clears the capture and starts recording the console. */
void ktest_capture_start(void);
/* Stops recording; returns the text recorded. */
const char *ktest_capture_stop(void);
/* The text recorded so far, always NUL-terminated. */
const char *ktest_capture_text(void);
/* Its length in bytes. */
size_t ktest_capture_len(void);
/* How often text occurs in the capture. */
int ktest_capture_count(const char *text);
