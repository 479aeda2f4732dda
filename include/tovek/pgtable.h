/*
 * Page tables of user address spaces: allocating and locking the lower
 * tables, copying them at fork, unmapping ranges and freeing the tables.
 */
#pragma once

#include <tovek/mm_types.h>
#include <asm/pgtable.h>
