/*
 * The report of kernel virtual areas: one line per busy area with its
 * caller, page count and kind, then the lazily freed areas still waiting
 * for their purge.
 * PENDING(procfs): procfs (proc_vmalloc_init creating "vmallocinfo", mode 0400,
 * over these lines).
 */
#include <tovek/vmalloc.h>
#include <tovek/mm.h>
#include <tovek/mmzone.h>
#include <tovek/nodemask.h>
#include <tovek/printk.h>
#include <tovek/seq_buf.h>
#include <tovek/spinlock.h>
#include <asm/barrier.h>
#include "internal.h"

static void show_numa_info(struct seq_buf *s, const struct vm_struct *v)
{
	unsigned int counters[MAX_NUMNODES] = {};
	if (v->flags & VM_AREA_UNINIT)
		return;
	// Pairs with the barrier before vmalloc clears VM_AREA_UNINIT.
	smp_rmb();
	if (!v->pages)
		return;
	for (unsigned int nr = 0; nr < v->nr_pages; nr++)
		counters[page_to_nid(v->pages[nr])]++;
	int nid;
	for_each_node_state(nid, N_HIGH_MEMORY)
		if (counters[nid])
			seq_buf_printf(s, " N%u=%u", nid, counters[nid]);
}

static const struct {
	unsigned long flag;
	const char *name;
} vm_flag_names[] = {
	{ VM_AREA_IOREMAP, " ioremap" }, { VM_AREA_VMALLOC, " vmalloc" }, { VM_AREA_VMAP, " vmap" },
	{ VM_AREA_USER, " user" },	 { VM_AREA_DMA_COHERENT, " dma-coherent" },
};

static void show_vmap_area(void *arg, const struct vmap_area *va, bool lazy)
{
	auto *s = static_cast<struct seq_buf *>(arg);
	void *start = reinterpret_cast<void *>(va->va_start);
	void *end = reinterpret_cast<void *>(va->va_end);
	long size = static_cast<long>(va->va_end - va->va_start);

	if (lazy) {
		seq_buf_printf(s, "0x%pK-0x%pK %7ld unpurged vm_area\n", start, end, size);
		return;
	}
	const struct vm_struct *v = va->vm;
	if (!v) {
		seq_buf_printf(s, "0x%pK-0x%pK %7ld vm_map_ram\n", start, end, size);
		return;
	}
	seq_buf_printf(s, "0x%pK-0x%pK %7ld", v->addr,
		       static_cast<char *>(v->addr) + v->size, static_cast<long>(v->size));
	if (v->caller)
		seq_buf_printf(s, " %pS", v->caller);
	if (v->nr_pages)
		seq_buf_printf(s, " pages=%d", v->nr_pages);
	if (v->phys_addr)
		seq_buf_printf(s, " phys=%pa", &v->phys_addr);
	for (const auto &f : vm_flag_names)
		if (v->flags & f.flag)
			seq_buf_puts(s, f.name);
	if (is_vmalloc_addr(v->pages))
		seq_buf_puts(s, " vpages");
	show_numa_info(s, v);
	seq_buf_puts(s, "\n");
}

extern "C" void vmallocinfo_show(struct seq_buf *s)
{
	vmap_area_report(show_vmap_area, s);
}
