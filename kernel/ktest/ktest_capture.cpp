/*
 * What the kernel logged between ktest_capture_start and ktest_capture_stop,
 * read back from the log itself: every record of every level, in plain
 * form (no syslog or time prefix), one line per text line. A record whose
 * line is still open is not final yet and shows up once the next one comes.
 */
#include "../printk/internal.h"
#include <tovek/ktest_capture.h>
#include <tovek/printk.h>
#include <tovek/string.h>

namespace {

struct capture {
	// Large enough for a full oops report with its register and stack dumps.
	char buf[16384];
	size_t len;
	u64 next_seq; // the first record not rendered yet
	bool on;
};
capture cap;

/* Append the records logged since the last look. */
void capture_update(void)
{
	static char text[CONSOLE_LOG_MAX];
	struct printk_info info;
	struct printk_record r;
	u64 seq;

	if (!cap.on)
		return;
	prb_rec_init_rd(&r, &info, text, sizeof(text));
	prb_for_each_record(cap.next_seq, prb, seq, &r) {
		size_t n = record_print_text(&r, false, false);
		size_t room = sizeof(cap.buf) - 1 - cap.len;
		size_t keep = n < room ? n : room;
		memcpy(cap.buf + cap.len, text, keep);
		cap.len += keep;
		cap.buf[cap.len] = '\0';
		cap.next_seq = r.info->seq + 1;
	}
}

} // namespace

void ktest_capture_start(void)
{
	cap.len = 0;
	cap.buf[0] = '\0';
	cap.next_seq = prb_next_seq(prb);
	cap.on = true;
}

const char *ktest_capture_stop(void)
{
	capture_update();
	cap.on = false;
	return cap.buf;
}

const char *ktest_capture_text(void)
{
	capture_update();
	return cap.buf;
}

size_t ktest_capture_len(void)
{
	capture_update();
	return cap.len;
}

int ktest_capture_count(const char *text)
{
	int n = 0;

	capture_update();
	for (const char *p = strstr(cap.buf, text); p; p = strstr(p + 1, text))
		n++;
	return n;
}
