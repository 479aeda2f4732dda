/*
 * Node-mask walks that wrap, and the random choice of a node.
 */
#include <tovek/nodemask.h>
#include <tovek/slab.h>
#include <asm/sysreg.h>

extern "C" {

int __next_node_in(int node, const nodemask_t *srcp)
{
	unsigned int ret = __next_node(node, srcp);
	if (ret == MAX_NUMNODES)
		ret = __first_node(srcp);
	return static_cast<int>(ret);
}

int node_random(const nodemask_t *maskp)
{
	const unsigned int w = bitmap_weight(maskp->bits, MAX_NUMNODES);
	if (!w)
		return NUMA_NO_NODE;
	if (w == 1)
		return static_cast<int>(__first_node(maskp));
	// PENDING(random): get_random_u32 once the random generator exists; the low
	// bits of the virtual counter stand in for it and are not uniform
	// against a caller that can time its calls.
	u32 r = static_cast<u32>(read_sysreg(cntvct_el0));
	return static_cast<int>(bitmap_ord_to_pos(maskp->bits, r % w, MAX_NUMNODES));
}

} // extern "C"
