/*
 * Binary printf: vbin_printf stores only the arguments of a format at the
 * time of an event, bstr_printf makes the text later. Objects a pointer
 * form would read are rendered at store time, so the text does not depend
 * on their lifetime.
 */
#include <tovek/bug.h>
#include <tovek/ctype.h>
#include <tovek/kernel.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>

#include "vsprintf.h"

namespace {

/* Pointer forms that never read the object: the value is stored and rendered later. */
bool pointer_stored_as_value(const char *fmt)
{
	switch (*fmt) {
	case 'S':
	case 's':
	case 'x':
	case 'K':
	case 'e':
		return true;
	default:
		return !isalnum(*fmt);
	}
}

/*
 * The argument buffer as offsets from its start: a value is stored only
 * when it fits, but the position always advances, so the end position is
 * the size needed.
 */
struct arg_writer {
	char *base;
	size_t limit;	// bytes
	size_t pos;

	template <typename T> void put(T value)
	{
		static_assert(sizeof(T) <= 4);
		pos = ALIGN(pos, sizeof(T));
		if (pos + sizeof(T) <= limit)
			memcpy(base + pos, &value, sizeof(T));
		pos += sizeof(T);
	}

	/* 64-bit values: aligned to 4, low word first. */
	void put64(u64 value)
	{
		pos = ALIGN(pos, sizeof(u32));
		if (pos + sizeof(u64) <= limit) {
			u32 lo = static_cast<u32>(value), hi = static_cast<u32>(value >> 32);
			memcpy(base + pos, &lo, sizeof(lo));
			memcpy(base + pos + 4, &hi, sizeof(hi));
		}
		pos += sizeof(u64);
	}
};

/* The arguments vbin_printf stored, read back in the same order and alignment. */
struct arg_reader {
	const char *pos;

	template <typename T> T get()
	{
		static_assert(sizeof(T) <= 4);
		T value;

		pos = reinterpret_cast<const char *>(ALIGN(reinterpret_cast<unsigned long>(pos), sizeof(T)));
		memcpy(&value, pos, sizeof(T));
		pos += sizeof(T);
		return value;
	}

	u64 get64()
	{
		u32 lo, hi;

		pos = reinterpret_cast<const char *>(ALIGN(reinterpret_cast<unsigned long>(pos), sizeof(u32)));
		memcpy(&lo, pos, sizeof(lo));
		memcpy(&hi, pos + 4, sizeof(hi));
		pos += sizeof(u64);
		return (static_cast<u64>(hi) << 32) | lo;
	}

	int next_int() { return get<int>(); }
	char next_char() { return get<char>(); }

	const char *next_string()
	{
		const char *text = pos;

		pos += strlen(text) + 1;
		return text;
	}

	char *next_pointer(const char *fmt, char *buf, char *end, struct printf_spec spec)
	{
		if (pointer_stored_as_value(fmt))
			return pointer(fmt, buf, end, reinterpret_cast<void *>(get64()), spec);
		// Rendered when stored: copy what fits, but skip all of it so the
		// arguments after it are read where they are.
		size_t len = strlen(pos);

		buf = copy_text(buf, end, pos, len);
		pos += len + 1;
		return buf;
	}

	unsigned long long next_number(struct printf_spec spec)
	{
		switch (spec.type) {
		case FORMAT_TYPE_LONG_LONG:
		case FORMAT_TYPE_ULONG:
		case FORMAT_TYPE_LONG:
		case FORMAT_TYPE_SIZE_T:
		case FORMAT_TYPE_PTRDIFF:
			return get64();
		case FORMAT_TYPE_UBYTE:
			return get<unsigned char>();
		case FORMAT_TYPE_BYTE:
			return static_cast<unsigned long long>(get<signed char>());
		case FORMAT_TYPE_USHORT:
			return get<unsigned short>();
		case FORMAT_TYPE_SHORT:
			return static_cast<unsigned long long>(get<short>());
		case FORMAT_TYPE_UINT:
			return get<unsigned int>();
		default:
			return static_cast<unsigned long long>(get<int>());
		}
	}
};

} // namespace

extern "C" {

int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args)
{
	struct printf_spec spec = {};
	struct arg_writer w = { reinterpret_cast<char *>(bin_buf), size * sizeof(u32), 0 };

	// A size past the top of the address space ends at the top.
	if (size > (-1UL - reinterpret_cast<unsigned long>(bin_buf)) / sizeof(u32))
		w.limit = -1UL - reinterpret_cast<unsigned long>(bin_buf);

	while (*fmt) {
		int read = format_decode(fmt, &spec);

		fmt += read;

		switch (spec.type) {
		case FORMAT_TYPE_NONE:
		case FORMAT_TYPE_PERCENT_CHAR:
			break;
		case FORMAT_TYPE_INVALID:
			goto out;

		// Stored into spec too, as vsnprintf does: a pointer form rendered
		// now must see the same width (a hex buffer's length) as it
		// would when formatted directly.
		case FORMAT_TYPE_WIDTH: {
			int width = va_arg(args, int);
			w.put<int>(width);
			set_field_width(&spec, width);
			break;
		}
		case FORMAT_TYPE_PRECISION: {
			int prec = va_arg(args, int);
			w.put<int>(prec);
			set_precision(&spec, prec);
			break;
		}

		case FORMAT_TYPE_CHAR:
			w.put<char>(static_cast<char>(va_arg(args, int)));
			break;

		case FORMAT_TYPE_STR: {
			const char *save_str = va_arg(args, char *);
			const char *err_msg = check_pointer_msg(save_str);

			if (err_msg)
				save_str = err_msg;
			size_t len = strlen(save_str) + 1;
			if (w.pos + len <= w.limit)
				memcpy(w.base + w.pos, save_str, len);
			w.pos += len;
			break;
		}

		case FORMAT_TYPE_PTR:
			if (pointer_stored_as_value(fmt)) {
				w.put64(reinterpret_cast<unsigned long>(va_arg(args, void *)));
			} else {
				char *start = w.base + w.pos;
				char *end = w.base + w.limit;
				char *str = pointer(fmt, start, end, va_arg(args, void *), spec);

				// The terminator always counts, so the size returned is
				// enough; text cut at the end is still terminated.
				if (str < end)
					*str = '\0';
				else if (start < end)
					end[-1] = '\0';
				w.pos += static_cast<size_t>(str - start) + 1;
			}
			while (isalnum(*fmt))
				fmt++;
			break;

		default:
			switch (spec.type) {
			case FORMAT_TYPE_LONG_LONG:
			case FORMAT_TYPE_ULONG:
			case FORMAT_TYPE_LONG:
			case FORMAT_TYPE_SIZE_T:
			case FORMAT_TYPE_PTRDIFF:
				w.put64(va_arg(args, unsigned long long));
				break;
			case FORMAT_TYPE_UBYTE:
			case FORMAT_TYPE_BYTE:
				w.put<char>(static_cast<char>(va_arg(args, int)));
				break;
			case FORMAT_TYPE_USHORT:
			case FORMAT_TYPE_SHORT:
				w.put<short>(static_cast<short>(va_arg(args, int)));
				break;
			default:
				w.put<int>(va_arg(args, int));
			}
		}
	}

out:
	return static_cast<int>(ALIGN(w.pos, sizeof(u32)) / sizeof(u32));
}

int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	int ret = vbin_printf(bin_buf, size, fmt, args);
	va_end(args);
	return ret;
}

int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf)
{
	struct arg_reader args = { reinterpret_cast<const char *>(bin_buf) };

	return format_walk(buf, size, fmt, args);
}

} // extern "C"
