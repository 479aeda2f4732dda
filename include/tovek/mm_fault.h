/*
 * Page faults of user address spaces: resolving a fault in a region,
 * anonymous memory on first touch, copy-on-write.
 */
#pragma once

#include <tovek/mm_types.h>
