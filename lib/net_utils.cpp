/* Parsing of network addresses written as text. */
#include <tovek/ctype.h>
#include <tovek/etherdevice.h>
#include <tovek/hexdump.h>

extern "C" bool mac_pton(const char *s, u8 *mac)
{
	// Checked whole before mac is written, so a refused text leaves it as it was.
	// A short string fails at its terminator, which is neither a digit nor ':'.
	for (int i = 0; i < ETH_ALEN; i++) {
		if (!isxdigit(s[i * 3]) || !isxdigit(s[i * 3 + 1]))
			return false;
		if (i != ETH_ALEN - 1 && s[i * 3 + 2] != ':')
			return false;
	}
	for (int i = 0; i < ETH_ALEN; i++)
		mac[i] = static_cast<u8>(hex_to_bin(static_cast<unsigned char>(s[i * 3])) << 4 |
					 hex_to_bin(static_cast<unsigned char>(s[i * 3 + 1])));
	return true;
}
