/* The interim pool: memory freed in nested order is reused. */
#include <tovek/ktest.h>
#include <tovek/slab.h>

KTEST(kmalloc_pool, freeing_the_top_takes_back_freed_objects_below)
{
	void *a = kmalloc(1000, GFP_KERNEL);
	void *b = kmalloc(10, GFP_KERNEL);
	ASSERT_TRUE(a && b);
	kfree(a);	// not the top: stays taken until b goes
	kfree(b);

	void *c = kmalloc(1000, GFP_KERNEL);
	EXPECT_EQ(c, a);
	kfree(c);
}

KTEST(kmalloc_pool, a_live_object_below_stops_the_reclaim)
{
	void *a = kmalloc(64, GFP_KERNEL);
	void *b = kmalloc(64, GFP_KERNEL);
	void *c = kmalloc(64, GFP_KERNEL);
	ASSERT_TRUE(a && b && c);
	kfree(b);
	kfree(c);	// takes back c and b, but not the live a

	void *d = kmalloc(64, GFP_KERNEL);
	EXPECT_EQ(d, b);
	EXPECT_EQ(ksize(a), 128UL);
	kfree(d);
	kfree(a);
}
