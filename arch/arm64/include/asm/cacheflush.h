/* Cache maintenance by virtual address range. */
#pragma once

extern "C" {
void dcache_clean_poc(unsigned long start, unsigned long end);
void dcache_inval_poc(unsigned long start, unsigned long end);
}
