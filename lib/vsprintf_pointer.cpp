/*
 * %p and its extension letters. A plain pointer never shows the address:
 * it prints a keyed hash, and a placeholder until the key exists.
 */
#include <tovek/blkdev.h>
#include <tovek/capability.h>
#include <tovek/clk-provider.h>
#include <tovek/cred.h>
#include <tovek/dcache.h>
#include <tovek/err.h>
#include <tovek/errname.h>
#include <tovek/errno.h>
#include <tovek/find.h>
#include <tovek/fs.h>
#include <tovek/fwnode.h>
#include <tovek/gfp_types.h>
#include <tovek/hardirq.h>
#include <tovek/init.h>
#include <tovek/ioport.h>
#include <tovek/jump_label.h>
#include <tovek/kernel.h>
#include <tovek/mmdebug.h>
#include <tovek/mmzone.h>
#include <tovek/of.h>
#include <tovek/page-flags.h>
#include <tovek/preempt.h>
#include <tovek/printk.h>
#include <tovek/random.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>
#include <tovek/siphash.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/string_helpers.h>
#include <tovek/time64.h>
#include <tovek/uuid.h>
#include <tovek/workqueue.h>
#include <uapi/tovek/in.h>
#include <uapi/tovek/in6.h>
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
		// The capability is asked of the task as others see it, and the
		// address is also hidden from a caller acting with other ids than
		// its real ones (a set-id program printing for its invoker).
		{
			const struct cred *cred = current->cred;
			if (!has_capability_noaudit(current, CAP_SYSLOG) || !uid_eq(cred->euid, cred->uid) ||
			    !gid_eq(cred->egid, cred->gid))
				ptr = nullptr;
		}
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

/* ------------------------------------------------------------ network addresses */

/* Network to host order: this machine is little-endian. */
inline u16 net16(__be16 v)
{
	return __builtin_bswap16(v);
}

inline u32 net32(__be32 v)
{
	return __builtin_bswap32(v);
}

char *hex_byte_pack(char *p, u8 byte)
{
	*p++ = hex_asc_hi(byte);
	*p++ = hex_asc_lo(byte);
	return p;
}

char *hex_byte_pack_upper(char *p, u8 byte)
{
	*p++ = hex_asc_upper_hi(byte);
	*p++ = hex_asc_upper_lo(byte);
	return p;
}

/*
 * A number under the directive's spec inside a local text: digits that
 * would pass the last byte are dropped instead of written, whatever
 * width the directive asks for.
 */
char *bounded_number(char *p, char *pend, unsigned long long num, struct printf_spec spec)
{
	p = number(p, pend, num, spec);
	return p < pend ? p : pend;
}

inline void bounded_char(char *&p, char *pend, char c)
{
	if (p < pend)
		*p++ = c;
}

/* fmt: 'I' or 'i', '4', then the byte order letter (or anything). */
char *ip4_string(char *p, const u8 *addr, const char *fmt)
{
	bool leading_zeros = fmt[0] == 'i';
	int index = 0, step = 1;

	// 'h' and 'l' (host order, little-endian here) print the last byte first.
	if (fmt[2] == 'h' || fmt[2] == 'l') {
		index = 3;
		step = -1;
	}
	for (int i = 0; i < 4; i++, index += step) {
		char temp[4];
		int digits = static_cast<int>(put_dec_trunc8(temp, addr[index]) - temp);

		if (leading_zeros) {
			if (digits < 3)
				*p++ = '0';
			if (digits < 2)
				*p++ = '0';
		}
		while (digits--)
			*p++ = temp[digits];
		if (i < 3)
			*p++ = '.';
	}
	*p = '\0';
	return p;
}

/* Eight groups of four digits; 'I' separates them with ':'. */
char *ip6_string(char *p, const u8 *addr, const char *fmt)
{
	for (int i = 0; i < 8; i++) {
		p = hex_byte_pack(p, addr[2 * i]);
		p = hex_byte_pack(p, addr[2 * i + 1]);
		if (fmt[0] == 'I' && i != 7)
			*p++ = ':';
	}
	*p = '\0';
	return p;
}

/* The longest run of zero words as "::", the first of equal runs; IPv4-mapped and ISATAP addresses end in dotted form. */
char *ip6_compressed_string(char *p, const u8 *addr)
{
	const bool v4mapped = !memcmp(addr, "\0\0\0\0\0\0\0\0\0\0\xff\xff", 12);
	const bool isatap = (addr[8] | 0x02) == 0x02 && addr[9] == 0 && addr[10] == 0x5e && addr[11] == 0xfe;
	const bool use_ipv4 = v4mapped || isatap;
	const int range = use_ipv4 ? 6 : 8;
	int longest = 1, colonpos = -1;

	auto word = [addr](int i) { return static_cast<u16>(addr[2 * i] << 8 | addr[2 * i + 1]); };

	for (int i = 0; i < range; i++) {
		int run = 0;

		while (i + run < range && word(i + run) == 0)
			run++;
		// A single zero word is never compressed.
		if (run > longest) {
			longest = run;
			colonpos = i;
		}
	}

	bool needcolon = false;
	for (int i = 0; i < range; i++) {
		if (i == colonpos) {
			// Takes the place of the separator after the previous word.
			*p++ = ':';
			*p++ = ':';
			needcolon = false;
			i += longest - 1;
			continue;
		}
		if (needcolon)
			*p++ = ':';
		u8 hi = static_cast<u8>(word(i) >> 8), lo = static_cast<u8>(word(i));
		// Without leading zeros; a zero word is "0".
		if (hi) {
			if (hi > 0x0f)
				p = hex_byte_pack(p, hi);
			else
				*p++ = hex_asc_lo(hi);
			p = hex_byte_pack(p, lo);
		} else if (lo > 0x0f) {
			p = hex_byte_pack(p, lo);
		} else {
			*p++ = hex_asc_lo(lo);
		}
		needcolon = true;
	}

	if (use_ipv4) {
		if (needcolon)
			*p++ = ':';
		p = ip4_string(p, &addr[12], "I4");
	}
	*p = '\0';
	return p;
}

char *ip6_addr_string(char *buf, char *end, const u8 *addr, struct printf_spec spec, const char *fmt)
{
	char ip6_addr[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];

	if (fmt[0] == 'I' && fmt[2] == 'c')
		ip6_compressed_string(ip6_addr, addr);
	else
		ip6_string(ip6_addr, addr, fmt);
	return string_nocheck(buf, end, ip6_addr, spec);
}

char *ip4_addr_string(char *buf, char *end, const u8 *addr, struct printf_spec spec, const char *fmt)
{
	char ip4_addr[sizeof("255.255.255.255")];

	ip4_string(ip4_addr, addr, fmt);
	return string_nocheck(buf, end, ip4_addr, spec);
}

/* fmt: "IS" or "iS" and the option letters. */
char *ip6_addr_string_sa(char *buf, char *end, const struct sockaddr_in6 *sa, struct printf_spec spec,
			 const char *fmt)
{
	bool have_p = false, have_s = false, have_f = false, have_c = false;
	char ip6_addr[sizeof("[xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255]") + sizeof(":12345") +
		      sizeof("/123456789") + sizeof("%1234567890")];
	char *p = ip6_addr, *pend = ip6_addr + sizeof(ip6_addr) - 1;	// room for the terminator
	const char fmt6[2] = { fmt[0], '6' };

	for (fmt += 2; isalpha(*fmt); fmt++) {
		switch (*fmt) {
		case 'p':
			have_p = true;
			break;
		case 'f':
			have_f = true;
			break;
		case 's':
			have_s = true;
			break;
		case 'c':
			have_c = true;
			break;
		}
	}

	bool bracketed = have_p || have_s || have_f;
	if (bracketed)
		*p++ = '[';
	if (fmt6[0] == 'I' && have_c)
		p = ip6_compressed_string(p, sa->sin6_addr.s6_addr);
	else
		p = ip6_string(p, sa->sin6_addr.s6_addr, fmt6);
	if (bracketed)
		*p++ = ']';

	if (have_p) {
		bounded_char(p, pend, ':');
		p = bounded_number(p, pend, net16(sa->sin6_port), spec);
	}
	if (have_f) {
		// The traffic class and the flow label, without the version bits above them.
		bounded_char(p, pend, '/');
		p = bounded_number(p, pend, net32(sa->sin6_flowinfo) & 0x0fffffff, spec);
	}
	if (have_s) {
		bounded_char(p, pend, '%');
		p = bounded_number(p, pend, sa->sin6_scope_id, spec);
	}
	*p = '\0';
	return string_nocheck(buf, end, ip6_addr, spec);
}

char *ip4_addr_string_sa(char *buf, char *end, const struct sockaddr_in *sa, struct printf_spec spec,
			 const char *fmt)
{
	bool have_p = false;
	char ip4_addr[sizeof("255.255.255.255") + sizeof(":12345")];
	char *p, *pend = ip4_addr + sizeof(ip4_addr) - 1;	// room for the terminator
	char fmt4[3] = { fmt[0], '4', 0 };

	for (fmt += 2; isalpha(*fmt); fmt++) {
		switch (*fmt) {
		case 'p':
			have_p = true;
			break;
		case 'h':
		case 'l':
		case 'n':
		case 'b':
			fmt4[2] = *fmt;	// the last one given wins
			break;
		}
	}

	p = ip4_string(ip4_addr, reinterpret_cast<const u8 *>(&sa->sin_addr.s_addr), fmt4);
	if (have_p) {
		bounded_char(p, pend, ':');
		p = bounded_number(p, pend, net16(sa->sin_port), spec);
	}
	*p = '\0';
	return string_nocheck(buf, end, ip4_addr, spec);
}

/* fmt: 'I' or 'i' and what follows. */
char *ip_addr_string(char *buf, char *end, const void *ptr, struct printf_spec spec, const char *fmt)
{
	if (check_pointer(&buf, end, ptr, spec))
		return buf;

	switch (fmt[1]) {
	case '6':
		return ip6_addr_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
	case '4':
		return ip4_addr_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
	case 'S':
		switch (static_cast<const struct sockaddr *>(ptr)->sa_family) {
		case AF_INET:
			return ip4_addr_string_sa(buf, end, static_cast<const struct sockaddr_in *>(ptr), spec, fmt);
		case AF_INET6:
			return ip6_addr_string_sa(buf, end, static_cast<const struct sockaddr_in6 *>(ptr), spec, fmt);
		default:
			return error_string(buf, end, "(einval)", spec);
		}
	}
	return error_string(buf, end, fmt[0] == 'i' ? "(%pi?)" : "(%pI?)", spec);
}

/* fmt: 'M' or 'm', then 'F' (with '-') or 'R' (last byte first). */
char *mac_address_string(char *buf, char *end, const u8 *addr, struct printf_spec spec, const char *fmt)
{
	char mac_addr[sizeof("xx:xx:xx:xx:xx:xx")];
	char *p = mac_addr;
	bool reversed = fmt[1] == 'R';
	char separator = fmt[1] == 'F' ? '-' : ':';

	if (check_pointer(&buf, end, addr, spec))
		return buf;

	for (int i = 0; i < 6; i++) {
		p = hex_byte_pack(p, reversed ? addr[5 - i] : addr[i]);
		if (fmt[0] == 'M' && i != 5)
			*p++ = separator;
	}
	*p = '\0';
	return string_nocheck(buf, end, mac_addr, spec);
}

/* fmt: 'U', then 'b'/'B' (text order) or 'l'/'L' (GUID order); capitals print upper case. */
char *uuid_string(char *buf, char *end, const u8 *addr, struct printf_spec spec, const char *fmt)
{
	char uuid[UUID_STRING_LEN + 1];
	char *p = uuid;
	const u8 *index = uuid_index;
	bool uc = fmt[1] == 'B' || fmt[1] == 'L';

	if (check_pointer(&buf, end, addr, spec))
		return buf;

	if (fmt[1] == 'l' || fmt[1] == 'L')
		index = guid_index;
	for (int i = 0; i < 16; i++) {
		p = uc ? hex_byte_pack_upper(p, addr[index[i]]) : hex_byte_pack(p, addr[index[i]]);
		if (i == 3 || i == 5 || i == 7 || i == 9)
			*p++ = '-';
	}
	*p = '\0';
	return string_nocheck(buf, end, uuid, spec);
}

/* ------------------------------------------------------------ kernel objects */

/* fmt: 'R' decodes the flags, 'r' prints them raw. */
char *resource_string(char *buf, char *end, const struct resource *res, struct printf_spec spec,
		      const char *fmt)
{
	constexpr struct printf_spec io_spec = { .type = 0, .field_width = 6, .flags = SPECIAL | SMALL | ZEROPAD,
						 .base = 16, .precision = -1 };
	constexpr struct printf_spec mem_spec = { .type = 0, .field_width = 10, .flags = SPECIAL | SMALL | ZEROPAD,
						  .base = 16, .precision = -1 };
	constexpr struct printf_spec bus_spec = { .type = 0, .field_width = 2, .flags = SMALL | ZEROPAD,
						  .base = 16, .precision = -1 };
	constexpr struct printf_spec dec_spec = { .type = 0, .field_width = -1, .flags = 0,
						  .base = 10, .precision = -1 };
	constexpr struct printf_spec str_spec = { .type = 0, .field_width = -1, .flags = LEFT,
						  .base = 10, .precision = 10 };
	constexpr struct printf_spec flag_spec = { .type = 0, .field_width = -1, .flags = SPECIAL | SMALL,
						   .base = 16, .precision = -1 };
	// The longest text: two 64-bit numbers in hex with their prefixes, and the type and suffixes.
	char sym[2 * (2 * sizeof(resource_size_t) + 4) +
		 max(sizeof("[mem size - 64bit pref window disabled]"), sizeof("[mem - flags 0x]") + 2 * sizeof(unsigned long))];
	char *p = sym, *pend = sym + sizeof(sym);
	const struct printf_spec *specp;
	bool decode = fmt[0] == 'R';

	if (check_pointer(&buf, end, res, spec))
		return buf;

	*p++ = '[';
	if (res->flags & IORES_FLAG_IO) {
		p = string_nocheck(p, pend, "io  ", str_spec);
		specp = &io_spec;
	} else if (res->flags & IORES_FLAG_MEM) {
		p = string_nocheck(p, pend, "mem ", str_spec);
		specp = &mem_spec;
	} else if (res->flags & IORES_FLAG_IRQ) {
		p = string_nocheck(p, pend, "irq ", str_spec);
		specp = &dec_spec;
	} else if (res->flags & IORES_FLAG_DMA) {
		p = string_nocheck(p, pend, "dma ", str_spec);
		specp = &dec_spec;
	} else if (res->flags & IORES_FLAG_BUS) {
		p = string_nocheck(p, pend, "bus ", str_spec);
		specp = &bus_spec;
	} else {
		// Nothing to decode: the raw flags say what it is.
		p = string_nocheck(p, pend, "??? ", str_spec);
		specp = &mem_spec;
		decode = false;
	}

	if (decode && (res->flags & IORES_FLAG_UNSET)) {
		// Not assigned yet: only its size means anything.
		p = string_nocheck(p, pend, "size ", str_spec);
		p = number(p, pend, resource_size(res), *specp);
	} else {
		p = number(p, pend, res->start, *specp);
		if (res->start != res->end) {
			*p++ = '-';
			p = number(p, pend, res->end, *specp);
		}
	}
	if (decode) {
		if (res->flags & IORES_FLAG_MEM_64)
			p = string_nocheck(p, pend, " 64bit", str_spec);
		if (res->flags & IORES_FLAG_PREFETCH)
			p = string_nocheck(p, pend, " pref", str_spec);
		if (res->flags & IORES_FLAG_WINDOW)
			p = string_nocheck(p, pend, " window", str_spec);
		if (res->flags & IORES_FLAG_DISABLED)
			p = string_nocheck(p, pend, " disabled", str_spec);
	} else {
		p = string_nocheck(p, pend, " flags ", str_spec);
		p = number(p, pend, res->flags, flag_spec);
	}
	*p++ = ']';
	*p = '\0';
	return string_nocheck(buf, end, sym, spec);
}

/*
 * fmt: 'd' and an optional depth digit. The names from the outermost
 * entry inwards, joined by '/'; the root (its own parent) contributes an
 * empty name unless it is the entry itself. Renames may move entries
 * meanwhile: each parent and name pointer is read once, under RCU, and a
 * torn walk only prints a stale name.
 */
char *dentry_name(char *buf, char *end, const struct dentry *d, struct printf_spec spec, const char *fmt)
{
	const char *array[4];
	int depth = 1, i, n;

	if (fmt[1] >= '2' && fmt[1] <= '4')
		depth = fmt[1] - '0';

	rcu_read_lock();
	for (i = 0; i < depth; i++) {
		if (check_pointer(&buf, end, d, spec)) {
			rcu_read_unlock();
			return buf;
		}
		const struct dentry *parent = READ_ONCE(d->d_parent);
		array[i] = reinterpret_cast<const char *>(READ_ONCE(d->d_name.name));
		if (parent == d) {
			if (i)
				array[i] = "";
			i++;
			break;
		}
		d = parent;
	}

	const char *s = array[--i];
	for (n = 0; n != spec.precision; n++, buf++) {
		char c = *s++;

		if (!c) {
			if (!i)
				break;
			c = '/';
			s = array[--i];
		}
		if (buf < end)
			*buf = c;
	}
	rcu_read_unlock();
	return widen_string(buf, n, end, spec);
}

char *file_dentry_name(char *buf, char *end, const struct file *f, struct printf_spec spec, const char *fmt)
{
	if (check_pointer(&buf, end, f, spec))
		return buf;
	return dentry_name(buf, end, f->f_path.dentry, spec, fmt);
}

/* A whole disk as its name; a partition with its number, after a 'p' when the name ends in a digit. */
char *bdev_name(char *buf, char *end, const struct block_device *bdev, struct printf_spec spec)
{
	if (check_pointer(&buf, end, bdev, spec))
		return buf;

	const struct gendisk *hd = bdev->bd_disk;
	if (check_pointer(&buf, end, hd, spec))
		return buf;

	size_t len = strnlen(hd->disk_name, DISK_NAME_LEN);
	struct printf_spec name_spec = spec;
	// The name array need not hold a terminator.
	if (name_spec.precision < 0 || static_cast<size_t>(name_spec.precision) > len)
		name_spec.precision = static_cast<int>(len);
	buf = string_nocheck(buf, end, hd->disk_name, name_spec);
	if (bdev->bd_partno) {
		if (len && isdigit(hd->disk_name[len - 1]))
			put_char(buf, end, 'p');
		buf = number(buf, end, bdev->bd_partno, spec);
	}
	return buf;
}

char *clock(char *buf, char *end, const struct clk *clk, struct printf_spec spec)
{
	if (check_pointer(&buf, end, clk, spec))
		return buf;
	return string(buf, end, __clk_get_name(clk), spec);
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
	case 'I':
	case 'i':
		return ip_addr_string(buf, end, ptr, spec, fmt);
	case 'M':
	case 'm':
		return mac_address_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
	case 'U':
		return uuid_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
	case 'R':
	case 'r':
		return resource_string(buf, end, static_cast<const struct resource *>(ptr), spec, fmt);
	case 'd':
		return dentry_name(buf, end, static_cast<const struct dentry *>(ptr), spec, fmt);
	case 'D':
		return file_dentry_name(buf, end, static_cast<const struct file *>(ptr), spec, fmt);
	case 'g':
		return bdev_name(buf, end, static_cast<const struct block_device *>(ptr), spec);
	case 'C':
		return clock(buf, end, static_cast<const struct clk *>(ptr), spec);
	}

	// Every letter not handled above prints the hashed form.
	return default_pointer(buf, end, ptr, spec);
}
