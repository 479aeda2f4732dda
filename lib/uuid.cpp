/* UUIDs and GUIDs: their text form, and version 4 generation. */
#include <tovek/ctype.h>
#include <tovek/errno.h>
#include <tovek/hexdump.h>
#include <tovek/random.h>
#include <tovek/string.h>
#include <tovek/uuid.h>

extern "C" {

const guid_t guid_null = {};
const uuid_t uuid_null = {};
const u8 guid_index[16] = { 3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15 };
const u8 uuid_index[16] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };

bool uuid_is_valid(const char *uuid)
{
	// A shorter string fails at its terminator, before anything past it is read.
	for (unsigned int i = 0; i < UUID_STRING_LEN; i++) {
		if (i == 8 || i == 13 || i == 18 || i == 23) {
			if (uuid[i] != '-')
				return false;
		} else if (!isxdigit(uuid[i])) {
			return false;
		}
	}
	return true;
}

} // extern "C"

namespace {

/* Where each byte's hex pair starts in the text form. */
constexpr u8 si[16] = { 0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34 };

int parse(const char *uuid, const u8 index[16], u8 *b)
{
	if (!uuid_is_valid(uuid))
		return -EINVAL;
	for (int i = 0; i < 16; i++)
		b[index[i]] = static_cast<u8>(hex_to_bin(static_cast<unsigned char>(uuid[si[i]])) << 4 |
					      hex_to_bin(static_cast<unsigned char>(uuid[si[i] + 1])));
	return 0;
}

/* Version 4 (random) in the byte that holds the version field, and the RFC 4122 variant. */
void make_v4(u8 *b, int version_byte)
{
	b[version_byte] = static_cast<u8>((b[version_byte] & 0x0f) | 0x40);
	b[8] = static_cast<u8>((b[8] & 0x3f) | 0x80);
}

/*
 * PENDING(random): prandom_bytes, the fast pseudo-random generator seeded
 * from the random pools. The kernel generator stands in: slower, never
 * weaker.
 */
void prandom_fill(void *buf, size_t len)
{
	get_random_bytes(buf, static_cast<int>(len));
}

} // namespace

extern "C" {

int guid_parse(const char *uuid, guid_t *u)
{
	return parse(uuid, guid_index, u->b);
}

int uuid_parse(const char *uuid, uuid_t *u)
{
	return parse(uuid, uuid_index, u->b);
}

void generate_random_uuid(unsigned char uuid[16])
{
	get_random_bytes(uuid, 16);
	make_v4(uuid, 6);
}

void uuid_gen(uuid_t *u)
{
	prandom_fill(u->b, sizeof(u->b));
	make_v4(u->b, 6);
}

/* The GUID's third field is little-endian: its version nibble is in byte 7. */
void guid_gen(guid_t *u)
{
	prandom_fill(u->b, sizeof(u->b));
	make_v4(u->b, 7);
}

} // extern "C"
