/* Array heap sort with the built-in and a caller's swap, and binary search. */
#include <tovek/bsearch.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/sort.h>
#include <tovek/string.h>

namespace {

constexpr size_t MAX_N = 1000;
u32 keys[MAX_N];
u32 payload[MAX_N];
long comparisons;

int cmp_u32_counted(const void *a, const void *b)
{
	u32 x = *static_cast<const u32 *>(a), y = *static_cast<const u32 *>(b);
	comparisons++;
	return x < y ? -1 : x > y;
}

enum pattern { ASCENDING, DESCENDING, ALL_EQUAL, SAWTOOTH, RANDOM };

void fill(u32 *v, size_t n, pattern p)
{
	u64 s = 12345;
	for (size_t i = 0; i < n; i++) {
		s = s * 6364136223846793005ULL + 1;
		switch (p) {
		case ASCENDING: v[i] = static_cast<u32>(i); break;
		case DESCENDING: v[i] = static_cast<u32>(n - i); break;
		case ALL_EQUAL: v[i] = 7; break;
		case SAWTOOTH: v[i] = static_cast<u32>(i % 17); break;
		case RANDOM: v[i] = static_cast<u32>(s >> 33); break;
		}
	}
}

/* Order-independent fingerprint: a sort must only permute. */
u64 fingerprint(const u32 *v, size_t n)
{
	u64 sum = 0, sq = 0;
	for (size_t i = 0; i < n; i++) {
		sum += v[i];
		sq += static_cast<u64>(v[i]) * v[i] * 2654435761u;
	}
	return sum ^ (sq << 1);
}

} // namespace

static const struct { size_t n; pattern p; } sort_cases[] = {
	{ 0, RANDOM }, { 1, RANDOM }, { 2, DESCENDING }, { 3, RANDOM }, { 7, SAWTOOTH },
	{ 64, DESCENDING }, { 1000, ASCENDING }, { 1000, DESCENDING }, { 1000, ALL_EQUAL },
	{ 1000, SAWTOOTH }, { 1000, RANDOM },
};

KTEST_TABLE(sort, sorts_in_n_log_n, sort_cases, c)
{
	fill(keys, c.n, c.p);
	u64 before = fingerprint(keys, c.n);
	comparisons = 0;
	sort(keys, c.n, sizeof(keys[0]), cmp_u32_counted, nullptr);
	for (size_t i = 1; i < c.n; i++)
		if (!EXPECT_LE(keys[i - 1], keys[i]))
			return;
	EXPECT_EQ(fingerprint(keys, c.n), before);
	// Heap sort stays near 2 n log2 n comparisons on any input; a
	// quadratic sort would need about n^2 / 2.
	long log2n = c.n > 1 ? 64 - __builtin_clzl(c.n - 1) : 0;
	EXPECT_LE(comparisons, 2 * static_cast<long>(c.n) * (log2n + 1));
}

namespace {

struct rec16 {
	u64 key;
	u64 tag;
};

struct rec3 {
	u8 key, tag_lo, tag_hi;
};

int cmp_u64(const void *a, const void *b)
{
	u64 x = *static_cast<const u64 *>(a), y = *static_cast<const u64 *>(b);
	return x < y ? -1 : x > y;
}

int cmp_rec16(const void *a, const void *b)
{
	return cmp_u64(&static_cast<const rec16 *>(a)->key, &static_cast<const rec16 *>(b)->key);
}

int cmp_rec3(const void *a, const void *b)
{
	return static_cast<const rec3 *>(a)->key - static_cast<const rec3 *>(b)->key;
}

} // namespace

KTEST(sort, every_element_size_moves_whole_elements)
{
	// 8 bytes: keys that differ only in their upper half.
	u64 v8[50];
	for (size_t i = 0; i < ARRAY_SIZE(v8); i++)
		v8[i] = ((49 - i) << 40) | 0xabcdef;
	sort(v8, ARRAY_SIZE(v8), sizeof(v8[0]), cmp_u64, nullptr);
	for (size_t i = 0; i < ARRAY_SIZE(v8); i++)
		EXPECT_EQ(v8[i], (static_cast<u64>(i) << 40) | 0xabcdef);

	// 16 and 3 bytes go byte by byte, with the rest of the record.
	rec16 r16[40];
	for (size_t i = 0; i < ARRAY_SIZE(r16); i++)
		r16[i] = { (i * 17) % 40, ((i * 17) % 40) * 3 + 1 };
	sort(r16, ARRAY_SIZE(r16), sizeof(r16[0]), cmp_rec16, nullptr);
	for (size_t i = 0; i < ARRAY_SIZE(r16); i++) {
		EXPECT_EQ(r16[i].key, i);
		EXPECT_EQ(r16[i].tag, i * 3 + 1);
	}
	rec3 r3[30];
	for (size_t i = 0; i < ARRAY_SIZE(r3); i++) {
		u8 k = static_cast<u8>((i * 7) % 30);
		r3[i] = { k, static_cast<u8>(k + 100), static_cast<u8>(k + 200) };
	}
	sort(r3, ARRAY_SIZE(r3), sizeof(r3[0]), cmp_rec3, nullptr);
	for (size_t i = 0; i < ARRAY_SIZE(r3); i++) {
		EXPECT_EQ(r3[i].key, i);
		EXPECT_EQ(r3[i].tag_lo, i + 100);
		EXPECT_EQ(r3[i].tag_hi, i + 200);
	}
}

KTEST(sort, builtin_swaps_exchange_whole_elements)
{
	u32 a32 = 0x11111111, b32 = 0x22222222;
	u32_swap(&a32, &b32, 4);
	EXPECT_EQ(a32, 0x22222222u);
	EXPECT_EQ(b32, 0x11111111u);
	u64 a64 = 0x1111111111111111ULL, b64 = 0x2222222222222222ULL;
	u64_swap(&a64, &b64, 8);
	EXPECT_EQ(a64, 0x2222222222222222ULL);
	EXPECT_EQ(b64, 0x1111111111111111ULL);
	char a[5] = "abcd", b[5] = "wxyz";
	generic_swap(a, b, 3);
	EXPECT_STREQ(a, "wxyd");
	EXPECT_STREQ(b, "abcz");
}

namespace {

int swap_calls, bad_swaps;

/* Keeps payload[] in step with keys[], as a caller sorting parallel arrays does. */
void swap_with_payload(void *a, void *b, int size)
{
	size_t i = static_cast<size_t>(static_cast<u32 *>(a) - keys);
	size_t j = static_cast<size_t>(static_cast<u32 *>(b) - keys);
	swap_calls++;
	// A swap of an element with itself would destroy an exchange done by xor.
	if (i == j || size != sizeof(u32))
		bad_swaps++;
	u32_swap(&keys[i], &keys[j], size);
	u32_swap(&payload[i], &payload[j], size);
}

} // namespace

KTEST(sort, caller_swap_is_the_only_mover)
{
	// Not stable: records with equal keys may change their order, so the
	// payload identifies each record, not its rank among equals.
	constexpr size_t n = 300;
	for (size_t i = 0; i < n; i++) {
		keys[i] = static_cast<u32>((i * 37) % 50);
		payload[i] = static_cast<u32>(i);
	}
	swap_calls = bad_swaps = 0;
	comparisons = 0;
	sort(keys, n, sizeof(keys[0]), cmp_u32_counted, swap_with_payload);
	EXPECT_LT(0, swap_calls);
	EXPECT_EQ(bad_swaps, 0);
	bool seen[n] = {};
	for (size_t i = 0; i < n; i++) {
		if (i)
			EXPECT_LE(keys[i - 1], keys[i]);
		u32 orig = payload[i];
		ASSERT_TRUE(orig < n && !seen[orig]);
		seen[orig] = true;
		EXPECT_EQ(keys[i], (orig * 37) % 50);
	}
}

namespace {

struct named {
	int id;
	const char *name;
};

/* The key comes first and is not an element: a swapped call would read garbage. */
int cmp_id(const void *key, const void *elt)
{
	int k = *static_cast<const int *>(key);
	int id = static_cast<const named *>(elt)->id;
	return k < id ? -1 : k > id;
}

int cmp_int(const void *a, const void *b)
{
	int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
	return x < y ? -1 : x > y;
}

} // namespace

KTEST(bsearch, finds_every_element_and_nothing_else)
{
	int even[9];
	for (size_t n = 0; n <= ARRAY_SIZE(even); n++) {
		for (size_t i = 0; i < n; i++)
			even[i] = static_cast<int>(2 * i);
		for (int key = -1; key <= static_cast<int>(2 * n); key++) {
			int *found = static_cast<int *>(bsearch(&key, even, n, sizeof(even[0]), cmp_int));
			if (key >= 0 && !(key & 1) && key < static_cast<int>(2 * n)) {
				ASSERT_TRUE(found == &even[key / 2]);
			} else {
				ASSERT_TRUE(found == nullptr);
			}
		}
	}
	int key = 3;
	EXPECT_TRUE(bsearch(&key, nullptr, 0, sizeof(int), cmp_int) == nullptr);
}

KTEST(bsearch, key_and_element_types_differ)
{
	static const named table[] = { { 2, "two" }, { 3, "three" }, { 5, "five" }, { 8, "eight" }, { 13, "thirteen" } };
	int key = 8;
	const named *n = static_cast<const named *>(bsearch(&key, table, ARRAY_SIZE(table), sizeof(table[0]), cmp_id));
	ASSERT_TRUE(n != nullptr);
	EXPECT_STREQ(n->name, "eight");
	key = 4;
	EXPECT_TRUE(bsearch(&key, table, ARRAY_SIZE(table), sizeof(table[0]), cmp_id) == nullptr);
}

KTEST(bsearch, duplicates_give_one_of_the_equal_elements)
{
	static const int dup[] = { 1, 2, 2, 2, 2, 3, 3, 9 };
	static const int keys_present[] = { 2, 3 };
	for (int key : keys_present) {
		const int *found = static_cast<const int *>(bsearch(&key, dup, ARRAY_SIZE(dup), sizeof(dup[0]), cmp_int));
		ASSERT_TRUE(found != nullptr);
		EXPECT_EQ(*found, key);
	}
}
