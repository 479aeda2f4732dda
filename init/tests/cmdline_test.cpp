/* The command line as start-up received and kept it, and the initrd range. */
#include <tovek/init.h>
#include <asm/memory.h>
#include <tovek/ktest.h>
#include <tovek/libfdt.h>
#include <tovek/of_fdt.h>
#include <tovek/string.h>

KTEST(cmdline, copies_match_the_device_tree)
{
	const void *fdt = initial_boot_params;
	int node = fdt_path_offset(fdt, "/chosen");
	ASSERT_TRUE(node >= 0);
	const char *bootargs = static_cast<const char *>(fdt_getprop(fdt, node, "bootargs", nullptr));
	ASSERT_TRUE(bootargs != nullptr);
	EXPECT_STREQ(boot_command_line, bootargs);
	EXPECT_STREQ(saved_command_line, bootargs);
	EXPECT_TRUE(IS_ALIGNED(reinterpret_cast<unsigned long>(saved_command_line), 64));

	unsigned long long len;
	if (ktest_param_ull("ktest.expect.cmdline_len", &len)) {
		EXPECT_EQ(strlen(bootargs), len);
		EXPECT_EQ(strlen(saved_command_line), len);
	}
}

KTEST(cmdline, initrd_range_from_chosen)
{
	unsigned long long start, size;
	if (!ktest_param_ull("ktest.expect.initrd_size", &size)) {
		EXPECT_EQ(initrd_start, 0ULL);
		return;
	}
	// Several files the EFI stub loaded make one range; where it put them
	// is its own choice, so a UEFI boot gives no start.
	ASSERT_TRUE(initrd_start != 0);
	EXPECT_EQ(initrd_end - initrd_start, size);
	if (!ktest_param_ull("ktest.expect.initrd_start", &start))
		return;
	// The boot memory set-up has made them linear-map addresses.
	EXPECT_EQ(__lm_to_phys(initrd_start), start);
	EXPECT_EQ(__lm_to_phys(initrd_end), start + size);
}
