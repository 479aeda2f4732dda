/*
 * Matching option strings ("mode=0755", "size=%s") against tables of
 * patterns, and converting the pieces they capture.
 */
#pragma once

#include <tovek/types.h>

/* Pieces captured per pattern. */
#define MAX_OPT_ARGS 3

struct match_token {
	int token;
	const char *pattern; // NULL ends the table; its token is the default
};
typedef struct match_token match_table_t[];

/* A piece of the caller's string: [from, to). */
typedef struct {
	char *from;
	char *to;
} substring_t;

extern "C" {
/*
 * The token of the first row whose pattern matches all of s, args holding
 * its pieces; the table's last row (pattern NULL) matches anything.
 */
int match_token(char *s, const struct match_token table[], substring_t args[]);

/* 0, -EINVAL (no digits), -ERANGE (outside int) or -ENOMEM. */
int match_int(substring_t *s, int *result);
int match_octal(substring_t *s, int *result);
int match_hex(substring_t *s, int *result);
/* The result of kstrtoull in base 0, or -ENOMEM. */
int match_u64(substring_t *s, u64 *result);

/* Copies the piece cut to size - 1 characters; returns the piece's length. */
size_t match_strlcpy(char *dest, const substring_t *src, size_t size);
/* A kmalloc'ed terminated copy of the piece, or NULL. */
char *match_strdup(const substring_t *s);

/* '*' matches any run, '?' any one character. */
bool match_wildcard(const char *pattern, const char *str);
}
