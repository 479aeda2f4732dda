/*
 * Netlink attributes: each data type's rule and value check with its
 * error and message, strictness, nesting depth, leftover bytes, parsing
 * into a table, the string and memory readers, and the writers' room
 * checks and alignment.
 */
#include <net/netlink.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/skbuff.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <uapi/tovek/errno.h>
#include <uapi/tovek/netlink.h>

namespace {

/* An attribute stream written by hand. */
struct stream {
	alignas(4) unsigned char buf[512];
	int len;

	struct nlattr *at(int off) { return reinterpret_cast<struct nlattr *>(buf + off); }

	struct nlattr *put(u16 type, const void *data, int n)
	{
		struct nlattr *nla = at(len);
		nla->nla_len = static_cast<u16>(NLA_HDRLEN + n);
		nla->nla_type = type;
		memcpy(nla_data(nla), data, static_cast<size_t>(n));
		memset(buf + len + NLA_HDRLEN + n, 0, static_cast<size_t>(NLA_ALIGN(n) - n));
		len += NLA_ALIGN(NLA_HDRLEN + n);
		return nla;
	}

	/* Opens a nested attribute; close() sets its length to what was put since. */
	int open(u16 type)
	{
		int off = len;
		at(off)->nla_type = type;
		len += NLA_HDRLEN;
		return off;
	}
	void close(int off) { at(off)->nla_len = static_cast<u16>(len - off); }

	const struct nlattr *head() const { return reinterpret_cast<const struct nlattr *>(buf); }
};

int returns_ebusy(const struct nlattr *attr, struct netlink_ext_ack *extack)
{
	return -EBUSY;
}

const u32 valid_3 = 0x3;
const u32 valid_none = 0;
struct netlink_range_validation u16_range = { 100, 200 };

const char *const POLICY = "Attribute failed policy validation";
const char *const LENGTH_WARNING = "attribute type 1 has an invalid length.";

} // namespace

/*
 * One attribute of type 1 (with flags) against policy entry 1. warns: how
 * often the length warning is printed. Rows that warn are few: the warning
 * is rate-limited to ten in five seconds.
 */
static const struct {
	const char *name;
	struct nla_policy pt;
	u16 flags;
	const char *payload;
	int len;
	unsigned int validate;
	int err;
	const char *msg;
	int warns;
} validate_cases[] = {
	{ "u32 short", { .type = NLA_U32 }, 0, "\1\2\3", 3, NL_VALIDATE_LIBERAL, -ERANGE, POLICY, 1 },
	{ "u32 long, liberal", { .type = NLA_U32 }, 0, "\1\2\3\4\5", 5, NL_VALIDATE_LIBERAL, 0, nullptr, 1 },
	{ "u32 long, strict", { .type = NLA_U32 }, 0, "\1\2\3\4\5", 5, NL_VALIDATE_STRICT, -EINVAL,
	  "invalid attribute length", 1 },
	{ "u32 exact", { .type = NLA_U32 }, 0, "\1\2\3\4", 4, NL_VALIDATE_STRICT, 0, nullptr, 0 },
	{ "msecs short", { .type = NLA_MSECS }, 0, "\1\2\3\4", 4, NL_VALIDATE_LIBERAL, -ERANGE, POLICY, 0 },
	{ "string 4 letters and NUL", { .type = NLA_STRING, .len = 4 }, 0, "abcd", 5, NL_VALIDATE_STRICT, 0, nullptr,
	  0 },
	{ "string 5 letters", { .type = NLA_STRING, .len = 4 }, 0, "abcde", 5, NL_VALIDATE_STRICT, -ERANGE, POLICY, 0 },
	{ "string empty", { .type = NLA_STRING }, 0, "", 0, NL_VALIDATE_STRICT, -ERANGE, POLICY, 0 },
	{ "nul string without NUL", { .type = NLA_NUL_STRING, .len = 4 }, 0, "abcd", 4, NL_VALIDATE_STRICT, -EINVAL,
	  POLICY, 0 },
	{ "nul string", { .type = NLA_NUL_STRING, .len = 4 }, 0, "ab", 3, NL_VALIDATE_STRICT, 0, nullptr, 0 },
	{ "flag with a byte", { .type = NLA_FLAG }, 0, "\1", 1, NL_VALIDATE_STRICT, -ERANGE, POLICY, 0 },
	{ "flag", { .type = NLA_FLAG }, 0, "", 0, NL_VALIDATE_STRICT, 0, nullptr, 0 },
	{ "bitfield value outside selector", { .type = NLA_BITFIELD32, .bitfield32_valid_ptr = &valid_3 }, 0,
	  "\2\0\0\0\1\0\0\0", 8, NL_VALIDATE_STRICT, -EINVAL, POLICY, 0 },
	{ "bitfield selector outside valid", { .type = NLA_BITFIELD32, .bitfield32_valid_ptr = &valid_3 }, 0,
	  "\0\0\0\0\4\0\0\0", 8, NL_VALIDATE_STRICT, -EINVAL, POLICY, 0 },
	{ "bitfield nothing valid", { .type = NLA_BITFIELD32, .bitfield32_valid_ptr = &valid_none }, 0,
	  "\0\0\0\0\0\0\0\0", 8, NL_VALIDATE_STRICT, -EINVAL, POLICY, 0 },
	{ "bitfield", { .type = NLA_BITFIELD32, .bitfield32_valid_ptr = &valid_3 }, 0, "\2\0\0\0\3\0\0\0", 8,
	  NL_VALIDATE_STRICT, 0, nullptr, 0 },
	{ "bitfield short", { .type = NLA_BITFIELD32, .bitfield32_valid_ptr = &valid_3 }, 0, "\2\0\0\0", 4,
	  NL_VALIDATE_STRICT, -ERANGE, POLICY, 0 },
	{ "reject", { .type = NLA_REJECT }, 0, "", 0, NL_VALIDATE_LIBERAL, -EINVAL, POLICY, 0 },
	{ "reject with message", { .type = NLA_REJECT, .reject_message = "go away" }, 0, "", 0, NL_VALIDATE_LIBERAL,
	  -EINVAL, "go away", 0 },
	{ "exact len short", { .type = NLA_EXACT_LEN, .len = 6 }, 0, "12345", 5, NL_VALIDATE_LIBERAL, -ERANGE, POLICY,
	  0 },
	{ "exact len", { .type = NLA_EXACT_LEN, .len = 6 }, 0, "123456", 6, NL_VALIDATE_STRICT, 0, nullptr, 0 },
	{ "exact len, long only warns",
	  { .type = NLA_EXACT_LEN, .validation_type = NLA_VALIDATE_WARN_TOO_LONG, .len = 6 }, 0, "1234567", 7,
	  NL_VALIDATE_LIBERAL, 0, nullptr, 1 },
	{ "exact len warn, below len",
	  { .type = NLA_EXACT_LEN, .validation_type = NLA_VALIDATE_WARN_TOO_LONG, .len = 6 }, 0, "12345", 5,
	  NL_VALIDATE_LIBERAL, -ERANGE, POLICY, 1 },
	{ "exact len warn type", { .type = NLA_EXACT_LEN_WARN, .len = 4 }, 0, "123456", 6, NL_VALIDATE_LIBERAL, 0,
	  nullptr, 1 },
	{ "min len", { .type = NLA_MIN_LEN, .len = 3 }, 0, "12", 2, NL_VALIDATE_STRICT, -ERANGE, POLICY, 0 },
	{ "binary too long", { .type = NLA_BINARY, .len = 3 }, 0, "1234", 4, NL_VALIDATE_STRICT, -ERANGE, POLICY, 0 },
	{ "binary", { .type = NLA_BINARY, .len = 3 }, 0, "123", 3, NL_VALIDATE_STRICT, 0, nullptr, 0 },
	{ "u8 above range", { .type = NLA_U8, .validation_type = NLA_VALIDATE_RANGE, .min = 10, .max = 20 }, 0, "\25",
	  1, NL_VALIDATE_STRICT, -ERANGE, "integer out of range", 0 },
	{ "u8 in range", { .type = NLA_U8, .validation_type = NLA_VALIDATE_RANGE, .min = 10, .max = 20 }, 0, "\17", 1,
	  NL_VALIDATE_STRICT, 0, nullptr, 0 },
	{ "u8 below min", { .type = NLA_U8, .validation_type = NLA_VALIDATE_MIN, .min = 10 }, 0, "\11", 1,
	  NL_VALIDATE_STRICT, -ERANGE, "integer out of range", 0 },
	{ "u16 above range pointer", { .type = NLA_U16, .validation_type = NLA_VALIDATE_RANGE_PTR, .range = &u16_range },
	  0, "\311\0", 2, NL_VALIDATE_STRICT, -ERANGE, "integer out of range", 0 },
	{ "s8 below range", { .type = NLA_S8, .validation_type = NLA_VALIDATE_RANGE, .min = -5, .max = 5 }, 0, "\372",
	  1, NL_VALIDATE_STRICT, -ERANGE, "integer out of range", 0 },
	{ "s8 in range", { .type = NLA_S8, .validation_type = NLA_VALIDATE_RANGE, .min = -5, .max = 5 }, 0, "\373", 1,
	  NL_VALIDATE_STRICT, 0, nullptr, 0 },
	{ "u32 reserved bit", { .type = NLA_U32, .validation_type = NLA_VALIDATE_MASK, .mask = 0x0f }, 0,
	  "\20\0\0\0", 4, NL_VALIDATE_STRICT, -EINVAL, "reserved bit set", 0 },
	{ "u32 within mask", { .type = NLA_U32, .validation_type = NLA_VALIDATE_MASK, .mask = 0x0f }, 0, "\17\0\0\0",
	  4, NL_VALIDATE_STRICT, 0, nullptr, 0 },
	{ "binary size out of range", { .type = NLA_BINARY, .validation_type = NLA_VALIDATE_RANGE, .min = 2, .max = 4 },
	  0, "12345", 5, NL_VALIDATE_STRICT, -ERANGE, "binary attribute size out of range", 0 },
	{ "binary too long only warns",
	  { .type = NLA_BINARY, .validation_type = NLA_VALIDATE_RANGE_WARN_TOO_LONG, .min = 2, .max = 4 }, 0, "12345",
	  5, NL_VALIDATE_LIBERAL, 0, nullptr, 1 },
	{ "binary too long, strict",
	  { .type = NLA_BINARY, .validation_type = NLA_VALIDATE_RANGE_WARN_TOO_LONG, .min = 2, .max = 4 }, 0, "12345",
	  5, NL_VALIDATE_STRICT, -EINVAL, "invalid attribute length", 1 },
	{ "unspec, strict", { .type = NLA_UNSPEC }, 0, "", 0, NL_VALIDATE_STRICT, -EINVAL, "Unsupported attribute", 0 },
	{ "unspec short", { .type = NLA_UNSPEC, .len = 2 }, 0, "1", 1, NL_VALIDATE_LIBERAL, -ERANGE, POLICY, 0 },
	{ "u32 flagged nested", { .type = NLA_U32 }, NLA_F_NESTED, "\1\2\3\4", 4, NL_VALIDATE_STRICT, -EINVAL,
	  "NLA_F_NESTED not expected", 0 },
	{ "nested without flag", { .type = NLA_NESTED }, 0, "", 0, NL_VALIDATE_STRICT, -EINVAL,
	  "NLA_F_NESTED is missing", 0 },
	{ "nested without flag, liberal", { .type = NLA_NESTED }, 0, "", 0, NL_VALIDATE_LIBERAL, 0, nullptr, 0 },
	{ "nested too short", { .type = NLA_NESTED }, NLA_F_NESTED, "12", 2, NL_VALIDATE_STRICT, -ERANGE, POLICY, 0 },
	{ "function", { .type = NLA_U8, .validation_type = NLA_VALIDATE_FUNCTION, .validate = returns_ebusy }, 0, "\1",
	  1, NL_VALIDATE_STRICT, -EBUSY, nullptr, 0 },
};

KTEST_TABLE(nlattr, each_type_rule_with_its_error_and_message, validate_cases, c)
{
	struct nla_policy policy[2] = { {}, c.pt };
	stream s = {};
	struct nlattr *nla = s.put(static_cast<u16>(1 | c.flags), c.payload, c.len);
	struct netlink_ext_ack extack = {};

	ktest_capture_start();
	int err = __nla_validate(s.head(), s.len, 1, policy, c.validate, &extack);
	ktest_capture_stop();

	if (!EXPECT_EQ(err, c.err))
		pr_err("row: %s\n", c.name);
	if (c.msg) {
		EXPECT_STREQ(extack._msg, c.msg);
		EXPECT_TRUE(extack.bad_attr == nla);
	} else {
		EXPECT_TRUE(extack._msg == nullptr);
	}
	EXPECT_EQ(ktest_capture_count(LENGTH_WARNING), c.warns);
}

KTEST(nlattr, strict_start_type_makes_later_types_strict)
{
	struct nla_policy policy[3] = { { .strict_start_type = 2 }, { .type = NLA_FLAG }, { .type = NLA_FLAG } };
	stream s = {};
	s.put(1 | NLA_F_NESTED, "", 0);
	struct netlink_ext_ack extack = {};
	EXPECT_EQ(__nla_validate(s.head(), s.len, 2, policy, NL_VALIDATE_LIBERAL, &extack), 0);

	s.put(2 | NLA_F_NESTED, "", 0);
	EXPECT_EQ(__nla_validate(s.head(), s.len, 2, policy, NL_VALIDATE_LIBERAL, &extack), -EINVAL);
	EXPECT_STREQ(extack._msg, "NLA_F_NESTED not expected");
}

namespace {

/* Type 1 nests a stream of the same policy. */
struct nla_policy self_nested[2];

void make_self_nested(void)
{
	self_nested[1].type = NLA_NESTED;
	self_nested[1].len = 1;
	self_nested[1].nested_policy = self_nested;
}

/* A stream with streams below it down to depth `below`; the deepest holds one empty attribute. */
void nest(stream &s, int below)
{
	if (below == 0) {
		s.put(1, "", 0);
		return;
	}
	int off = s.open(1);
	nest(s, below - 1);
	s.close(off);
}

} // namespace

KTEST(nlattr, nesting_stops_ten_levels_below_the_outermost_stream)
{
	make_self_nested();
	static const struct {
		int below;
		int err;
	} cases[] = { { 9, 0 }, { 10, -EINVAL } };
	for (const auto &c : cases) {
		stream s = {};
		nest(s, c.below);
		struct netlink_ext_ack extack = {};
		EXPECT_EQ(__nla_validate(s.head(), s.len, 1, self_nested, NL_VALIDATE_STRICT & ~NL_VALIDATE_NESTED,
					 &extack),
			  c.err);
		if (c.err)
			EXPECT_STREQ(extack._msg, "allowed policy recursion depth exceeded");
		else
			EXPECT_TRUE(extack._msg == nullptr);
	}
}

KTEST(nlattr, leftover_bytes_fail_only_when_trailing_is_checked)
{
	struct nla_policy policy[2] = { {}, { .type = NLA_FLAG } };
	stream s = {};
	s.put(1, "", 0);
	s.len += 2; // two bytes that cannot be an attribute
	struct nlattr *tb[2];

	struct netlink_ext_ack extack = {};
	ktest_capture_start();
	EXPECT_EQ(__nla_parse(tb, 1, s.head(), s.len, policy, NL_VALIDATE_LIBERAL, &extack), 0);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("netlink: 2 bytes leftover after parsing attributes in process `"), 1);
	EXPECT_STREQ(extack._msg, "bytes leftover after parsing attributes");
	EXPECT_TRUE(tb[1] == s.head());

	EXPECT_EQ(__nla_parse(tb, 1, s.head(), s.len, policy, NL_VALIDATE_TRAILING, &extack), -EINVAL);
}

KTEST(nlattr, parse_keeps_the_last_of_each_type_and_skips_unknown_ones)
{
	struct nla_policy policy[3] = { {}, { .type = NLA_U32 }, { .type = NLA_U32 } };
	stream s = {};
	u32 one = 1, two = 2, three = 3;
	s.put(1, &one, 4);
	s.put(2, &two, 4);
	struct nlattr *last = s.put(1, &three, 4);
	struct nlattr *unknown = s.put(5, &one, 4);
	struct nlattr *tb[3];
	memset(tb, 0xa5, sizeof(tb));

	EXPECT_EQ(__nla_parse(tb, 2, s.head(), s.len, policy, NL_VALIDATE_LIBERAL, nullptr), 0);
	EXPECT_TRUE(tb[0] == nullptr);
	EXPECT_TRUE(tb[1] == last);
	EXPECT_EQ(nla_get_u32(tb[2]), 2U);

	struct netlink_ext_ack extack = {};
	EXPECT_EQ(__nla_parse(tb, 2, s.head(), s.len, policy, NL_VALIDATE_MAXTYPE, &extack), -EINVAL);
	EXPECT_STREQ(extack._msg, "Unknown attribute type");
	EXPECT_TRUE(extack.bad_attr == unknown);
	EXPECT_TRUE(nla_find(s.head(), s.len, 1) == s.head());
	EXPECT_TRUE(nla_find(s.head(), s.len, 5) == unknown);
	EXPECT_TRUE(nla_find(s.head(), s.len, 4) == nullptr);
}

KTEST(nlattr, array_elements_are_each_a_stream)
{
	struct nla_policy inner[2] = { {}, { .type = NLA_FLAG } };
	struct nla_policy policy[2] = { {}, { .type = NLA_NESTED_ARRAY, .len = 1, .nested_policy = inner } };
	const struct {
		int element_payload; // bytes of the second element: 0 skipped, 4 a stream
		bool bad_flag;       // the stream's flag carries a byte
		int err;
		const char *msg;
	} cases[] = {
		{ 0, false, 0, nullptr },
		{ 4, false, 0, nullptr },
		{ 2, false, -ERANGE, "Array element too short" },
		{ 4, true, -ERANGE, POLICY },
	};
	for (const auto &c : cases) {
		stream s = {};
		int array = s.open(1 | NLA_F_NESTED);
		int e1 = s.open(1);
		s.put(1, "", 0);
		s.close(e1);
		struct nlattr *e2 = s.at(s.len);
		struct nlattr *flag = nullptr;
		if (c.element_payload == 2) {
			s.put(2, "xy", 2);
		} else if (c.bad_flag) {
			int off = s.open(2);
			flag = s.put(1, "x", 1);
			s.close(off);
		} else if (c.element_payload == 4) {
			int off = s.open(2);
			s.put(1, "", 0);
			s.close(off);
		} else {
			s.put(2, "", 0);
		}
		s.close(array);

		struct netlink_ext_ack extack = {};
		EXPECT_EQ(__nla_validate(s.head(), s.len, 1, policy, NL_VALIDATE_STRICT, &extack), c.err);
		if (c.msg) {
			EXPECT_STREQ(extack._msg, c.msg);
			// An inner stream's error names the inner attribute.
			EXPECT_TRUE(extack.bad_attr == (flag ? flag : e2));
		}
	}
}

static const struct {
	size_t dstsize;
	ssize_t ret;
	const char *copied;
} strscpy_cases[] = {
	{ 5, -E2BIG, "abcd" },
	{ 6, 5, "abcde" },
	{ 8, 5, "abcde" },
	{ 1, -E2BIG, "" },
};

KTEST_TABLE(nlattr, strscpy_copies_what_fits_and_terminates, strscpy_cases, c)
{
	stream s = {};
	struct nlattr *nla = s.put(1, "abcde", 6);
	char dst[8];
	memset(dst, 'Z', sizeof(dst));

	EXPECT_EQ(nla_strscpy(dst, nla, c.dstsize), c.ret);
	EXPECT_STREQ(dst, c.copied);
	// Zero-filled to the end of the destination, and not a byte beyond.
	for (size_t i = strlen(c.copied); i < c.dstsize; i++)
		EXPECT_EQ(dst[i], '\0');
	if (c.dstsize < sizeof(dst))
		EXPECT_EQ(dst[c.dstsize], 'Z');
}

KTEST(nlattr, strscpy_refuses_no_room)
{
	stream s = {};
	struct nlattr *nla = s.put(1, "abc", 3);
	char dst[1] = { 'Z' };
	EXPECT_EQ(nla_strscpy(dst, nla, 0), -E2BIG);
	EXPECT_EQ(dst[0], 'Z');
}

KTEST(nlattr, readers_compare_and_copy_payloads)
{
	stream s = {};
	struct nlattr *str = s.put(1, "abc", 4); // with its NUL
	struct nlattr *raw = s.put(2, "\1\2\3", 3);

	EXPECT_EQ(nla_strcmp(str, "abc"), 0);
	EXPECT_LT(0, nla_strcmp(str, "ab"));
	EXPECT_LT(nla_strcmp(str, "abd"), 0);
	EXPECT_EQ(nla_memcmp(raw, "\1\2\3", 3), 0);
	EXPECT_EQ(nla_memcmp(raw, "\1\2", 2), 1);
	EXPECT_NE(nla_memcmp(raw, "\1\2\4", 3), 0);

	char buf[6];
	memset(buf, 'Z', sizeof(buf));
	EXPECT_EQ(nla_memcpy(buf, raw, 5), 3);
	EXPECT_EQ(memcmp(buf, "\1\2\3\0\0Z", 6), 0);
	EXPECT_EQ(nla_memcpy(buf, raw, 2), 2);

	char *dup = nla_strdup(str, GFP_KERNEL);
	ASSERT_TRUE(dup != nullptr);
	EXPECT_STREQ(dup, "abc");
	kfree(dup);
}

KTEST(nlattr, policy_len_sums_the_room_of_each_entry)
{
	const struct nla_policy p[] = {
		{ .type = NLA_U32 }, { .type = NLA_STRING, .len = 10 }, { .type = NLA_FLAG }, { .type = NLA_MSECS },
	};
	EXPECT_EQ(nla_policy_len(p, 4), 8 + 16 + 0 + 12);
	EXPECT_EQ(nla_policy_len(p, 1), 8);
}

KTEST(nlattr, ranges_of_integer_policies)
{
	struct netlink_range_validation r;
	struct nla_policy u16_full = { .type = NLA_U16 };
	nla_get_range_unsigned(&u16_full, &r);
	EXPECT_EQ(r.min, 0ULL);
	EXPECT_EQ(r.max, 65535ULL);
	struct nla_policy u64_max = { .type = NLA_U64, .validation_type = NLA_VALIDATE_MAX, .max = 100 };
	nla_get_range_unsigned(&u64_max, &r);
	EXPECT_EQ(r.max, 100ULL);
	struct nla_policy u16_ptr = { .type = NLA_U16, .validation_type = NLA_VALIDATE_RANGE_PTR, .range = &u16_range };
	nla_get_range_unsigned(&u16_ptr, &r);
	EXPECT_EQ(r.min, 100ULL);
	EXPECT_EQ(r.max, 200ULL);

	struct netlink_range_validation_signed rs;
	struct nla_policy s16_full = { .type = NLA_S16 };
	nla_get_range_signed(&s16_full, &rs);
	EXPECT_EQ(rs.min, -32768LL);
	EXPECT_EQ(rs.max, 32767LL);
	struct nla_policy s32_min = { .type = NLA_S32, .validation_type = NLA_VALIDATE_MIN, .min = -7 };
	nla_get_range_signed(&s32_min, &rs);
	EXPECT_EQ(rs.min, -7LL);
	EXPECT_EQ(rs.max, 2147483647LL);
}

KTEST(nlattr, put_of_5_bytes_appends_12_and_needs_12_of_room)
{
	static const struct {
		unsigned int room;
		int err;
	} cases[] = { { 11, -EMSGSIZE }, { 12, 0 } };
	for (const auto &c : cases) {
		struct sk_buff *skb = alloc_skb(c.room, GFP_KERNEL);
		ASSERT_TRUE(skb != nullptr);
		memset(skb->head, 0xee, c.room);
		EXPECT_EQ(nla_put(skb, 7, 5, "abcde"), c.err);
		if (c.err) {
			EXPECT_EQ(skb->len, 0U);
		} else {
			EXPECT_EQ(skb->len, 12U);
			const auto *nla = reinterpret_cast<const struct nlattr *>(skb->data);
			EXPECT_EQ(nla->nla_len, 9);
			EXPECT_EQ(nla->nla_type, 7);
			EXPECT_EQ(memcmp(nla_data(nla), "abcde\0\0\0", 8), 0);
			EXPECT_EQ(skb_tailroom(skb), 0);
		}
		consume_skb(skb);
	}
}

static const struct {
	const char *name;
	int op; // 0 nla_put_64bit, 1 nla_put_nohdr, 2 nla_append, 3 nla_reserve, 4 nla_reserve_nohdr
	unsigned int room;
	int err;
	unsigned int appended;
} writer_cases[] = {
	{ "put_64bit without pad", 0, 12, 0, 12 },
	{ "put_64bit short", 0, 11, -EMSGSIZE, 0 },
	{ "put_nohdr aligned", 1, 8, 0, 8 },
	{ "put_nohdr short", 1, 7, -EMSGSIZE, 0 },
	{ "append exact length", 2, 8, 0, 5 },
	{ "append needs aligned room", 2, 7, -EMSGSIZE, 0 },
	{ "reserve", 3, 12, 0, 12 },
	{ "reserve short", 3, 11, -EMSGSIZE, 0 },
	{ "reserve_nohdr", 4, 8, 0, 8 },
	{ "reserve_nohdr short", 4, 7, -EMSGSIZE, 0 },
};

KTEST_TABLE(nlattr, writers_check_room_and_align, writer_cases, c)
{
	struct sk_buff *skb = alloc_skb(c.room, GFP_KERNEL);
	ASSERT_TRUE(skb != nullptr);
	memset(skb->head, 0xee, c.room);
	int err = 0;
	switch (c.op) {
	case 0:
		err = nla_put_64bit(skb, 3, 5, "abcde", 9);
		break;
	case 1:
		err = nla_put_nohdr(skb, 5, "abcde");
		break;
	case 2:
		err = nla_append(skb, 5, "abcde");
		break;
	case 3:
		err = nla_reserve(skb, 3, 5) ? 0 : -EMSGSIZE;
		break;
	case 4:
		err = nla_reserve_nohdr(skb, 5) ? 0 : -EMSGSIZE;
		break;
	}
	EXPECT_EQ(err, c.err);
	EXPECT_EQ(skb->len, c.appended);
	// What is appended past the payload is zero, except for nla_append, which adds no alignment.
	if (c.appended == 8)
		EXPECT_EQ(memcmp(skb->data + 5, "\0\0\0", 3), 0);
	if (c.appended == 12)
		EXPECT_EQ(memcmp(skb->data + 9, "\0\0\0", 3), 0);
	consume_skb(skb);
}
