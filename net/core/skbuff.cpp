/*
 * Linear socket buffers.
 * PENDING(net): the socket-buffer layer (see include/tovek/skbuff.h).
 */
#include <tovek/bug.h>
#include <tovek/kernel.h>
#include <tovek/skbuff.h>
#include <tovek/slab.h>

extern "C" {

struct sk_buff *__alloc_skb(unsigned int size, gfp_t gfp, int fclone, int node)
{
	auto *skb = static_cast<struct sk_buff *>(kzalloc(sizeof(struct sk_buff), gfp));
	if (!skb)
		return nullptr;
	// A zero-size request still gets a buffer of its own, so data is never NULL.
	skb->head = static_cast<unsigned char *>(kmalloc(size ? size : 1, gfp));
	if (!skb->head) {
		kfree(skb);
		return nullptr;
	}
	skb->data = skb->head;
	skb->end = size;
	refcount_set(&skb->users, 1);
	return skb;
}

static void free_skb(struct sk_buff *skb)
{
	if (skb && refcount_dec_and_test(&skb->users)) {
		kfree(skb->head);
		kfree(skb);
	}
}

void consume_skb(struct sk_buff *skb)
{
	free_skb(skb);
}

void kfree_skb(struct sk_buff *skb)
{
	free_skb(skb);
}

void *skb_put(struct sk_buff *skb, unsigned int len)
{
	void *tmp = skb_tail_pointer(skb);
	// Writing past the end would corrupt whatever follows the buffer.
	BUG_ON(skb_is_nonlinear(skb) || len > skb->end - skb->tail);
	skb->tail += len;
	skb->len += len;
	return tmp;
}

void *skb_pull(struct sk_buff *skb, unsigned int len)
{
	if (len > skb->len)
		return nullptr;
	skb->data += len;
	skb->len -= len;
	return skb->data;
}

struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom, gfp_t gfp)
{
	if (newheadroom < 0 || newtailroom < 0)
		return nullptr;
	unsigned int head = static_cast<unsigned int>(newheadroom);
	struct sk_buff *n = alloc_skb(head + skb->len + static_cast<unsigned int>(newtailroom), gfp);
	if (!n)
		return nullptr;
	n->data += head;
	n->tail = head;
	memcpy(skb_put(n, skb->len), skb->data, skb->len);
	memcpy(n->cb, skb->cb, sizeof(n->cb));
	return n;
}

}
