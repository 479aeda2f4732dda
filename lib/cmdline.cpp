/*
 * Finding "name=value" words in a command line, for the few readers that
 * run before the parameter parser does.
 * PENDING: the option parsers and parse_args with registered parameters.
 */
#include <tovek/cmdline.h>
#include <tovek/string.h>

extern "C" const char *cmdline_option_value(const char *line, const char *name, char *buf, size_t size)
{
	size_t n = strlen(name);
	const char *value = nullptr;

	if (!line || !size)
		return nullptr;
	// Later words override earlier ones, as parameters do.
	for (const char *p = line; (p = strstr(p, name)); p++)
		if ((p == line || p[-1] == ' ') && p[n] == '=')
			value = p + n + 1;
	if (!value)
		return nullptr;

	size_t len = 0;
	while (value[len] && value[len] != ' ')
		len++;
	if (len >= size)
		len = size - 1;
	memcpy(buf, value, len);
	buf[len] = '\0';
	return buf;
}
