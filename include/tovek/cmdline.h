/* Reading words, numbers and option values from command lines and option strings. */
#pragma once

#include <tovek/types.h>

extern "C" {
/*
 * The next word (words are separated by white space) at or after *pos,
 * its length in *len; *pos moves past it. NULL when no word is left.
 */
const char *cmdline_next_word(const char **pos, size_t *len);

/*
 * The value of the last "name=value" word of line, copied into buf (cut to
 * size - 1 characters), or NULL when no word has that name.
 */
const char *cmdline_option_value(const char *line, const char *name, char *buf, size_t size);

/*
 * One integer (a leading '-' negates) at *str into *pint, *str moved past
 * it: 0 no number, 1 a number, 2 a number and a comma (skipped), 3 a
 * number followed by '-' (a range; *str stays at the '-').
 */
int get_option(char **str, int *pint);

/*
 * A comma list of integers and lo-hi ranges into ints[1] .. ints[nints - 1],
 * the count into ints[0] (nints 0: only counts). Returns where it stopped.
 */
char *get_options(const char *str, int nints, int *ints);

/* A number with an optional K, M, G, T, P or E suffix (binary multiples). */
unsigned long long memparse(const char *ptr, char **retptr);
/* The shift of a size suffix (K, M, G, T, P, E in either case); 0 for any other character. */
unsigned int memparse_suffix_shift(char c);

/* True when option is one of the comma-separated words of str. */
bool parse_option_str(const char *str, const char *option);

/*
 * Splits off the parameter at args, honouring double quotes: *param its
 * name, *val its value (NULL without '='). Writes terminators into args;
 * returns the start of the next parameter.
 */
char *next_arg(char *args, char **param, char **val);

/*
 * The integers of count bytes of user memory, as get_options reads them,
 * in a new kcalloc'ed array (element 0 the count) for the caller to kfree.
 * 0, -EFAULT, -ENOENT (no number) or -ENOMEM.
 */
int parse_int_array_user(const char *from, size_t count, int **array);
}
