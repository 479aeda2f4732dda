/* Reading words and option values from a command line. */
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
}
