/*
 * Steps of an address space's life that its own sources share.
 */
#pragma once

#include <tovek/mm_types.h>

/* Copies oldmm's regions into mm at fork: 0, -ENOMEM, -EINTR or a hook's error. */
extern "C" [[nodiscard]] int dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm);
/* The last user went: every region goes. */
extern "C" void exit_mmap(struct mm_struct *mm);
