/*
 * The ISO 8859-1 character-class table, built at compile time from the
 * ranges below so that no entry is typed by hand.
 */
#include <tovek/ctype.h>

namespace {

struct class_range {
	unsigned char first, last, bits;
};

constexpr class_range latin1_ranges[] = {
	{ 0x00, 0x08, CT_CNTRL },
	{ 0x09, 0x0d, CT_CNTRL | CT_SPACE },
	{ 0x0e, 0x1f, CT_CNTRL },
	{ 0x20, 0x20, CT_SPACE | CT_HARD_SPACE },
	{ 0x21, 0x2f, CT_PUNCT },
	{ 0x30, 0x39, CT_DIGIT },
	{ 0x3a, 0x40, CT_PUNCT },
	{ 0x41, 0x46, CT_UPPER | CT_HEX },
	{ 0x47, 0x5a, CT_UPPER },
	{ 0x5b, 0x60, CT_PUNCT },
	{ 0x61, 0x66, CT_LOWER | CT_HEX },
	{ 0x67, 0x7a, CT_LOWER },
	{ 0x7b, 0x7e, CT_PUNCT },
	{ 0x7f, 0x7f, CT_CNTRL },
	// 0x80-0x9f: the C1 controls belong to no class.
	{ 0xa0, 0xa0, CT_SPACE | CT_HARD_SPACE },
	{ 0xa1, 0xbf, CT_PUNCT },
	{ 0xc0, 0xd6, CT_UPPER },
	{ 0xd7, 0xd7, CT_PUNCT },	// multiplication sign
	{ 0xd8, 0xde, CT_UPPER },
	{ 0xdf, 0xf6, CT_LOWER },
	{ 0xf7, 0xf7, CT_PUNCT },	// division sign
	{ 0xf8, 0xff, CT_LOWER },
};

constexpr unsigned char classes_of(unsigned int c)
{
	for (const class_range &r : latin1_ranges)
		if (c >= r.first && c <= r.last)
			return r.bits;
	return 0;
}

// The ranges must not overlap: one character, one entry.
constexpr bool ranges_are_disjoint()
{
	for (unsigned int c = 0; c < 256; c++) {
		int hits = 0;
		for (const class_range &r : latin1_ranges)
			hits += c >= r.first && c <= r.last;
		if (hits > 1)
			return false;
	}
	return true;
}
static_assert(ranges_are_disjoint());

} // namespace

#define CT1(c) classes_of(c)
#define CT4(c) CT1(c), CT1((c) + 1), CT1((c) + 2), CT1((c) + 3)
#define CT16(c) CT4(c), CT4((c) + 4), CT4((c) + 8), CT4((c) + 12)
#define CT64(c) CT16(c), CT16((c) + 16), CT16((c) + 32), CT16((c) + 48)

extern "C" constexpr unsigned char _ctype[256] = {
	CT64(0x00), CT64(0x40), CT64(0x80), CT64(0xc0),
};
