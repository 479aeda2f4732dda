/*
 * %p and its extension letters. A plain pointer never shows the address:
 * it prints a keyed hash, and a placeholder until the key exists.
 */
#include <tovek/capability.h>
#include <tovek/err.h>
#include <tovek/errname.h>
#include <tovek/errno.h>
#include <tovek/find.h>
#include <tovek/fwnode.h>
#include <tovek/gfp_types.h>
#include <tovek/hardirq.h>
#include <tovek/init.h>
#include <tovek/jump_label.h>
#include <tovek/kernel.h>
#include <tovek/mmdebug.h>
#include <tovek/mmzone.h>
#include <tovek/of.h>
#include <tovek/page-flags.h>
#include <tovek/preempt.h>
#include <tovek/printk.h>
#include <tovek/random.h>
#include <tovek/sched.h>
#include <tovek/siphash.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/string_helpers.h>
#include <tovek/time64.h>
#include <tovek/workqueue.h>
#include <uapi/tovek/rtc.h>

#include "vsprintf.h"

/* ------------------------------------------------------------ pointer hashing */

extern "C" {
int kptr_restrict;
// Set by boot options only, read-only after start-up.
bool no_hash_pointers;
int debug_boot_weak_hash;

siphash_key_t ptr_key;
// On until ptr_key is filled; switched off once, in process context.
DEFINE_STATIC_KEY_TRUE(not_filled_random_ptr_key);
}

static void enable_ptr_key_workfn(struct work_struct *work)
{
	get_random_bytes(&ptr_key, sizeof(ptr_key));
	// The key is written before the switch: no reader hashes with an unfilled key.
	smp_wmb();
	static_branch_disable(&not_filled_random_ptr_key);
}

DECLARE_WORK(enable_ptr_key_work, enable_ptr_key_workfn);

/* May run in atomic context: switching the static key sleeps, so a work item does it. */
static void fill_random_ptr_key(struct random_ready_callback *unused)
{
	queue_work(system_unbound_wq, &enable_ptr_key_work);
}

struct random_ready_callback random_ready = {
	.list = LIST_HEAD_INIT(random_ready.list),
	.func = fill_random_ptr_key,
	.owner = nullptr,
};

static int __init initialize_ptr_random(void)
{
	if (get_random_bytes_arch(&ptr_key, sizeof(ptr_key)) == sizeof(ptr_key)) {
		static_branch_disable(&not_filled_random_ptr_key);
		return 0;
	}

	int ret = add_random_ready_callback(&random_ready);
	if (!ret)
		return 0;	// the callback fills the key when the generator is ready
	if (ret == -EALREADY) {
		get_random_bytes(&ptr_key, sizeof(ptr_key));
		static_branch_disable(&not_filled_random_ptr_key);
		return 0;
	}
	return ret;
}
early_initcall(initialize_ptr_random);

static int __init no_hash_pointers_enable(char *str)
{
	if (no_hash_pointers)
		return 0;
	no_hash_pointers = true;

	pr_warn("**********************************************************\n");
	pr_warn("**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **\n");
	pr_warn("**                                                      **\n");
	pr_warn("** This system shows unhashed kernel memory addresses   **\n");
	pr_warn("** via the console, logs, and other interfaces. This    **\n");
	pr_warn("** might reduce the security of your system.            **\n");
	pr_warn("**                                                      **\n");
	pr_warn("** If you see this message and you are not debugging    **\n");
	pr_warn("** the kernel, report this immediately to your system   **\n");
	pr_warn("** administrator!                                       **\n");
	pr_warn("**                                                      **\n");
	pr_warn("**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **\n");
	pr_warn("**********************************************************\n");
	return 0;
}
early_param("no_hash_pointers", no_hash_pointers_enable);

static int __init debug_boot_weak_hash_enable(char *str)
{
	debug_boot_weak_hash = 1;
	pr_info("debug_boot_weak_hash enabled\n");
	return 0;
}
early_param("debug_boot_weak_hash", debug_boot_weak_hash_enable);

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
	if (unlikely(no_hash_pointers))
		return pointer_string(buf, end, ptr, spec);

	// Null and error values are not addresses: they are shown as they are.
	if (!ptr || IS_ERR_VALUE(ptr))
		return pointer_string(buf, end, ptr, spec);

	unsigned long hashval;

	if (unlikely(debug_boot_weak_hash)) {
		// The golden-ratio multiplicative hash to 32 bits: fast, unkeyed.
		hashval = static_cast<unsigned long>((reinterpret_cast<u64>(ptr) * 0x61C8864680B583EBULL) >> 32);
	} else if (static_branch_unlikely(&not_filled_random_ptr_key)) {
		spec.field_width = 2 * sizeof(ptr);
		return error_string(buf, end, "(____ptrval____)", spec);
	} else {
		hashval = static_cast<u32>(siphash_1u64(reinterpret_cast<u64>(ptr), &ptr_key));
	}
	return pointer_string(buf, end, reinterpret_cast<const void *>(hashval), spec);
}

/* %pK: what a caller may see of a kernel address depends on kptr_restrict. */
char *restricted_pointer(char *buf, char *end, const void *ptr, struct printf_spec spec)
{
	switch (READ_ONCE(kptr_restrict)) {
	case 0:
		return default_pointer(buf, end, ptr, spec);
	case 1:
		// Who the caller is cannot be told from interrupt context.
		if (in_hardirq() || in_serving_softirq() || in_nmi()) {
			if (spec.field_width == -1)
				spec.field_width = 2 * sizeof(ptr);
			return error_string(buf, end, "pK-error", spec);
		}
		// PENDING(task): credentials. The address is also hidden from a caller
		// whose effective user or group id differs from its real one; until
		// tasks carry ids, every task's are equal.
		if (!has_capability_noaudit(current, CAP_SYSLOG))
			ptr = nullptr;
		break;
	default:
		ptr = nullptr;
		break;
	}
	return pointer_string(buf, end, ptr, spec);
}

/* %pe: an error value by name, or as its number when it has none. */
char *err_ptr(char *buf, char *end, const void *ptr, struct printf_spec spec)
{
	int err = static_cast<int>(PTR_ERR(ptr));
	const char *sym = errname(err);

	if (sym)
		return string_nocheck(buf, end, sym, spec);
	spec.flags |= SIGN;
	spec.base = 10;
	return number(buf, end, static_cast<unsigned long long>(static_cast<long long>(err)), spec);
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

/* The fields packed above the page flags, each printed when it has bits. */
struct page_flags_fields {
	int width;
	int shift;
	int mask;
	const struct printf_spec *spec;
	const char *name;
};

const struct page_flags_fields pff[] = {
	{ 0, 0, 0, &::default_dec_spec, "section" },
	{ 3, NODES_PGSHIFT, static_cast<int>(NODES_MASK), &::default_dec_spec, "node" },
	{ 2, ZONES_PGSHIFT, static_cast<int>(ZONES_MASK), &::default_dec_spec, "zone" },
	{ 20, LAST_CPUPID_PGSHIFT, static_cast<int>(LAST_CPUPID_MASK), &::default_flag_spec, "lastcpupid" },
	{ 0, 0, 0, &::default_flag_spec, "kasantag" },
};
static_assert(PAGEFLAGS_MASK == 0x1ffffff);
static_assert(NODES_MASK == 0x7 && ZONES_MASK == 0x3 && LAST_CPUPID_MASK == 0xfffff);

char *format_page_flags(char *buf, char *end, unsigned long flags)
{
	unsigned long main_flags = flags & PAGEFLAGS_MASK;
	bool append = false;

	if (main_flags) {
		buf = format_flags(buf, end, main_flags, pageflag_names);
		append = true;
	}
	for (const struct page_flags_fields &f : pff) {
		if (!f.width)
			continue;
		if (append)
			put_char(buf, end, '|');
		buf = string(buf, end, f.name, default_str_spec);
		put_char(buf, end, '=');
		buf = number(buf, end, (flags >> f.shift) & static_cast<unsigned long>(f.mask), *f.spec);
		append = true;
	}
	return buf;
}

char *flags_string(char *buf, char *end, void *flags_ptr, struct printf_spec spec, const char *fmt)
{
	if (check_pointer(&buf, end, flags_ptr, spec))
		return buf;

	switch (fmt[1]) {
	case 'p':
		return format_page_flags(buf, end, *static_cast<const unsigned long *>(flags_ptr));
	case 'v':
		return format_flags(buf, end, *static_cast<const unsigned long *>(flags_ptr), vmaflag_names);
	case 'g':
		// The allocation-flag word is 32 bits wide.
		return format_flags(buf, end, *static_cast<const gfp_t *>(flags_ptr), gfpflag_names);
	default:
		return error_string(buf, end, "(%pG?)", spec);
	}
}

/* ISO 8601 pieces: the year with at least four digits, the rest with two. */
char *date_str(char *buf, char *end, const struct rtc_time *tm, bool raw)
{
	int year = tm->tm_year + (raw ? 0 : 1900);
	int mon = tm->tm_mon + (raw ? 0 : 1);

	buf = number(buf, end, static_cast<unsigned int>(year), default_dec04_spec);
	put_char(buf, end, '-');
	buf = number(buf, end, static_cast<unsigned int>(mon), default_dec02_spec);
	put_char(buf, end, '-');
	return number(buf, end, static_cast<unsigned int>(tm->tm_mday), default_dec02_spec);
}

char *time_str(char *buf, char *end, const struct rtc_time *tm)
{
	buf = number(buf, end, static_cast<unsigned int>(tm->tm_hour), default_dec02_spec);
	put_char(buf, end, ':');
	buf = number(buf, end, static_cast<unsigned int>(tm->tm_min), default_dec02_spec);
	put_char(buf, end, ':');
	return number(buf, end, static_cast<unsigned int>(tm->tm_sec), default_dec02_spec);
}

/* fmt points at 'R' or 'T': 'd' (date) or 't' (time) may follow, then 'r' and 's'. */
char *rtc_str(char *buf, char *end, const struct rtc_time *tm, const char *fmt)
{
	bool have_date = true, have_time = true, raw = false, iso_separator = true;

	fmt++;
	if (*fmt == 'd') {
		have_time = false;
		fmt++;
	} else if (*fmt == 't') {
		have_date = false;
		fmt++;
	}
	for (;; fmt++) {
		if (*fmt == 'r')
			raw = true;
		else if (*fmt == 's')
			iso_separator = false;
		else
			break;
	}

	if (have_date)
		buf = date_str(buf, end, tm, raw);
	if (have_date && have_time)
		put_char(buf, end, iso_separator ? 'T' : ' ');
	if (have_time)
		buf = time_str(buf, end, tm);
	return buf;
}

char *time_and_date(char *buf, char *end, const void *ptr, struct printf_spec spec, const char *fmt)
{
	struct rtc_time rtc;

	switch (fmt[1]) {
	case 'R':
		if (check_pointer(&buf, end, ptr, spec))
			return buf;
		return rtc_str(buf, end, static_cast<const struct rtc_time *>(ptr), fmt + 1);
	case 'T': {
		// Checked before the value is read, like every object behind a pointer.
		if (check_pointer(&buf, end, ptr, spec))
			return buf;
		struct tm tm;
		time64_to_tm(*static_cast<const time64_t *>(ptr), 0, &tm);
		rtc = { tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon,
			static_cast<int>(tm.tm_year), tm.tm_wday, tm.tm_yday, 0 };
		return rtc_str(buf, end, &rtc, fmt + 1);
	}
	default:
		return error_string(buf, end, "(%pt?)", spec);
	}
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
		return flags_string(buf, end, ptr, spec, fmt);
	case 'K':
		return restricted_pointer(buf, end, ptr, spec);
	case 'e':
		// Anything but an error value is an ordinary pointer.
		if (!IS_ERR(ptr))
			break;
		return err_ptr(buf, end, ptr, spec);
	case 't':
		return time_and_date(buf, end, ptr, spec, fmt);
	}

	// PENDING(net): the network forms (I, i, M, m).
	// PENDING(vfs): the dentry and file forms (d, D).
	// PENDING(block): the block-device form (g).
	// PENDING(clk): the clock form (C).
	// The forms U (UUID) and R/r (resources) are not built either. All of
	// these print the hashed form, as every unknown letter does.
	return default_pointer(buf, end, ptr, spec);
}
