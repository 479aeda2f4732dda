/* The lookup3 hashes: the published values, and the word form agreeing with the byte form. */
#include <tovek/jhash.h>
#include <tovek/ktest.h>
#include <tovek/rhashtable.h>
#include <tovek/string.h>

static const struct {
	const char *key;
	u32 length, initval, hash;
} jhash_vectors[] = {
	{ "", 0, 0, 0xdeadbeef },
	{ "", 0, 0xdeadbeef, 0xbd5b7dde },
	{ "Four score and seven years ago", 30, 0, 0x17770551 },
	{ "Four score and seven years ago", 30, 1, 0xcd628161 },
};

KTEST_TABLE(jhash, matches_the_published_values, jhash_vectors, c)
{
	EXPECT_EQ(jhash(c.key, c.length, c.initval), c.hash);
}

KTEST(jhash, word_hash_equals_byte_hash_of_the_same_words)
{
	u32 words[8];
	for (unsigned int i = 0; i < 8; i++)
		words[i] = 0x9e3779b9u * (i + 1);
	unsigned int agree = 0, differ_from_shorter = 0;
	for (u32 n = 0; n <= 8; n++) {
		agree += jhash2(words, n, 42) == jhash(words, n * 4, 42);
		agree += rhashtable_jhash2(words, n, 42) == jhash2(words, n, 42);
		if (n)
			differ_from_shorter += jhash2(words, n, 42) != jhash2(words, n - 1, 42);
	}
	EXPECT_EQ(agree, 18u);
	EXPECT_EQ(differ_from_shorter, 8u);

	// Every tail length reads its bytes: the last byte changes the hash.
	char bytes[16];
	memset(bytes, 'a', sizeof(bytes));
	unsigned int sensitive = 0;
	for (u32 len = 1; len <= 13; len++) {
		u32 before = jhash(bytes, len, 0);
		bytes[len - 1] = 'b';
		sensitive += jhash(bytes, len, 0) != before;
		bytes[len - 1] = 'a';
	}
	EXPECT_EQ(sensitive, 13u);
}
