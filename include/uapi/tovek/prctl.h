/*
 * prctl(2) options and values user space passes.
 * PENDING(task): the prctl system call and its other options (processes).
 */
#pragma once

/* PR_GET_SPECULATION_CTRL / PR_SET_SPECULATION_CTRL */
#define PR_GET_SPECULATION_CTRL 52
#define PR_SET_SPECULATION_CTRL 53
/* Which speculation. */
#define PR_SPEC_STORE_BYPASS 0
#define PR_SPEC_INDIRECT_BRANCH 1
/* Its state. */
#define PR_SPEC_NOT_AFFECTED 0
#define PR_SPEC_PRCTL (1UL << 0)
#define PR_SPEC_ENABLE (1UL << 1)
#define PR_SPEC_DISABLE (1UL << 2)
#define PR_SPEC_FORCE_DISABLE (1UL << 3)
#define PR_SPEC_DISABLE_NOEXEC (1UL << 4)

/* PR_SVE_SET_VL / PR_SVE_GET_VL: the SVE vector length, in bits 15-0 of the argument and result. */
#define PR_SVE_SET_VL 50
#define PR_SVE_GET_VL 51
#define PR_SVE_VL_LEN_MASK 0xffff
/* Keep the length across exec; set only the length the next exec takes. */
#define PR_SVE_VL_INHERIT (1 << 17)
#define PR_SVE_SET_VL_ONEXEC (1 << 18)
