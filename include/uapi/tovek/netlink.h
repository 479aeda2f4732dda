/*
 * The netlink wire format: the message header that starts every message
 * and the type-length-value attributes that carry its parameters, in
 * host byte order.
 */
#pragma once

#include <tovek/types.h>

#define NETLINK_KOBJECT_UEVENT 15 // kernel-object events to user space

struct nlmsghdr {
	u32 nlmsg_len;   // header and payload, without trailing alignment
	u16 nlmsg_type;
	u16 nlmsg_flags;
	u32 nlmsg_seq;
	u32 nlmsg_pid;   // sending port id
};
static_assert(sizeof(struct nlmsghdr) == 16);

#define NLM_F_REQUEST 0x01 // a request the receiver acts on
#define NLM_F_MULTI 0x02
#define NLM_F_ACK 0x04     // the sender wants an acknowledgement

#define NLMSG_ALIGNTO 4U
#define NLMSG_ALIGN(len) (((len) + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1))
#define NLMSG_HDRLEN (static_cast<int>(NLMSG_ALIGN(sizeof(struct nlmsghdr))))
#define NLMSG_LENGTH(len) ((len) + NLMSG_HDRLEN)
#define NLMSG_SPACE(len) NLMSG_ALIGN(NLMSG_LENGTH(len))
/* Types below this are control messages (no-op, error, done, overrun). */
#define NLMSG_MIN_TYPE 0x10

struct nlattr {
	u16 nla_len;  // header and payload, without trailing alignment
	u16 nla_type; // type in bits 0-13, and the two flags below
};
static_assert(sizeof(struct nlattr) == 4);

#define NLA_F_NESTED (1 << 15)        // the payload is an attribute stream
#define NLA_F_NET_BYTEORDER (1 << 14) // the payload is in network byte order
#define NLA_TYPE_MASK (~(NLA_F_NESTED | NLA_F_NET_BYTEORDER))

#define NLA_ALIGNTO 4
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN (static_cast<int>(NLA_ALIGN(sizeof(struct nlattr))))

/* A word of flags and the mask of those among them that the sender sets. */
struct nla_bitfield32 {
	u32 value;
	u32 selector;
};
static_assert(sizeof(struct nla_bitfield32) == 8);
