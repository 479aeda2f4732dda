/*
 * Bitmaps as text: comma-separated 32-bit hex chunks ("%*pb") and lists
 * of ranges ("%*pbl"), read from kernel or user memory and printed into
 * page-sized buffers.
 */
#include <tovek/bitmap.h>
#include <tovek/ctype.h>
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/hexdump.h>
#include <tovek/kasprintf.h>
#include <tovek/kernel.h>
#include <tovek/slab.h>
#include <asm/memory.h>
#include <asm/uaccess.h>

namespace {

constexpr unsigned int chunk_bits = 32;

/* One byte of the text; false when user memory faults. */
bool read_char(const char *p, bool is_user, int *c)
{
	if (!is_user) {
		*c = static_cast<unsigned char>(*p);
		return true;
	}
	unsigned char byte;
	if (copy_from_user(&byte, p, 1))
		return false;
	*c = byte;
	return true;
}

/*
 * A region of the list format. Wider than the numbers it holds, so that
 * END + 1 of the largest END cannot wrap to a group of 0.
 */
struct region {
	unsigned long start;
	unsigned long end;
	unsigned long used;
	unsigned long group;
};

inline bool ends_list(char c)
{
	return c == '\0' || c == '\n';
}

inline bool separates_regions(char c)
{
	return c == ',' || isspace(c);
}

inline bool ends_region(char c)
{
	return separates_regions(c) || ends_list(c);
}

/* The first character of the next region, or NULL at the end of the list. */
const char *next_region(const char *str)
{
	while (separates_regions(*str))
		str++;
	return *str ? str : nullptr;
}

/* Reads one number into *out; on failure str becomes the error pointer. */
bool take_number(const char *&str, unsigned long *out)
{
	unsigned int num;

	str = bitmap_getnum(str, &num);
	if (IS_ERR(str))
		return false;
	*out = num;
	return true;
}

/* An error pointer where the parsers return text positions. */
const char *error_text(long err)
{
	return static_cast<const char *>(ERR_PTR(err));
}

/*
 * START[-END[:USED/GROUP]]. Returns where the next region may begin, NULL
 * when the list ends right after this region, or an error pointer.
 */
const char *parse_region(const char *str, struct region *r)
{
	if (!take_number(str, &r->start))
		return str;
	if (ends_region(*str)) {
		r->end = r->start;
		goto whole_range;
	}
	if (*str++ != '-')
		return error_text(-EINVAL);

	if (!take_number(str, &r->end))
		return str;
	if (ends_region(*str))
		goto whole_range;
	if (*str++ != ':')
		return error_text(-EINVAL);

	if (!take_number(str, &r->used))
		return str;
	if (*str++ != '/')
		return error_text(-EINVAL);

	// What follows GROUP is looked at as the start of the next region;
	// a failed number leaves its error pointer in str.
	take_number(str, &r->group);
	return str;

whole_range:
	r->used = r->end + 1;
	r->group = r->end + 1;
	return ends_list(*str) ? nullptr : str;
}

int set_region(const struct region *r, unsigned long *bitmap, unsigned int nbits)
{
	if (r->start > r->end || r->group == 0 || r->used > r->group)
		return -EINVAL;
	if (r->end >= nbits)
		return -ERANGE;
	for (unsigned long s = r->start; s <= r->end; s += r->group) {
		unsigned long left = r->end - s + 1;
		bitmap_set(bitmap, static_cast<unsigned int>(s),
			   static_cast<unsigned int>(left < r->used ? left : r->used));
	}
	return 0;
}

/* The line the print routines write: the range list or the hex chunks. */
inline const char *print_format(bool list)
{
	return list ? "%*pbl\n" : "%*pb\n";
}

} // namespace

extern "C" {

const char *bitmap_getnum(const char *str, unsigned int *num)
{
	unsigned long long n = 0;
	bool overflow = false;
	const char *p = str;

	for (; isdigit(*p); p++) {
		if (__builtin_mul_overflow(n, 10ULL, &n) ||
		    __builtin_add_overflow(n, static_cast<unsigned long long>(*p - '0'), &n))
			overflow = true;
	}
	if (p == str)
		return error_text(-EINVAL);
	if (overflow || n > 0xffffffffULL)
		return error_text(-EOVERFLOW);
	*num = static_cast<unsigned int>(n);
	return p;
}

int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits)
{
	const unsigned int nbits = static_cast<unsigned int>(nmaskbits);
	struct region r;

	bitmap_zero(maskp, nbits);
	if (!buf)
		return 0;
	while (buf) {
		buf = next_region(buf);
		if (!buf)
			break;
		buf = parse_region(buf, &r);
		if (IS_ERR(buf))
			return static_cast<int>(PTR_ERR(buf));
		int ret = set_region(&r, maskp, nbits);
		if (ret)
			return ret;
	}
	return 0;
}

int bitmap_parselist_user(const char *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits)
{
	char *buf = static_cast<char *>(memdup_user_nul(ubuf, ulen));
	if (IS_ERR(buf))
		return static_cast<int>(PTR_ERR(buf));
	int ret = bitmap_parselist(buf, maskp, nmaskbits);
	kfree(buf);
	return ret;
}

int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp,
		   int nmaskbits)
{
	const unsigned int nbits_max = nmaskbits > 0 ? static_cast<unsigned int>(nmaskbits) : 0;
	unsigned int nchunks = 0, nbits = 0, totaldigits = 0;
	int c = 0, old_c;

	bitmap_zero(maskp, nbits_max);
	do {
		u32 chunk = 0;
		unsigned int ndigits = totaldigits;

		while (buflen) {
			old_c = c;
			if (!read_char(buf, is_user, &c))
				return -EFAULT;
			buf++;
			buflen--;
			if (isspace(c))
				continue;
			// Blanks may trail a number, never split or precede more text.
			if (totaldigits && c && isspace(old_c))
				return -EINVAL;
			if (c == '\0' || c == ',')
				break;
			if (!isxdigit(c))
				return -EINVAL;
			// Leading zeros never overflow: only a set top nibble does.
			if (chunk & 0xf0000000U)
				return -EOVERFLOW;
			chunk = (chunk << 4) | static_cast<u32>(hex_to_bin(static_cast<unsigned char>(c)));
			totaldigits++;
		}
		if (ndigits == totaldigits)
			return -EINVAL;
		if (nchunks == 0 && chunk == 0)
			continue;

		nchunks++;
		nbits += nchunks == 1 ? 32 - __builtin_clz(chunk) : chunk_bits;
		// Refused before the map is touched: a map of 0 bits has no word.
		if (nbits > nbits_max)
			return -EOVERFLOW;
		__bitmap_shift_left(maskp, maskp, chunk_bits, nbits_max);
		*maskp |= chunk;
		// A comma always opens another chunk, even as the buffer's last byte.
	} while (c == ',');
	return 0;
}

int bitmap_parse(const char *buf, unsigned int buflen, unsigned long *maskp, int nmaskbits)
{
	return __bitmap_parse(buf, buflen, 0, maskp, nmaskbits);
}

int bitmap_parse_user(const char *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits)
{
	if (!access_ok(ubuf, ulen))
		return -EFAULT;
	return __bitmap_parse(ubuf, ulen, 1, maskp, nmaskbits);
}

int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits)
{
	const size_t room = PAGE_SIZE - (reinterpret_cast<unsigned long>(buf) & (PAGE_SIZE - 1));
	if (room < 2)
		return 0;
	return scnprintf(buf, room, print_format(list), nmaskbits, maskp);
}

int bitmap_print_to_buf(bool list, char *buf, const unsigned long *maskp, int nmaskbits,
			long long off, size_t count)
{
	char *data = kasprintf(GFP_KERNEL, print_format(list), nmaskbits, maskp);
	if (!data)
		return -ENOMEM;
	// The copy window may take the terminator too.
	const size_t available = strlen(data) + 1;
	int ret;
	if (off < 0) {
		ret = -EINVAL;
	} else if (static_cast<unsigned long long>(off) >= available) {
		ret = 0;
	} else {
		size_t n = available - static_cast<size_t>(off);
		if (n > count)
			n = count;
		memcpy(buf, data + off, n);
		ret = static_cast<int>(n);
	}
	kfree(data);
	return ret;
}

int bitmap_print_bitmask_to_buf(char *buf, const unsigned long *maskp, int nmaskbits,
				long long off, size_t count)
{
	return bitmap_print_to_buf(false, buf, maskp, nmaskbits, off, count);
}

int bitmap_print_list_to_buf(char *buf, const unsigned long *maskp, int nmaskbits,
			     long long off, size_t count)
{
	return bitmap_print_to_buf(true, buf, maskp, nmaskbits, off, count);
}

} // extern "C"
