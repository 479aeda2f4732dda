/*
 * A device-tree fixture as THE live tree for one test scope:
 *
 *	of_test_tree tree(ktest_dtb(my_fixture));
 *	ASSERT_TRUE(tree.ok());
 *
 * unflattens the blob, makes its root of_root, rescans "/aliases" and
 * "/chosen" into a private alias list and builds a phandle cache for it.
 * The destructor puts the boot tree, its aliases, its chosen and stdout
 * nodes and its phandle cache back and frees the fixture. One fixture at
 * a time; the boot tree is not visible while it lives.
 */
#pragma once

#include <tovek/of.h>
#include <tovek/of_fdt.h>
#include <tovek/ktest_dtb.h>
#include <tovek/list.h>
#include <tovek/slab.h>

// The alias list and phandle cache it swaps out.
#include "../of_private.h"

class of_test_tree {
public:
	explicit of_test_tree(struct ktest_dtb dtb)
		: saved_root_(of_root), saved_chosen_(of_chosen), saved_aliases_(of_aliases),
		  saved_stdout_(of_stdout), saved_stdout_options_(of_stdout_options),
		  saved_cache_(phandle_cache), saved_cache_mask_(phandle_cache_mask)
	{
		// Move the boot alias entries aside; the scan fills a fresh list.
		move_list(&aliases_lookup, &saved_aliases_lookup_);
		phandle_cache = nullptr;
		phandle_cache_mask = 0;
		of_chosen = of_aliases = of_stdout = nullptr;
		of_stdout_options = nullptr;

		block_ = of_fdt_unflatten_tree(dtb.blob, nullptr, &root_);
		if (!block_ || !root_) {
			root_ = nullptr;
			of_root = nullptr;
			return;
		}
		// Lookups by phandle skip detached nodes; for this scope the
		// fixture is attached as the whole tree.
		of_node_clear_flag(root_, DT_NODE_DETACHED);
		of_root = root_;
		of_alias_scan(alias_alloc);
		of_populate_phandle_cache();
	}

	~of_test_tree()
	{
		of_free_phandle_cache();
		for (alias_block *b = alias_blocks(); b;) {
			alias_block *next = b->next;
			kfree(b);
			b = next;
		}
		alias_blocks() = nullptr;
		move_list(&saved_aliases_lookup_, &aliases_lookup);

		of_root = saved_root_;
		of_chosen = saved_chosen_;
		of_aliases = saved_aliases_;
		of_stdout = saved_stdout_;
		of_stdout_options = saved_stdout_options_;
		phandle_cache = saved_cache_;
		phandle_cache_mask = saved_cache_mask_;
		kfree(block_);
	}

	of_test_tree(const of_test_tree &) = delete;
	of_test_tree &operator=(const of_test_tree &) = delete;

	bool ok() const { return root_ != nullptr; }
	struct device_node *root() const { return root_; }

private:
	// Alias entries are allocated through this chain so that the
	// destructor can free them; the scan's allocator takes no context.
	struct alias_block {
		alias_block *next;
		u64 pad; // keeps the payload 16-byte aligned
	};

	static void move_list(struct list_head *from, struct list_head *to)
	{
		INIT_LIST_HEAD(to);
		list_splice(from, to);
		INIT_LIST_HEAD(from);
	}

	static alias_block *&alias_blocks()
	{
		static alias_block *head;
		return head;
	}

	static void *alias_alloc(u64 size, u64 align)
	{
		auto *b = static_cast<alias_block *>(kzalloc(sizeof(alias_block) + size, GFP_KERNEL));
		if (!b)
			return nullptr;
		b->next = alias_blocks();
		alias_blocks() = b;
		return b + 1;
	}

	struct device_node *saved_root_;
	struct device_node *saved_chosen_;
	struct device_node *saved_aliases_;
	struct device_node *saved_stdout_;
	const char *saved_stdout_options_;
	struct device_node **saved_cache_;
	u32 saved_cache_mask_;
	struct list_head saved_aliases_lookup_;
	struct device_node *root_ = nullptr;
	void *block_ = nullptr;
};
