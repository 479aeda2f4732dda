/* UCS-2 strings (16-bit units, ended by a zero unit), as firmware variable names are. */
#pragma once

#include <tovek/types.h>

typedef u16 ucs2_char_t;

extern "C" {
/* Units before the terminator, at most maxlength. */
unsigned long ucs2_strnlen(const ucs2_char_t *s, size_t maxlength);
unsigned long ucs2_strlen(const ucs2_char_t *s);
/* Bytes before the terminator, looking at most maxlength bytes. */
unsigned long ucs2_strsize(const ucs2_char_t *data, unsigned long maxlength);
/* -1, 0 or 1 over at most len units, compared as unsigned values. */
int ucs2_strncmp(const ucs2_char_t *a, const ucs2_char_t *b, size_t len);

/* Bytes the string takes in UTF-8, terminator not counted. */
unsigned long ucs2_utf8size(const ucs2_char_t *src);
/*
 * Encodes src into at most maxlength bytes at dest, never splitting a
 * character, with a terminator when room is left; the bytes written
 * without it.
 */
unsigned long ucs2_as_utf8(u8 *dest, const ucs2_char_t *src, unsigned long maxlength);
}
