/*
 * The atomic operations: the register contract of every LL/SC routine,
 * the edge cases of the arithmetic, the sizes of exchange and
 * compare-and-exchange, the bit operations, and which form the boot
 * chose. The test image runs on -cpu max (LSE) and cortex-a57 (LL/SC).
 */
#include <asm/bitops.h>
#include <asm/lse.h>
#include <tovek/atomic.h>
#include <tovek/ktest.h>

namespace {

enum contract_kind { NO_RESULT, NEW_VALUE, OLD_VALUE, DEC_IF_POSITIVE, CMPXCHG, CMPXCHG_DOUBLE };
enum alu_op { ADD, SUB, AND, ANDNOT, OR, XOR };

struct ll_sc_routine {
	const char *name;
	void (*fn)(void);
	contract_kind kind;
	alu_op op;
	int bytes;
};

} // namespace

#define LL_SC_ORDERINGS(X, name, ...)                                                   \
	X(name, __VA_ARGS__) X(name##_relaxed, __VA_ARGS__) X(name##_acquire, __VA_ARGS__) \
	X(name##_release, __VA_ARGS__)

#define LL_SC_FAMILY(X, pfx, bytes)                                                     \
	X(pfx##_add, NO_RESULT, ADD, bytes)                                             \
	X(pfx##_sub, NO_RESULT, SUB, bytes)                                             \
	X(pfx##_and, NO_RESULT, AND, bytes)                                             \
	X(pfx##_andnot, NO_RESULT, ANDNOT, bytes)                                       \
	X(pfx##_or, NO_RESULT, OR, bytes)                                               \
	X(pfx##_xor, NO_RESULT, XOR, bytes)                                             \
	LL_SC_ORDERINGS(X, pfx##_add_return, NEW_VALUE, ADD, bytes)                     \
	LL_SC_ORDERINGS(X, pfx##_sub_return, NEW_VALUE, SUB, bytes)                     \
	LL_SC_ORDERINGS(X, pfx##_fetch_add, OLD_VALUE, ADD, bytes)                      \
	LL_SC_ORDERINGS(X, pfx##_fetch_sub, OLD_VALUE, SUB, bytes)                      \
	LL_SC_ORDERINGS(X, pfx##_fetch_and, OLD_VALUE, AND, bytes)                      \
	LL_SC_ORDERINGS(X, pfx##_fetch_andnot, OLD_VALUE, ANDNOT, bytes)                \
	LL_SC_ORDERINGS(X, pfx##_fetch_or, OLD_VALUE, OR, bytes)                        \
	LL_SC_ORDERINGS(X, pfx##_fetch_xor, OLD_VALUE, XOR, bytes)

#define LL_SC_CMPXCHG(X, ord)                                                           \
	X(__cmpxchg_case_##ord##1, CMPXCHG, ADD, 1)                                     \
	X(__cmpxchg_case_##ord##2, CMPXCHG, ADD, 2)                                     \
	X(__cmpxchg_case_##ord##4, CMPXCHG, ADD, 4)                                     \
	X(__cmpxchg_case_##ord##8, CMPXCHG, ADD, 8)

#define LL_SC_ROUTINES(X)                                                               \
	LL_SC_FAMILY(X, atomic, 4)                                                      \
	LL_SC_FAMILY(X, atomic64, 8)                                                    \
	X(atomic64_dec_if_positive, DEC_IF_POSITIVE, ADD, 8)                            \
	LL_SC_CMPXCHG(X, )                                                              \
	LL_SC_CMPXCHG(X, acq_)                                                          \
	LL_SC_CMPXCHG(X, rel_)                                                          \
	LL_SC_CMPXCHG(X, mb_)                                                           \
	X(__cmpxchg_double, CMPXCHG_DOUBLE, ADD, 16)                                    \
	X(__cmpxchg_double_mb, CMPXCHG_DOUBLE, ADD, 16)

#define LL_SC_DECLARE(name, ...) void __ll_sc_##name(void);
#define LL_SC_ENTRY(name, kind, op, bytes) { "__ll_sc_" #name, __ll_sc_##name, kind, op, bytes },

extern "C" {
LL_SC_ROUTINES(LL_SC_DECLARE)
void atomic_contract_call(void (*routine)(void), u64 regs[30]);
}

static const ll_sc_routine ll_sc_routines[] = { LL_SC_ROUTINES(LL_SC_ENTRY) };
static_assert(ARRAY_SIZE(ll_sc_routines) == 95);

static u64 alu(alu_op op, u64 a, u64 b, int bytes)
{
	u64 r = 0;
	switch (op) {
	case ADD: r = a + b; break;
	case SUB: r = a - b; break;
	case AND: r = a & b; break;
	case ANDNOT: r = a & ~b; break;
	case OR: r = a | b; break;
	case XOR: r = a ^ b; break;
	}
	return bytes == 8 ? r : r & 0xffffffffULL;
}

static u64 size_mask(int bytes)
{
	return bytes == 8 ? ~0ULL : (1ULL << (bytes * 8)) - 1;
}

/*
 * Every register the contract promises to keep holds a distinct sentinel
 * (or an input) across the call; only the result register may differ.
 * 32-bit operands carry junk in the upper half of x0, which a correct
 * routine never looks at.
 */
KTEST_TABLE(atomic, ll_sc_register_contract, ll_sc_routines, r)
{
	alignas(16) u64 mem[2];
	u64 in[30], out[30];
	for (int n = 0; n < 30; n++)
		in[n] = 0x5e17e10000000000ULL + ((u64)n << 32) + 0x1111 * (u64)n;

	u64 expect_x0 = 0, expect_mem0 = 0, expect_mem1 = 0;
	int calls = 1;
	for (int call = 0; call < calls; call++) {
		mem[1] = 0x0ddba11cafef00dULL;
		expect_mem1 = mem[1];
		switch (r.kind) {
		case NO_RESULT:
		case NEW_VALUE:
		case OLD_VALUE: {
			// The 32-bit counter is the low half; the high half must survive.
			u64 old = r.bytes == 8 ? 0x0123456789abcdefULL : 0x89abcdefULL;
			mem[0] = r.bytes == 8 ? old : 0xfeedface00000000ULL | old;
			u64 operand = r.bytes == 8 ? 0x0f1e2d3c4b5a6978ULL : 0x4b5a6978ULL;
			in[0] = r.bytes == 8 ? operand : 0xbad0000000000000ULL | operand;
			in[1] = (u64)&mem[0];
			u64 next = alu(r.op, old, operand, r.bytes);
			expect_mem0 = (mem[0] & ~size_mask(r.bytes)) | next;
			expect_x0 = r.kind == NO_RESULT ? in[0] : r.kind == NEW_VALUE ? next : old;
			break;
		}
		case DEC_IF_POSITIVE:
			mem[0] = 5;
			in[0] = (u64)&mem[0];
			expect_x0 = 4;
			expect_mem0 = 4;
			break;
		case CMPXCHG: {
			// The first call matches, the second expects a wrong value.
			calls = 2;
			mem[0] = 0x1122334455667788ULL;
			u64 mask = size_mask(r.bytes);
			in[0] = (u64)&mem[0];
			in[1] = (mem[0] & mask) ^ (call ? 1 : 0);
			in[2] = 0xa1b2c3d4e5f60718ULL;
			expect_x0 = mem[0] & mask;
			expect_mem0 = call ? mem[0] : (mem[0] & ~mask) | (in[2] & mask);
			break;
		}
		case CMPXCHG_DOUBLE:
			calls = 2;
			mem[0] = 0x1111111111111111ULL;
			mem[1] = 0x2222222222222222ULL;
			in[0] = mem[0];
			in[1] = mem[1] ^ (call ? 0x100 : 0);
			in[2] = 0x3333333333333333ULL;
			in[3] = 0x4444444444444444ULL;
			in[4] = (u64)&mem[0];
			expect_x0 = call ? 0x100 : 0;
			expect_mem0 = call ? mem[0] : in[2];
			expect_mem1 = call ? mem[1] : in[3];
			break;
		}

		for (int n = 0; n < 30; n++)
			out[n] = in[n];
		atomic_contract_call(r.fn, out);

		if (r.kind == NEW_VALUE || r.kind == OLD_VALUE)
			EXPECT_EQ(out[0] & size_mask(r.bytes), expect_x0);
		else
			EXPECT_EQ(out[0], expect_x0);
		EXPECT_EQ(mem[0], expect_mem0);
		EXPECT_EQ(mem[1], expect_mem1);
		for (int n = 1; n < 30; n++) {
			if (n == 16 || n == 17 || out[n] == in[n])
				continue;
			ktest_check(t, __FILE__, __LINE__, false, "%s changed x%d: 0x%llx, was 0x%llx",
				    r.name, n, (unsigned long long)out[n], (unsigned long long)in[n]);
			break;
		}
	}
}

/* Atomics never saturate: the counter wraps like plain arithmetic. */
static const struct {
	const char *op;
	int (*run)(atomic_t *v);
	int ret;
} wrap_cases[] = {
	{ "inc_return", [](atomic_t *v) { return atomic_inc_return(v); }, (int)0x80000000 },
	{ "add_return_relaxed", [](atomic_t *v) { return atomic_add_return_relaxed(1, v); }, (int)0x80000000 },
	{ "fetch_add_acquire", [](atomic_t *v) { return atomic_fetch_add_acquire(1, v); }, 0x7fffffff },
	{ "add", [](atomic_t *v) { atomic_add(1, v); return (int)0x80000000; }, (int)0x80000000 },
};
KTEST_TABLE(atomic, add_wraps_at_int_max, wrap_cases, c)
{
	atomic_t v = ATOMIC_INIT(0x7fffffff);
	EXPECT_EQ(c.run(&v), c.ret);
	EXPECT_EQ(atomic_read(&v), (int)0x80000000);
}

/* A failed compare-and-exchange returns what it found and stores nothing. */
KTEST(atomic, failed_cmpxchg_leaves_memory)
{
	atomic64_t v = ATOMIC64_INIT(0x123456789LL);
	EXPECT_EQ(atomic64_cmpxchg(&v, 0x123456788LL, 7), 0x123456789LL);
	EXPECT_EQ(atomic64_read(&v), 0x123456789LL);

	atomic_t w = ATOMIC_INIT(-2);
	int expected = -1;
	EXPECT_FALSE(atomic_try_cmpxchg(&w, &expected, 5));
	EXPECT_EQ(expected, -2);
	EXPECT_EQ(atomic_read(&w), -2);
	// A negative int is compared as its 32 bits, not sign-extended.
	EXPECT_TRUE(atomic_try_cmpxchg(&w, &expected, 5));
	EXPECT_EQ(atomic_read(&w), 5);
}

/*
 * 1- and 2-byte exchanges change their own bytes only, whether they
 * succeed or not; a value with the top bit set must still match.
 */
template <typename T> static void check_narrow_cmpxchg(struct ktest *t)
{
	alignas(8) union {
		T part[8 / sizeof(T)];
		u64 whole;
	} u;
	u.whole = 0x8899aabbccddeeffULL;
	const u64 before = u.whole;
	T found = u.part[1];

	EXPECT_EQ(cmpxchg(&u.part[1], (T)(found ^ 1), (T)0x5a), found);
	EXPECT_EQ(u.whole, before);
	EXPECT_EQ(cmpxchg_relaxed(&u.part[1], found, (T)0x5a), found);
	u64 mask = ((1ULL << (8 * sizeof(T))) - 1) << (8 * sizeof(T));
	EXPECT_EQ(u.whole, (before & ~mask) | ((u64)0x5a << (8 * sizeof(T))));
	EXPECT_EQ(xchg(&u.part[1], found), (T)0x5a);
	EXPECT_EQ(u.whole, before);
}

KTEST(atomic, narrow_cmpxchg_keeps_neighbours)
{
	check_narrow_cmpxchg<u8>(t);
	check_narrow_cmpxchg<u16>(t);
	check_narrow_cmpxchg<s8>(t);
	check_narrow_cmpxchg<s16>(t);
}

KTEST(atomic, xchg_orderings_return_old)
{
	u32 w = 0xfffffffe;
	EXPECT_EQ(xchg_relaxed(&w, 1U), 0xfffffffeU);
	EXPECT_EQ(xchg_acquire(&w, 2U), 1U);
	EXPECT_EQ(xchg_release(&w, 3U), 2U);
	EXPECT_EQ(w, 3U);
	void *p = nullptr;
	EXPECT_EQ(xchg(&p, (void *)&w), nullptr);
	EXPECT_EQ(p, (void *)&w);
}

/* Decrement-if-positive refuses 0, negatives and the most negative value. */
static const struct {
	s64 counter;
	bool stored;
	s64 ret;
} dec_if_positive_cases[] = {
	{ 1, true, 0 },
	{ 0x7fffffffffffffffLL, true, 0x7ffffffffffffffeLL },
	{ 0, false, -1 },
	{ -1, false, -2 },
	{ (s64)0x8000000000000000ULL, false, (s64)0x8000000000000000ULL },
};
KTEST_TABLE(atomic, dec_if_positive, dec_if_positive_cases, c)
{
	atomic64_t v = ATOMIC64_INIT(c.counter);
	s64 ret = atomic64_dec_if_positive(&v);
	EXPECT_EQ(ret, c.ret);
	EXPECT_EQ(ret < 0, !c.stored);
	EXPECT_EQ(atomic64_read(&v), c.stored ? c.counter - 1 : c.counter);
}

KTEST(atomic, cmpxchg_double_needs_both_words)
{
	alignas(16) u64 pair[2] = { 0xaaaa, 0xbbbb };
	EXPECT_FALSE(cmpxchg_double(&pair[0], &pair[1], 0xaaaaULL, 0xbbbcULL, 1ULL, 2ULL));
	EXPECT_EQ(pair[0], 0xaaaaULL);
	EXPECT_EQ(pair[1], 0xbbbbULL);
	EXPECT_FALSE(cmpxchg_double(&pair[0], &pair[1], 0xaaabULL, 0xbbbbULL, 1ULL, 2ULL));
	EXPECT_EQ(pair[0], 0xaaaaULL);
	EXPECT_TRUE(cmpxchg_double(&pair[0], &pair[1], 0xaaaaULL, 0xbbbbULL, 1ULL, 2ULL));
	EXPECT_EQ(pair[0], 1ULL);
	EXPECT_EQ(pair[1], 2ULL);
}

KTEST(atomic, composite_operations)
{
	atomic_t v = ATOMIC_INIT(3);
	EXPECT_EQ(atomic_fetch_add_unless(&v, 2, 3), 3);
	EXPECT_EQ(atomic_read(&v), 3);
	EXPECT_TRUE(atomic_add_unless(&v, -2, 0));
	EXPECT_EQ(atomic_read(&v), 1);
	EXPECT_TRUE(atomic_dec_and_test(&v));
	EXPECT_FALSE(atomic_inc_not_zero(&v));
	EXPECT_EQ(atomic_read(&v), 0);
	EXPECT_TRUE(atomic_add_negative(-1, &v));
	EXPECT_TRUE(atomic_inc_and_test(&v));
}

/* Bits of a two-word map: word nr / 64, mask 1 << (nr % 64). */
KTEST(atomic, bit_operations)
{
	unsigned long map[2] = { 0, 0 };
	set_bit(0, map);
	set_bit(63, map);
	set_bit(64 + 5, map);
	EXPECT_EQ(map[0], 0x8000000000000001UL);
	EXPECT_EQ(map[1], 0x20UL);
	clear_bit(63, map);
	change_bit(64 + 6, map);
	change_bit(64 + 5, map);
	EXPECT_EQ(map[0], 1UL);
	EXPECT_EQ(map[1], 0x40UL);

	EXPECT_FALSE(test_and_set_bit(64 + 63, map));
	EXPECT_TRUE(test_and_set_bit(64 + 63, map));
	EXPECT_TRUE(test_and_clear_bit(64 + 63, map));
	EXPECT_FALSE(test_and_clear_bit(64 + 63, map));
	EXPECT_TRUE(test_and_change_bit(0, map));
	EXPECT_FALSE(test_and_change_bit(0, map));
	EXPECT_EQ(map[0], 1UL);
	EXPECT_EQ(map[1], 0x40UL);
}

KTEST(atomic, bit_lock)
{
	unsigned long word = 0;
	EXPECT_FALSE(test_and_set_bit_lock(7, &word));
	EXPECT_TRUE(test_and_set_bit_lock(7, &word));
	EXPECT_EQ(word, 0x80UL);
	clear_bit_unlock(7, &word);
	EXPECT_EQ(word, 0UL);
}

KTEST(atomic, ordered_accesses)
{
	u8 b = 0;
	smp_store_release(&b, (u8)0xf0);
	EXPECT_EQ(smp_load_acquire(&b), (u8)0xf0);
	s16 h = -3;
	EXPECT_EQ(smp_load_acquire(&h), (s16)-3);
	u64 d = 0;
	smp_store_release(&d, 0x123456789abcdef0ULL);
	EXPECT_EQ(smp_load_acquire(&d), 0x123456789abcdef0ULL);
}

/*
 * The boot configuration says whether QEMU's CPU has LSE ("ktest.expect.lse");
 * the sites are patched to LSE exactly then.
 */
KTEST(atomic, boot_chose_the_cpu_form)
{
	unsigned long long want;
	if (!ktest_param_ull("ktest.expect.lse", &want)) {
		ktest_skip(t, "no ktest.expect.lse on the command line");
		return;
	}
	EXPECT_EQ(system_uses_lse_atomics(), want != 0);
}
