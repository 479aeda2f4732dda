/* Copying and clearing pages that user space maps. */
#include <asm/cacheflush.h>
#include <asm/memory.h>
#include <asm/page.h>
#include <tovek/mm_types.h>

extern "C" void __cpu_copy_user_page(void *kto, const void *kfrom, unsigned long vaddr)
{
	copy_page(kto, kfrom);
	// New contents: the I-cache must be made coherent again before the
	// page is next mapped executable.
	flush_dcache_page(virt_to_page(kto));
}

extern "C" void __cpu_clear_user_page(void *kaddr, unsigned long vaddr)
{
	clear_page(kaddr);
}
