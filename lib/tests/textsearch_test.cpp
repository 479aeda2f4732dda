/*
 * The text-search registry with an algorithm of the test's own: naive
 * search within each block the supplier hands out.
 */
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/string.h>
#include <tovek/textsearch.h>

namespace {

constexpr unsigned int no_match = ~0U;

struct naive_priv {
	unsigned int len;
	u8 pattern[32];
};

int destroyed, finished;

struct ts_config *naive_init(const void *pattern, unsigned int len, gfp_t gfp, int flags)
{
	if (len > sizeof(naive_priv::pattern))
		return static_cast<struct ts_config *>(ERR_PTR(-E2BIG));
	struct ts_config *conf = alloc_ts_config(sizeof(struct naive_priv), gfp);
	if (IS_ERR(conf))
		return conf;
	struct naive_priv *p = static_cast<struct naive_priv *>(ts_config_priv(conf));
	p->len = len;
	memcpy(p->pattern, pattern, len);
	return conf;
}

unsigned int naive_find(struct ts_config *conf, struct ts_state *state)
{
	struct naive_priv *p = static_cast<struct naive_priv *>(ts_config_priv(conf));
	const u8 *text;
	unsigned int consumed = state->offset;

	for (unsigned int n; (n = conf->get_next_block(consumed, &text, conf, state)) != 0; consumed += n) {
		for (unsigned int i = 0; i + p->len <= n; i++) {
			if (!memcmp(text + i, p->pattern, p->len)) {
				state->offset = consumed + i + p->len;
				return consumed + i;
			}
		}
	}
	return no_match;
}

void naive_destroy(struct ts_config *conf)
{
	destroyed++;
}

void *naive_get_pattern(struct ts_config *conf)
{
	return static_cast<struct naive_priv *>(ts_config_priv(conf))->pattern;
}

unsigned int naive_get_pattern_len(struct ts_config *conf)
{
	return static_cast<struct naive_priv *>(ts_config_priv(conf))->len;
}

struct ts_ops naive_ops = {
	.name = "ktest_naive",
	.init = naive_init,
	.find = naive_find,
	.destroy = naive_destroy,
	.get_pattern = naive_get_pattern,
	.get_pattern_len = naive_get_pattern_len,
	.owner = nullptr,
	.list = {},
};

/* naive_ops registered for one case. */
struct registered_naive {
	int err;
	registered_naive() : err(textsearch_register(&naive_ops)) {}
	~registered_naive()
	{
		if (!err)
			textsearch_unregister(&naive_ops);
	}
	registered_naive(const registered_naive &) = delete;
	registered_naive &operator=(const registered_naive &) = delete;
};

void finish_counter(struct ts_config *conf, struct ts_state *state)
{
	finished++;
}

const char haystack[] = "a haystack with a needle in it";

KTEST(textsearch, prepared_search_finds_the_pattern)
{
	registered_naive r;
	ASSERT_EQ(r.err, 0);

	struct ts_config *conf = textsearch_prepare("ktest_naive", "needle", 6, GFP_KERNEL, 0);
	ASSERT_TRUE(!IS_ERR(conf));
	EXPECT_TRUE(conf->ops == &naive_ops);

	struct ts_state state;
	EXPECT_EQ(textsearch_find_continuous(conf, &state, haystack, sizeof(haystack) - 1), 18U);
	// Found ending one byte past the text: not found.
	EXPECT_EQ(textsearch_find_continuous(conf, &state, haystack, 23), no_match);
	EXPECT_EQ(textsearch_find_continuous(conf, &state, haystack, 24), 18U);

	finished = 0;
	conf->finish = finish_counter;
	EXPECT_EQ(textsearch_find_continuous(conf, &state, "needle", 6), 0U);
	EXPECT_EQ(finished, 1);

	destroyed = 0;
	textsearch_destroy(conf);
	EXPECT_EQ(destroyed, 1);
}

KTEST(textsearch, prepare_refuses)
{
	registered_naive r;
	ASSERT_EQ(r.err, 0);

	EXPECT_EQ(PTR_ERR(textsearch_prepare("ktest_naive", "x", 0, GFP_KERNEL, 0)), -EINVAL);
	EXPECT_EQ(PTR_ERR(textsearch_prepare("kmp", "x", 1, GFP_KERNEL, 0)), -ENOENT);
	// Nothing can be loaded yet: autoload finds nothing either.
	EXPECT_EQ(PTR_ERR(textsearch_prepare("kmp", "x", 1, GFP_KERNEL, TS_AUTOLOAD)), -ENOENT);
	// The algorithm's own refusal comes back as it is.
	char big[40] = {};
	EXPECT_EQ(PTR_ERR(textsearch_prepare("ktest_naive", big, sizeof(big), GFP_KERNEL, 0)), -E2BIG);
}

KTEST(textsearch, registry_refuses_incomplete_and_duplicate)
{
	struct ts_ops incomplete[5];
	for (int i = 0; i < 5; i++) {
		incomplete[i] = naive_ops;
		incomplete[i].name = "ktest_incomplete";
	}
	incomplete[0].name = nullptr;
	incomplete[1].init = nullptr;
	incomplete[2].find = nullptr;
	incomplete[3].get_pattern = nullptr;
	incomplete[4].get_pattern_len = nullptr;
	for (int i = 0; i < 5; i++) {
		t->row = i;
		EXPECT_EQ(textsearch_register(&incomplete[i]), -EINVAL);
	}
	t->row = -1;

	// destroy is optional.
	struct ts_ops no_destroy = naive_ops;
	no_destroy.name = "ktest_no_destroy";
	no_destroy.destroy = nullptr;
	ASSERT_EQ(textsearch_register(&no_destroy), 0);
	struct ts_config *conf = textsearch_prepare("ktest_no_destroy", "ab", 2, GFP_KERNEL, 0);
	ASSERT_TRUE(!IS_ERR(conf));
	textsearch_destroy(conf);
	EXPECT_EQ(textsearch_unregister(&no_destroy), 0);

	registered_naive r;
	ASSERT_EQ(r.err, 0);
	struct ts_ops same_name = naive_ops;
	EXPECT_EQ(textsearch_register(&same_name), -EEXIST);
	EXPECT_EQ(textsearch_unregister(&same_name), -ENOENT);
}

KTEST(textsearch, unregistered_algorithm_is_gone)
{
	ASSERT_EQ(textsearch_register(&naive_ops), 0);
	EXPECT_EQ(textsearch_unregister(&naive_ops), 0);
	EXPECT_EQ(textsearch_unregister(&naive_ops), -ENOENT);
	EXPECT_EQ(PTR_ERR(textsearch_prepare("ktest_naive", "x", 1, GFP_KERNEL, 0)), -ENOENT);
}

} // namespace
