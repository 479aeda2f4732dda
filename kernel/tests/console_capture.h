/* Test helper: the console text printed between capture_start and capture_stop. */
#pragma once

#include <tovek/types.h>

struct console_capture {
	char buf[8192];
	size_t len;
	bool on;
};

extern struct console_capture capture;

void capture_start(void);
const char *capture_stop(void);
/* How often text occurs in the capture. */
int count_in_capture(const char *text);
