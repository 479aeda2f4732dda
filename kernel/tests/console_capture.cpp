/* A console that records what is printed while a capture is on. */
#include <tovek/kernel.h>
#include <tovek/string.h>
#include "console_capture.h"

struct console_capture capture;

static void capture_write(struct console *con, const char *s, unsigned int n)
{
	if (!capture.on)
		return;
	size_t room = sizeof(capture.buf) - 1 - capture.len;
	size_t keep = n < room ? n : room;
	memcpy(capture.buf + capture.len, s, keep);
	capture.len += keep;
	capture.buf[capture.len] = '\0';
}

static struct console capture_console = { "ktest-panic", capture_write, nullptr };

void capture_start(void)
{
	static bool registered;

	// Consoles cannot be removed: register once and switch it on and off.
	if (!registered) {
		register_console(&capture_console);
		registered = true;
	}
	capture.len = 0;
	capture.buf[0] = '\0';
	capture.on = true;
}

const char *capture_stop(void)
{
	capture.on = false;
	return capture.buf;
}

int count_in_capture(const char *text)
{
	int n = 0;
	for (const char *p = strstr(capture.buf, text); p; p = strstr(p + 1, text))
		n++;
	return n;
}
