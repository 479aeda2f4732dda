/*
 * Character classes of ISO 8859-1, read from one table that every text
 * parser shares, so they all agree on what a digit or a space is.
 */
#pragma once

#define CT_UPPER 0x01
#define CT_LOWER 0x02
#define CT_DIGIT 0x04
#define CT_CNTRL 0x08
#define CT_PUNCT 0x10
#define CT_SPACE 0x20
#define CT_HEX 0x40	/* the letters a-f and A-F */
#define CT_HARD_SPACE 0x80	/* space and no-break space */

extern "C" {
extern const unsigned char _ctype[256];
}

/* Callers pass plain char: index by the unsigned byte, never below the table. */
static inline unsigned char ctype_bits(int c)
{
	return _ctype[static_cast<unsigned char>(c)];
}

static inline bool isalnum(int c) { return ctype_bits(c) & (CT_UPPER | CT_LOWER | CT_DIGIT); }
static inline bool isalpha(int c) { return ctype_bits(c) & (CT_UPPER | CT_LOWER); }
static inline bool iscntrl(int c) { return ctype_bits(c) & CT_CNTRL; }
static inline bool isdigit(int c) { return ctype_bits(c) & CT_DIGIT; }
static inline bool isgraph(int c) { return ctype_bits(c) & (CT_PUNCT | CT_UPPER | CT_LOWER | CT_DIGIT); }
static inline bool islower(int c) { return ctype_bits(c) & CT_LOWER; }
static inline bool isprint(int c) { return ctype_bits(c) & (CT_PUNCT | CT_UPPER | CT_LOWER | CT_DIGIT | CT_HARD_SPACE); }
static inline bool ispunct(int c) { return ctype_bits(c) & CT_PUNCT; }
static inline bool isspace(int c) { return ctype_bits(c) & CT_SPACE; }
static inline bool isupper(int c) { return ctype_bits(c) & CT_UPPER; }
static inline bool isxdigit(int c) { return ctype_bits(c) & (CT_DIGIT | CT_HEX); }

/* Every capital of the table folds, the Latin-1 ones included. */
static inline unsigned char tolower(int c)
{
	unsigned char ch = static_cast<unsigned char>(c);
	return isupper(ch) ? ch + ('a' - 'A') : ch;
}

/*
 * Sharp s (0xdf) and y with diaeresis (0xff) are small letters with no
 * capital in ISO 8859-1; shifting them would give an inverted question
 * mark and a sharp s, so they stay as they are.
 */
static inline unsigned char toupper(int c)
{
	unsigned char ch = static_cast<unsigned char>(c);
	return islower(ch) && ch != 0xdf && ch != 0xff ? ch - ('a' - 'A') : ch;
}
