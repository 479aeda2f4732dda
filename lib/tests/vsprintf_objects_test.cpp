/*
 * The %p forms of network addresses and kernel objects: IPv4 and IPv6
 * addresses bare and in socket addresses, MAC addresses, UUIDs,
 * resources, directory entries and files, block devices and clocks (the
 * entries and devices are hand-built records).
 */
#include <tovek/blkdev.h>
#include <tovek/dcache.h>
#include <tovek/fs.h>
#include <tovek/ioport.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <uapi/tovek/in.h>
#include <uapi/tovek/in6.h>
#include "format_call.h"

namespace {

constexpr auto format = call_with_args<char, vsnprintf>;

constexpr __be16 be16(u16 v)
{
	return __builtin_bswap16(v);
}

constexpr __be32 be32(u32 v)
{
	return __builtin_bswap32(v);
}

/* An IPv6 address from its eight words. */
constexpr struct in6_addr in6(u16 w0, u16 w1, u16 w2, u16 w3, u16 w4, u16 w5, u16 w6, u16 w7)
{
	struct in6_addr a = {};
	const u16 w[8] = { w0, w1, w2, w3, w4, w5, w6, w7 };
	for (int i = 0; i < 8; i++)
		a.in6_u.u6_addr16[i] = be16(w[i]);
	return a;
}

const u8 ip4[4] = { 192, 168, 1, 1 };
const struct in6_addr loopback = in6(0, 0, 0, 0, 0, 0, 0, 1);
const struct in6_addr any = in6(0, 0, 0, 0, 0, 0, 0, 0);
const struct in6_addr two_runs = in6(0x2001, 0xdb8, 0, 0, 1, 0, 0, 1);
const struct in6_addr single_zeros = in6(0x2001, 0xdb8, 0, 1, 0, 1, 0, 1);
const struct in6_addr mapped = in6(0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001);
const struct in6_addr isatap = in6(0xfe80, 0, 0, 0, 0, 0x5efe, 0xc000, 0x0201);
const struct in6_addr trailing = in6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 0);
const struct in6_addr short_words = in6(0xabc, 0xab, 0xa, 0, 0x1000, 0, 0, 0x10);

const struct sockaddr_in6 sa6 = {
	.sin6_family = AF_INET6,
	.sin6_port = be16(443),
	.sin6_flowinfo = be32(0xf1234567),	// the top four bits are not shown
	.sin6_addr = in6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1),
	.sin6_scope_id = 3,
};
const struct sockaddr_in sa4 = {
	.sin_family = AF_INET,
	.sin_port = be16(443),
	.sin_addr = { be32(0xc0000201) },	// 192.0.2.1
	.__pad = {},
};
const struct sockaddr sa_unix = { .sa_family = AF_UNIX, .sa_data = {} };

const u8 mac[6] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55 };
const u8 uuid[16] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };

struct form_case {
	const char *fmt;
	const void *arg;
	const char *text;
};

#define BAD(v) reinterpret_cast<const void *>(static_cast<long>(v))

const struct form_case net_cases[] = {
	{ "%pI4", ip4, "192.168.1.1" },
	{ "%pi4", ip4, "192.168.001.001" },
	{ "%pI4h", ip4, "1.1.168.192" },
	{ "%pI4l", ip4, "1.1.168.192" },
	{ "%pI4n", ip4, "192.168.1.1" },
	{ "%pI4b", ip4, "192.168.1.1" },
	{ "%pi4h", ip4, "001.001.168.192" },
	{ "%16pI4|", ip4, "     192.168.1.1|" },
	{ "%pI4", nullptr, "(null)" },
	{ "%pI4", BAD(-22), "(efault)" },

	{ "%pI6c", &loopback, "::1" },
	{ "%pI6c", &any, "::" },
	{ "%pI6c", &two_runs, "2001:db8::1:0:0:1" },
	{ "%pI6c", &single_zeros, "2001:db8:0:1:0:1:0:1" },
	{ "%pI6c", &mapped, "::ffff:10.0.0.1" },
	{ "%pI6c", &isatap, "fe80::5efe:192.0.2.1" },
	{ "%pI6c", &trailing, "2001:db8:1::" },
	{ "%pI6c", &short_words, "abc:ab:a:0:1000::10" },
	{ "%pI6", &mapped, "0000:0000:0000:0000:0000:ffff:0a00:0001" },
	{ "%pi6", &mapped, "00000000000000000000ffff0a000001" },
	{ "%pi6c", &mapped, "00000000000000000000ffff0a000001" },	// compression is I6c only
	{ "%-6pI6c|", &loopback, "::1   |" },

	{ "%pISpc", &sa6, "[2001:db8::1]:443" },
	{ "%pISc", &sa6, "2001:db8::1" },
	{ "%pIS", &sa6, "2001:0db8:0000:0000:0000:0000:0000:0001" },
	{ "%pISpfsc", &sa6, "[2001:db8::1]:443/19088743%3" },
	{ "%pISsc", &sa6, "[2001:db8::1]%3" },
	{ "%piSpc", &sa6, "[20010db8000000000000000000000001]:443" },
	{ "%pISp", &sa4, "192.0.2.1:443" },
	{ "%pIS", &sa4, "192.0.2.1" },
	{ "%piS", &sa4, "192.000.002.001" },
	{ "%pISph", &sa4, "1.2.0.192:443" },
	{ "%pIShn", &sa4, "192.0.2.1" },	// the last byte order given wins
	{ "%pIS", &sa_unix, "(einval)" },
	{ "%pISp", nullptr, "(null)" },
	{ "%pIx", ip4, "(%pI?)" },
	{ "%pI", ip4, "(%pI?)" },
	{ "%pix", ip4, "(%pi?)" },

	{ "%pM", mac, "00:11:22:33:44:55" },
	{ "%pMF", mac, "00-11-22-33-44-55" },
	{ "%pMR", mac, "55:44:33:22:11:00" },
	{ "%pm", mac, "001122334455" },
	{ "%pmR", mac, "554433221100" },
	{ "%pM", nullptr, "(null)" },

	{ "%pUl", uuid, "03020100-0504-0706-0809-0a0b0c0d0e0f" },
	{ "%pUL", uuid, "03020100-0504-0706-0809-0A0B0C0D0E0F" },
	{ "%pUb", uuid, "00010203-0405-0607-0809-0a0b0c0d0e0f" },
	{ "%pUB", uuid, "00010203-0405-0607-0809-0A0B0C0D0E0F" },
	{ "%pU", uuid, "00010203-0405-0607-0809-0a0b0c0d0e0f" },
	{ "%pU", BAD(4096), "(efault)" },
};

KTEST_TABLE(ptr_objects, network_forms, net_cases, c)
{
	char buf[80];

	EXPECT_EQ(format(buf, sizeof(buf), c.fmt, c.arg), static_cast<int>(strlen(c.text)));
	EXPECT_STREQ(buf, c.text);
}

/*
 * The port of a socket address is printed under the directive's own
 * spec into a short local text: a huge width must cut that text, not
 * run past it.
 */
KTEST(ptr_objects, socket_address_width_stays_in_bounds)
{
	static char buf[512];

	// The local text holds the address, ':' and what fits of the padded port.
	EXPECT_EQ(format(buf, sizeof(buf), "%300pISp", &sa4), 300);
	ASSERT_EQ(strlen(buf), 300UL);
	const char *addr = strstr(buf, "192.0.2.1:");
	ASSERT_TRUE(addr);
	EXPECT_EQ(strspn(buf, " "), static_cast<size_t>(addr - buf));
	EXPECT_EQ(strspn(addr + 10, " "), strlen(addr + 10));
	EXPECT_LT(strlen(addr), 24UL);

	EXPECT_EQ(format(buf, sizeof(buf), "%400pISpfsc", &sa6), 400);
	ASSERT_EQ(strlen(buf), 400UL);
	addr = strstr(buf, "[2001:db8::1]:");
	ASSERT_TRUE(addr);
	EXPECT_EQ(strspn(buf, " "), static_cast<size_t>(addr - buf));
	EXPECT_EQ(strspn(addr + 14, " "), strlen(addr + 14));

	// The port takes the directive's spec too, then the whole text does.
	EXPECT_EQ(format(buf, sizeof(buf), "%-8pISp|", &sa4), 19);
	EXPECT_STREQ(buf, "192.0.2.1:443     |");
}

const struct resource unassigned = { .start = 0, .end = 0xfff, .flags = IORES_FLAG_MEM | IORES_FLAG_UNSET };
const struct resource irq5 = { .start = 5, .end = 5, .flags = IORES_FLAG_IRQ };
const struct resource pref64 = { .start = 0x10000000, .end = 0x1fffffff,
				 .flags = IORES_FLAG_MEM | IORES_FLAG_PREFETCH | IORES_FLAG_MEM_64 };
const struct resource io = { .start = 0x1000, .end = 0x10ff, .flags = IORES_FLAG_IO };
const struct resource bus = { .start = 0, .end = 0xff, .flags = IORES_FLAG_BUS };
const struct resource dma = { .start = 3, .end = 3, .flags = IORES_FLAG_DMA };
const struct resource window = { .start = 0, .end = 0xffff,
				 .flags = IORES_FLAG_MEM | IORES_FLAG_WINDOW | IORES_FLAG_DISABLED };
const struct resource untyped = { .start = 0x20, .end = 0x20, .flags = 0 };
const struct resource huge = { .start = 0xffffffffffff0000ULL, .end = 0xffffffffffffffffULL,
			       .flags = IORES_FLAG_MEM | IORES_FLAG_MEM_64 | IORES_FLAG_PREFETCH |
					IORES_FLAG_WINDOW | IORES_FLAG_DISABLED | 0x8000000000000000UL };

const struct form_case resource_cases[] = {
	{ "%pR", &unassigned, "[mem size 0x00001000]" },
	{ "%pr", &unassigned, "[mem 0x00000000-0x00000fff flags 0x20000200]" },
	{ "%pr", &irq5, "[irq 5 flags 0x400]" },
	{ "%pR", &irq5, "[irq 5]" },
	{ "%pR", &pref64, "[mem 0x10000000-0x1fffffff 64bit pref]" },
	{ "%pR", &io, "[io  0x1000-0x10ff]" },
	{ "%pR", &bus, "[bus 00-ff]" },
	{ "%pR", &dma, "[dma 3]" },
	{ "%pR", &window, "[mem 0x00000000-0x0000ffff window disabled]" },
	{ "%pR", &untyped, "[??? 0x00000020 flags 0x0]" },
	{ "%pR", &huge, "[mem 0xffffffffffff0000-0xffffffffffffffff 64bit pref window disabled]" },
	{ "%pr", &huge, "[mem 0xffffffffffff0000-0xffffffffffffffff flags 0x8000000010302200]" },
	{ "%10pR|", &irq5, "   [irq 5]|" },
	{ "%pR", nullptr, "(null)" },
};

KTEST_TABLE(ptr_objects, resources, resource_cases, c)
{
	char buf[96];

	EXPECT_EQ(format(buf, sizeof(buf), c.fmt, c.arg), static_cast<int>(strlen(c.text)));
	EXPECT_STREQ(buf, c.text);
}

/* The root is its own parent and is named "/". */
struct dentry root_entry = { &root_entry, { reinterpret_cast<const unsigned char *>("/") } };
struct dentry usr_entry = { &root_entry, { reinterpret_cast<const unsigned char *>("usr") } };
struct dentry bin_entry = { &usr_entry, { reinterpret_cast<const unsigned char *>("bin") } };
struct dentry orphan_entry = { reinterpret_cast<struct dentry *>(4096),
			       { reinterpret_cast<const unsigned char *>("lost") } };
const struct file bin_file = { { &bin_entry } };

const struct form_case dentry_cases[] = {
	{ "%pd", &bin_entry, "bin" },
	{ "%pd2", &bin_entry, "usr/bin" },
	{ "%pd3", &bin_entry, "/usr/bin" },
	{ "%pd4", &bin_entry, "/usr/bin" },	// the root contributes an empty first name
	{ "%pd5", &bin_entry, "bin" },		// depth 5 is not a depth: the letter ends the form
	{ "%pd2", &usr_entry, "/usr" },
	{ "%pd", &root_entry, "/" },
	{ "%pd4", &root_entry, "/" },
	{ "%.5pd2|", &bin_entry, "usr/b|" },
	{ "%10pd2|", &bin_entry, "   usr/bin|" },
	{ "%-10pd|", &bin_entry, "bin       |" },
	{ "%pd", nullptr, "(null)" },
	{ "%pd2", &orphan_entry, "(efault)" },	// every parent is checked
	{ "%pd", &orphan_entry, "lost" },
	{ "%pD", &bin_file, "bin" },
	{ "%pD4", &bin_file, "/usr/bin" },
	{ "%pD", nullptr, "(null)" },
};

KTEST_TABLE(ptr_objects, directory_entries, dentry_cases, c)
{
	char buf[64];

	EXPECT_EQ(format(buf, sizeof(buf), c.fmt, c.arg), static_cast<int>(strlen(c.text)));
	EXPECT_STREQ(buf, c.text);
}

struct gendisk mmc = { "mmcblk0" }, sda = { "sda" }, nvme = { "nvme0n1" }, unnamed = { "" };
struct gendisk full_name;	// 32 characters, no terminator in the array
const struct {
	struct gendisk *disk;
	u8 partno;
	const char *fmt;
	const char *text;
} bdev_cases[] = {
	{ &mmc, 3, "%pg", "mmcblk0p3" },
	{ &mmc, 0, "%pg", "mmcblk0" },
	{ &sda, 0, "%pg", "sda" },
	{ &sda, 1, "%pg", "sda1" },
	{ &nvme, 2, "%pg", "nvme0n1p2" },
	{ &unnamed, 1, "%pg", "1" },
	{ &full_name, 0, "%pg", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" },
	{ nullptr, 1, "%pg", "(null)" },
};

KTEST_TABLE(ptr_objects, block_devices, bdev_cases, c)
{
	char buf[64];
	struct block_device bdev = { c.disk, c.partno };

	memset(full_name.disk_name, 'a', sizeof(full_name.disk_name));
	EXPECT_EQ(format(buf, sizeof(buf), c.fmt, &bdev), static_cast<int>(strlen(c.text)));
	EXPECT_STREQ(buf, c.text);
}

KTEST(ptr_objects, unusable_object_pointers)
{
	char buf[32];

	format(buf, sizeof(buf), "%pg", nullptr);
	EXPECT_STREQ(buf, "(null)");
	format(buf, sizeof(buf), "%pC", nullptr);
	EXPECT_STREQ(buf, "(null)");
	format(buf, sizeof(buf), "%pCn", BAD(-12));
	EXPECT_STREQ(buf, "(efault)");
	format(buf, sizeof(buf), "%10pC|", BAD(16));
	EXPECT_STREQ(buf, "  (efault)|");
}

} // namespace
