/* Bytes as hexadecimal text, and memory dumps to a buffer or the log. */
#include <tovek/ctype.h>
#include <tovek/errno.h>
#include <tovek/hexdump.h>
#include <tovek/kernel.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>

namespace {

/* Groups of the dump are read in the machine's byte order, at any alignment. */
template <typename T> T read_unaligned(const u8 *p)
{
	T v;
	memcpy(&v, p, sizeof(v));
	return v;
}
unsigned long long read_u64(const u8 *p) { return read_unaligned<u64>(p); }
unsigned int read_u32(const u8 *p) { return read_unaligned<u32>(p); }
unsigned int read_u16(const u8 *p) { return read_unaligned<u16>(p); }

bool valid_groupsize(int groupsize)
{
	return groupsize == 1 || groupsize == 2 || groupsize == 4 || groupsize == 8;
}

} // namespace

extern "C" {

char *bin2hex(char *dst, const void *src, size_t count)
{
	const u8 *s = static_cast<const u8 *>(src);

	while (count--) {
		*dst++ = hex_asc_hi(*s);
		*dst++ = hex_asc_lo(*s++);
	}
	return dst;
}

int hex_to_bin(unsigned char ch)
{
	if (ch >= '0' && ch <= '9')
		return ch - '0';
	ch = tolower(ch);
	if (ch >= 'a' && ch <= 'f')
		return ch - 'a' + 10;
	return -1;
}

int hex2bin(u8 *dst, const char *src, size_t count)
{
	while (count--) {
		// A terminator is no digit, so a short string stops here.
		int hi = hex_to_bin(static_cast<unsigned char>(*src++));
		if (hi < 0)
			return -EINVAL;
		int lo = hex_to_bin(static_cast<unsigned char>(*src++));
		if (lo < 0)
			return -EINVAL;
		*dst++ = static_cast<u8>((hi << 4) | lo);
	}
	return 0;
}

int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
		       size_t linebuflen, bool ascii)
{
	const u8 *ptr = static_cast<const u8 *>(buf);
	size_t lx = 0;

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	if (len > static_cast<size_t>(rowsize))
		len = static_cast<size_t>(rowsize);
	if (!valid_groupsize(groupsize) || len % static_cast<size_t>(groupsize))
		groupsize = 1;

	const int ngroups = static_cast<int>(len) / groupsize;
	const int ascii_column = rowsize * 2 + rowsize / groupsize + 1;
	// An empty line needs nothing but its terminator.
	const int needed = !len ? 0 : ascii ? ascii_column + static_cast<int>(len)
					    : (groupsize * 2 + 1) * ngroups - 1;

	if (!linebuflen)
		return needed;
	if (!len)
		goto done;

	if (groupsize > 1) {
		for (int j = 0; j < ngroups; j++) {
			const char *sep = j ? " " : "";
			const u8 *group = ptr + j * groupsize;
			int ret;

			if (groupsize == 8)
				ret = snprintf(linebuf + lx, linebuflen - lx, "%s%16.16llx", sep, read_u64(group));
			else if (groupsize == 4)
				ret = snprintf(linebuf + lx, linebuflen - lx, "%s%8.8x", sep, read_u32(group));
			else
				ret = snprintf(linebuf + lx, linebuflen - lx, "%s%4.4x", sep, read_u16(group));
			if (static_cast<size_t>(ret) >= linebuflen - lx)
				return needed; // snprintf ended the cut line
			lx += static_cast<size_t>(ret);
		}
	} else {
		for (size_t j = 0; j < len; j++) {
			if (linebuflen < lx + 2)
				goto overflow;
			linebuf[lx++] = hex_asc_hi(ptr[j]);
			if (linebuflen < lx + 2)
				goto overflow;
			linebuf[lx++] = hex_asc_lo(ptr[j]);
			if (linebuflen < lx + 2)
				goto overflow;
			linebuf[lx++] = ' ';
		}
		lx--; // no space after the last byte
	}
	if (!ascii)
		goto done;

	while (lx < static_cast<size_t>(ascii_column)) {
		if (linebuflen < lx + 2)
			goto overflow;
		linebuf[lx++] = ' ';
	}
	for (size_t j = 0; j < len; j++) {
		if (linebuflen < lx + 2)
			goto overflow;
		linebuf[lx++] = ptr[j] < 0x80 && isprint(ptr[j]) ? static_cast<char>(ptr[j]) : '.';
	}
done:
	linebuf[lx] = '\0';
	return static_cast<int>(lx);
overflow:
	linebuf[lx] = '\0';
	return needed;
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii)
{
	struct hex_dump_line_to_log {
		const char *level, *prefix_str;

		static int emit(void *ctx, const char *lead, const char *line)
		{
			auto *to = static_cast<hex_dump_line_to_log *>(ctx);
			printk("%s%s%s%s\n", to->level, to->prefix_str, lead, line);
			return 0;
		}
	} to = { level, prefix_str };

	hex_dump_rows(prefix_type, rowsize, groupsize, buf, len, ascii, to.emit, &to);
}

} // extern "C"

int hex_dump_rows(int prefix_type, int rowsize, int groupsize, const void *buf, size_t len,
		  bool ascii, hex_dump_emit_t emit, void *ctx)
{
	const u8 *ptr = static_cast<const u8 *>(buf);
	char linebuf[HEX_DUMP_LINE_SIZE];
	char lead[32]; // a pointer or an offset of 16 digits, and ": "

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	for (size_t i = 0; i < len; i += static_cast<size_t>(rowsize)) {
		size_t linelen = min(len - i, static_cast<size_t>(rowsize));

		hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);
		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			snprintf(lead, sizeof(lead), "%p: ", ptr + i);
			break;
		case DUMP_PREFIX_OFFSET:
			// Wider than eight digits only past 4 GiB, never wrapped.
			snprintf(lead, sizeof(lead), "%.8lx: ", i);
			break;
		default:
			lead[0] = '\0';
			break;
		}
		int ret = emit(ctx, lead, linebuf);
		if (ret)
			return ret;
	}
	return 0;
}
