/*
 * Splitting a string at white space into an argument vector. One copy of
 * the string holds every word; the slot in front of the vector owns it,
 * so argv_free needs nothing but the vector.
 */
#include <tovek/ctype.h>
#include <tovek/slab.h>
#include <tovek/string.h>

/* The longest string that is copied; kmalloc cannot serve more. */
static constexpr size_t argv_max_chars = (1UL << 29) - 1;

static int count_words(const char *s)
{
	int count = 0;
	bool was_space = true;

	for (; *s; s++) {
		if (isspace(*s))
			was_space = true;
		else if (was_space) {
			was_space = false;
			count++;
		}
	}
	return count;
}

extern "C" char **argv_split(gfp_t gfp, const char *str, int *argcp)
{
	char *copy = kstrndup(str, argv_max_chars, gfp);
	if (!copy)
		return nullptr;

	int argc = count_words(copy);
	auto **slots = static_cast<char **>(kmalloc_array(static_cast<size_t>(argc) + 2, sizeof(char *), gfp));
	if (!slots) {
		kfree(copy);
		return nullptr;
	}

	slots[0] = copy;
	char **argv = slots + 1, **next = argv;
	bool was_space = true;
	for (char *p = copy; *p; p++) {
		if (isspace(*p)) {
			was_space = true;
			*p = '\0';
		} else if (was_space) {
			was_space = false;
			*next++ = p;
		}
	}
	*next = nullptr;

	if (argcp)
		*argcp = argc;
	return argv;
}

extern "C" void argv_free(char **argv)
{
	if (!argv)
		return;
	char *copy = argv[-1];
	kfree(argv - 1);
	kfree(copy);
}
