/*
 * Reading the words of a command line, for the few readers that run
 * before the parameter parser does.
 * PENDING: the option parsers and parse_args with registered parameters.
 */
#include <tovek/cmdline.h>
#include <tovek/ctype.h>
#include <tovek/string.h>

extern "C" const char *cmdline_next_word(const char **pos, size_t *len)
{
	const char *p = skip_spaces(*pos);
	size_t n = 0;

	*pos = p;
	if (!*p)
		return nullptr;
	while (p[n] && !isspace(p[n]))
		n++;
	*len = n;
	*pos = p + n;
	return p;
}

extern "C" const char *cmdline_option_value(const char *line, const char *name, char *buf, size_t size)
{
	size_t n = strlen(name), len, value_len = 0;
	const char *value = nullptr;

	if (!line || !size)
		return nullptr;
	// Later words override earlier ones, as parameters do.
	for (const char *word; (word = cmdline_next_word(&line, &len));) {
		if (len > n && word[n] == '=' && !memcmp(word, name, n)) {
			value = word + n + 1;
			value_len = len - n - 1;
		}
	}
	if (!value)
		return nullptr;

	if (value_len >= size)
		value_len = size - 1;
	memcpy(buf, value, value_len);
	buf[value_len] = '\0';
	return buf;
}
