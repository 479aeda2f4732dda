/*
 * UUIDs and GUIDs: 16 bytes each. A UUID's text form shows its bytes in
 * order; a GUID's shows its first three fields (4, 2 and 2 bytes)
 * little-endian, as firmware stores them.
 */
#pragma once

#include <tovek/types.h>

#define UUID_SIZE 16
#define UUID_STRING_LEN 36

typedef struct {
	u8 b[UUID_SIZE];
} guid_t;

typedef struct {
	u8 b[UUID_SIZE];
} uuid_t;

extern "C" {
extern const guid_t guid_null;
extern const uuid_t uuid_null;
/* Text byte i is stored at index[i]. */
extern const u8 guid_index[16];
extern const u8 uuid_index[16];

/* Whether the first 36 characters are hex pairs with hyphens at 8, 13, 18 and 23. */
bool uuid_is_valid(const char *uuid);
/* 0, or -EINVAL for text that is not a UUID (u is then untouched). */
int guid_parse(const char *uuid, guid_t *u);
int uuid_parse(const char *uuid, uuid_t *u);

/* A version 4 UUID from the kernel random generator. */
void generate_random_uuid(unsigned char uuid[16]);
/* Version 4 from the fast pseudo-random generator: not for secrets. */
void guid_gen(guid_t *u);
void uuid_gen(uuid_t *u);
}
