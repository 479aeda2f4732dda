/*
 * The kvmalloc family: which requests may fall back to vmalloc and with
 * what flags kmalloc is tried first, on a node whose memory is cut into
 * single pages so that no large block exists; the sensitive free, the
 * reallocation and the user-memory copy.
 */
#include "../../arch/arm64/kernel/tests/el0_harness.h"
#include "../internal.h"
#include "page_test_helpers.h"
#include <tovek/err.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/ratelimit.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <tovek/vmalloc.h>
#include <uapi/tovek/errno.h>

namespace {

constexpr size_t MB = 1UL << 20;

/*
 * The test node with every other page of its one block in use: plenty of
 * free pages, none with a free buddy, so any block above one page fails.
 */
class fragmented_node : public scoped_test_node {
public:
	explicit fragmented_node(struct ktest *t) : scoped_test_node(t, 0, 1)
	{
		if (!ok())
			return;
		pages_ = static_cast<struct page **>(kmalloc_array(pageblock_nr_pages, sizeof(*pages_), GFP_KERNEL));
		if (!pages_)
			return;
		for (nr_ = 0; nr_ < pageblock_nr_pages; nr_++) {
			pages_[nr_] = alloc(TEST_GFP, 0);
			if (!pages_[nr_])
				break;
		}
		for (unsigned long i = 1; i < nr_; i += 2)
			__free_pages(pages_[i], 0);
		drain_pcp();
		ready_ = nr_ == pageblock_nr_pages;
	}
	~fragmented_node()
	{
		for (unsigned long i = 0; i < nr_; i += 2)
			__free_pages(pages_[i], 0);
		kfree(pages_);
	}
	bool ready() const { return ready_; }

private:
	struct page **pages_ = nullptr;
	unsigned long nr_ = 0;
	bool ready_ = false;
};

const struct {
	const char *what;
	size_t size;
	gfp_t gfp;
	bool vmalloc;		// the result is vmalloc memory; else NULL (kmalloc's failure)
	bool kmalloc_reports;	// kmalloc was tried without __GFP_NOWARN
} fallback_cases[] = {
	{ "1 MB, GFP_NOFS: kmalloc alone", MB, GFP_NOFS, false, true },
	{ "1 MB, GFP_KERNEL: quiet kmalloc, then vmalloc", MB, GFP_KERNEL, true, false },
	{ "1 MB, GFP_KERNEL retrying: quiet kmalloc, then vmalloc", MB, GFP_KERNEL | __GFP_RETRY_MAYFAIL, true, false },
};

} // namespace

KTEST_TABLE(kvmalloc, falls_back_to_vmalloc_only_for_gfp_kernel, fallback_cases, c)
{
	fragmented_node n(t);
	SKIP_WITHOUT_NODE(n);
	ASSERT_TRUE(n.ready());

	ratelimit_state_init(&nopage_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	ktest_capture_start();
	void *p = kvmalloc_node(c.size, c.gfp, scoped_test_node::nid);
	ktest_capture_stop();

	EXPECT_EQ(ktest_capture_count("page allocation failure: order:4"), c.kmalloc_reports ? 1 : 0);
	EXPECT_EQ(ktest_capture_count("vmalloc: allocation failure"), 0);
	if (!c.vmalloc) {
		EXPECT_TRUE(p == nullptr);
		kvfree(p);
		return;
	}
	ASSERT_TRUE(p != nullptr);
	EXPECT_TRUE(is_vmalloc_addr(p));
	EXPECT_EQ(page_to_nid(vmalloc_to_page(p)), scoped_test_node::nid);
	memset(p, 0x5a, c.size); // every page is there to be written
	kvfree(p);
}

/* A page or less is kmalloc's alone; above it kmalloc may only try quickly and quietly. */
static const struct {
	size_t size;
	gfp_t gfp, kmalloc_gfp;
} kmalloc_gfp_cases[] = {
	{ 64 * 1024, GFP_KERNEL, GFP_KERNEL },
	{ MB, GFP_KERNEL, GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY },
	{ MB, GFP_KERNEL | __GFP_ZERO, GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN | __GFP_NORETRY },
	{ MB, GFP_KERNEL | __GFP_RETRY_MAYFAIL, GFP_KERNEL | __GFP_RETRY_MAYFAIL | __GFP_NOWARN },
	{ MB, GFP_NOFS, GFP_NOFS },
	{ MB, GFP_ATOMIC, GFP_ATOMIC },
};

KTEST_TABLE(kvmalloc, tries_kmalloc_with_these_flags, kmalloc_gfp_cases, c)
{
	EXPECT_EQ(kvmalloc_kmalloc_gfp(c.size, c.gfp), c.kmalloc_gfp);
}

KTEST(kvmalloc, page_or_less_is_kmalloc_memory)
{
	void *p = kvmalloc_node(64 * 1024, GFP_KERNEL, NUMA_NO_NODE);
	ASSERT_TRUE(p != nullptr);
	EXPECT_FALSE(is_vmalloc_addr(p));
	kvfree(p);
}

namespace {

/* Whether any of len bytes at p still holds the secret byte. */
bool holds_secret(const void *p, size_t len)
{
	const unsigned char *b = static_cast<const unsigned char *>(p);
	for (size_t i = 0; i < len; i++)
		if (b[i] == 0xc3)
			return true;
	return false;
}

} // namespace

/*
 * The freed pages are read back through the linear map: a later owner
 * may change them, but only the clearing removes every secret byte.
 */
KTEST(kvmalloc, free_sensitive_clears_before_freeing)
{
	// Above the largest kmalloc cache: whole pages of the page allocator.
	constexpr size_t klen = 3 * PAGE_SIZE;
	void *k = kmalloc(klen, GFP_KERNEL);
	ASSERT_TRUE(k != nullptr);
	memset(k, 0xc3, klen);
	kvfree_sensitive(k, klen);
	EXPECT_FALSE(holds_secret(k, klen));

	constexpr size_t len = 2 * PAGE_SIZE;
	void *v = vmalloc(len);
	ASSERT_TRUE(v != nullptr);
	memset(v, 0xc3, len);
	void *views[2] = { page_address(vmalloc_to_page(v)),
			   page_address(vmalloc_to_page(static_cast<char *>(v) + PAGE_SIZE)) };
	kvfree_sensitive(v, len);
	EXPECT_FALSE(holds_secret(views[0], PAGE_SIZE));
	EXPECT_FALSE(holds_secret(views[1], PAGE_SIZE));

	// Nothing to clear or free.
	kvfree_sensitive(nullptr, 100);
	kvfree_sensitive(ZERO_SIZE_PTR, 100);
}

KTEST(kvmalloc, realloc_keeps_the_old_bytes)
{
	auto *p = static_cast<unsigned char *>(kvmalloc_node(100, GFP_KERNEL, NUMA_NO_NODE));
	ASSERT_TRUE(p != nullptr);
	for (int i = 0; i < 100; i++)
		p[i] = static_cast<unsigned char>(i);

	// Large enough already: the same block.
	EXPECT_TRUE(kvrealloc(p, 100, 50, GFP_KERNEL) == p);
	EXPECT_TRUE(kvrealloc(p, 100, 100, GFP_KERNEL) == p);

	// No memory: NULL, and the old block is still the caller's.
	unsigned long huge = (totalram_pages() + 1) * PAGE_SIZE;
	ktest_capture_start();
	EXPECT_TRUE(kvrealloc(p, 100, huge, GFP_KERNEL) == nullptr);
	ktest_capture_stop();
	EXPECT_EQ(p[99], 99);

	auto *q = static_cast<unsigned char *>(kvrealloc(p, 100, 4 * MB, GFP_KERNEL));
	ASSERT_TRUE(q != nullptr);
	int same = 0;
	for (int i = 0; i < 100; i++)
		same += q[i] == i;
	EXPECT_EQ(same, 100);
	q[4 * MB - 1] = 1;
	kvfree(q);
}

KTEST(kvmalloc, vmemdup_user_copies_or_fails_cleanly)
{
	el0_user_pages pages;
	memcpy(el0_data(), "user bytes", 10);

	void *p = vmemdup_user(pages.user(EL0_DATA_VA), 10);
	ASSERT_TRUE(!IS_ERR_OR_NULL(p));
	EXPECT_EQ(memcmp(p, "user bytes", 10), 0);
	kvfree(p);

	// A copy that runs into the unmapped page frees its buffer.
	p = vmemdup_user(pages.user(EL0_DATA_END - 4), 8);
	ASSERT_TRUE(IS_ERR(p));
	EXPECT_EQ(PTR_ERR(p), -EFAULT);

	unsigned long huge = (totalram_pages() + 1) * PAGE_SIZE;
	ktest_capture_start();
	p = vmemdup_user(pages.user(EL0_DATA_VA), huge);
	ktest_capture_stop();
	ASSERT_TRUE(IS_ERR(p));
	EXPECT_EQ(PTR_ERR(p), -ENOMEM);
}
