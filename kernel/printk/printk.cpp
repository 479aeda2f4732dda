/*
 * Kernel messages for the boot path: each message is formatted, stripped
 * of its level prefix and written to every registered console. Text from
 * before the first console is kept and replayed to each new console, so
 * the banner and the first lines are never lost.
 * PENDING: the lockless record ring, log levels, syslog and /dev/kmsg.
 */
#include <tovek/kernel.h>
#include <tovek/panic.h>
#include <tovek/string.h>

extern "C" {
int console_printk[4] = { CONSOLE_LOGLEVEL_DEFAULT, MESSAGE_LOGLEVEL_DEFAULT, CONSOLE_LOGLEVEL_MIN, CONSOLE_LOGLEVEL_DEFAULT };
}

namespace {

char early_text[32 * 1024];
size_t early_text_len;
struct console *console_list;
bool line_open; // the last message did not end its line

void write_all(const char *s, size_t n)
{
	for (struct console *con = console_list; con; con = con->next)
		con->write(con, s, static_cast<unsigned int>(n));
}

/* Keep the text for consoles that register later, and write it out. */
void emit(const char *text, size_t len)
{
	size_t room = sizeof(early_text) - early_text_len;
	size_t keep = len < room ? len : room;
	memcpy(early_text + early_text_len, text, keep);
	early_text_len += keep;
	write_all(text, len);
}

} // namespace

extern "C" int vprintk(const char *fmt, va_list args)
{
	char line[1024];

	// After a panic's last line nothing may be printed any more.
	if (READ_ONCE(suppress_printk))
		return 0;
	int n = vsnprintf(line, sizeof(line), fmt, args);
	size_t len = n < static_cast<int>(sizeof(line)) ? static_cast<size_t>(n) : sizeof(line) - 1;
	const char *text = line;
	bool cont = false;

	// Drop every level prefix: there is only one log destination for now.
	while (len >= 2 && text[0] == KERN_SOH[0] && text[1]) {
		cont |= text[1] == 'c';
		text += 2;
		len -= 2;
	}
	// A message that does not continue the previous one starts a new line.
	if (line_open && !cont && len)
		emit("\n", 1);
	if (len)
		line_open = text[len - 1] != '\n';
	emit(text, len);
	return static_cast<int>(len);
}

extern "C" int printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vprintk(fmt, args);
	va_end(args);
	return n;
}

extern "C" void register_console(struct console *con)
{
	con->next = console_list;
	console_list = con;
	con->write(con, early_text, static_cast<unsigned int>(early_text_len));
}
