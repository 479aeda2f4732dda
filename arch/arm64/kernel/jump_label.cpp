/*
 * Rewriting a static-branch site. One aligned word changes from a NOP to a
 * B or back, which a CPU executing the site sees either old or new, so no
 * other CPU has to be stopped.
 */
#include <asm/insn.h>
#include <asm/patching.h>
#include <tovek/jump_label.h>

extern "C" void arch_jump_label_transform(struct jump_entry *entry, enum jump_label_type type)
{
	void *addr = reinterpret_cast<void *>(jump_entry_code(entry));
	u32 insn;

	if (type == JUMP_LABEL_JMP)
		insn = aarch64_insn_gen_branch_imm(jump_entry_code(entry), jump_entry_target(entry),
						   AARCH64_INSN_BRANCH_NOLINK);
	else
		insn = aarch64_insn_gen_nop();

	aarch64_insn_patch_text_nosync(addr, insn);
}

/* The build already put each site's initial instruction there. */
extern "C" void arch_jump_label_transform_static(struct jump_entry *entry, enum jump_label_type type)
{
}
