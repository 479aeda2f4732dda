/*
 * Splitting a string at white space into an argument vector. One copy of
 * the string holds every word; the slot in front of the vector owns it,
 * so argv_free needs nothing but the vector.
 */
#include <tovek/cmdline.h>
#include <tovek/slab.h>
#include <tovek/string.h>

/* The longest string that is copied; kmalloc cannot serve more. */
static constexpr size_t argv_max_chars = (1UL << 29) - 1;

extern "C" char **argv_split(gfp_t gfp, const char *str, int *argcp)
{
	char *copy = kstrndup(str, argv_max_chars, gfp);
	if (!copy)
		return nullptr;

	int argc = 0;
	size_t len;
	for (const char *pos = copy; cmdline_next_word(&pos, &len);)
		argc++;
	auto **slots = static_cast<char **>(kmalloc_array(static_cast<size_t>(argc) + 2, sizeof(char *), gfp));
	if (!slots) {
		kfree(copy);
		return nullptr;
	}

	slots[0] = copy;
	char **argv = slots + 1, **next = argv;
	const char *pos = copy;
	for (const char *word; (word = cmdline_next_word(&pos, &len));) {
		*next++ = const_cast<char *>(word);
		// The copy is ours: the space after a word becomes its terminator.
		char *end = const_cast<char *>(pos);
		if (*end) {
			*end = '\0';
			pos = end + 1;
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
