/*
 * %p and its extension letters. A plain pointer never shows the address:
 * until pointers can be hashed it prints a placeholder.
 */
#include <tovek/err.h>
#include <tovek/find.h>
#include <tovek/fwnode.h>
#include <tovek/gfp_types.h>
#include <tovek/kernel.h>
#include <tovek/mmdebug.h>
#include <tovek/of.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/string_helpers.h>

#include "vsprintf.h"

namespace {

/* The value in hex; without a width, all 16 digits. */
char *pointer_string(char *buf, char *end, const void *ptr, struct printf_spec spec)
{
	spec.base = 16;
	spec.flags |= SMALL;
	if (spec.field_width == -1) {
		spec.field_width = 2 * sizeof(ptr);
		spec.flags |= ZEROPAD;
	}
	return number(buf, end, reinterpret_cast<unsigned long>(ptr), spec);
}

char *default_pointer(char *buf, char *end, const void *ptr, struct printf_spec spec)
{
	// Null and error values are not addresses: they are shown as they are.
	if (!ptr || IS_ERR_VALUE(ptr))
		return pointer_string(buf, end, ptr, spec);

	// PENDING(random): ptr_key, SipHash and initialize_ptr_random, and the
	// no_hash_pointers and debug_boot_weak_hash options; until the key
	// exists every plain pointer prints the placeholder.
	spec.field_width = 2 * sizeof(ptr);
	return error_string(buf, end, "(____ptrval____)", spec);
}

char *symbol_string(char *buf, char *end, void *ptr, struct printf_spec spec, const char *fmt)
{
	// PENDING(kallsyms): kallsyms. No address resolves to a symbol yet, and an
	// unresolved one prints as "0x%lx" of itself; for 'B' that is the
	// address as given (the look-up of address - 1 is the symbol table's).
	char sym[sizeof("0x") + 2 * sizeof(void *)];

	snprintf(sym, sizeof(sym), "0x%lx", reinterpret_cast<unsigned long>(ptr));
	return string_nocheck(buf, end, sym, spec);
}

char *hex_string(char *buf, char *end, const u8 *addr, struct printf_spec spec, const char *fmt)
{
	int len = 1;	// no width: one byte
	char separator;

	if (spec.field_width == 0)
		return buf;
	if (check_pointer(&buf, end, addr, spec))
		return buf;

	switch (fmt[1]) {
	case 'C':
		separator = ':';
		break;
	case 'D':
		separator = '-';
		break;
	case 'N':
		separator = 0;
		break;
	default:
		separator = ' ';
		break;
	}

	if (spec.field_width > 0)
		len = min(static_cast<int>(spec.field_width), 64);

	for (int i = 0; i < len; ++i) {
		put_char(buf, end, hex_asc_hi(addr[i]));
		put_char(buf, end, hex_asc_lo(addr[i]));
		if (separator && i != len - 1)
			put_char(buf, end, separator);
	}
	return buf;
}

/* The escape classes a letter after %pE selects; other letters select none. */
unsigned int escape_class(char letter)
{
	switch (letter) {
	case 'a':
		return ESCAPE_ANY;
	case 'c':
		return ESCAPE_SPECIAL;
	case 'h':
		return ESCAPE_HEX;
	case 'n':
		return ESCAPE_NULL;
	case 'o':
		return ESCAPE_OCTAL;
	case 'p':
		return ESCAPE_NP;
	case 's':
		return ESCAPE_SPACE;
	default:
		return 0;
	}
}

char *escaped_string(char *buf, char *end, const u8 *addr, struct printf_spec spec, const char *fmt)
{
	unsigned int flags = 0;

	if (spec.field_width == 0)
		return buf;
	if (check_pointer(&buf, end, addr, spec))
		return buf;

	while (isalnum(*++fmt))
		flags |= escape_class(*fmt);
	if (!flags)
		flags = ESCAPE_ANY_NP;

	// The width is the byte count, not padding; no width is one byte.
	size_t len = spec.field_width < 0 ? 1 : static_cast<size_t>(spec.field_width);
	size_t room = buf < end ? static_cast<size_t>(end - buf) : 0;

	return buf + string_escape_mem(reinterpret_cast<const char *>(addr), len, buf, room, flags, nullptr);
}

char *bitmap_string(char *buf, char *end, const unsigned long *bitmap, struct printf_spec spec)
{
	constexpr int chunk_bits = 32;
	int nr_bits = max(static_cast<int>(spec.field_width), 0);
	bool first = true;

	if (check_pointer(&buf, end, bitmap, spec))
		return buf;

	struct printf_spec hex = { .type = 0, .field_width = 0, .flags = SMALL | ZEROPAD, .base = 16,
				   .precision = -1 };

	// The most significant chunk holds what is left over above the 32-bit chunks.
	int chunksz = nr_bits & (chunk_bits - 1);
	if (chunksz == 0)
		chunksz = chunk_bits;

	for (int i = ALIGN(nr_bits, chunk_bits) - chunk_bits; i >= 0; i -= chunk_bits) {
		u32 chunkmask = static_cast<u32>((1ULL << chunksz) - 1);
		int word = i / BITS_PER_LONG;
		int bit = i % BITS_PER_LONG;
		u32 val = static_cast<u32>(bitmap[word] >> bit) & chunkmask;

		if (!first)
			put_char(buf, end, ',');
		first = false;

		hex.field_width = DIV_ROUND_UP(chunksz, 4);
		buf = number(buf, end, val, hex);
		chunksz = chunk_bits;
	}
	return buf;
}

char *bitmap_list_string(char *buf, char *end, const unsigned long *bitmap, struct printf_spec spec)
{
	unsigned long nr_bits = static_cast<unsigned long>(max(static_cast<int>(spec.field_width), 0));
	bool first = true;

	if (check_pointer(&buf, end, bitmap, spec))
		return buf;

	for (unsigned long rbot = find_next_bit(bitmap, nr_bits, 0); rbot < nr_bits;
	     rbot = find_next_bit(bitmap, nr_bits, rbot + 1)) {
		unsigned long rtop = find_next_zero_bit(bitmap, nr_bits, rbot + 1);

		if (!first)
			put_char(buf, end, ',');
		first = false;

		buf = number(buf, end, rbot, default_dec_spec);
		if (rtop > rbot + 1) {
			put_char(buf, end, '-');
			buf = number(buf, end, rtop - 1, default_dec_spec);
		}
		rbot = rtop;
	}
	return buf;
}

char *va_format_string(char *buf, char *end, const struct va_format *va_fmt, struct printf_spec spec)
{
	va_list va;

	if (check_pointer(&buf, end, va_fmt, spec))
		return buf;

	// A copy: the caller may format the same arguments again.
	va_copy(va, *va_fmt->va);
	buf += vsnprintf(buf, end > buf ? static_cast<size_t>(end - buf) : 0, va_fmt->fmt, va);
	va_end(va);
	return buf;
}

char *address_val(char *buf, char *end, const void *addr, struct printf_spec spec)
{
	// Physical and DMA addresses are both 64 bits wide: 'p' and 'd' read the same.
	if (check_pointer(&buf, end, addr, spec))
		return buf;
	return special_hex_number(buf, end, *static_cast<const u64 *>(addr), sizeof(u64));
}

/* A field inside a larger text: no width of its own. */
constexpr struct printf_spec default_str_spec = { .type = 0, .field_width = -1, .flags = 0,
						  .base = 0, .precision = -1 };
constexpr struct printf_spec default_dec_spec = { .type = 0, .field_width = -1, .flags = 0,
						  .base = 10, .precision = -1 };

/* The node's path from the root: each ancestor's prefix and name in turn. */
char *fwnode_full_name_string(struct fwnode_handle *fwnode, char *buf, char *end)
{
	for (int depth = fwnode_count_parents(fwnode); depth >= 0; depth--) {
		// Each ancestor is pinned while its name is printed.
		struct fwnode_handle *ancestor = fwnode_get_nth_parent(fwnode, depth);

		buf = string(buf, end, fwnode_get_name_prefix(ancestor), default_str_spec);
		buf = string(buf, end, fwnode_get_name(ancestor), default_str_spec);
		fwnode_handle_put(ancestor);
	}
	return buf;
}

constexpr const char device_node_fields[] = "fnpPFcC";

char *device_node_string(char *buf, char *end, struct device_node *dn, struct printf_spec spec,
			 const char *fmt)
{
	struct printf_spec str_spec = spec;
	char *buf_start = buf;

	str_spec.field_width = -1;

	if (*fmt != 'F')
		return error_string(buf, end, "(%pO?)", spec);
	if (check_pointer(&buf, end, dn, spec))
		return buf;

	fmt++;
	if (!*fmt || !strchr(device_node_fields, *fmt))
		fmt = "f";

	for (bool first = true; *fmt && strchr(device_node_fields, *fmt); fmt++, first = false) {
		struct fwnode_handle *fwnode = of_fwnode_handle(dn);
		const char *p;

		if (!first)
			put_char(buf, end, ':');

		switch (*fmt) {
		case 'f':
			buf = fwnode_full_name_string(fwnode, buf, end);
			break;
		case 'n': {
			struct printf_spec name_spec = str_spec;

			p = fwnode_get_name(fwnode);
			if (p)
				name_spec.precision = static_cast<int>(strchrnul(p, '@') - p);
			buf = string(buf, end, p, name_spec);
			break;
		}
		case 'p':
			buf = number(buf, end, dn->phandle, default_dec_spec);
			break;
		case 'P':
			p = fwnode_get_name(fwnode);
			// The root's name is empty; it prints as the path it is.
			if (p && !p[0])
				p = "/";
			buf = string(buf, end, p, str_spec);
			break;
		case 'F': {
			const char flags[] = {
				of_node_check_flag(dn, DT_NODE_DYNAMIC) ? 'D' : '-',
				of_node_check_flag(dn, DT_NODE_DETACHED) ? 'd' : '-',
				of_node_check_flag(dn, DT_NODE_POPULATED) ? 'P' : '-',
				of_node_check_flag(dn, DT_NODE_CHILDREN_POPULATED) ? 'B' : '-',
				'\0',
			};
			buf = string_nocheck(buf, end, flags, str_spec);
			break;
		}
		case 'c':
			if (!of_property_read_string(dn, "compatible", &p))
				buf = string(buf, end, p, str_spec);
			break;
		case 'C': {
			struct property *prop = of_find_property(dn, "compatible", nullptr);
			const char *s = prop ? static_cast<const char *>(prop->value) : nullptr;
			size_t left = prop && prop->value && prop->length > 0 ? prop->length : 0;

			// Only strings that end inside the property are printed.
			for (bool first_compat = true; left; first_compat = false) {
				size_t len = strnlen(s, left);
				if (len == left)
					break;
				if (!first_compat)
					buf = string_nocheck(buf, end, ",", str_spec);
				buf = string_nocheck(buf, end, "\"", str_spec);
				buf = string(buf, end, s, str_spec);
				buf = string_nocheck(buf, end, "\"", str_spec);
				s += len + 1;
				left -= len + 1;
			}
			break;
		}
		}
	}
	return widen_string(buf, static_cast<int>(buf - buf_start), end, spec);
}

char *fwnode_string(char *buf, char *end, struct fwnode_handle *fwnode, struct printf_spec spec,
		    const char *fmt)
{
	struct printf_spec str_spec = spec;
	char *buf_start = buf;

	str_spec.field_width = -1;

	if (*fmt != 'w')
		return error_string(buf, end, "(%pf?)", spec);
	if (check_pointer(&buf, end, fwnode, spec))
		return buf;

	if (fmt[1] == 'P')
		buf = string(buf, end, fwnode_get_name(fwnode), str_spec);
	else
		buf = fwnode_full_name_string(fwnode, buf, end);
	return widen_string(buf, static_cast<int>(buf - buf_start), end, spec);
}

/* The names of the rows whose bits are all set, '|' between them; bits no row names, in hex. */
char *format_flags(char *buf, char *end, unsigned long flags, const struct trace_print_flags *names)
{
	for (; flags && names->name; names++) {
		unsigned long mask = names->mask;

		if ((flags & mask) != mask)
			continue;
		buf = string(buf, end, names->name, default_str_spec);
		flags &= ~mask;
		if (flags)
			put_char(buf, end, '|');
	}
	if (flags)
		buf = number(buf, end, flags, default_flag_spec);
	return buf;
}

char *flags_string(char *buf, char *end, void *flags_ptr, struct printf_spec spec, const char *fmt)
{
	if (check_pointer(&buf, end, flags_ptr, spec))
		return buf;
	// Only the allocation-flag word exists so far; it is 32 bits wide.
	return format_flags(buf, end, *static_cast<const gfp_t *>(flags_ptr), gfpflag_names);
}

} // namespace

extern "C" char *pointer(const char *fmt, char *buf, char *end, void *ptr, struct printf_spec spec)
{
	switch (*fmt) {
	case 'S':
	case 's':
	case 'B':
		return symbol_string(buf, end, ptr, spec, fmt);
	case 'h':
		return hex_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
	case 'b':
		if (fmt[1] == 'l')
			return bitmap_list_string(buf, end, static_cast<const unsigned long *>(ptr), spec);
		return bitmap_string(buf, end, static_cast<const unsigned long *>(ptr), spec);
	case 'V':
		return va_format_string(buf, end, static_cast<const struct va_format *>(ptr), spec);
	case 'a':
		return address_val(buf, end, ptr, spec);
	case 'N':
		// The network feature word is 64 bits wide, like a physical address.
		if (fmt[1] != 'F')
			return error_string(buf, end, "(%pN?)", spec);
		return address_val(buf, end, ptr, spec);
	case 'E':
		return escaped_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
	case 'k':
	case 'u':
		if (fmt[1] != 's')
			return error_string(buf, end, "(einval)", spec);
		if (*fmt == 'k')
			return string(buf, end, static_cast<const char *>(ptr), spec);
		// PENDING(uaccess): a user string needs a fault-safe user read inside the
		// formatter; a plain load would fault under PAN or read whatever a
		// bad pointer names. Until then it prints the hashed form.
		return default_pointer(buf, end, ptr, spec);
	case 'x':
		return pointer_string(buf, end, ptr, spec);
	case 'O':
		return device_node_string(buf, end, static_cast<struct device_node *>(ptr), spec,
					  fmt + 1);
	case 'f':
		return fwnode_string(buf, end, static_cast<struct fwnode_handle *>(ptr), spec, fmt + 1);
	case 'G':
		// Gp and Gv are still to come (below).
		if (fmt[1] == 'g')
			return flags_string(buf, end, ptr, spec, fmt);
		break;
	case 'K':
		// PENDING(sysctl): kptr_restrict. Its default policy prints the hashed form,
		// and nothing stricter can be asked for until its setting exists.
		return default_pointer(buf, end, ptr, spec);
	}

	// PENDING(net): the network forms (I, i, M, m).
	// PENDING(vfs): the dentry and file forms (d, D).
	// PENDING(block): the block-device form (g).
	// PENDING(clk): the clock form (C).
	// The forms e (errname), Gp/Gv (the flag-name tables), tR/tT (time),
	// U (UUID) and R/r (resources) are not built either. All of these print
	// the hashed form, as every unknown letter does.
	return default_pointer(buf, end, ptr, spec);
}
