/*
 * Memory hot-plug.
 * PENDING: the "movable_node" option and hot-adding and removing memory.
 * Until they exist movable-node mode stays off, so hot-pluggable boot
 * memory is allocated from like any other.
 */
#include <tovek/memblock.h>

extern "C" {
bool movable_node_enabled;
}
