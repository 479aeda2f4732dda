/* Resource trees: linking children and driver claims. */
#include <tovek/ioport.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>

static struct resource res(resource_size_t start, resource_size_t end, const char *name,
			   unsigned long flags = 0)
{
	struct resource r = {};
	r.start = start;
	r.end = end;
	r.name = name;
	r.flags = flags;
	return r;
}

KTEST(resource, children_link_sorted_and_name_their_conflict)
{
	struct resource root = res(0, 0xffff, "root", IORES_FLAG_MEM);
	struct resource a = res(0x1000, 0x1fff, "a"), b = res(0x3000, 0x3fff, "b");
	struct resource across = res(0x1800, 0x27ff, "across");
	struct resource outside = res(0xff00, 0x10000, "outside");
	struct resource empty = res(0x5000, 0x4fff, "empty");

	EXPECT_TRUE(request_resource_conflict(&root, &b) == nullptr);
	EXPECT_TRUE(request_resource_conflict(&root, &a) == nullptr);
	EXPECT_TRUE(root.child == &a && a.sibling == &b && b.sibling == nullptr);
	EXPECT_TRUE(a.parent == &root);

	EXPECT_TRUE(request_resource_conflict(&root, &across) == &a);
	EXPECT_TRUE(request_resource_conflict(&root, &outside) == &root);
	EXPECT_TRUE(request_resource_conflict(&root, &empty) == &root);
	EXPECT_EQ(request_resource(&root, &across), -EBUSY);

	EXPECT_EQ(release_resource(&a), 0);
	EXPECT_TRUE(root.child == &b);
	EXPECT_EQ(release_resource(&a), -EINVAL);
	EXPECT_EQ(release_resource(&b), 0);
}

KTEST(resource, claims_descend_into_unclaimed_ranges_only)
{
	struct resource root = res(0, 0xfffff, "root", IORES_FLAG_MEM);
	struct resource window = res(0, 0xffff, "window", IORES_FLAG_MEM | IORES_FLAG_SYSRAM);
	window.desc = IORES_DESC_RESERVED;
	ASSERT_EQ(request_resource(&root, &window), 0);

	struct resource *claim = __request_region(&root, 0x1000, 0x1000, "claim", 0);
	ASSERT_TRUE(claim != nullptr);
	EXPECT_TRUE(claim->parent == &window);
	EXPECT_EQ(claim->flags, IORES_FLAG_MEM | IORES_FLAG_SYSRAM | IORES_FLAG_BUSY);
	EXPECT_EQ(claim->desc, static_cast<unsigned long>(IORES_DESC_RESERVED));

	// A busy range is a leaf; a claim across a window's end fits nowhere.
	EXPECT_TRUE(__request_region(&root, 0x1800, 0x100, "inside", 0) == nullptr);
	EXPECT_TRUE(__request_region(&root, 0xff80, 0x100, "straddle", 0) == nullptr);

	// Only the exact claim is released.
	ktest_capture_start();
	__release_region(&root, 0x1000, 0x800);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count(
			  "Trying to free nonexistent resource <0000000000001000-00000000000017ff>"),
		  1);
	EXPECT_TRUE(window.child == claim);

	ktest_capture_start();
	__release_region(&root, 0x1000, 0x1000);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("Trying to free nonexistent resource"), 0);
	EXPECT_TRUE(window.child == nullptr);

	struct resource *again = __request_region(&root, 0x1800, 0x100, "again", 0);
	EXPECT_TRUE(again != nullptr);
	if (again)
		__release_region(&root, 0x1800, 0x100);
	EXPECT_EQ(release_resource(&window), 0);
}
