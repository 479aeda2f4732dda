/*
 * A private, empty logical-PIO registry for one test scope: the boot
 * ranges are set aside and come back at scope end. Ranges registered
 * meanwhile are freed then, so they must come from kmalloc.
 */
#pragma once

#include <tovek/list.h>
#include <tovek/logic_pio.h>
#include <tovek/slab.h>

class scoped_io_ranges {
public:
	scoped_io_ranges()
	{
		INIT_LIST_HEAD(&saved_);
		list_splice_init(&io_range_list, &saved_);
	}

	~scoped_io_ranges()
	{
		struct logic_pio_hwaddr *r, *n;
		list_for_each_entry_safe(r, n, &io_range_list, list)
			kfree(r);
		INIT_LIST_HEAD(&io_range_list);
		list_splice_init(&saved_, &io_range_list);
	}

	scoped_io_ranges(const scoped_io_ranges &) = delete;
	scoped_io_ranges &operator=(const scoped_io_ranges &) = delete;

private:
	struct list_head saved_;
};
