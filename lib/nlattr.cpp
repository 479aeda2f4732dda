/*
 * Netlink attributes: validation against a policy, parsing into a table
 * by type, look-ups and copies, and appending to an outgoing buffer.
 * Validation makes one pass over the stream and allocates nothing.
 */
#include <net/netlink.h>
#include <tovek/bug.h>
#include <tovek/kernel.h>
#include <tovek/netlink.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <uapi/tovek/errno.h>

namespace {

/* Per data type: the payload length of the types that have exactly one, and the least payload. */
struct nla_len_tables {
	u8 len[NLA_TYPE_MAX + 1];
	u8 minlen[NLA_TYPE_MAX + 1];
};

constexpr struct nla_len_tables make_len_tables()
{
	struct nla_len_tables t = {};
	t.len[NLA_U8] = t.minlen[NLA_U8] = sizeof(u8);
	t.len[NLA_U16] = t.minlen[NLA_U16] = sizeof(u16);
	t.len[NLA_U32] = t.minlen[NLA_U32] = sizeof(u32);
	t.len[NLA_U64] = t.minlen[NLA_U64] = sizeof(u64);
	t.len[NLA_S8] = t.minlen[NLA_S8] = sizeof(s8);
	t.len[NLA_S16] = t.minlen[NLA_S16] = sizeof(s16);
	t.len[NLA_S32] = t.minlen[NLA_S32] = sizeof(s32);
	t.len[NLA_S64] = t.minlen[NLA_S64] = sizeof(s64);
	t.minlen[NLA_MSECS] = sizeof(u64);
	t.minlen[NLA_NESTED] = NLA_HDRLEN;
	return t;
}

constexpr struct nla_len_tables nla_lens = make_len_tables();
constexpr const u8 (&nla_attr_len)[NLA_TYPE_MAX + 1] = nla_lens.len;
constexpr const u8 (&nla_attr_minlen)[NLA_TYPE_MAX + 1] = nla_lens.minlen;

int __nla_validate_parse(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
			 unsigned int validate, struct netlink_ext_ack *extack, struct nlattr **tb,
			 unsigned int depth);

void warn_invalid_length(int type)
{
	pr_warn_ratelimited("netlink: '%s': attribute type %d has an invalid length.\n", current->comm, type);
}

int validate_nla_bitfield32(const struct nlattr *nla, const u32 *valid_flags_mask)
{
	const struct nla_bitfield32 *bf32 = static_cast<const struct nla_bitfield32 *>(nla_data(nla));
	u32 valid = valid_flags_mask ? *valid_flags_mask : 0;

	if (!valid)
		return -EINVAL;
	// Only valid bits may be selected, and only selected bits may be set.
	if (bf32->selector & ~valid)
		return -EINVAL;
	if (bf32->value & ~(valid & bf32->selector))
		return -EINVAL;
	return 0;
}

int nla_validate_array(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
		       struct netlink_ext_ack *extack, unsigned int validate, unsigned int depth)
{
	const struct nlattr *entry;
	int rem;

	nla_for_each_attr(entry, head, len, rem) {
		if (nla_len(entry) == 0)
			continue;
		if (nla_len(entry) < NLA_HDRLEN) {
			NL_SET_ERR_MSG_ATTR(extack, entry, "Array element too short");
			return -ERANGE;
		}
		int ret = __nla_validate_parse(static_cast<const struct nlattr *>(nla_data(entry)), nla_len(entry),
					       maxtype, policy, validate, extack, nullptr, depth + 1);
		if (ret < 0)
			return ret;
	}
	return 0;
}

/* The value of an unsigned integer attribute of policy type U8 to U64; false for any other type. */
static bool nla_unsigned_value(const struct nla_policy *pt, const struct nlattr *nla, u64 *value)
{
	switch (pt->type) {
	case NLA_U8:
		*value = nla_get_u8(nla);
		return true;
	case NLA_U16:
		*value = nla_get_u16(nla);
		return true;
	case NLA_U32:
		*value = nla_get_u32(nla);
		return true;
	case NLA_U64:
		*value = nla_get_u64(nla);
		return true;
	default:
		return false;
	}
}

int nla_validate_range_unsigned(const struct nla_policy *pt, const struct nlattr *nla,
				struct netlink_ext_ack *extack, unsigned int validate)
{
	struct netlink_range_validation range;
	u64 value;

	if (pt->type == NLA_MSECS)
		value = nla_get_u64(nla);
	else if (pt->type == NLA_BINARY)
		value = static_cast<u64>(nla_len(nla));
	else if (!nla_unsigned_value(pt, nla, &value))
		return -EINVAL;

	nla_get_range_unsigned(pt, &range);

	if (pt->validation_type == NLA_VALIDATE_RANGE_WARN_TOO_LONG && pt->type == NLA_BINARY && value > range.max) {
		warn_invalid_length(nla_type(nla));
		if (validate & NL_VALIDATE_STRICT_ATTRS) {
			NL_SET_ERR_MSG_ATTR(extack, nla, "invalid attribute length");
			return -EINVAL;
		}
		// Too long is only a warning; the minimum is not tested then.
		return 0;
	}

	if (value < range.min || value > range.max) {
		if (pt->type == NLA_BINARY)
			NL_SET_ERR_MSG_ATTR(extack, nla, "binary attribute size out of range");
		else
			NL_SET_ERR_MSG_ATTR(extack, nla, "integer out of range");
		return -ERANGE;
	}
	return 0;
}

int nla_validate_range_signed(const struct nla_policy *pt, const struct nlattr *nla,
			      struct netlink_ext_ack *extack)
{
	struct netlink_range_validation_signed range;
	s64 value;

	switch (pt->type) {
	case NLA_S8:
		value = nla_get_s8(nla);
		break;
	case NLA_S16:
		value = nla_get_s16(nla);
		break;
	case NLA_S32:
		value = nla_get_s32(nla);
		break;
	case NLA_S64:
		value = nla_get_s64(nla);
		break;
	default:
		return -EINVAL;
	}

	nla_get_range_signed(pt, &range);
	if (value < range.min || value > range.max) {
		NL_SET_ERR_MSG_ATTR(extack, nla, "integer out of range");
		return -ERANGE;
	}
	return 0;
}

int nla_validate_int_range(const struct nla_policy *pt, const struct nlattr *nla, struct netlink_ext_ack *extack,
			   unsigned int validate)
{
	switch (pt->type) {
	case NLA_U8:
	case NLA_U16:
	case NLA_U32:
	case NLA_U64:
	case NLA_MSECS:
	case NLA_BINARY:
		return nla_validate_range_unsigned(pt, nla, extack, validate);
	case NLA_S8:
	case NLA_S16:
	case NLA_S32:
	case NLA_S64:
		return nla_validate_range_signed(pt, nla, extack);
	default:
		WARN_ON(1);
		return -EINVAL;
	}
}

int nla_validate_mask(const struct nla_policy *pt, const struct nlattr *nla, struct netlink_ext_ack *extack)
{
	u64 value;

	if (!nla_unsigned_value(pt, nla, &value))
		return -EINVAL;

	if (value & ~static_cast<u64>(pt->mask)) {
		NL_SET_ERR_MSG_ATTR(extack, nla, "reserved bit set");
		return -EINVAL;
	}
	return 0;
}

int validate_nla(const struct nlattr *nla, int maxtype, const struct nla_policy *policy, unsigned int validate,
		 struct netlink_ext_ack *extack, unsigned int depth)
{
	u16 strict_start_type = policy[0].strict_start_type;
	int attrlen = nla_len(nla), type = nla_type(nla);
	int minlen = 0;
	int err = -ERANGE;

	if (strict_start_type && type >= strict_start_type)
		validate |= NL_VALIDATE_STRICT;

	if (type <= 0 || type > maxtype)
		return 0;

	const struct nla_policy *pt = &policy[type];
	BUG_ON(pt->type > NLA_TYPE_MAX);

	if ((nla_attr_len[pt->type] && attrlen != nla_attr_len[pt->type]) ||
	    ((pt->type == NLA_EXACT_LEN_WARN ||
	      (pt->type == NLA_EXACT_LEN && pt->validation_type == NLA_VALIDATE_WARN_TOO_LONG)) &&
	     attrlen != pt->len)) {
		warn_invalid_length(type);
		if (validate & NL_VALIDATE_STRICT_ATTRS) {
			NL_SET_ERR_MSG_ATTR(extack, nla, "invalid attribute length");
			return -EINVAL;
		}
	}

	if (validate & NL_VALIDATE_NESTED) {
		bool nested_type = pt->type == NLA_NESTED || pt->type == NLA_NESTED_ARRAY;
		if (nested_type && !(nla->nla_type & NLA_F_NESTED)) {
			NL_SET_ERR_MSG_ATTR(extack, nla, "NLA_F_NESTED is missing");
			return -EINVAL;
		}
		if (!nested_type && pt->type != NLA_UNSPEC && (nla->nla_type & NLA_F_NESTED)) {
			NL_SET_ERR_MSG_ATTR(extack, nla, "NLA_F_NESTED not expected");
			return -EINVAL;
		}
	}

	switch (pt->type) {
	case NLA_EXACT_LEN:
		if (pt->validation_type == NLA_VALIDATE_WARN_TOO_LONG) {
			if (attrlen < pt->len)
				goto out_err;
		} else if (attrlen != pt->len) {
			goto out_err;
		}
		break;

	case NLA_REJECT:
		if (extack && pt->reject_message) {
			NL_SET_BAD_ATTR(extack, nla);
			extack->_msg = pt->reject_message;
			return -EINVAL;
		}
		err = -EINVAL;
		goto out_err;

	case NLA_FLAG:
		if (attrlen > 0)
			goto out_err;
		break;

	case NLA_BITFIELD32:
		if (attrlen != sizeof(struct nla_bitfield32))
			goto out_err;
		err = validate_nla_bitfield32(nla, pt->bitfield32_valid_ptr);
		if (err)
			goto out_err;
		break;

	case NLA_NUL_STRING:
		minlen = pt->len ? min(attrlen, pt->len + 1) : attrlen;
		if (!minlen || !memchr(nla_data(nla), '\0', minlen)) {
			err = -EINVAL;
			goto out_err;
		}
		[[fallthrough]];
	case NLA_STRING:
		if (attrlen < 1)
			goto out_err;
		if (pt->len) {
			const char *buf = static_cast<const char *>(nla_data(nla));
			if (buf[attrlen - 1] == '\0')
				attrlen--;
			if (attrlen > pt->len)
				goto out_err;
		}
		break;

	case NLA_BINARY:
		if (pt->len && attrlen > pt->len)
			goto out_err;
		break;

	case NLA_NESTED:
		// Empty is allowed; anything else must hold at least one header.
		if (attrlen == 0)
			break;
		if (attrlen < NLA_HDRLEN)
			goto out_err;
		if (pt->nested_policy) {
			err = __nla_validate_parse(static_cast<const struct nlattr *>(nla_data(nla)), nla_len(nla),
						   pt->len, pt->nested_policy, validate, extack, nullptr, depth + 1);
			// The inner stream's own message and attribute stand.
			if (err < 0)
				return err;
		}
		break;

	case NLA_NESTED_ARRAY:
		if (attrlen == 0)
			break;
		if (attrlen < NLA_HDRLEN)
			goto out_err;
		if (pt->nested_policy) {
			err = nla_validate_array(static_cast<const struct nlattr *>(nla_data(nla)), nla_len(nla), pt->len,
						 pt->nested_policy, extack, validate, depth);
			if (err < 0)
				return err;
		}
		break;

	case NLA_UNSPEC:
		if (validate & NL_VALIDATE_UNSPEC) {
			NL_SET_ERR_MSG_ATTR(extack, nla, "Unsupported attribute");
			return -EINVAL;
		}
		if (attrlen < pt->len)
			goto out_err;
		break;

	case NLA_MIN_LEN:
		if (attrlen < pt->len)
			goto out_err;
		break;

	default:
		minlen = pt->len ? pt->len : nla_attr_minlen[pt->type];
		if (attrlen < minlen)
			goto out_err;
	}

	switch (pt->validation_type) {
	case NLA_VALIDATE_NONE:
	case NLA_VALIDATE_WARN_TOO_LONG:
		break;
	case NLA_VALIDATE_RANGE_PTR:
	case NLA_VALIDATE_RANGE:
	case NLA_VALIDATE_RANGE_WARN_TOO_LONG:
	case NLA_VALIDATE_MIN:
	case NLA_VALIDATE_MAX:
		err = nla_validate_int_range(pt, nla, extack, validate);
		if (err)
			return err;
		break;
	case NLA_VALIDATE_MASK:
		err = nla_validate_mask(pt, nla, extack);
		if (err)
			return err;
		break;
	case NLA_VALIDATE_FUNCTION:
		if (pt->validate) {
			err = pt->validate(nla, extack);
			if (err)
				return err;
		}
		break;
	}
	return 0;

out_err:
	NL_SET_ERR_MSG_ATTR(extack, nla, "Attribute failed policy validation");
	return err;
}

int __nla_validate_parse(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
			 unsigned int validate, struct netlink_ext_ack *extack, struct nlattr **tb,
			 unsigned int depth)
{
	const struct nlattr *nla;
	int rem;

	if (depth >= MAX_POLICY_RECURSION_DEPTH) {
		NL_SET_ERR_MSG(extack, "allowed policy recursion depth exceeded");
		return -EINVAL;
	}

	if (tb)
		memset(tb, 0, sizeof(struct nlattr *) * static_cast<size_t>(maxtype + 1));

	nla_for_each_attr(nla, head, len, rem) {
		u16 type = static_cast<u16>(nla_type(nla));

		if (type == 0 || type > maxtype) {
			if (validate & NL_VALIDATE_MAXTYPE) {
				NL_SET_ERR_MSG_ATTR(extack, nla, "Unknown attribute type");
				return -EINVAL;
			}
			continue;
		}
		if (policy) {
			int err = validate_nla(nla, maxtype, policy, validate, extack, depth);
			if (err < 0)
				return err;
		}
		if (tb)
			tb[type] = const_cast<struct nlattr *>(nla);
	}

	if (unlikely(rem > 0)) {
		pr_warn_ratelimited("netlink: %d bytes leftover after parsing attributes in process `%s'.\n", rem,
				    current->comm);
		NL_SET_ERR_MSG(extack, "bytes leftover after parsing attributes");
		if (validate & NL_VALIDATE_TRAILING)
			return -EINVAL;
	}
	return 0;
}

} // namespace

extern "C" {

int __nla_validate(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
		   unsigned int validate, struct netlink_ext_ack *extack)
{
	return __nla_validate_parse(head, len, maxtype, policy, validate, extack, nullptr, 0);
}

int __nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
		const struct nla_policy *policy, unsigned int validate, struct netlink_ext_ack *extack)
{
	return __nla_validate_parse(head, len, maxtype, policy, validate, extack, tb, 0);
}

int nla_policy_len(const struct nla_policy *p, int n)
{
	int len = 0;

	for (int i = 0; i < n; i++, p++) {
		if (p->len)
			len += nla_total_size(p->len);
		else if (nla_attr_len[p->type])
			len += nla_total_size(nla_attr_len[p->type]);
		else if (nla_attr_minlen[p->type])
			len += nla_total_size(nla_attr_minlen[p->type]);
	}
	return len;
}

void nla_get_range_unsigned(const struct nla_policy *pt, struct netlink_range_validation *range)
{
	WARN_ON_ONCE(pt->validation_type != NLA_VALIDATE_RANGE_PTR && (pt->min < 0 || pt->max < 0));

	range->min = 0;
	range->max = 0;

	switch (pt->type) {
	case NLA_U8:
		range->max = UINT8_MAX;
		break;
	case NLA_U16:
	case NLA_BINARY:
		range->max = UINT16_MAX;
		break;
	case NLA_U32:
		range->max = UINT32_MAX;
		break;
	case NLA_U64:
	case NLA_MSECS:
		range->max = UINT64_MAX;
		break;
	default:
		WARN_ON_ONCE(1);
		return;
	}

	switch (pt->validation_type) {
	case NLA_VALIDATE_RANGE:
	case NLA_VALIDATE_RANGE_WARN_TOO_LONG:
		range->min = static_cast<u64>(pt->min);
		range->max = static_cast<u64>(pt->max);
		break;
	case NLA_VALIDATE_RANGE_PTR:
		*range = *pt->range;
		break;
	case NLA_VALIDATE_MIN:
		range->min = static_cast<u64>(pt->min);
		break;
	case NLA_VALIDATE_MAX:
		range->max = static_cast<u64>(pt->max);
		break;
	default:
		break;
	}
}

void nla_get_range_signed(const struct nla_policy *pt, struct netlink_range_validation_signed *range)
{
	range->min = 0;
	range->max = 0;

	switch (pt->type) {
	case NLA_S8:
		range->min = INT8_MIN;
		range->max = INT8_MAX;
		break;
	case NLA_S16:
		range->min = INT16_MIN;
		range->max = INT16_MAX;
		break;
	case NLA_S32:
		range->min = INT32_MIN;
		range->max = INT32_MAX;
		break;
	case NLA_S64:
		range->min = INT64_MIN;
		range->max = INT64_MAX;
		break;
	default:
		WARN_ON_ONCE(1);
		return;
	}

	switch (pt->validation_type) {
	case NLA_VALIDATE_RANGE:
		range->min = pt->min;
		range->max = pt->max;
		break;
	case NLA_VALIDATE_RANGE_PTR:
		*range = *pt->range_signed;
		break;
	case NLA_VALIDATE_MIN:
		range->min = pt->min;
		break;
	case NLA_VALIDATE_MAX:
		range->max = pt->max;
		break;
	default:
		break;
	}
}

struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype)
{
	const struct nlattr *nla;
	int rem;

	nla_for_each_attr(nla, head, len, rem) {
		if (nla_type(nla) == attrtype)
			return const_cast<struct nlattr *>(nla);
	}
	return nullptr;
}

ssize_t nla_strscpy(char *dst, const struct nlattr *nla, size_t dstsize)
{
	size_t srclen = static_cast<size_t>(nla_len(nla));
	const char *src = static_cast<const char *>(nla_data(nla));
	ssize_t ret;
	size_t len;

	if (dstsize == 0 || WARN_ON_ONCE(dstsize > UINT16_MAX))
		return -E2BIG;

	if (srclen > 0 && src[srclen - 1] == '\0')
		srclen--;

	if (srclen >= dstsize) {
		len = dstsize - 1;
		ret = -E2BIG;
	} else {
		len = srclen;
		ret = static_cast<ssize_t>(len);
	}

	memcpy(dst, src, len);
	// Zero to the end, so no stale byte of the destination leaks anywhere.
	memset(dst + len, 0, dstsize - len);
	return ret;
}

char *nla_strdup(const struct nlattr *nla, gfp_t flags)
{
	size_t srclen = static_cast<size_t>(nla_len(nla));
	const char *src = static_cast<const char *>(nla_data(nla));

	if (srclen > 0 && src[srclen - 1] == '\0')
		srclen--;
	auto *dst = static_cast<char *>(kmalloc(srclen + 1, flags));
	if (dst) {
		memcpy(dst, src, srclen);
		dst[srclen] = '\0';
	}
	return dst;
}

int nla_memcpy(void *dest, const struct nlattr *src, int count)
{
	int minlen = min(count, nla_len(src));

	memcpy(dest, nla_data(src), static_cast<size_t>(minlen));
	if (count > minlen)
		memset(static_cast<char *>(dest) + minlen, 0, static_cast<size_t>(count - minlen));
	return minlen;
}

int nla_memcmp(const struct nlattr *nla, const void *data, size_t size)
{
	int d = nla_len(nla) - static_cast<int>(size);

	if (d == 0)
		d = memcmp(nla_data(nla), data, size);
	return d;
}

int nla_strcmp(const struct nlattr *nla, const char *str)
{
	int len = static_cast<int>(strlen(str));
	const char *buf = static_cast<const char *>(nla_data(nla));
	int attrlen = nla_len(nla);

	if (attrlen > 0 && buf[attrlen - 1] == '\0')
		attrlen--;
	int d = attrlen - len;
	if (d == 0)
		d = memcmp(nla_data(nla), str, static_cast<size_t>(len));
	return d;
}

struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
	auto *nla = static_cast<struct nlattr *>(skb_put(skb, static_cast<unsigned int>(nla_total_size(attrlen))));
	nla->nla_type = static_cast<u16>(attrtype);
	nla->nla_len = static_cast<u16>(nla_attr_size(attrlen));
	memset(reinterpret_cast<unsigned char *>(nla) + nla->nla_len, 0, static_cast<size_t>(nla_padlen(attrlen)));
	return nla;
}

/* Unaligned 64-bit loads cost nothing extra here, so no pad attribute is ever needed. */
struct nlattr *__nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr)
{
	return __nla_reserve(skb, attrtype, attrlen);
}

void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen)
{
	return skb_put_zero(skb, static_cast<unsigned int>(NLA_ALIGN(attrlen)));
}

struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
	if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
		return nullptr;
	return __nla_reserve(skb, attrtype, attrlen);
}

struct nlattr *nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr)
{
	if (unlikely(static_cast<u64>(skb_tailroom(skb)) < static_cast<u64>(nla_total_size(attrlen))))
		return nullptr;
	return __nla_reserve_64bit(skb, attrtype, attrlen, padattr);
}

void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen)
{
	if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
		return nullptr;
	return __nla_reserve_nohdr(skb, attrlen);
}

void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	struct nlattr *nla = __nla_reserve(skb, attrtype, attrlen);
	memcpy(nla_data(nla), data, static_cast<size_t>(attrlen));
}

void __nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr)
{
	struct nlattr *nla = __nla_reserve_64bit(skb, attrtype, attrlen, padattr);
	memcpy(nla_data(nla), data, static_cast<size_t>(attrlen));
}

void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
	void *start = __nla_reserve_nohdr(skb, attrlen);
	memcpy(start, data, static_cast<size_t>(attrlen));
}

int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
		return -EMSGSIZE;
	__nla_put(skb, attrtype, attrlen, data);
	return 0;
}

int nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr)
{
	if (unlikely(static_cast<u64>(skb_tailroom(skb)) < static_cast<u64>(nla_total_size(attrlen))))
		return -EMSGSIZE;
	__nla_put_64bit(skb, attrtype, attrlen, data, padattr);
	return 0;
}

int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
	if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
		return -EMSGSIZE;
	__nla_put_nohdr(skb, attrlen, data);
	return 0;
}

int nla_append(struct sk_buff *skb, int attrlen, const void *data)
{
	if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
		return -EMSGSIZE;
	skb_put_data(skb, data, static_cast<unsigned int>(attrlen));
	return 0;
}

}
