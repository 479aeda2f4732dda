/*
 * The regions of an address space: the address-ordered list and the
 * gap-augmented tree, lookup, linking, merging and splitting, the
 * per-task lookup cache and the interval trees of files and anon_vmas.
 */
#pragma once

#include <tovek/mm_types.h>
