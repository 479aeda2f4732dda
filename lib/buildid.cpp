/*
 * Finding the GNU build-id note in the first page of an ELF file. The
 * page comes from a file that anybody may have written: every size in it
 * is checked against the page before it is followed.
 */
#include <tovek/buildid.h>
#include <tovek/errno.h>
#include <tovek/string.h>
#include <asm/memory.h>
#include <uapi/tovek/elf.h>

/* The notes of one note segment at [note_offs, note_offs + note_size) of the page. */
static int parse_build_id(const unsigned char *page, unsigned char *build_id, u32 *size,
			  u64 note_offs, u32 note_size)
{
	// The whole segment lies in the page, without wrap-around.
	if (note_offs > PAGE_SIZE || note_size > PAGE_SIZE - note_offs)
		return -EINVAL;

	const unsigned char *notes = page + note_offs;
	u64 offs = 0;
	while (offs + sizeof(Elf32_Nhdr) < note_size) {
		Elf32_Nhdr nhdr;
		memcpy(&nhdr, notes + offs, sizeof(nhdr));
		u64 name = offs + sizeof(nhdr);
		u64 desc = name + ALIGN(static_cast<u64>(nhdr.n_namesz), 4);

		if (nhdr.n_type == NT_GNU_BUILD_ID && nhdr.n_namesz == sizeof("GNU") &&
		    nhdr.n_descsz > 0 && nhdr.n_descsz <= BUILD_ID_SIZE_MAX &&
		    desc + nhdr.n_descsz <= note_size && !memcmp(notes + name, "GNU", sizeof("GNU"))) {
			memcpy(build_id, notes + desc, nhdr.n_descsz);
			memset(build_id + nhdr.n_descsz, 0, BUILD_ID_SIZE_MAX - nhdr.n_descsz);
			if (size)
				*size = nhdr.n_descsz;
			return 0;
		}

		u64 next = desc + ALIGN(static_cast<u64>(nhdr.n_descsz), 4);
		if (next <= offs)
			break;
		offs = next;
	}
	return -EINVAL;
}

/* Program headers follow the ELF header directly; e_phoff is not consulted. */
template <typename Ehdr, typename Phdr>
static int get_build_id(const unsigned char *page, unsigned char *build_id, u32 *size)
{
	Ehdr ehdr;
	memcpy(&ehdr, page, sizeof(ehdr));
	if (!ehdr.e_phnum || ehdr.e_phnum > (PAGE_SIZE - sizeof(Ehdr)) / sizeof(Phdr))
		return -EINVAL;

	for (unsigned int i = 0; i < ehdr.e_phnum; i++) {
		Phdr phdr;
		memcpy(&phdr, page + sizeof(Ehdr) + i * sizeof(Phdr), sizeof(phdr));
		if (phdr.p_type == PT_NOTE &&
		    !parse_build_id(page, build_id, size, phdr.p_offset, static_cast<u32>(phdr.p_filesz)))
			return 0;
	}
	return -EINVAL;
}

int build_id_parse_page(const void *page_addr, unsigned char *build_id, u32 *size)
{
	const unsigned char *page = static_cast<const unsigned char *>(page_addr);
	Elf32_Ehdr ehdr;

	// e_ident and e_type sit at the same offsets in both classes.
	memcpy(&ehdr, page, sizeof(ehdr));
	if (memcmp(ehdr.e_ident, ELFMAG, SELFMAG) || (ehdr.e_type != ET_EXEC && ehdr.e_type != ET_DYN))
		return -EINVAL;

	if (ehdr.e_ident[EI_CLASS] == ELFCLASS32)
		return get_build_id<Elf32_Ehdr, Elf32_Phdr>(page, build_id, size);
	if (ehdr.e_ident[EI_CLASS] == ELFCLASS64)
		return get_build_id<Elf64_Ehdr, Elf64_Phdr>(page, build_id, size);
	return -EINVAL;
}

extern "C" int build_id_parse(struct vm_area_struct *vma, unsigned char *build_id, u32 *size)
{
	// PENDING(pagecache): page 0 of the mapped file from the page cache (-EFAULT when
	// absent), then build_id_parse_page. No mapping has a file behind it
	// yet, and a mapping without a file has no build id.
	return -EINVAL;
}
