/* Shell-style wild-card matching. */
#pragma once

extern "C" {
/*
 * True when str matches pat: '?' one character, '*' any run (slashes
 * too), "[...]" a class with ranges and a leading '!', '\' quotes.
 */
bool glob_match(const char *pat, const char *str);
}
