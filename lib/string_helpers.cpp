/*
 * Human-readable sizes, escaping and unescaping of bytes, quotable copies
 * of strings for log messages.
 */
#include <tovek/bug.h>
#include <tovek/ctype.h>
#include <tovek/hexdump.h>
#include <tovek/kernel.h>
#include <tovek/sched.h>
#include <tovek/slab.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/string_helpers.h>

namespace {

constexpr const char *const units_10[] = { "B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB" };
constexpr const char *const units_2[] = { "B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB" };
static_assert(ARRAY_SIZE(units_10) == ARRAY_SIZE(units_2));

/* Thousandths added before cutting to 0, 1 or 2 fraction digits. */
constexpr unsigned int rounding[] = { 500, 50, 5 };

/* Output that counts every character but stores only those that fit. */
struct bounded_out {
	char *dst;
	size_t osz, len;

	void put(char c)
	{
		if (len < osz)
			dst[len] = c;
		len++;
	}
	void put_escape(char c)
	{
		put('\\');
		put(c);
	}
	void put_hex(unsigned char c)
	{
		put('\\');
		put('x');
		put(hex_asc_hi(c));
		put(hex_asc_lo(c));
	}
};

/* A byte and the letter that stands for it after a backslash. */
struct escape_letter {
	unsigned char byte;
	char letter;
};

constexpr escape_letter space_letters[] = {
	{ '\n', 'n' }, { '\r', 'r' }, { '\t', 't' }, { '\v', 'v' }, { '\f', 'f' },
};
constexpr escape_letter special_letters[] = { { '\\', '\\' }, { '\a', 'a' }, { '\033', 'e' } };
constexpr escape_letter null_letters[] = { { '\0', '0' } };
// Unescaping also takes back a quote, which escaping leaves alone.
constexpr escape_letter unescape_special_letters[] = {
	{ '"', '"' }, { '\\', '\\' }, { '\a', 'a' }, { '\033', 'e' },
};

template <size_t N>
bool escape_by_letter(const escape_letter (&letters)[N], unsigned char c, bounded_out &out)
{
	for (const escape_letter &e : letters) {
		if (e.byte == c) {
			out.put_escape(e.letter);
			return true;
		}
	}
	return false;
}

template <size_t N>
bool unescape_letter(const escape_letter (&letters)[N], char **src, char **dst)
{
	for (const escape_letter &e : letters) {
		if (e.letter == **src) {
			*(*dst)++ = static_cast<char>(e.byte);
			(*src)++;
			return true;
		}
	}
	return false;
}

void escape_octal(unsigned char c, bounded_out &out)
{
	out.put('\\');
	out.put(static_cast<char>('0' + ((c >> 6) & 07)));
	out.put(static_cast<char>('0' + ((c >> 3) & 07)));
	out.put(static_cast<char>('0' + (c & 07)));
}

/* A NUL byte is never in the set: no C string can list it. */
bool in_only(const char *only, unsigned char c)
{
	return c && strchr(only, c);
}

bool isodigit(char c)
{
	return c >= '0' && c <= '7';
}

bool unescape_octal(char **src, char **dst)
{
	char *p = *src;

	if (!isodigit(*p))
		return false;
	unsigned int num = *p++ & 7;
	// Stop before a third digit could carry the value past 255.
	while (num < 32 && isodigit(*p) && p - *src < 3)
		num = (num << 3) + (*p++ & 7);
	*(*dst)++ = static_cast<char>(num);
	*src = p;
	return true;
}

bool unescape_hex(char **src, char **dst)
{
	char *p = *src;

	if (*p++ != 'x')
		return false;
	int num = hex_to_bin(static_cast<unsigned char>(*p));
	if (num < 0)
		return false;
	p++;
	int digit = hex_to_bin(static_cast<unsigned char>(*p));
	if (digit >= 0) {
		p++;
		num = (num << 4) | digit;
	}
	*(*dst)++ = static_cast<char>(num);
	*src = p;
	return true;
}

/*
 * The bytes of the task's argument area, or -1 when they cannot be read.
 * A kernel task has no argument area, so its command line is empty.
 * PENDING(vma): get_cmdline, once an address space records where its
 * arguments lie; until then a user task's command line cannot be read,
 * and no copy at all is better than a false empty one.
 */
long read_task_cmdline(struct task_struct *task, char *, size_t)
{
	return task->mm ? -1 : 0;
}

constexpr size_t cmdline_buffer_size = 64 * 1024;

} // namespace

extern "C" {

void string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, size_t len)
{
	const bool binary = units == STRING_UNITS_2;
	const unsigned int divisor = binary ? 1024 : 1000;
	const char *const *names = binary ? units_2 : units_10;
	unsigned int i = 0, j = 0;
	u32 remainder = 0;
	char fraction[8] = "";

	if (blk_size == 0)
		size = 0;
	if (size) {
		// Both factors under 32 bits, so the product fits; the dropped
		// remainders are below the three digits printed.
		while (blk_size >> 32) {
			blk_size /= divisor;
			i++;
		}
		while (size >> 32) {
			size /= divisor;
			i++;
		}
		size *= blk_size;
		while (size >= divisor) {
			remainder = static_cast<u32>(size % divisor);
			size /= divisor;
			i++;
		}

		for (u32 sf_cap = static_cast<u32>(size); sf_cap * 10 < 1000; j++)
			sf_cap *= 10;

		if (binary)
			remainder = remainder * 1000 / 1024;
		remainder += rounding[j];
		// Rounding may reach 1000 of the unit; it stays in this unit.
		if (remainder >= 1000) {
			remainder -= 1000;
			size += 1;
		}
		if (j) {
			snprintf(fraction, sizeof(fraction), ".%03u", remainder);
			fraction[j + 1] = '\0';
		}
	}

	const char *unit = i < ARRAY_SIZE(units_10) ? names[i] : "UNK";
	snprintf(buf, len, "%u%s %s", static_cast<u32>(size), fraction, unit);
}

size_t string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
			 const char *only)
{
	bounded_out out = { dst, osz, 0 };
	const bool has_only = only && *only;

	while (isz--) {
		unsigned char c = static_cast<unsigned char>(*src++);

		if ((flags & ESCAPE_NP && isprint(c)) || (has_only && !in_only(only, c))) {
			out.put(static_cast<char>(c));
			continue;
		}
		if (flags & ESCAPE_SPACE && escape_by_letter(space_letters, c, out))
			continue;
		if (flags & ESCAPE_SPECIAL && escape_by_letter(special_letters, c, out))
			continue;
		if (flags & ESCAPE_NULL && escape_by_letter(null_letters, c, out))
			continue;
		if (flags & ESCAPE_OCTAL) {
			escape_octal(c, out);
			continue;
		}
		if (flags & ESCAPE_HEX) {
			out.put_hex(c);
			continue;
		}
		out.put(static_cast<char>(c));
	}
	return out.len;
}

size_t string_escape_mem_ascii(const char *src, size_t isz, char *dst, size_t osz)
{
	bounded_out out = { dst, osz, 0 };

	while (isz--) {
		unsigned char c = static_cast<unsigned char>(*src++);

		if (!isprint(c) || c >= 0x80 || c == '"' || c == '\\')
			out.put_hex(c);
		else
			out.put(static_cast<char>(c));
	}
	return out.len;
}

size_t string_unescape(char *src, char *dst, size_t size, unsigned int flags)
{
	char *out = dst;

	if (!size)
		size = SIZE_MAX;
	// One unit of size per character written, one kept for the terminator.
	while (*src && --size) {
		if (src[0] == '\\' && src[1] != '\0' && size > 1) {
			src++;
			size--;
			if (flags & UNESCAPE_SPACE && unescape_letter(space_letters, &src, &out))
				continue;
			if (flags & UNESCAPE_OCTAL && unescape_octal(&src, &out))
				continue;
			if (flags & UNESCAPE_HEX && unescape_hex(&src, &out))
				continue;
			if (flags & UNESCAPE_SPECIAL &&
			    unescape_letter(unescape_special_letters, &src, &out))
				continue;
			*out++ = '\\';
		}
		*out++ = *src++;
	}
	*out = '\0';
	return static_cast<size_t>(out - dst);
}

char *kstrdup_quotable(const char *src, gfp_t gfp)
{
	static const char quoted[] = "\f\n\r\t\v\a\033\\\"";

	if (!src)
		return nullptr;
	size_t slen = strlen(src);
	size_t dlen = string_escape_mem(src, slen, nullptr, 0, ESCAPE_HEX, quoted);
	auto *dst = static_cast<char *>(kmalloc(dlen + 1, gfp));
	if (!dst)
		return nullptr;
	WARN_ON(string_escape_mem(src, slen, dst, dlen, ESCAPE_HEX, quoted) != dlen);
	dst[dlen] = '\0';
	return dst;
}

char *kstrdup_quotable_cmdline(struct task_struct *task, gfp_t gfp)
{
	auto *buffer = static_cast<char *>(kmalloc(cmdline_buffer_size, GFP_KERNEL));
	if (!buffer)
		return nullptr;

	long read = read_task_cmdline(task, buffer, cmdline_buffer_size - 1);
	if (read < 0) {
		kfree(buffer);
		return nullptr;
	}
	size_t res = static_cast<size_t>(read);
	buffer[res] = '\0';
	// Trailing NULs end the area; those before the last argument separate.
	while (res && buffer[res - 1] == '\0')
		res--;
	for (size_t i = 0; i < res; i++)
		if (buffer[i] == '\0')
			buffer[i] = ' ';

	char *quoted = kstrdup_quotable(buffer, gfp);
	kfree(buffer);
	return quoted;
}

} // extern "C"
