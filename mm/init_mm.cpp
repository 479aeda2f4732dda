/* The kernel's own address space. */
#include <tovek/mm_types.h>

extern "C" {
extern pgdval_t init_pg_dir[];

/* The boot table stays the kernel's until the final tables replace it. */
struct mm_struct init_mm = {
	.pgd = init_pg_dir,
};
}
