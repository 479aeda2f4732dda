/*
 * Socket buffers: a block of data with room before and after it, and a
 * control block for the protocol that owns the buffer.
 * PENDING(net): the socket-buffer layer. This is only a linear buffer
 * (no paged fragments, no clones, no shared data), enough for the
 * datagrams the kernel builds and copies before sockets exist.
 */
#pragma once

#include <tovek/compiler.h>
#include <tovek/gfp_types.h>
#include <tovek/refcount.h>
#include <tovek/string.h>
#include <tovek/types.h>

struct sk_buff {
	unsigned int len;      // bytes of data
	unsigned int data_len; // bytes in paged fragments; always 0 here
	u32 tail;              // offset of the end of the data from head
	u32 end;               // offset of the end of the buffer from head
	unsigned char *head;
	unsigned char *data;
	char cb[48] __aligned(8); // the owning protocol's control block
	refcount_t users;
};

extern "C" {
/* A buffer with size bytes of data room, or NULL; fclone and node are accepted and ignored. */
struct sk_buff *__alloc_skb(unsigned int size, gfp_t gfp, int fclone, int node);
/* Drops a reference (NULL allowed); the last one frees the buffer. */
void consume_skb(struct sk_buff *skb);
void kfree_skb(struct sk_buff *skb);
/* Extends the data at the tail and returns the start of the new area. */
void *skb_put(struct sk_buff *skb, unsigned int len);
/* Removes len bytes from the front of the data; NULL when there are fewer. */
void *skb_pull(struct sk_buff *skb, unsigned int len);
/* A private copy of the data and control block with the extra room, or NULL. */
struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom, gfp_t gfp);
}

static inline struct sk_buff *alloc_skb(unsigned int size, gfp_t gfp)
{
	return __alloc_skb(size, gfp, 0, -1);
}

static inline struct sk_buff *skb_get(struct sk_buff *skb)
{
	refcount_inc(&skb->users);
	return skb;
}

static inline bool skb_is_nonlinear(const struct sk_buff *skb)
{
	return skb->data_len != 0;
}

static inline unsigned char *skb_tail_pointer(const struct sk_buff *skb)
{
	return skb->head + skb->tail;
}

/* Bytes that can still be put at the tail; none in a buffer with paged data. */
static inline int skb_tailroom(const struct sk_buff *skb)
{
	return skb_is_nonlinear(skb) ? 0 : static_cast<int>(skb->end - skb->tail);
}

static inline unsigned int skb_headroom(const struct sk_buff *skb)
{
	return static_cast<unsigned int>(skb->data - skb->head);
}

static inline void *skb_put_data(struct sk_buff *skb, const void *data, unsigned int len)
{
	void *p = skb_put(skb, len);
	memcpy(p, data, len);
	return p;
}

static inline void *skb_put_zero(struct sk_buff *skb, unsigned int len)
{
	void *p = skb_put(skb, len);
	memset(p, 0, len);
	return p;
}
