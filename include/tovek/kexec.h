/*
 * Booting a crash kernel from a dying one.
 * PENDING(kexec): kexec; no crash kernel can be loaded yet.
 */
#pragma once

struct pt_regs;
struct task_struct;

extern "C" {
bool kexec_should_crash(struct task_struct *p);
void crash_kexec(struct pt_regs *regs);
/* Boots the loaded crash kernel; returns only when none is loaded. */
void __crash_kexec(struct pt_regs *regs);
}
