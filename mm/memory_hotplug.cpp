/*
 * Memory hot-plug.
 * PENDING(memhotplug): the "movable_node" option and hot-adding and removing memory.
 * Until they exist movable-node mode stays off, so hot-pluggable boot
 * memory is allocated from like any other.
 */
#include <tovek/memblock.h>
#include <tovek/memory_hotplug.h>
#include <tovek/mmzone.h>
#include <asm/memory.h>

extern "C" {
bool movable_node_enabled;
}

extern "C" struct page *pfn_to_online_page(unsigned long pfn)
{
	if (pfn_to_section_nr(pfn) >= NR_MEM_SECTIONS)
		return nullptr;
	struct mem_section *ms = __pfn_to_section(pfn);
	if (!online_section(ms) || !valid_section(ms))
		return nullptr;
	// A frame in a populated subsection of an online section; the
	// architecture may still know it is not memory.
	if (!pfn_section_valid(ms, pfn) || !pfn_valid(pfn))
		return nullptr;
	return pfn_to_page(pfn);
}
