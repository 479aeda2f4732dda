/*
 * Shell-style globbing. Only the most recent '*' is remembered: it can
 * swallow anything, so retrying from it alone finds every match.
 */
#include <tovek/glob.h>

extern "C" bool glob_match(const char *pat, const char *str)
{
	const char *back_pat = nullptr, *back_str = nullptr;

	for (;;) {
		unsigned char c = static_cast<unsigned char>(*str++);
		unsigned char d = static_cast<unsigned char>(*pat++);

		switch (d) {
		case '?':
			if (c == '\0')
				return false;
			break;
		case '*':
			if (*pat == '\0')
				return true;
			back_pat = pat;
			back_str = --str; // the empty run first
			break;
		case '[': {
			bool inverted = *pat == '!';
			const char *cls = pat + inverted;
			unsigned char a = static_cast<unsigned char>(*cls++);
			bool match = false;

			// Spans until ']'; the first may itself be ']'.
			do {
				unsigned char b = a;

				if (a == '\0')
					goto literal; // never closed: '[' is plain text
				if (cls[0] == '-' && cls[1] != ']') {
					b = static_cast<unsigned char>(cls[1]);
					if (b == '\0')
						goto literal;
					cls += 2;
				}
				match |= a <= c && c <= b;
			} while ((a = static_cast<unsigned char>(*cls++)) != ']');

			// Even an inverted class needs a character: the end is none.
			if (c == '\0' || match == inverted)
				goto backtrack;
			pat = cls;
			break;
		}
		case '\\':
			// A trailing backslash has nothing to quote and stands for itself.
			if (*pat)
				d = static_cast<unsigned char>(*pat++);
			[[fallthrough]];
		default:
		literal:
			if (c == d) {
				if (d == '\0')
					return true;
				break;
			}
		backtrack:
			if (c == '\0' || !back_pat)
				return false;
			pat = back_pat;
			str = ++back_str;
			break;
		}
	}
}
