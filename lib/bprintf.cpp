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
	struct printf_spec spec = {};
	struct arg_reader args = { reinterpret_cast<const char *>(bin_buf) };
	char *str, *end;

	if (WARN_ON_ONCE(size > FORMAT_SIZE_MAX))
		return 0;

	str = buf;
	end = format_end(buf, &size);

	while (*fmt) {
		const char *old_fmt = fmt;
		int read = format_decode(fmt, &spec);

		fmt += read;

		switch (spec.type) {
		case FORMAT_TYPE_NONE:
			str = copy_text(str, end, old_fmt, static_cast<size_t>(read));
			break;
		case FORMAT_TYPE_WIDTH:
			set_field_width(&spec, args.get<int>());
			break;
		case FORMAT_TYPE_PRECISION:
			set_precision(&spec, args.get<int>());
			break;
		case FORMAT_TYPE_CHAR:
			str = char_field(str, end, args.get<char>(), spec);
			break;
		case FORMAT_TYPE_STR: {
			const char *str_arg = args.pos;

			args.pos += strlen(str_arg) + 1;
			str = string(str, end, str_arg, spec);
			break;
		}
		case FORMAT_TYPE_PTR:
			if (pointer_stored_as_value(fmt)) {
				void *ptr = reinterpret_cast<void *>(args.get64());
				str = pointer(fmt, str, end, ptr, spec);
			} else {
				// Rendered when stored: copy what fits, but skip all of
				// it so the arguments after it are read where they are.
				size_t len = strlen(args.pos);

				str = copy_text(str, end, args.pos, len);
				args.pos += len + 1;
			}
			while (isalnum(*fmt))
				fmt++;
			break;
		case FORMAT_TYPE_PERCENT_CHAR:
			put_char(str, end, '%');
			break;
		case FORMAT_TYPE_INVALID:
			goto out;
		default: {
			unsigned long long num;

			switch (spec.type) {
			case FORMAT_TYPE_LONG_LONG:
			case FORMAT_TYPE_ULONG:
			case FORMAT_TYPE_LONG:
			case FORMAT_TYPE_SIZE_T:
			case FORMAT_TYPE_PTRDIFF:
				num = args.get64();
				break;
			case FORMAT_TYPE_UBYTE:
				num = args.get<unsigned char>();
				break;
			case FORMAT_TYPE_BYTE:
				num = static_cast<unsigned long long>(args.get<signed char>());
				break;
			case FORMAT_TYPE_USHORT:
				num = args.get<unsigned short>();
				break;
			case FORMAT_TYPE_SHORT:
				num = static_cast<unsigned long long>(args.get<short>());
				break;
			case FORMAT_TYPE_UINT:
				num = args.get<unsigned int>();
				break;
			default:
				num = static_cast<unsigned long long>(args.get<int>());
			}
			str = number(str, end, num, spec);
		}
		}
	}

out:
	terminate(str, end, size);
	return static_cast<int>(str - buf);
}

} // extern "C"
