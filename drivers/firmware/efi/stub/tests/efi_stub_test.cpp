/*
 * The EFI stub's own logic against a fake firmware: file names, options,
 * the command-line conversion, the memory map with its retry, the random
 * placement and the runtime virtual map.
 */
#include "../stub.h"

#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/slab.h>
#include <tovek/string.h>

namespace {

/* The fake firmware's state; each test sets it up through fake_firmware. */
struct fake_state {
	const efi_memory_desc_t *descs;
	unsigned long nr_descs, desc_size;
	int get_map_calls;
	unsigned long alloc_addr[4];
	int nr_allocs;
	char out[256];
	unsigned out_len;
};
fake_state fake;

efi_status_t fake_allocate_pool(int, unsigned long size, void **buffer)
{
	*buffer = kmalloc(size, GFP_KERNEL);
	return *buffer ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

efi_status_t fake_free_pool(void *buffer)
{
	kfree(buffer);
	return EFI_SUCCESS;
}

efi_status_t fake_get_memory_map(unsigned long *size, void *map, unsigned long *key,
				 unsigned long *desc_size, u32 *desc_ver)
{
	fake.get_map_calls++;
	unsigned long need = fake.nr_descs * fake.desc_size;
	*desc_size = fake.desc_size;
	if (*size < need) {
		*size = need;
		return EFI_BUFFER_TOO_SMALL;
	}
	memset(map, 0, need);
	for (unsigned long i = 0; i < fake.nr_descs; i++)
		memcpy(static_cast<char *>(map) + i * fake.desc_size, &fake.descs[i], sizeof(efi_memory_desc_t));
	*size = need;
	*key = 42;
	*desc_ver = 1;
	return EFI_SUCCESS;
}

efi_status_t fake_allocate_pages(int kind, int, unsigned long, efi_physical_addr_t *addr)
{
	if (kind != EFI_ALLOCATE_ADDRESS)
		return EFI_INVALID_PARAMETER;
	if (fake.nr_allocs < static_cast<int>(ARRAY_SIZE(fake.alloc_addr)))
		fake.alloc_addr[fake.nr_allocs] = *addr;
	fake.nr_allocs++;
	return EFI_SUCCESS;
}

efi_status_t fake_free_pages(efi_physical_addr_t, unsigned long) { return EFI_SUCCESS; }

efi_status_t fake_output(efi_simple_text_output_t *, const efi_char16_t *text)
{
	for (; *text && fake.out_len + 1 < sizeof(fake.out); text++)
		fake.out[fake.out_len++] = static_cast<char>(*text);
	fake.out[fake.out_len] = '\0';
	return EFI_SUCCESS;
}

/* Points the stub at a fake system table for the scope, flags cleared. */
struct fake_firmware {
	efi_boot_services_t bs = {};
	efi_simple_text_output_t con = {};
	efi_system_table_t st = {};
	efi_system_table_t *saved_systab = efi_stub_systab;
	bool saved[3] = { efi_stub_quiet, efi_stub_nokaslr, efi_stub_nosoftreserve };

	fake_firmware(const efi_memory_desc_t *descs = nullptr, unsigned long nr = 0,
		      unsigned long desc_size = sizeof(efi_memory_desc_t))
	{
		fake = {};
		fake.descs = descs;
		fake.nr_descs = nr;
		fake.desc_size = desc_size;
		bs.allocate_pool = fake_allocate_pool;
		bs.free_pool = fake_free_pool;
		bs.get_memory_map = fake_get_memory_map;
		bs.allocate_pages = fake_allocate_pages;
		bs.free_pages = fake_free_pages;
		con.output_string = fake_output;
		st.boottime = &bs;
		st.con_out = &con;
		efi_stub_systab = &st;
		efi_stub_quiet = efi_stub_nokaslr = efi_stub_nosoftreserve = false;
	}
	~fake_firmware()
	{
		efi_stub_systab = saved_systab;
		efi_stub_quiet = saved[0];
		efi_stub_nokaslr = saved[1];
		efi_stub_nosoftreserve = saved[2];
	}
};

const char long_name[] =
	"initrd=/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
	"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
	"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
	"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde"; /* 255 characters */

} // namespace

static const struct {
	const char *cmdline;
	int n;
	int result;
	const char *name; /* as narrow text, slashes already turned */
} file_name_cases[] = {
	{ "initrd=a.img", 0, 1, "a.img" },
	{ "root=x initrd=//dir/a.img quiet", 0, 1, "dir\\a.img" },
	{ "initrd=\\boot\\a initrd=b", 1, 1, "b" },
	{ "initrd=a initrd=b", 2, 0, nullptr },
	{ "dtb=x.dtb", 0, 0, nullptr },
	{ "initrd=", 0, 1, "" },
};

KTEST_TABLE(efi_stub, file_names, file_name_cases, c)
{
	fake_firmware fw;
	efi_char16_t name[EFI_FILE_NAME_MAX];
	ASSERT_EQ(efi_file_name(c.cmdline, "initrd=", c.n, name), c.result);
	if (c.result != 1)
		return;
	char narrow[EFI_FILE_NAME_MAX];
	int i = 0;
	for (; name[i]; i++)
		narrow[i] = static_cast<char>(name[i]);
	narrow[i] = '\0';
	EXPECT_STREQ(narrow, c.name);
}

/* 255 characters fit with their NUL; one more is refused, never written past the buffer. */
KTEST(efi_stub, long_file_name_is_refused_without_overflow)
{
	fake_firmware fw;
	struct {
		efi_char16_t name[EFI_FILE_NAME_MAX];
		efi_char16_t guard[4];
	} buf;
	memset(&buf, 0x5a, sizeof(buf));

	ASSERT_EQ(efi_file_name(long_name, "initrd=", 0, buf.name), 1);
	EXPECT_EQ(buf.name[EFI_FILE_NAME_MAX - 1], 0);
	EXPECT_EQ(buf.name[EFI_FILE_NAME_MAX - 2], 'e');

	char longer[sizeof(long_name) + 1];
	memcpy(longer, long_name, sizeof(long_name) - 1);
	longer[sizeof(long_name) - 1] = 'f';
	longer[sizeof(long_name)] = '\0';
	memset(&buf, 0x5a, sizeof(buf));
	EXPECT_EQ(efi_file_name(longer, "initrd=", 0, buf.name), -1);
	for (efi_char16_t g : buf.guard)
		EXPECT_EQ(g, 0x5a5a);
	EXPECT_TRUE(strstr(fake.out, "File name too long") != nullptr);
}

static const struct {
	const char *cmdline;
	bool quiet, nokaslr, nosoftreserve;
} option_cases[] = {
	{ "nokaslr", false, true, false },
	{ "root=/dev/vda quiet", true, false, false },
	{ "xnokaslr noquiet", false, false, false },
	{ "efi=nochunk,nosoftreserve", false, false, true },
	{ "efi=nochunk nosoftreserve", false, false, false },
	{ "efi=debug,nosoftreserve,nochunk nokaslr", false, true, true },
	{ "efi=nosoftreservex", false, false, false },
};

KTEST_TABLE(efi_stub, options, option_cases, c)
{
	fake_firmware fw;
	efi_parse_options(c.cmdline);
	EXPECT_EQ(efi_stub_quiet, c.quiet);
	EXPECT_EQ(efi_stub_nokaslr, c.nokaslr);
	EXPECT_EQ(efi_stub_nosoftreserve, c.nosoftreserve);
}

static const struct {
	efi_char16_t in[8];
	unsigned size; /* bytes of load options */
	const char *out;
} cmdline_cases[] = {
	{ { 'a', ' ', 'b' }, 6, "a b" },
	{ { 'a', 'b', 'c' }, 4, "ab" },			/* the length given ends it */
	{ { 'a', '\n', 'b' }, 6, "a" },			/* so does a line feed */
	{ { 0xe9, 0x20ac }, 4, "\xc3\xa9\xe2\x82\xac" },
	{ { 0xd83d, 0xde00, 'x' }, 6, "\xf0\x9f\x98\x80x" },	/* a surrogate pair */
	{ { 0xde00, 'x', 0xd83d }, 6, "\xef\xbf\xbdx\xef\xbf\xbd" },	/* unpaired ones */
	{ {}, 0, "" },
};

KTEST_TABLE(efi_stub, command_line_to_utf8, cmdline_cases, c)
{
	// A fake region for the command-line allocation, in the kernel's own memory.
	void *block = kmalloc(2 * EFI_ALLOC_ALIGN, GFP_KERNEL);
	ASSERT_TRUE(block != nullptr);
	unsigned long start = reinterpret_cast<unsigned long>(block);
	efi_memory_desc_t md = { EFI_CONVENTIONAL_MEMORY, 0, start, 0, 2 * EFI_ALLOC_ALIGN >> EFI_PAGE_SHIFT, EFI_MEMORY_WB };
	fake_firmware fw(&md, 1);
	efi_loaded_image_t image = {};
	image.load_options = const_cast<efi_char16_t *>(c.in);
	image.load_options_size = c.size;
	int size = -1;
	char *out = efi_convert_cmdline(&image, &size);
	ASSERT_TRUE(out != nullptr);
	EXPECT_GE(reinterpret_cast<unsigned long>(out), start);
	EXPECT_STREQ(out, c.out);
	EXPECT_EQ(static_cast<unsigned long>(size), strlen(c.out));
	kfree(block);
}

/* Firmware descriptors larger than 40 bytes, and a map that leaves too little slack. */
KTEST(efi_stub, memory_map_grows_until_it_has_slack)
{
	static efi_memory_desc_t descs[30];
	for (unsigned i = 0; i < ARRAY_SIZE(descs); i++)
		descs[i] = { EFI_CONVENTIONAL_MEMORY, 0, 0x40000000UL + i * 0x100000, 0, 0x100, EFI_MEMORY_WB };
	fake_firmware fw(descs, ARRAY_SIZE(descs), 48);

	efi_memory_desc_t *map = nullptr;
	unsigned long map_size, desc_size, buff_size, key = 0;
	u32 ver = 0;
	efi_boot_memmap bm = { &map, &map_size, &desc_size, &ver, &key, &buff_size };
	ASSERT_EQ(efi_get_memory_map(&bm), EFI_SUCCESS);
	EXPECT_GE(fake.get_map_calls, 2);
	EXPECT_EQ(desc_size, 48UL);
	EXPECT_EQ(map_size, 30 * 48UL);
	EXPECT_GE(buff_size - map_size, EFI_MMAP_NR_SLACK_SLOTS * 48UL);
	EXPECT_EQ(key, 42UL);
	EXPECT_EQ(ver, 1U);
	EXPECT_EQ(efi_desc_at(map, desc_size, 29)->phys_addr, 0x40000000UL + 29 * 0x100000);
	kfree(map);
}

static const efi_memory_desc_t random_map[] = {
	{ EFI_CONVENTIONAL_MEMORY, 0, 0x40000000, 0, 0x1000, EFI_MEMORY_WB },			/* 16 MB: 8 slots */
	{ EFI_LOADER_DATA, 0, 0x41000000, 0, 0x400, EFI_MEMORY_WB },				/* taken */
	{ EFI_CONVENTIONAL_MEMORY, 0, 0x41400000, 0, 0x800, EFI_MEMORY_WB | EFI_MEMORY_SP },	/* 8 MB soft-reserved: 4 */
	{ EFI_CONVENTIONAL_MEMORY, 0, 0x80010000, 0, 0x610, EFI_MEMORY_WB },			/* unaligned start: 2 */
	{ EFI_CONVENTIONAL_MEMORY, 0, 0x90000000, 0, 0x100, EFI_MEMORY_WB },			/* 1 MB: none */
};

static const struct {
	unsigned long seed;
	bool nosoftreserve;
	unsigned long addr;
} random_cases[] = {
	{ 0x0, false, 0x40000000 },
	{ 0x80000000, false, 0x40a00000 },		/* slot 5 of 10 */
	{ 0xcccccccd, false, 0x80200000 },		/* slot 8: first of the unaligned region */
	{ 0xffffffff, false, 0x80400000 },		/* the last slot */
	{ 0x12345678ffffffff, false, 0x80400000 },	/* only the low 32 bits count */
	{ 0x9999999a, true, 0x41400000 },		/* slot 8 of 14: soft-reserved memory allowed */
	{ 0x80000000, true, 0x40e00000 },
};

KTEST_TABLE(efi_stub, random_placement, random_cases, c)
{
	fake_firmware fw(random_map, ARRAY_SIZE(random_map));
	efi_stub_nosoftreserve = c.nosoftreserve;
	unsigned long addr = 0;
	ASSERT_EQ(efi_random_alloc(0x200000, EFI_KIMG_ALIGN, &addr, c.seed, EFI_LOADER_DATA,
				   EFI_RANDOM_ALLOC_LIMIT), EFI_SUCCESS);
	EXPECT_EQ(addr, c.addr);
	ASSERT_EQ(fake.nr_allocs, 1);
	EXPECT_EQ(fake.alloc_addr[0], c.addr);
}

/* A limit below every slot leaves nothing: the caller falls back. */
KTEST(efi_stub, random_placement_without_slot_is_not_found)
{
	fake_firmware fw(random_map, ARRAY_SIZE(random_map));
	unsigned long addr = 0;
	EXPECT_EQ(efi_random_alloc(0x200000, EFI_KIMG_ALIGN, &addr, 1, EFI_LOADER_DATA, 0x3fffffff),
		  EFI_NOT_FOUND);
	EXPECT_EQ(fake.nr_allocs, 0);
}

/* Runtime regions get 64 KB-granular virtual addresses from 512 MB on, in physical order. */
KTEST(efi_stub, runtime_virtual_map)
{
	const u64 rt = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;
	efi_memory_desc_t map[] = {
		{ 6, 0, 0x50000000, 0, 0x200, rt },			/* 2 MB, 2 MB-aligned */
		{ 7, 0, 0x48000000, 0, 0x100, EFI_MEMORY_WB },		/* not runtime */
		{ 5, 0, 0x40020000, 0, 0x10, rt },			/* follows the next one */
		{ 5, 0, 0x40010000, 0, 0x10, rt },
		{ 6, 0, 0x60001000, 0, 0x1, rt },			/* 4 KB phase */
		{ 6, 0, 0x60002000, 0, 0x1, EFI_MEMORY_RUNTIME | 0x1 },	/* adjacent, other cacheability */
	};
	efi_memory_desc_t runtime[ARRAY_SIZE(map)];
	ASSERT_EQ(efi_build_virtual_map(map, sizeof(map), sizeof(map[0]), runtime), 5);

	static const u64 want[][2] = {
		{ 0x40010000, 0x20000000 }, { 0x40020000, 0x20010000 }, { 0x50000000, 0x20200000 },
		{ 0x60001000, 0x20401000 }, { 0x60002000, 0x20412000 },
	};
	for (unsigned i = 0; i < ARRAY_SIZE(want); i++) {
		EXPECT_EQ(runtime[i].phys_addr, want[i][0]);
		EXPECT_EQ(runtime[i].virt_addr, want[i][1]);
	}
}

/* A variable the fake firmware answers: its status, its byte and its attributes. */
struct fake_var {
	efi_status_t status;
	u8 value;
	u32 attr;
};
static fake_var fake_vars[3]; /* SecureBoot, SetupMode, MokSBState */

static efi_status_t fake_get_variable(const efi_char16_t *name, const efi_guid_t *, u32 *attr,
				      unsigned long *size, void *data)
{
	const fake_var &v = fake_vars[name[0] == 'M' ? 2 : name[2] == 't' ? 1 : 0];
	if (v.status != EFI_SUCCESS)
		return v.status;
	if (*size < 1)
		return EFI_BUFFER_TOO_SMALL;
	*size = 1;
	*static_cast<u8 *>(data) = v.value;
	if (attr)
		*attr = v.attr;
	return EFI_SUCCESS;
}

static const struct {
	fake_var vars[3];
	efi_secureboot state;
} secureboot_cases[] = {
	{ { { EFI_NOT_FOUND, 0, 0 }, {}, {} }, EFI_SECUREBOOT_DISABLED },
	{ { { EFI_SUCCESS, 1, 0 }, { EFI_SUCCESS, 0, 0 }, { EFI_NOT_FOUND, 0, 0 } }, EFI_SECUREBOOT_ENABLED },
	{ { { EFI_SUCCESS, 0, 0 }, { EFI_SUCCESS, 0, 0 }, { EFI_NOT_FOUND, 0, 0 } }, EFI_SECUREBOOT_DISABLED },
	{ { { EFI_SUCCESS, 1, 0 }, { EFI_SUCCESS, 1, 0 }, { EFI_NOT_FOUND, 0, 0 } }, EFI_SECUREBOOT_DISABLED },
	/* shim's own switch, only when the OS could not have set it */
	{ { { EFI_SUCCESS, 1, 0 }, { EFI_SUCCESS, 0, 0 }, { EFI_SUCCESS, 1, 0 } }, EFI_SECUREBOOT_DISABLED },
	{ { { EFI_SUCCESS, 1, 0 }, { EFI_SUCCESS, 0, 0 }, { EFI_SUCCESS, 1, EFI_VARIABLE_RUNTIME_ACCESS } },
	  EFI_SECUREBOOT_ENABLED },
	{ { { EFI_UNSUPPORTED, 0, 0 }, {}, {} }, EFI_SECUREBOOT_UNKNOWN },
	{ { { EFI_SUCCESS, 1, 0 }, { EFI_UNSUPPORTED, 0, 0 }, {} }, EFI_SECUREBOOT_UNKNOWN },
};

KTEST_TABLE(efi_stub, secure_boot_state, secureboot_cases, c)
{
	fake_firmware fw;
	efi_runtime_services_t rt = {};
	rt.get_variable = fake_get_variable;
	fw.st.runtime = &rt;
	memcpy(fake_vars, c.vars, sizeof(fake_vars));
	EXPECT_EQ(efi_secureboot_state(), c.state);
}
