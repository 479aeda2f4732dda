/*
 * Netlink attributes: validating a type-length-value stream against a
 * policy, parsing it into a table by type, reading attributes, and
 * appending them to an outgoing buffer.
 */
#pragma once

#include <tovek/compiler.h>
#include <tovek/gfp_types.h>
#include <tovek/netlink.h>
#include <tovek/skbuff.h>
#include <tovek/string.h>
#include <tovek/types.h>
#include <uapi/tovek/netlink.h>

/* Data types of a policy entry. */
enum {
	NLA_UNSPEC,
	NLA_U8,
	NLA_U16,
	NLA_U32,
	NLA_U64,
	NLA_STRING,
	NLA_FLAG,
	NLA_MSECS,
	NLA_NESTED,
	NLA_NESTED_ARRAY,
	NLA_NUL_STRING,
	NLA_BINARY,
	NLA_S8,
	NLA_S16,
	NLA_S32,
	NLA_S64,
	NLA_BITFIELD32,
	NLA_REJECT,
	NLA_EXACT_LEN,
	NLA_EXACT_LEN_WARN,
	NLA_MIN_LEN,
	__NLA_TYPE_MAX,
};
#define NLA_TYPE_MAX (__NLA_TYPE_MAX - 1)

/* The value check after the data-type rule. */
enum nla_policy_validation {
	NLA_VALIDATE_NONE,
	NLA_VALIDATE_RANGE,
	NLA_VALIDATE_MIN,
	NLA_VALIDATE_MAX,
	NLA_VALIDATE_FUNCTION,
	NLA_VALIDATE_RANGE_PTR,
	NLA_VALIDATE_WARN_TOO_LONG,
	NLA_VALIDATE_RANGE_WARN_TOO_LONG,
	NLA_VALIDATE_MASK,
};

/* Bits of the validate word: what else counts as an error. */
enum netlink_validation {
	NL_VALIDATE_LIBERAL = 0,
	NL_VALIDATE_TRAILING = 1 << 0,     // bytes after the last attribute
	NL_VALIDATE_MAXTYPE = 1 << 1,      // types 0 or above the maximum
	NL_VALIDATE_UNSPEC = 1 << 2,       // types whose policy is NLA_UNSPEC
	NL_VALIDATE_STRICT_ATTRS = 1 << 3, // a wrong fixed length
	NL_VALIDATE_NESTED = 1 << 4,       // NLA_F_NESTED not matching the policy
};
#define NL_VALIDATE_STRICT                                                               \
	(NL_VALIDATE_TRAILING | NL_VALIDATE_MAXTYPE | NL_VALIDATE_UNSPEC | NL_VALIDATE_STRICT_ATTRS | \
	 NL_VALIDATE_NESTED)

/* Nested policies are followed through at most this many streams. */
#define MAX_POLICY_RECURSION_DEPTH 10

struct netlink_range_validation {
	u64 min, max;
};

struct netlink_range_validation_signed {
	s64 min, max;
};

struct nla_policy {
	union {
		struct {
			u8 type;
			u8 validation_type;
		};
		u16 qv_type_validation; // the pair as one word, kept for the stable interface
	};
	u16 len;
	union {
		const u32 *bitfield32_valid_ptr;
		u32 mask;
		const char *reject_message;
		const struct nla_policy *nested_policy;
		struct netlink_range_validation *range;
		struct netlink_range_validation_signed *range_signed;
		struct {
			s16 min, max;
		};
		int (*validate)(const struct nlattr *attr, struct netlink_ext_ack *extack);
		/* Entry 0 only: attributes of this type or higher are validated strictly. */
		u16 strict_start_type;
	};
};
static_assert(sizeof(struct nla_policy) == 16);

extern "C" {
int __nla_validate(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
		   unsigned int validate, struct netlink_ext_ack *extack);
int __nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
		const struct nla_policy *policy, unsigned int validate, struct netlink_ext_ack *extack);
int nla_policy_len(const struct nla_policy *p, int n);
void nla_get_range_unsigned(const struct nla_policy *pt, struct netlink_range_validation *range);
void nla_get_range_signed(const struct nla_policy *pt, struct netlink_range_validation_signed *range);

struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype);
int nla_memcpy(void *dest, const struct nlattr *src, int count);
ssize_t nla_strscpy(char *dst, const struct nlattr *nla, size_t dstsize);
char *nla_strdup(const struct nlattr *nla, gfp_t flags);
int nla_memcmp(const struct nlattr *nla, const void *data, size_t size);
int nla_strcmp(const struct nlattr *nla, const char *str);

struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
struct nlattr *__nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr);
void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
struct nlattr *nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr);
void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
void __nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr);
void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
[[nodiscard]] int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
[[nodiscard]] int nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr);
[[nodiscard]] int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
[[nodiscard]] int nla_append(struct sk_buff *skb, int attrlen, const void *data);
}

/* Header plus payload, without alignment. */
static inline int nla_attr_size(int payload)
{
	return NLA_HDRLEN + payload;
}

/* Header plus payload, aligned: the room one attribute takes. */
static inline int nla_total_size(int payload)
{
	return NLA_ALIGN(nla_attr_size(payload));
}

static inline int nla_padlen(int payload)
{
	return nla_total_size(payload) - nla_attr_size(payload);
}

static inline int nla_type(const struct nlattr *nla)
{
	return nla->nla_type & NLA_TYPE_MASK;
}

static inline void *nla_data(const struct nlattr *nla)
{
	return const_cast<char *>(reinterpret_cast<const char *>(nla) + NLA_HDRLEN);
}

static inline int nla_len(const struct nlattr *nla)
{
	return nla->nla_len - NLA_HDRLEN;
}

/* Whether a whole attribute starts at nla with remaining bytes left. */
static inline bool nla_ok(const struct nlattr *nla, int remaining)
{
	return remaining >= static_cast<int>(sizeof(*nla)) && nla->nla_len >= sizeof(*nla) &&
	       nla->nla_len <= remaining;
}

static inline struct nlattr *nla_next(const struct nlattr *nla, int *remaining)
{
	unsigned int totlen = NLA_ALIGN(nla->nla_len);
	*remaining -= static_cast<int>(totlen);
	return reinterpret_cast<struct nlattr *>(const_cast<char *>(reinterpret_cast<const char *>(nla) + totlen));
}

#define nla_for_each_attr(pos, head, len, rem) \
	for (pos = head, rem = len; nla_ok(pos, rem); pos = nla_next(pos, &(rem)))

static inline u8 nla_get_u8(const struct nlattr *nla) { return *static_cast<const u8 *>(nla_data(nla)); }
static inline s8 nla_get_s8(const struct nlattr *nla) { return *static_cast<const s8 *>(nla_data(nla)); }

static inline u16 nla_get_u16(const struct nlattr *nla)
{
	u16 v;
	memcpy(&v, nla_data(nla), sizeof(v));
	return v;
}

static inline u32 nla_get_u32(const struct nlattr *nla)
{
	u32 v;
	memcpy(&v, nla_data(nla), sizeof(v));
	return v;
}

static inline u64 nla_get_u64(const struct nlattr *nla)
{
	u64 v;
	memcpy(&v, nla_data(nla), sizeof(v));
	return v;
}

static inline s16 nla_get_s16(const struct nlattr *nla) { return static_cast<s16>(nla_get_u16(nla)); }
static inline s32 nla_get_s32(const struct nlattr *nla) { return static_cast<s32>(nla_get_u32(nla)); }
static inline s64 nla_get_s64(const struct nlattr *nla) { return static_cast<s64>(nla_get_u64(nla)); }
