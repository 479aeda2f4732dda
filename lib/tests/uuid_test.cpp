/* UUIDs and GUIDs: validation, parsing in both byte orders, and the version 4 bits. */
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/string.h>
#include <tovek/uuid.h>

namespace {

const struct {
	const char *text;
	bool valid;
} validity_cases[] = {
	{ "00112233-4455-6677-8899-aabbccddeeff", true },
	{ "00112233-4455-6677-8899-AABBCCDDEEFF", true },
	{ "00112233-4455-6677-8899-aabbccddeeffjunk", true },	// only 36 characters are read
	{ "001122334-455-6677-8899-aabbccddeeff", false },	// hyphen at 9, not 8
	{ "00112233-4455-6677-8899-aabbccddeef", false },	// 35 characters
	{ "00112233-4455-6677-8899-aabbccddeefg", false },
	{ "00112233:4455-6677-8899-aabbccddeeff", false },
	{ "", false },
};

KTEST_TABLE(uuid, is_valid_checks_the_text_form, validity_cases, c)
{
	EXPECT_EQ(uuid_is_valid(c.text), c.valid);
}

const char sample[] = "00112233-4455-6677-8899-aabbccddeeff";

KTEST(uuid, guid_parse_swaps_the_first_three_fields)
{
	const u8 want[16] = { 0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
			      0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff };
	guid_t g;

	ASSERT_EQ(guid_parse(sample, &g), 0);
	EXPECT_EQ(memcmp(g.b, want, 16), 0);
}

KTEST(uuid, uuid_parse_keeps_text_order)
{
	const u8 want[16] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
			      0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff };
	uuid_t u;

	ASSERT_EQ(uuid_parse(sample, &u), 0);
	EXPECT_EQ(memcmp(u.b, want, 16), 0);
}

KTEST(uuid, refused_text_leaves_the_value)
{
	uuid_t u;
	guid_t g;

	memset(&u, 0x5a, sizeof(u));
	memset(&g, 0x5a, sizeof(g));
	EXPECT_EQ(uuid_parse("00112233-4455-6677-8899-aabbccddeefX", &u), -EINVAL);
	EXPECT_EQ(guid_parse("00112233-4455", &g), -EINVAL);
	for (int i = 0; i < 16; i++) {
		EXPECT_EQ(u.b[i], 0x5a);
		EXPECT_EQ(g.b[i], 0x5a);
	}
}

/* Version 4 in the byte that holds the version field, the RFC 4122 variant in byte 8. */
KTEST(uuid, generated_values_carry_version_and_variant)
{
	u8 a[16], b[16];

	for (int i = 0; i < 8; i++) {
		uuid_t u;
		guid_t g;

		generate_random_uuid(a);
		EXPECT_EQ(a[6] & 0xf0, 0x40);
		EXPECT_EQ(a[8] & 0xc0, 0x80);
		uuid_gen(&u);
		EXPECT_EQ(u.b[6] & 0xf0, 0x40);
		EXPECT_EQ(u.b[8] & 0xc0, 0x80);
		guid_gen(&g);
		EXPECT_EQ(g.b[7] & 0xf0, 0x40);
		EXPECT_EQ(g.b[8] & 0xc0, 0x80);
	}
	generate_random_uuid(b);
	EXPECT_NE(memcmp(a, b, 16), 0);
}

} // namespace
