/*
 * The stub's console and its view of the command line: the firmware's
 * 16-bit load options as UTF-8, the stub's own options, and the file
 * names given with "dtb=" and "initrd=".
 */
#include "stub.h"

#include <tovek/compiler.h>
#include <tovek/string.h>

extern "C" {
efi_system_table_t *efi_stub_systab __section(".data");
bool efi_stub_quiet __section(".data");
bool efi_stub_nokaslr __section(".data");
bool efi_stub_nosoftreserve __section(".data");
}

void efi_puts(const char *text)
{
	efi_char16_t buf[64];
	unsigned n = 0;
	auto flush = [&] {
		buf[n] = 0;
		efi_stub_systab->con_out->output_string(efi_stub_systab->con_out, buf);
		n = 0;
	};
	for (; *text; text++) {
		if (n + 3 > sizeof(buf) / sizeof(buf[0]))
			flush();
		if (*text == '\n')
			buf[n++] = '\r';
		buf[n++] = static_cast<unsigned char>(*text);
	}
	if (n)
		flush();
}

void efi_info(const char *text)
{
	if (efi_stub_quiet)
		return;
	efi_puts("EFI stub: ");
	efi_puts(text);
}

void efi_err(const char *text)
{
	efi_puts("EFI stub: ERROR: ");
	efi_puts(text);
}

static bool is_high_surrogate(unsigned c) { return c >= 0xd800 && c <= 0xdbff; }
static bool is_low_surrogate(unsigned c) { return c >= 0xdc00 && c <= 0xdfff; }

char *efi_convert_cmdline(const efi_loaded_image_t *image, int *size)
{
	const efi_char16_t *options = static_cast<const efi_char16_t *>(image->load_options);
	unsigned long max = options ? image->load_options_size / 2 : 0;
	unsigned long chars = 0, bytes = 1;

	for (; chars < max && options[chars] && options[chars] != '\n'; chars++) {
		unsigned c = options[chars];
		bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
	}

	unsigned long addr;
	if (efi_high_alloc(bytes, 0, &addr, ~0UL) != EFI_SUCCESS)
		return nullptr;
	char *out = reinterpret_cast<char *>(addr), *p = out;

	for (unsigned long i = 0; i < chars; i++) {
		u32 c = options[i];
		if (is_high_surrogate(c) && i + 1 < chars && is_low_surrogate(options[i + 1])) {
			c = 0x10000 + ((c - 0xd800) << 10) + (options[++i] - 0xdc00);
		} else if (is_high_surrogate(c) || is_low_surrogate(c)) {
			c = 0xfffd;
		}
		if (c < 0x80) {
			*p++ = static_cast<char>(c);
		} else if (c < 0x800) {
			*p++ = static_cast<char>(0xc0 | (c >> 6));
			*p++ = static_cast<char>(0x80 | (c & 0x3f));
		} else if (c < 0x10000) {
			*p++ = static_cast<char>(0xe0 | (c >> 12));
			*p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
			*p++ = static_cast<char>(0x80 | (c & 0x3f));
		} else {
			// A pair took two 3-byte estimates; its 4 bytes fit in them.
			*p++ = static_cast<char>(0xf0 | (c >> 18));
			*p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
			*p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
			*p++ = static_cast<char>(0x80 | (c & 0x3f));
		}
	}
	*p = '\0';
	*size = static_cast<int>(p - out);
	return out;
}

/* A word found with strstr counts at the start of the line or after a space. */
static bool has_word(const char *cmdline, const char *word)
{
	const char *s = strstr(cmdline, word);
	return s && (s == cmdline || s[-1] == ' ');
}

void efi_parse_options(const char *cmdline)
{
	if (!cmdline)
		return;
	if (has_word(cmdline, "nokaslr"))
		efi_stub_nokaslr = true;
	if (has_word(cmdline, "quiet"))
		efi_stub_quiet = true;

	const char *s = strstr(cmdline, "efi=");
	if (!s)
		return;
	s += 4;
	while (*s && *s != ' ') {
		const char *end = s;
		while (*end && *end != ' ' && *end != ',')
			end++;
		unsigned long len = end - s;
		if (len == 13 && !strncmp(s, "nosoftreserve", 13))
			efi_stub_nosoftreserve = true;
		// "nochunk" is known and changes nothing here; other words are skipped.
		s = *end == ',' ? end + 1 : end;
	}
}

int efi_file_name(const char *cmdline, const char *option, int n, efi_char16_t *name)
{
	unsigned long optlen = strlen(option);
	const char *s = cmdline;
	for (;;) {
		s = strstr(s, option);
		if (!s)
			return 0;
		s += optlen;
		if (n-- == 0)
			break;
	}
	while (*s == '/' || *s == '\\')
		s++;

	int len = 0;
	for (; *s && *s != ' ' && *s != '\n'; s++) {
		if (len == EFI_FILE_NAME_MAX - 1) {
			// Room is kept for the NUL: a longer name is refused, not cut.
			efi_puts("File name too long (at most 255 characters): ");
			efi_puts(option);
			efi_puts("\n");
			return -1;
		}
		name[len++] = *s == '/' ? '\\' : static_cast<unsigned char>(*s);
	}
	name[len] = 0;
	return 1;
}
