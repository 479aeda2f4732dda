/* Reading one option's value from a command line. */
#pragma once

#include <tovek/types.h>

extern "C" {
/*
 * The value of the last "name=value" word of line, copied into buf (cut to
 * size - 1 characters), or NULL when no word has that name.
 */
const char *cmdline_option_value(const char *line, const char *name, char *buf, size_t size);
}
