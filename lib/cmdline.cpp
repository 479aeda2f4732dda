/*
 * Reading command lines and option values: words, integers and ranges,
 * sizes with binary suffixes, quoted parameters, comma lists.
 */
#include <tovek/cmdline.h>
#include <tovek/ctype.h>
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/kstrtox.h>
#include <tovek/slab.h>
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

extern "C" int get_option(char **str, int *pint)
{
	char *cur = *str;
	int value;

	if (!cur || !*cur)
		return 0;
	if (*cur == '-')
		value = static_cast<int>(-simple_strtoull(++cur, str, 0));
	else
		value = static_cast<int>(simple_strtoull(cur, str, 0));
	if (pint)
		*pint = value;
	if (cur == *str)
		return 0;
	if (**str == ',') {
		(*str)++;
		return 2;
	}
	if (**str == '-')
		return 3;
	return 1;
}

/*
 * The values lo .. hi - 1 of the range whose lo is at *pint into at most n
 * slots from pint on; *str moves past the '-', hi is left for the caller.
 * Returns hi - lo (negative: hi is below lo).
 */
static long store_range(char **str, int *pint, long n)
{
	(*str)++;
	// An int, as get_option will store it: range and bound agree, and no
	// value of the range passes the int limits.
	long hi = static_cast<int>(simple_strtol(*str, nullptr, 0));
	long lo = *pint;

	for (long x = lo; n > 0 && x < hi; x++, n--)
		*pint++ = static_cast<int>(x);
	return hi - lo;
}

extern "C" char *get_options(const char *str, int nints, int *ints)
{
	// With nints 0 the values are only counted; each passes through ints[0].
	bool counting = nints == 0;
	char *pos = const_cast<char *>(str);
	long i = 1;

	while (i < nints || counting) {
		int *pint = counting ? ints : ints + i;
		int res = get_option(&pos, pint);

		if (res == 0)
			break;
		if (res == 3) {
			long room = counting ? 0 : nints - i;
			long span = store_range(&pos, pint, room);

			if (span < 0)
				break;
			// hi itself is read by the next pass.
			i += span - 1;
			// A range that does not fit is cut at the end of the array.
			if (!counting && i >= nints)
				i = nints - 1;
		}
		i++;
		// The count must stay an int; no list that long is real.
		if (counting && i > __INT_MAX__)
			i = __INT_MAX__;
		if (res == 1)
			break;
	}
	ints[0] = static_cast<int>(i - 1);
	return pos;
}

unsigned int memparse_suffix_shift(char c)
{
	switch (c) {
	case 'E': case 'e': return 60;
	case 'P': case 'p': return 50;
	case 'T': case 't': return 40;
	case 'G': case 'g': return 30;
	case 'M': case 'm': return 20;
	case 'K': case 'k': return 10;
	default: return 0;
	}
}

extern "C" unsigned long long memparse(const char *ptr, char **retptr)
{
	char *end;
	unsigned long long ret = simple_strtoull(ptr, &end, 0);
	unsigned int shift = memparse_suffix_shift(*end);

	if (shift) {
		ret <<= shift;
		end++;
	}
	if (retptr)
		*retptr = end;
	return ret;
}

extern "C" bool parse_option_str(const char *str, const char *option)
{
	size_t option_len = strlen(option);

	if (!str)
		return false;
	for (const char *word = str;;) {
		size_t len = static_cast<size_t>(strchrnul(word, ',') - word);
		if (len == option_len && !strncmp(word, option, len))
			return true;
		if (!word[len])
			return false;
		word += len + 1;
	}
}

extern "C" char *next_arg(char *args, char **param, char **val)
{
	size_t i, equals = 0;
	bool in_quote = false, quoted = false;

	if (*args == '"') {
		args++;
		in_quote = quoted = true;
	}
	for (i = 0; args[i]; i++) {
		if (isspace(args[i]) && !in_quote)
			break;
		// An '=' in front names nothing: only one at index 1 or later splits.
		if (!equals && args[i] == '=')
			equals = i;
		if (args[i] == '"')
			in_quote = !in_quote;
	}

	*param = args;
	if (!equals) {
		*val = nullptr;
	} else {
		args[equals] = '\0';
		*val = args + equals + 1;
		if (**val == '"') {
			(*val)++;
			if (args[i - 1] == '"')
				args[i - 1] = '\0';
		}
	}
	if (quoted && i > 0 && args[i - 1] == '"')
		args[i - 1] = '\0';

	if (args[i]) {
		args[i] = '\0';
		args += i + 1;
	} else {
		args += i;
	}
	return skip_spaces(args);
}

extern "C" int parse_int_array_user(const char *from, size_t count, int **array)
{
	int nints, ret = 0;
	char *buf = static_cast<char *>(memdup_user_nul(from, count));

	if (IS_ERR(buf))
		return static_cast<int>(PTR_ERR(buf));

	get_options(buf, 0, &nints);
	if (!nints) {
		ret = -ENOENT;
		goto out_free_buf;
	}
	{
		auto *ints = static_cast<int *>(kcalloc(static_cast<size_t>(nints) + 1, sizeof(int), GFP_KERNEL));
		if (!ints) {
			ret = -ENOMEM;
			goto out_free_buf;
		}
		get_options(buf, nints + 1, ints);
		*array = ints;
	}
out_free_buf:
	kfree(buf);
	return ret;
}
