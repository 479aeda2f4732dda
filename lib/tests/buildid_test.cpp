/* The build-id note reader on hand-made first pages of ELF files. */
#include <tovek/buildid.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/string.h>
#include <asm/memory.h>
#include <uapi/tovek/elf.h>

namespace {

alignas(8) unsigned char note_page[PAGE_SIZE];

constexpr u32 NOTES_AT = 0x400;

/* A note at p: header, "GNU" name, descriptor bytes 0x10, 0x11, ...; returns its size. */
u32 put_note(unsigned char *p, u32 type, u32 descsz)
{
	Elf32_Nhdr nhdr = { sizeof("GNU"), descsz, type };
	memcpy(p, &nhdr, sizeof(nhdr));
	memcpy(p + sizeof(nhdr), "GNU", sizeof("GNU"));
	for (u32 i = 0; i < descsz && i < 64; i++)
		p[sizeof(nhdr) + 4 + i] = static_cast<unsigned char>(0x10 + i);
	return static_cast<u32>(sizeof(nhdr) + 4 + ALIGN(descsz, 4U));
}

struct fixture {
	const char *what;
	unsigned char cls;
	u16 type;
	u16 phnum;
	u32 descsz;
	bool note_before;	// another GNU note precedes the build id
	bool bad_segment_first;	// a note segment reaching past the page comes first
	u64 note_offset;	// 0: NOTES_AT
	u32 filesz_cut;		// bytes taken off the segment's size
	int err;
};

/* Lays out the ELF header, its program headers and the notes of one case. */
void build(const fixture &c)
{
	memset(note_page, 0, sizeof(note_page));
	unsigned char *notes = note_page + NOTES_AT;
	u32 size = 0;
	if (c.note_before)
		size += put_note(notes, 1, 8);
	size += put_note(notes + size, NT_GNU_BUILD_ID, c.descsz);
	size -= c.filesz_cut;
	u64 offset = c.note_offset ? c.note_offset : NOTES_AT;

	memcpy(note_page, ELFMAG, SELFMAG);
	note_page[EI_CLASS] = c.cls;
	u16 type = c.type;
	memcpy(note_page + 16, &type, sizeof(type));	// e_type: the same place in both classes

	unsigned int bad = c.bad_segment_first ? 1 : 0;
	if (c.cls == ELFCLASS32) {
		Elf32_Ehdr *eh = reinterpret_cast<Elf32_Ehdr *>(note_page);
		eh->e_phnum = c.phnum;
		Elf32_Phdr *ph = reinterpret_cast<Elf32_Phdr *>(note_page + sizeof(*eh));
		if (bad)
			ph[0] = { PT_NOTE, static_cast<u32>(PAGE_SIZE - 8), 0, 0, 0x100, 0, 0, 4 };
		ph[bad] = { PT_NOTE, static_cast<u32>(offset), 0, 0, size, 0, 0, 4 };
	} else {
		Elf64_Ehdr *eh = reinterpret_cast<Elf64_Ehdr *>(note_page);
		eh->e_phnum = c.phnum;
		Elf64_Phdr *ph = reinterpret_cast<Elf64_Phdr *>(note_page + sizeof(*eh));
		if (bad)
			ph[0] = { PT_NOTE, 0, PAGE_SIZE - 8, 0, 0, 0x100, 0, 4 };
		ph[bad] = { PT_NOTE, 0, offset, 0, 0, size, 0, 4 };
	}
}

} // namespace

static const fixture fixtures[] = {
	{ "16-byte id", ELFCLASS64, ET_DYN, 1, 16, false, false, 0, 0, 0 },
	{ "20-byte id, executable", ELFCLASS64, ET_EXEC, 1, 20, false, false, 0, 0, 0 },
	{ "24-byte id", ELFCLASS64, ET_DYN, 1, 24, false, false, 0, 0, -EINVAL },
	{ "empty id", ELFCLASS64, ET_DYN, 1, 0, false, false, 0, 0, -EINVAL },
	{ "32-bit file", ELFCLASS32, ET_DYN, 1, 20, false, false, 0, 0, 0 },
	{ "other note first", ELFCLASS64, ET_DYN, 1, 16, true, false, 0, 0, 0 },
	{ "segment past the note_page skipped", ELFCLASS64, ET_DYN, 2, 16, false, true, 0, 0, 0 },
	{ "32-bit segment past the note_page skipped", ELFCLASS32, ET_DYN, 2, 16, false, true, 0, 0, 0 },
	{ "descriptor past its segment", ELFCLASS64, ET_DYN, 1, 16, false, false, 0, 4, -EINVAL },
	{ "segment offset wraps", ELFCLASS64, ET_DYN, 1, 16, false, false, ~0UL - 0x10, 0, -EINVAL },
	{ "relocatable object", ELFCLASS64, 1, 1, 16, false, false, 0, 0, -EINVAL },
	{ "unknown class", 3, ET_DYN, 1, 16, false, false, 0, 0, -EINVAL },
	{ "no program headers", ELFCLASS64, ET_DYN, 0, 16, false, false, 0, 0, -EINVAL },
	{ "program headers past the note_page", ELFCLASS64, ET_DYN, 1170, 16, false, false, 0, 0, -EINVAL },
	{ "32-bit headers past the note_page", ELFCLASS32, ET_DYN, 2047, 16, false, false, 0, 0, -EINVAL },
};

KTEST_TABLE(buildid, parse_first_page, fixtures, c)
{
	unsigned char id[BUILD_ID_SIZE_MAX];
	u32 size = 0xdead;

	build(c);
	memset(id, 0xff, sizeof(id));
	int err = build_id_parse_page(note_page, id, &size);
	EXPECT_EQ(err, c.err);
	if (err) {
		EXPECT_EQ(size, 0xdeadU);	// untouched on failure
		return;
	}
	EXPECT_EQ(size, c.descsz);
	for (u32 i = 0; i < BUILD_ID_SIZE_MAX; i++)
		EXPECT_EQ(id[i], i < c.descsz ? 0x10 + i : 0);
}

/* The largest header counts that still fit in the note_page are read. */
KTEST(buildid, most_program_headers_that_fit)
{
	fixture c = { "", ELFCLASS64, ET_DYN, 1169, 16, false, false, 0, 0, 0 };
	build(c);
	unsigned char id[BUILD_ID_SIZE_MAX];
	EXPECT_EQ(build_id_parse_page(note_page, id, nullptr), 0);
	EXPECT_EQ(id[0], 0x10);
}

/* A name size near 2^32 must end the walk, not wrap it back into the note_page. */
KTEST(buildid, huge_name_size_ends_the_walk)
{
	fixture c = { "", ELFCLASS64, ET_DYN, 1, 16, true, false, 0, 0, 0 };
	build(c);
	u32 huge = 0xfffffffdU;
	memcpy(note_page + NOTES_AT, &huge, sizeof(huge));
	unsigned char id[BUILD_ID_SIZE_MAX];
	EXPECT_EQ(build_id_parse_page(note_page, id, nullptr), -EINVAL);
}
