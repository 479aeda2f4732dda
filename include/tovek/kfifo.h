/*
 * kfifo: first-in first-out ring buffers of fixed-size elements, the
 * element count a power of two. in and out are free-running 32-bit counts
 * masked only to index the buffer, so the fill level is always in - out
 * and no element is lost to telling full from empty. One producer (writes
 * in) and one consumer (writes out) need no lock; more of either must
 * serialise themselves.
 *
 * Record fifos store variable-length records of bytes, each after a 1- or
 * 2-byte length header. Both kinds copy to and from user memory and
 * describe their space as scatterlists for DMA.
 *
 *	struct kfifo bytes;                        // allocated with kfifo_alloc
 *	kfifo_ptr_of<u32, 0> words;                // the same for 32-bit elements
 *	kfifo_buf_of<u32, 64> ring;                // with a buffer of its own
 *	struct kfifo_rec_ptr_1 records;            // records of up to 255 bytes
 */
#pragma once

#include <asm/barrier.h>
#include <tovek/compiler.h>
#include <tovek/gfp_types.h>
#include <tovek/types.h>

struct scatterlist;

struct __kfifo {
	unsigned int in;    // elements ever put in
	unsigned int out;   // elements ever taken out
	unsigned int mask;  // element count - 1
	unsigned int esize; // element size in bytes
	void *data;
};

extern "C" {
/* size rounded up to a power of two: 0, -EINVAL when that is below 2, -ENOMEM. */
[[nodiscard]] int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask);
void __kfifo_free(struct __kfifo *fifo);
/* A caller's buffer of size bytes, its element count rounded down to a power of two. */
[[nodiscard]] int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize);

/* Element counts: what fitted, what was there. */
unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len);
unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len);

/* len in bytes; *copied the bytes moved; 0, or -EFAULT when part of the user range faulted. */
int __kfifo_from_user(struct __kfifo *fifo, const void *from, unsigned long len, unsigned int *copied);
int __kfifo_to_user(struct __kfifo *fifo, void *to, unsigned long len, unsigned int *copied);

/* Entries filled describing room for (or data of) up to len elements. */
unsigned int __kfifo_dma_in_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len);
unsigned int __kfifo_dma_out_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len);

/* The longest record a header of recsize bytes can describe, or len if shorter. */
unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
/* The length of the next record. */
unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize);
/* One record of len bytes, cut to __kfifo_max_r: the bytes stored, 0 when it does not fit. */
unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len, size_t recsize);
/* Up to len bytes of the next record; the out form consumes all of it. 0 when empty. */
unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize);
void __kfifo_skip_r(struct __kfifo *fifo, size_t recsize);
int __kfifo_from_user_r(struct __kfifo *fifo, const void *from, unsigned long len, unsigned int *copied,
			size_t recsize);
int __kfifo_to_user_r(struct __kfifo *fifo, void *to, unsigned long len, unsigned int *copied, size_t recsize);
unsigned int __kfifo_dma_in_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				      size_t recsize);
void __kfifo_dma_in_finish_r(struct __kfifo *fifo, unsigned int len, size_t recsize);
unsigned int __kfifo_dma_out_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				       size_t recsize);
void __kfifo_dma_out_finish_r(struct __kfifo *fifo, size_t recsize);
}

/*
 * A fifo of elements of type T (RecSize 0), or of records with headers of
 * RecSize bytes; the buffer is allocated or given (kfifo_alloc, kfifo_init).
 */
template <typename T, size_t RecSize>
struct kfifo_ptr_of {
	static_assert(RecSize <= 2, "record headers are 1 or 2 bytes");
	static_assert(RecSize == 0 || sizeof(T) == 1, "records are stored as bytes");
	struct __kfifo fifo; // named apart from struct kfifo, which would hide it
};

/* A fifo with a buffer of Size elements inside it; usable as declared. */
template <typename T, unsigned int Size, size_t RecSize = 0>
struct kfifo_buf_of : kfifo_ptr_of<T, RecSize> {
	static_assert(Size >= 2 && (Size & (Size - 1)) == 0, "the element count is a power of two, at least 2");
	T buf[Size];

	constexpr kfifo_buf_of()
		: kfifo_ptr_of<T, RecSize>{ { 0, 0, Size - 1, static_cast<unsigned int>(sizeof(T)), buf } }, buf{}
	{
	}
	kfifo_buf_of(const kfifo_buf_of &) = delete;
	kfifo_buf_of &operator=(const kfifo_buf_of &) = delete;
};

struct kfifo : kfifo_ptr_of<unsigned char, 0> {};
struct kfifo_rec_ptr_1 : kfifo_ptr_of<unsigned char, 1> {};
struct kfifo_rec_ptr_2 : kfifo_ptr_of<unsigned char, 2> {};

/* What a fifo's in and out copy: elements, or any bytes for record fifos. */
template <typename T, size_t RecSize> struct kfifo_data_type { using type = T; };
template <typename T> struct kfifo_data_type<T, 1> { using type = void; };
template <typename T> struct kfifo_data_type<T, 2> { using type = void; };
#define KFIFO_DATA(T, R) typename kfifo_data_type<T, R>::type

template <typename T, size_t R>
int kfifo_alloc(kfifo_ptr_of<T, R> *fifo, unsigned int size, gfp_t gfp)
{
	return __kfifo_alloc(&fifo->fifo, size, sizeof(T), gfp);
}

template <typename T, size_t R>
void kfifo_free(kfifo_ptr_of<T, R> *fifo)
{
	__kfifo_free(&fifo->fifo);
}

/* size is in bytes. */
template <typename T, size_t R>
int kfifo_init(kfifo_ptr_of<T, R> *fifo, void *buffer, unsigned int size)
{
	return __kfifo_init(&fifo->fifo, buffer, size, sizeof(T));
}

template <typename T, size_t R> constexpr size_t kfifo_recsize(const kfifo_ptr_of<T, R> *) { return R; }
template <typename T, size_t R> unsigned int kfifo_size(const kfifo_ptr_of<T, R> *fifo) { return fifo->fifo.mask + 1; }
template <typename T, size_t R> unsigned int kfifo_esize(const kfifo_ptr_of<T, R> *fifo) { return fifo->fifo.esize; }

/* Elements (bytes, headers included, for record fifos) stored. */
template <typename T, size_t R>
unsigned int kfifo_len(const kfifo_ptr_of<T, R> *fifo)
{
	return READ_ONCE(fifo->fifo.in) - READ_ONCE(fifo->fifo.out);
}

template <typename T, size_t R> bool kfifo_is_empty(const kfifo_ptr_of<T, R> *fifo) { return kfifo_len(fifo) == 0; }
template <typename T, size_t R> bool kfifo_is_full(const kfifo_ptr_of<T, R> *fifo) { return kfifo_len(fifo) > fifo->fifo.mask; }

/* Elements that fit; for record fifos the longest record that fits. */
template <typename T, size_t R>
unsigned int kfifo_avail(const kfifo_ptr_of<T, R> *fifo)
{
	unsigned int unused = kfifo_size(fifo) - kfifo_len(fifo);
	if (!R)
		return unused;
	return unused > R ? __kfifo_max_r(unused - static_cast<unsigned int>(R), R) : 0;
}

/* Only while neither side runs. */
template <typename T, size_t R> void kfifo_reset(kfifo_ptr_of<T, R> *fifo) { fifo->fifo.in = fifo->fifo.out = 0; }
/* The consumer's own reset: drops everything stored. */
template <typename T, size_t R> void kfifo_reset_out(kfifo_ptr_of<T, R> *fifo) { WRITE_ONCE(fifo->fifo.out, READ_ONCE(fifo->fifo.in)); }

/* One element in: 1, or 0 when full. */
template <typename T>
unsigned int kfifo_put(kfifo_ptr_of<T, 0> *fifo, const T &val)
{
	if (kfifo_is_full(fifo))
		return 0;
	static_cast<T *>(fifo->fifo.data)[fifo->fifo.in & fifo->fifo.mask] = val;
	smp_wmb(); // the element before the count that shows it
	WRITE_ONCE(fifo->fifo.in, fifo->fifo.in + 1);
	return 1;
}

template <typename T>
unsigned int kfifo_peek(kfifo_ptr_of<T, 0> *fifo, T *val)
{
	if (kfifo_is_empty(fifo))
		return 0;
	smp_rmb(); // the count before the element it shows
	*val = static_cast<T *>(fifo->fifo.data)[fifo->fifo.out & fifo->fifo.mask];
	return 1;
}

template <typename T>
unsigned int kfifo_get(kfifo_ptr_of<T, 0> *fifo, T *val)
{
	if (!kfifo_peek(fifo, val))
		return 0;
	smp_mb(); // the read done before the producer may reuse the slot
	WRITE_ONCE(fifo->fifo.out, fifo->fifo.out + 1);
	return 1;
}

/* n elements, or one record of n bytes. */
template <typename T, size_t R>
unsigned int kfifo_in(kfifo_ptr_of<T, R> *fifo, const KFIFO_DATA(T, R) *buf, unsigned int n)
{
	return R ? __kfifo_in_r(&fifo->fifo, buf, n, R) : __kfifo_in(&fifo->fifo, buf, n);
}

template <typename T, size_t R>
unsigned int kfifo_out(kfifo_ptr_of<T, R> *fifo, KFIFO_DATA(T, R) *buf, unsigned int n)
{
	return R ? __kfifo_out_r(&fifo->fifo, buf, n, R) : __kfifo_out(&fifo->fifo, buf, n);
}

template <typename T, size_t R>
unsigned int kfifo_out_peek(kfifo_ptr_of<T, R> *fifo, KFIFO_DATA(T, R) *buf, unsigned int n)
{
	return R ? __kfifo_out_peek_r(&fifo->fifo, buf, n, R) : __kfifo_out_peek(&fifo->fifo, buf, n);
}

/* Drops the next element or record. */
template <typename T, size_t R>
void kfifo_skip(kfifo_ptr_of<T, R> *fifo)
{
	if (R)
		__kfifo_skip_r(&fifo->fifo, R);
	else
		WRITE_ONCE(fifo->fifo.out, fifo->fifo.out + 1);
}

/* The length of the next record. */
template <typename T, size_t R>
unsigned int kfifo_peek_len(kfifo_ptr_of<T, R> *fifo)
{
	static_assert(R, "only records have lengths");
	return __kfifo_len_r(&fifo->fifo, R);
}

template <typename T, size_t R>
int kfifo_from_user(kfifo_ptr_of<T, R> *fifo, const void *from, unsigned long len, unsigned int *copied)
{
	return R ? __kfifo_from_user_r(&fifo->fifo, from, len, copied, R)
		 : __kfifo_from_user(&fifo->fifo, from, len, copied);
}

template <typename T, size_t R>
int kfifo_to_user(kfifo_ptr_of<T, R> *fifo, void *to, unsigned long len, unsigned int *copied)
{
	return R ? __kfifo_to_user_r(&fifo->fifo, to, len, copied, R)
		 : __kfifo_to_user(&fifo->fifo, to, len, copied);
}

/*
 * DMA: prepare describes the room for (or the data of) len elements, or
 * one record of len bytes; finish commits what the transfer moved.
 */
template <typename T, size_t R>
unsigned int kfifo_dma_in_prepare(kfifo_ptr_of<T, R> *fifo, struct scatterlist *sgl, int nents, unsigned int len)
{
	return R ? __kfifo_dma_in_prepare_r(&fifo->fifo, sgl, nents, len, R)
		 : __kfifo_dma_in_prepare(&fifo->fifo, sgl, nents, len);
}

template <typename T, size_t R>
void kfifo_dma_in_finish(kfifo_ptr_of<T, R> *fifo, unsigned int len)
{
	if (R) {
		__kfifo_dma_in_finish_r(&fifo->fifo, len, R);
	} else {
		smp_wmb(); // the received data before the count that shows it
		WRITE_ONCE(fifo->fifo.in, fifo->fifo.in + len);
	}
}

template <typename T, size_t R>
unsigned int kfifo_dma_out_prepare(kfifo_ptr_of<T, R> *fifo, struct scatterlist *sgl, int nents, unsigned int len)
{
	return R ? __kfifo_dma_out_prepare_r(&fifo->fifo, sgl, nents, len, R)
		 : __kfifo_dma_out_prepare(&fifo->fifo, sgl, nents, len);
}

/* len is ignored for record fifos: the whole record goes. */
template <typename T, size_t R>
void kfifo_dma_out_finish(kfifo_ptr_of<T, R> *fifo, unsigned int len)
{
	if (R)
		__kfifo_dma_out_finish_r(&fifo->fifo, R);
	else
		WRITE_ONCE(fifo->fifo.out, fifo->fifo.out + len);
}

#undef KFIFO_DATA
