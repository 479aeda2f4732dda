/*
 * Test support for the early scans: a private copy of a blob as
 * initial_boot_params, with every global the scans write saved and put
 * back at scope end, and a private reserved-memory table.
 */
#pragma once

#include <tovek/ktest_dtb.h>
#include <tovek/libfdt.h>
#include <tovek/of_fdt.h>
#include <tovek/of_reserved_mem.h>
#include <tovek/slab.h>
#include <tovek/string.h>

class scoped_fdt {
public:
	/* A writable copy of dtb; ok() says whether it could be made. */
	explicit scoped_fdt(struct ktest_dtb dtb)
	{
		copy_ = kmalloc(dtb.size, GFP_KERNEL);
		if (copy_)
			memcpy(copy_, dtb.blob, dtb.size);
		enter(copy_);
	}

	/* The blob in place (it must be writable and stay put). */
	explicit scoped_fdt(void *blob) { enter(blob); }

	~scoped_fdt()
	{
		initial_boot_params = s_.params;
		of_fdt_crc32 = s_.crc;
		dt_root_addr_cells = s_.addr_cells;
		dt_root_size_cells = s_.size_cells;
		chosen_node_offset = s_.chosen;
		initrd_start = s_.initrd_start;
		initrd_end = s_.initrd_end;
		elfcorehdr_addr = s_.elfcorehdr_addr;
		elfcorehdr_size = s_.elfcorehdr_size;
		kfree(copy_);
	}

	bool ok() const { return blob_ != nullptr; }
	void *blob() const { return blob_; }

	scoped_fdt(const scoped_fdt &) = delete;
	scoped_fdt &operator=(const scoped_fdt &) = delete;

private:
	void enter(void *blob)
	{
		s_ = { initial_boot_params, of_fdt_crc32, dt_root_addr_cells, dt_root_size_cells,
		       chosen_node_offset, initrd_start, initrd_end, elfcorehdr_addr, elfcorehdr_size };
		blob_ = blob;
		initial_boot_params = blob;
		of_fdt_crc32 = 0;
		dt_root_addr_cells = dt_root_size_cells = 1;
		chosen_node_offset = -1;
		initrd_start = initrd_end = 0;
		elfcorehdr_addr = elfcorehdr_size = 0;
	}

	struct {
		void *params;
		u32 crc;
		int addr_cells, size_cells;
		long chosen;
		phys_addr_t initrd_start, initrd_end;
		u64 elfcorehdr_addr, elfcorehdr_size;
	} s_;
	void *blob_ = nullptr;
	void *copy_ = nullptr;
};

/* An empty reserved-memory table for one test; the boot table comes back after. */
class scoped_reserved_mem {
public:
	scoped_reserved_mem()
	{
		memcpy(saved_, reserved_mem, sizeof(saved_));
		saved_count_ = reserved_mem_count;
		memset(reserved_mem, 0, sizeof(saved_));
		reserved_mem_count = 0;
	}
	~scoped_reserved_mem()
	{
		memcpy(reserved_mem, saved_, sizeof(saved_));
		reserved_mem_count = saved_count_;
	}

	/* The recorded region of that node name, or NULL. */
	static const struct reserved_mem *find(const char *name)
	{
		for (int i = 0; i < reserved_mem_count; i++)
			if (reserved_mem[i].name && !strcmp(reserved_mem[i].name, name))
				return &reserved_mem[i];
		return nullptr;
	}

	scoped_reserved_mem(const scoped_reserved_mem &) = delete;
	scoped_reserved_mem &operator=(const scoped_reserved_mem &) = delete;

private:
	static inline struct reserved_mem saved_[MAX_RESERVED_REGIONS];
	int saved_count_;
};
