/*
 * kfifo's work: allocation, copies in and out with the wrap at the buffer
 * end split in two, the same to and from user memory, the record headers,
 * and scatterlists describing the buffer for DMA.
 *
 * Ordering for one producer and one consumer: the producer copies the
 * data, then publishes it by advancing in (a write barrier between); the
 * consumer reads in, then the data (a read barrier between), and advances
 * out only once its reads are done (a full barrier, since a later store
 * must not pass earlier loads), so the producer never overwrites a slot
 * still being read.
 */
#include <asm/uaccess.h>
#include <tovek/kfifo.h>
#include <tovek/bug.h>
#include <tovek/kernel.h>
#include <tovek/mm.h>
#include <tovek/scatterlist.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <tovek/vmalloc.h>
#include <uapi/tovek/errno.h>

namespace {

/* Free elements (bytes, for record fifos); read by the producer. */
unsigned int kfifo_unused(struct __kfifo *fifo)
{
	return (fifo->mask + 1) - (fifo->in - READ_ONCE(fifo->out));
}

/* Stored elements; read by the consumer, which then reads what they show. */
unsigned int kfifo_stored(struct __kfifo *fifo)
{
	unsigned int len = READ_ONCE(fifo->in) - fifo->out;
	smp_rmb();
	return len;
}

/* The two pieces of len elements at position off: up to the buffer end, and from its start. */
struct pieces {
	unsigned int start; // byte offset of the first piece
	unsigned int first; // its bytes
	unsigned int rest;  // bytes of the second, at offset 0
};

pieces split(const struct __kfifo *fifo, unsigned int len, unsigned int off)
{
	unsigned int size = (fifo->mask + 1) * fifo->esize;
	unsigned int start = (off & fifo->mask) * fifo->esize;
	unsigned int bytes = len * fifo->esize;
	unsigned int first = min(bytes, size - start);
	return { start, first, bytes - first };
}

unsigned char *data_at(const struct __kfifo *fifo, unsigned int byte)
{
	return static_cast<unsigned char *>(fifo->data) + byte;
}

void kfifo_copy_in(struct __kfifo *fifo, const void *src, unsigned int len, unsigned int off)
{
	pieces p = split(fifo, len, off);
	memcpy(data_at(fifo, p.start), src, p.first);
	memcpy(data_at(fifo, 0), static_cast<const unsigned char *>(src) + p.first, p.rest);
	smp_wmb();
}

void kfifo_copy_out(struct __kfifo *fifo, void *dst, unsigned int len, unsigned int off)
{
	pieces p = split(fifo, len, off);
	memcpy(dst, data_at(fifo, p.start), p.first);
	memcpy(static_cast<unsigned char *>(dst) + p.first, data_at(fifo, 0), p.rest);
	smp_mb();
}

/*
 * Elements not copied (a partial element counts as not copied); *copied
 * the bytes of the complete elements that were.
 */
unsigned long kfifo_copy_from_user(struct __kfifo *fifo, const void *from, unsigned int len, unsigned int off,
				   unsigned int *copied)
{
	pieces p = split(fifo, len, off);
	unsigned int esize = fifo->esize;
	unsigned long ret = copy_from_user(data_at(fifo, p.start), from, p.first);
	if (unlikely(ret))
		ret = DIV_ROUND_UP(ret + p.rest, esize);
	else if ((ret = copy_from_user(data_at(fifo, 0), static_cast<const unsigned char *>(from) + p.first, p.rest)))
		ret = DIV_ROUND_UP(ret, esize);
	smp_wmb();
	*copied = p.first + p.rest - static_cast<unsigned int>(ret) * esize;
	return ret;
}

unsigned long kfifo_copy_to_user(struct __kfifo *fifo, void *to, unsigned int len, unsigned int off,
				 unsigned int *copied)
{
	pieces p = split(fifo, len, off);
	unsigned int esize = fifo->esize;
	unsigned long ret = copy_to_user(to, data_at(fifo, p.start), p.first);
	if (unlikely(ret))
		ret = DIV_ROUND_UP(ret + p.rest, esize);
	else if ((ret = copy_to_user(static_cast<unsigned char *>(to) + p.first, data_at(fifo, 0), p.rest)))
		ret = DIV_ROUND_UP(ret, esize);
	smp_mb();
	*copied = p.first + p.rest - static_cast<unsigned int>(ret) * esize;
	return ret;
}

/* The page behind a buffer byte: the buffer may be vmalloc memory, not only the linear map. */
struct page *buf_page(const void *addr)
{
	return is_vmalloc_addr(addr) ? vmalloc_to_page(addr) : virt_to_page(addr);
}

/*
 * Describes len bytes at buf with entries from *sgl on, extending an entry
 * while the next page follows physically; at most nents entries. *sgl is
 * left at the entry after the last filled one (NULL at the list's end).
 */
unsigned int setup_sgl_buf(struct scatterlist **sgl, unsigned char *buf, unsigned int nents, unsigned int len)
{
	unsigned int n = 0;

	while (len && n < nents && *sgl) {
		struct page *page = buf_page(buf);
		unsigned int off = static_cast<unsigned int>(reinterpret_cast<unsigned long>(buf) & ~PAGE_MASK);
		unsigned int seg = min(len, static_cast<unsigned int>(PAGE_SIZE) - off);

		while (seg < len && page_to_phys(buf_page(buf + seg)) == page_to_phys(page) + off + seg)
			seg += min(len - seg, static_cast<unsigned int>(PAGE_SIZE));
		sg_set_page(*sgl, page, seg, off);
		n++;
		buf += seg;
		len -= seg;
		*sgl = sg_next(*sgl);
	}
	return n;
}

/*
 * Entries for len elements at position off: the piece up to the buffer
 * end, then the one from its start, which goes on in the entry after the
 * first piece's last (through chain entries, never onto one).
 */
unsigned int setup_sgl(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len, unsigned int off)
{
	if (nents <= 0)
		return 0;
	pieces p = split(fifo, len, off);
	unsigned int n = setup_sgl_buf(&sgl, data_at(fifo, p.start), static_cast<unsigned int>(nents), p.first);
	n += setup_sgl_buf(&sgl, data_at(fifo, 0), static_cast<unsigned int>(nents) - n, p.rest);
	return n;
}

bool is_power_of_2(unsigned long n)
{
	return n && !(n & (n - 1));
}

/* The largest power of two not above n (n > 0). */
unsigned long rounddown_pow_of_two(unsigned long n)
{
	return 1UL << (fls64(n) - 1);
}

/* The record header at out (and out + 1), least significant byte first. */
unsigned int kfifo_peek_n(struct __kfifo *fifo, size_t recsize)
{
	const unsigned char *data = static_cast<const unsigned char *>(fifo->data);
	unsigned int len = data[fifo->out & fifo->mask];
	if (recsize > 1)
		len |= static_cast<unsigned int>(data[(fifo->out + 1) & fifo->mask]) << 8;
	return len;
}

void kfifo_poke_n(struct __kfifo *fifo, unsigned int n, size_t recsize)
{
	unsigned char *data = static_cast<unsigned char *>(fifo->data);
	data[fifo->in & fifo->mask] = static_cast<unsigned char>(n);
	if (recsize > 1)
		data[(fifo->in + 1) & fifo->mask] = static_cast<unsigned char>(n >> 8);
}

/* A user length cut to what one header describes, before it can be truncated to 32 bits. */
unsigned int max_r_ul(unsigned long len, size_t recsize)
{
	unsigned int max = __kfifo_max_r(~0u, recsize);
	return len > max ? max : static_cast<unsigned int>(len);
}

/* Copies up to len bytes of the next record; *n its length. */
unsigned int kfifo_out_copy_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize, unsigned int *n)
{
	*n = kfifo_peek_n(fifo, recsize);
	if (len > *n)
		len = *n;
	kfifo_copy_out(fifo, buf, len, fifo->out + static_cast<unsigned int>(recsize));
	return len;
}

} // namespace

extern "C" {

int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask)
{
	// In 64 bits: rounding a count above 2^31 up would not fit the mask.
	unsigned long count = size <= 1 ? size : 1UL << fls64(size - 1UL);

	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = static_cast<unsigned int>(esize);
	fifo->mask = 0;
	fifo->data = nullptr;
	if (count < 2 || count > 0x80000000UL || !esize)
		return -EINVAL;
	// Offsets into the buffer are 32-bit byte counts.
	if (count * esize > 0xffffffffUL)
		return -ENOMEM;
	fifo->data = kmalloc_array(count, esize, gfp_mask);
	if (!fifo->data)
		return -ENOMEM;
	fifo->mask = static_cast<unsigned int>(count - 1);
	return 0;
}

void __kfifo_free(struct __kfifo *fifo)
{
	kfree(fifo->data);
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = 0;
	fifo->data = nullptr;
	fifo->mask = 0;
}

int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize)
{
	unsigned long count = esize ? size / esize : 0;

	if (count && !is_power_of_2(count))
		count = rounddown_pow_of_two(count);
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = static_cast<unsigned int>(esize);
	fifo->data = buffer;
	if (count < 2) {
		fifo->mask = 0;
		return -EINVAL;
	}
	fifo->mask = static_cast<unsigned int>(count - 1);
	return 0;
}

unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len)
{
	len = min(len, kfifo_unused(fifo));
	kfifo_copy_in(fifo, buf, len, fifo->in);
	WRITE_ONCE(fifo->in, fifo->in + len);
	return len;
}

unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len)
{
	len = min(len, kfifo_stored(fifo));
	kfifo_copy_out(fifo, buf, len, fifo->out);
	return len;
}

unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len)
{
	len = __kfifo_out_peek(fifo, buf, len);
	WRITE_ONCE(fifo->out, fifo->out + len);
	return len;
}

int __kfifo_from_user(struct __kfifo *fifo, const void *from, unsigned long len, unsigned int *copied)
{
	unsigned long elements = len / fifo->esize;
	unsigned int n = static_cast<unsigned int>(min(elements, static_cast<unsigned long>(kfifo_unused(fifo))));
	int err = 0;

	unsigned long left = kfifo_copy_from_user(fifo, from, n, fifo->in, copied);
	if (unlikely(left)) {
		n -= static_cast<unsigned int>(left);
		err = -EFAULT;
	}
	WRITE_ONCE(fifo->in, fifo->in + n);
	return err;
}

int __kfifo_to_user(struct __kfifo *fifo, void *to, unsigned long len, unsigned int *copied)
{
	unsigned long elements = len / fifo->esize;
	unsigned int n = static_cast<unsigned int>(min(elements, static_cast<unsigned long>(kfifo_stored(fifo))));
	int err = 0;

	unsigned long left = kfifo_copy_to_user(fifo, to, n, fifo->out, copied);
	if (unlikely(left)) {
		n -= static_cast<unsigned int>(left);
		err = -EFAULT;
	}
	WRITE_ONCE(fifo->out, fifo->out + n);
	return err;
}

unsigned int __kfifo_dma_in_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len)
{
	return setup_sgl(fifo, sgl, nents, min(len, kfifo_unused(fifo)), fifo->in);
}

unsigned int __kfifo_dma_out_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len)
{
	return setup_sgl(fifo, sgl, nents, min(len, kfifo_stored(fifo)), fifo->out);
}

unsigned int __kfifo_max_r(unsigned int len, size_t recsize)
{
	unsigned int max = (1u << (recsize << 3)) - 1;
	return len > max ? max : len;
}

unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize)
{
	return kfifo_peek_n(fifo, recsize);
}

unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len, size_t recsize)
{
	// A longer record would get a header that disagrees with its data,
	// and every later record would be read from the wrong place.
	len = __kfifo_max_r(len, recsize);
	if (len + recsize > kfifo_unused(fifo))
		return 0;
	kfifo_poke_n(fifo, len, recsize);
	kfifo_copy_in(fifo, buf, len, fifo->in + static_cast<unsigned int>(recsize));
	WRITE_ONCE(fifo->in, fifo->in + len + static_cast<unsigned int>(recsize));
	return len;
}

unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
	unsigned int n;

	if (!kfifo_stored(fifo))
		return 0;
	return kfifo_out_copy_r(fifo, buf, len, recsize, &n);
}

unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
	unsigned int n;

	if (!kfifo_stored(fifo))
		return 0;
	len = kfifo_out_copy_r(fifo, buf, len, recsize, &n);
	WRITE_ONCE(fifo->out, fifo->out + n + static_cast<unsigned int>(recsize));
	return len;
}

void __kfifo_skip_r(struct __kfifo *fifo, size_t recsize)
{
	unsigned int n = kfifo_peek_n(fifo, recsize);
	WRITE_ONCE(fifo->out, fifo->out + n + static_cast<unsigned int>(recsize));
}

int __kfifo_from_user_r(struct __kfifo *fifo, const void *from, unsigned long len, unsigned int *copied,
			size_t recsize)
{
	unsigned int n = max_r_ul(len, recsize);

	if (n + recsize > kfifo_unused(fifo)) {
		*copied = 0;
		return 0;
	}
	kfifo_poke_n(fifo, n, recsize);
	if (unlikely(kfifo_copy_from_user(fifo, from, n, fifo->in + static_cast<unsigned int>(recsize), copied))) {
		*copied = 0;
		return -EFAULT;
	}
	WRITE_ONCE(fifo->in, fifo->in + n + static_cast<unsigned int>(recsize));
	return 0;
}

int __kfifo_to_user_r(struct __kfifo *fifo, void *to, unsigned long len, unsigned int *copied, size_t recsize)
{
	if (!kfifo_stored(fifo)) {
		*copied = 0;
		return 0;
	}
	unsigned int n = kfifo_peek_n(fifo, recsize);
	unsigned int want = len > n ? n : static_cast<unsigned int>(len);
	if (unlikely(kfifo_copy_to_user(fifo, to, want, fifo->out + static_cast<unsigned int>(recsize), copied))) {
		*copied = 0;
		return -EFAULT;
	}
	WRITE_ONCE(fifo->out, fifo->out + n + static_cast<unsigned int>(recsize));
	return 0;
}

unsigned int __kfifo_dma_in_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				      size_t recsize)
{
	BUG_ON(!nents);
	len = __kfifo_max_r(len, recsize);
	if (len + recsize > kfifo_unused(fifo))
		return 0;
	return setup_sgl(fifo, sgl, nents, len, fifo->in + static_cast<unsigned int>(recsize));
}

void __kfifo_dma_in_finish_r(struct __kfifo *fifo, unsigned int len, size_t recsize)
{
	len = __kfifo_max_r(len, recsize);
	kfifo_poke_n(fifo, len, recsize);
	smp_wmb(); // the record and its header before the count that shows them
	WRITE_ONCE(fifo->in, fifo->in + len + static_cast<unsigned int>(recsize));
}

unsigned int __kfifo_dma_out_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				       size_t recsize)
{
	BUG_ON(!nents);
	len = __kfifo_max_r(len, recsize);
	if (len + recsize > kfifo_stored(fifo))
		return 0;
	return setup_sgl(fifo, sgl, nents, len, fifo->out + static_cast<unsigned int>(recsize));
}

void __kfifo_dma_out_finish_r(struct __kfifo *fifo, size_t recsize)
{
	unsigned int len = kfifo_peek_n(fifo, recsize);
	WRITE_ONCE(fifo->out, fifo->out + len + static_cast<unsigned int>(recsize));
}

} // extern "C"
