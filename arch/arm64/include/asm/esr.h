/* Exception syndrome (ESR_ELx): classes and the fields the handlers decode. */
#pragma once

#include <tovek/const.h>

#define ESR_ELx_EC_SHIFT 26
#define ESR_ELx_EC_MASK (_AC(0x3f, UL) << ESR_ELx_EC_SHIFT)
#define ESR_ELx_EC(esr) (((esr) & ESR_ELx_EC_MASK) >> ESR_ELx_EC_SHIFT)
#define ESR_ELx_IL (_AC(1, UL) << 25)
#define ESR_ELx_ISS_MASK (ESR_ELx_IL - 1)

#define ESR_ELx_EC_UNKNOWN 0x00
#define ESR_ELx_EC_WFx 0x01
#define ESR_ELx_EC_CP15_32 0x03
#define ESR_ELx_EC_CP15_64 0x04
#define ESR_ELx_EC_CP14_MR 0x05
#define ESR_ELx_EC_CP14_LS 0x06
#define ESR_ELx_EC_FP_ASIMD 0x07
#define ESR_ELx_EC_CP10_ID 0x08
#define ESR_ELx_EC_PAC 0x09
#define ESR_ELx_EC_CP14_64 0x0c
#define ESR_ELx_EC_BTI 0x0d
#define ESR_ELx_EC_ILL 0x0e
#define ESR_ELx_EC_SVC32 0x11
#define ESR_ELx_EC_HVC32 0x12
#define ESR_ELx_EC_SMC32 0x13
#define ESR_ELx_EC_SVC64 0x15
#define ESR_ELx_EC_HVC64 0x16
#define ESR_ELx_EC_SMC64 0x17
#define ESR_ELx_EC_SYS64 0x18
#define ESR_ELx_EC_SVE 0x19
#define ESR_ELx_EC_ERET 0x1a
#define ESR_ELx_EC_FPAC 0x1c
#define ESR_ELx_EC_IMP_DEF 0x1f
#define ESR_ELx_EC_IABT_LOW 0x20
#define ESR_ELx_EC_IABT_CUR 0x21
#define ESR_ELx_EC_PC_ALIGN 0x22
#define ESR_ELx_EC_DABT_LOW 0x24
#define ESR_ELx_EC_DABT_CUR 0x25
#define ESR_ELx_EC_SP_ALIGN 0x26
#define ESR_ELx_EC_FP_EXC32 0x28
#define ESR_ELx_EC_FP_EXC64 0x2c
#define ESR_ELx_EC_SERROR 0x2f
#define ESR_ELx_EC_BREAKPT_LOW 0x30
#define ESR_ELx_EC_BREAKPT_CUR 0x31
#define ESR_ELx_EC_SOFTSTP_LOW 0x32
#define ESR_ELx_EC_SOFTSTP_CUR 0x33
#define ESR_ELx_EC_WATCHPT_LOW 0x34
#define ESR_ELx_EC_WATCHPT_CUR 0x35
#define ESR_ELx_EC_BKPT32 0x38
#define ESR_ELx_EC_VECTOR32 0x3a
#define ESR_ELx_EC_BRK64 0x3c
#define ESR_ELx_EC_MAX 0x3f

/* Data and instruction aborts. */
#define ESR_ELx_FSC 0x3f
#define ESR_ELx_FSC_TYPE 0x3c
#define ESR_ELx_FSC_FAULT 0x04
#define ESR_ELx_FSC_PERM 0x0c
#define ESR_ELx_WNR (_AC(1, UL) << 6)
#define ESR_ELx_S1PTW (_AC(1, UL) << 7)
#define ESR_ELx_CM (_AC(1, UL) << 8)
#define ESR_ELx_EA (_AC(1, UL) << 9)
#define ESR_ELx_FnV (_AC(1, UL) << 10)
#define ESR_ELx_ISV (_AC(1, UL) << 24)

/* SError. */
#define ESR_ELx_IDS (_AC(1, UL) << 24)
#define ESR_ELx_AET_SHIFT 10
#define ESR_ELx_AET (_AC(7, UL) << ESR_ELx_AET_SHIFT)
#define ESR_ELx_AET_UC 0
#define ESR_ELx_AET_UEU 1
#define ESR_ELx_AET_UEO 2
#define ESR_ELx_AET_UER 3
#define ESR_ELx_AET_CE 6
#define ESR_ELx_FSC_SERROR 0x11

/* BRK: the 16-bit comment. */
#define ESR_ELx_BRK64_ISS_COMMENT_MASK 0xffff

/* Trapped MSR/MRS/SYS (class "MSR/MRS (AArch64)"). */
#define ESR_ELx_SYS64_ISS_DIR_READ 1
#define ESR_ELx_SYS64_ISS_RT_SHIFT 5
#define ESR_ELx_SYS64_ISS_RT_MASK (_AC(0x1f, UL) << ESR_ELx_SYS64_ISS_RT_SHIFT)
#define ESR_ELx_SYS64_ISS_CRM_SHIFT 1
#define ESR_ELx_SYS64_ISS_CRN_SHIFT 10
#define ESR_ELx_SYS64_ISS_OP1_SHIFT 14
#define ESR_ELx_SYS64_ISS_OP2_SHIFT 17
#define ESR_ELx_SYS64_ISS_OP0_SHIFT 20

#ifndef __ASSEMBLY__
#include <tovek/types.h>

extern "C" const char *esr_get_class_string(u32 esr);
#endif
