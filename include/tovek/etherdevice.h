/* Ethernet addresses. */
#pragma once

#include <tovek/types.h>

#define ETH_ALEN 6

extern "C" {
/*
 * true, with the 6 bytes in mac, when s starts with six hex pairs joined
 * by ':' (what follows them is ignored); false with mac untouched.
 */
bool mac_pton(const char *s, u8 *mac);
}
