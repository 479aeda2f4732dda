/* UUIDs in their 36-character text form. */
#pragma once

#define UUID_STRING_LEN 36

extern "C" {
/* Whether the first 36 characters are hex pairs with hyphens at 8, 13, 18 and 23. */
bool uuid_is_valid(const char *uuid);
}
