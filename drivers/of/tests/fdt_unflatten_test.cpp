/* Unflattening a blob into a tree of device nodes. */
#include "../../../mm/tests/memblock_fixture.h"
#include "fdt_fixture.h"
#include "of_test_tree.h"
#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/ktest_dtb.h>
#include <tovek/libfdt.h>
#include <tovek/of.h>
#include <tovek/of_fdt.h>
#include <tovek/slab.h>
#include <tovek/string.h>

KTEST_DTB(fdt_unflatten_names);
KTEST_DTB(fdt_unflatten_deep);

/* A detached tree for one test, freed at scope end. */
class unflattened {
public:
	explicit unflattened(const void *blob, struct device_node *dad = nullptr)
	{
		mem_ = of_fdt_unflatten_tree(blob, dad, &root_);
	}
	~unflattened() { kfree(mem_); }
	struct device_node *root() const { return root_; }
	void *mem() const { return mem_; }

	unflattened(const unflattened &) = delete;
	unflattened &operator=(const unflattened &) = delete;

private:
	struct device_node *root_ = nullptr;
	void *mem_ = nullptr;
};

static struct device_node *child_named(struct device_node *parent, const char *full_name)
{
	for (struct device_node *np = parent->child; np; np = np->sibling)
		if (!strcmp(np->full_name, full_name))
			return np;
	return nullptr;
}

static int count_props(const struct device_node *np, const char *name)
{
	int n = 0;
	for (struct property *pp = np->properties; pp; pp = pp->next)
		n += !strcmp(pp->name, name);
	return n;
}

/* "name" is made from the node name when the blob has none; the root's is empty. */
static const struct {
	const char *full_name;
	const char *name;
	const char *type;
} name_cases[] = {
	{ "", "", "<NULL>" },
	{ "serial@1c28000", "serial", "serial" },
	{ "named@0", "named", "<NULL>" },
	{ "third", "third", "<NULL>" },
};

KTEST_TABLE(fdt_unflatten, names_and_types, name_cases, c)
{
	unflattened tree(ktest_dtb(fdt_unflatten_names).blob);
	ASSERT_TRUE(tree.root() != nullptr);
	struct device_node *np = c.full_name[0] ? child_named(tree.root(), c.full_name) : tree.root();
	ASSERT_TRUE(np != nullptr);
	EXPECT_STREQ(np->full_name, c.full_name);
	EXPECT_STREQ(np->name, c.name);
	EXPECT_STREQ(np->type, c.type);
	EXPECT_EQ(count_props(np, "name"), 1);
	int len = -1;
	const char *value = static_cast<const char *>(of_get_property(np, "name", &len));
	EXPECT_STREQ(value, c.name);
	EXPECT_EQ(len, static_cast<int>(strlen(c.name) + 1));
}

/* The first of "phandle"/"tovek,phandle" wins; "ibm,phandle" always does. */
KTEST(fdt_unflatten, phandle_precedence)
{
	unflattened tree(ktest_dtb(fdt_unflatten_names).blob);
	ASSERT_TRUE(tree.root() != nullptr);
	struct device_node *first = child_named(tree.root(), "first");
	struct device_node *second = child_named(tree.root(), "second");
	ASSERT_TRUE(first && second);
	EXPECT_EQ(first->phandle, 5u);
	EXPECT_EQ(second->phandle, 9u);
	EXPECT_EQ(tree.root()->phandle, 0u);
}

/* Children and properties come out in blob order, with their links and flags set. */
KTEST(fdt_unflatten, order_links_and_flags)
{
	const void *blob = ktest_dtb(fdt_unflatten_names).blob;
	unflattened tree(blob);
	struct device_node *root = tree.root();
	ASSERT_TRUE(root != nullptr);
	EXPECT_TRUE(of_node_check_flag(root, DT_NODE_DETACHED));
	EXPECT_TRUE(root->parent == nullptr);

	static const char *const top[] = { "serial@1c28000", "named@0", "first", "second", "third" };
	struct device_node *np = root->child;
	for (const char *name : top) {
		ASSERT_TRUE(np != nullptr);
		EXPECT_STREQ(np->full_name, name);
		EXPECT_TRUE(np->parent == root);
		EXPECT_TRUE(np->fwnode.ops == &of_fwnode_ops);
		EXPECT_FALSE(of_node_check_flag(np, DT_NODE_DETACHED));
		np = np->sibling;
	}
	EXPECT_TRUE(np == nullptr);

	struct device_node *third = child_named(root, "third");
	ASSERT_TRUE(third && third->child);
	EXPECT_STREQ(third->child->full_name, "c0");
	struct device_node *c1 = third->child->sibling;
	ASSERT_TRUE(c1 != nullptr);
	EXPECT_STREQ(c1->full_name, "c1");
	ASSERT_TRUE(c1->child && c1->child->sibling);
	EXPECT_STREQ(c1->child->full_name, "g0");
	EXPECT_STREQ(c1->child->sibling->full_name, "g1");
	EXPECT_STREQ(c1->sibling->full_name, "c2");

	// Values point into the blob: nothing is copied but synthesised names.
	struct device_node *serial = child_named(root, "serial@1c28000");
	ASSERT_TRUE(serial && serial->properties);
	EXPECT_STREQ(serial->properties->name, "compatible");
	int node = fdt_path_offset(blob, "/serial@1c28000");
	EXPECT_TRUE(serial->properties->value == fdt_getprop(blob, node, "compatible", nullptr));
	EXPECT_STREQ(serial->properties->next->name, "reg");
}

/* Below an existing node, the blob's root becomes its child. */
KTEST(fdt_unflatten, attaches_below_dad)
{
	unflattened base(ktest_dtb(fdt_unflatten_names).blob);
	ASSERT_TRUE(base.root() != nullptr);
	struct device_node *dad = child_named(base.root(), "named@0");
	ASSERT_TRUE(dad != nullptr);
	unflattened sub(ktest_dtb(fdt_unflatten_names).blob, dad);
	ASSERT_TRUE(sub.root() != nullptr);
	EXPECT_TRUE(dad->child == sub.root());
	EXPECT_TRUE(sub.root()->parent == dad);
	EXPECT_STREQ(sub.root()->full_name, "");
	EXPECT_TRUE(sub.root()->child && !strcmp(sub.root()->child->full_name, "serial@1c28000"));
}

/* 70 levels: the first 63 are built, the rest skipped with one warning. */
KTEST(fdt_unflatten, deep_nesting)
{
	generic_bug_clear_once();
	ktest_capture_start();
	unflattened tree(ktest_dtb(fdt_unflatten_deep).blob);
	ktest_capture_stop();
	ASSERT_TRUE(tree.root() != nullptr);
	EXPECT_EQ(ktest_capture_count("cut here"), 1);
	int levels = 0;
	for (struct device_node *np = tree.root(); np; np = np->child) {
		levels++;
		EXPECT_TRUE(np->sibling == nullptr);
	}
	EXPECT_EQ(levels, 63);
}

/* A bad header or a broken structure block: the message, no tree, no crash. */
KTEST(fdt_unflatten, malformed_blobs)
{
	struct ktest_dtb dtb = ktest_dtb(fdt_unflatten_names);
	void *copy = kmalloc(dtb.size, GFP_KERNEL);
	ASSERT_TRUE(copy != nullptr);
	memcpy(copy, dtb.blob, dtb.size);
	struct device_node *root = reinterpret_cast<struct device_node *>(1);

	// The "third" node's begin tag becomes an unknown tag.
	int third = fdt_path_offset(copy, "/third");
	ASSERT_TRUE(third > 0);
	fdt32_st(static_cast<char *>(copy) + fdt_off_dt_struct(copy) + third, 0x12345678);
	EXPECT_EQ(unflatten_dt_nodes(copy, nullptr, nullptr, nullptr), -EINVAL);
	ktest_capture_start();
	EXPECT_TRUE(of_fdt_unflatten_tree(copy, nullptr, &root) == nullptr);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("OF: fdt: Error -"), 1);
	EXPECT_TRUE(root == nullptr);

	// The walk up to the fault still built the nodes before it.
	void *mem = kzalloc(16384, GFP_KERNEL);
	ASSERT_TRUE(mem != nullptr);
	EXPECT_EQ(unflatten_dt_nodes(copy, mem, nullptr, &root), -EINVAL);
	EXPECT_TRUE(root == mem);
	EXPECT_TRUE(root && root->child != nullptr);
	kfree(mem);

	fdt32_st(copy, 0xd00dfeee);
	ktest_capture_start();
	EXPECT_TRUE(of_fdt_unflatten_tree(copy, nullptr, &root) == nullptr);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("OF: fdt: Invalid device tree blob header"), 1);
	EXPECT_TRUE(of_fdt_unflatten_tree(nullptr, nullptr, &root) == nullptr);
	kfree(copy);
}

static int count_nodes(const struct device_node *np)
{
	int n = 0;
	for (; np; np = np->sibling)
		n += 1 + count_nodes(np->child);
	return n;
}

/* QEMU's own tree: one record per flat node, "/chosen" and its bootargs where the blob has them. */
KTEST(fdt_unflatten, boot_tree)
{
	const void *blob = initial_boot_params;
	ASSERT_TRUE(blob != nullptr);
	int flat = 0, depth = 0;
	for (int off = 0; off >= 0 && depth >= 0; off = fdt_next_node(blob, off, &depth))
		flat++;

	unflattened tree(blob);
	ASSERT_TRUE(tree.root() != nullptr);
	EXPECT_EQ(count_nodes(tree.root()), flat);
	struct device_node *chosen = child_named(tree.root(), "chosen");
	ASSERT_TRUE(chosen != nullptr);
	int node = fdt_path_offset(blob, "/chosen");
	EXPECT_TRUE(of_get_property(chosen, "bootargs", nullptr) ==
		    fdt_getprop(blob, node, "bootargs", nullptr));
}

/*
 * The boot entry points build of_root from initial_boot_params, the copying
 * one from a byte-identical copy; without a blob there is only the warning.
 * The fixture tree keeps the boot tree's globals safe meanwhile.
 */
KTEST(fdt_unflatten, boot_entry_points)
{
	of_test_tree saved(ktest_dtb(fdt_unflatten_names));
	ASSERT_TRUE(saved.ok());
	// The trees and the copy come from boot memory: lend it some.
	scoped_memblock boot_memory(4 * SZ_1M);
	ASSERT_TRUE(boot_memory.ok());
	void *boot_blob = initial_boot_params;
	ASSERT_TRUE(boot_blob != nullptr);

	unflatten_device_tree();
	ASSERT_TRUE(of_root != nullptr && of_root != saved.root());
	EXPECT_FALSE(of_node_check_flag(of_root, DT_NODE_DETACHED));
	EXPECT_TRUE(of_chosen != nullptr && !strcmp(of_chosen->full_name, "chosen"));
	struct property *first = of_root->properties;
	ASSERT_TRUE(first != nullptr);
	EXPECT_TRUE(static_cast<char *>(first->value) >= static_cast<char *>(boot_blob) &&
		    static_cast<char *>(first->value) < static_cast<char *>(boot_blob) + fdt_totalsize(boot_blob));

	scoped_fdt f(boot_blob);
	unflatten_and_copy_device_tree();
	EXPECT_TRUE(initial_boot_params != boot_blob);
	EXPECT_EQ(memcmp(initial_boot_params, boot_blob, fdt_totalsize(boot_blob)), 0);
	ASSERT_TRUE(of_root && of_root->properties);
	char *copy = static_cast<char *>(initial_boot_params);
	EXPECT_TRUE(static_cast<char *>(of_root->properties->value) >= copy &&
		    static_cast<char *>(of_root->properties->value) < copy + fdt_totalsize(copy));

	initial_boot_params = nullptr;
	ktest_capture_start();
	unflatten_and_copy_device_tree();
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("OF: fdt: No valid device tree found, continuing without"), 1);
}
