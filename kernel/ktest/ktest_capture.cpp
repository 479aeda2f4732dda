/* A console that records what is printed while a capture is on. */
#include <tovek/ktest_capture.h>
#include <tovek/printk.h>
#include <tovek/string.h>

namespace {

struct capture {
	// Large enough for a full oops report with its register and stack dumps.
	char buf[16384];
	size_t len;
	bool on;
};
capture cap;

void capture_write(struct console *con, const char *s, unsigned int n)
{
	if (!cap.on)
		return;
	size_t room = sizeof(cap.buf) - 1 - cap.len;
	size_t keep = n < room ? n : room;
	memcpy(cap.buf + cap.len, s, keep);
	cap.len += keep;
	cap.buf[cap.len] = '\0';
}

struct console capture_console = { .name = "ktest-capture", .write = capture_write };

} // namespace

void ktest_capture_start(void)
{
	static bool registered;

	// Consoles cannot be removed: register once and switch it on and off.
	if (!registered) {
		register_console(&capture_console);
		registered = true;
	}
	cap.len = 0;
	cap.buf[0] = '\0';
	cap.on = true;
}

const char *ktest_capture_stop(void)
{
	cap.on = false;
	return cap.buf;
}

const char *ktest_capture_text(void)
{
	return cap.buf;
}

size_t ktest_capture_len(void)
{
	return cap.len;
}

int ktest_capture_count(const char *text)
{
	int n = 0;
	for (const char *p = strstr(cap.buf, text); p; p = strstr(p + 1, text))
		n++;
	return n;
}
