/*
 * The crash kernel's memory: where "crashkernel=" asks for it, and the
 * resources that record what the boot reserved.
 * PENDING(kexec): crash notes, vmcoreinfo, ELF core headers and shrinking the
 * reservation (kexec).
 */
#include <tovek/crash_core.h>
#include <tovek/cmdline.h>
#include <tovek/errno.h>
#include <tovek/printk.h>
#include <tovek/kernel.h>
#include <tovek/string.h>

extern "C" {
struct resource crashk_res = {
	.start = 0,
	.end = 0,
	.name = "Crash kernel",
	.flags = IORES_FLAG_BUSY | IORES_FLAG_SYSTEM_RAM,
	.desc = IORES_DESC_CRASH_KERNEL,
};

struct resource crashk_low_res = {
	.start = 0,
	.end = 0,
	.name = "Crash kernel",
	.flags = IORES_FLAG_BUSY | IORES_FLAG_SYSTEM_RAM,
	.desc = IORES_DESC_CRASH_KERNEL,
};
}

static constexpr char crashkernel_option[] = "crashkernel=";
static constexpr char suffix_high[] = ",high";
static constexpr char suffix_low[] = ",low";

static bool at_blank_or_end(const char *p)
{
	return *p == ' ' || *p == '\0';
}

static bool value_ends_with(const char *value, size_t len, const char *suffix)
{
	size_t n = strlen(suffix);
	return len >= n && !strncmp(value + len - n, suffix, n);
}

/*
 * The value of the last "crashkernel=" whose value carries the suffix
 * (without one: carries neither suffix), or NULL.
 */
static const char *find_crashkernel_value(const char *cmdline, const char *suffix)
{
	const char *found = nullptr;

	for (const char *p = strstr(cmdline, crashkernel_option); p;
	     p = strstr(p + 1, crashkernel_option)) {
		const char *value = p + sizeof(crashkernel_option) - 1;
		size_t len = strcspn(value, " ");
		bool high = value_ends_with(value, len, suffix_high);
		bool low = value_ends_with(value, len, suffix_low);

		if (suffix ? value_ends_with(value, len, suffix) : !high && !low)
			found = value;
	}
	return found;
}

static int parse_crashkernel_suffix(const char *value, unsigned long long *crash_size,
				    const char *suffix)
{
	char *cur;

	*crash_size = memparse(value, &cur);
	if (cur == value) {
		pr_warn("crashkernel: memory value expected\n");
		return -EINVAL;
	}
	size_t n = strlen(suffix);
	if (strncmp(cur, suffix, n) || !at_blank_or_end(cur + n)) {
		pr_warn("crashkernel: unrecognized char: %c\n", *cur);
		*crash_size = 0;
		return -EINVAL;
	}
	return 0;
}

static int parse_crashkernel_simple(const char *value, unsigned long long *crash_size,
				    unsigned long long *crash_base)
{
	char *cur;

	*crash_size = memparse(value, &cur);
	if (cur == value) {
		pr_warn("crashkernel: memory value expected\n");
		return -EINVAL;
	}
	if (*cur == '@') {
		*crash_base = memparse(cur + 1, &cur);
	} else if (!at_blank_or_end(cur)) {
		pr_warn("crashkernel: unrecognized char: %c\n", *cur);
		*crash_size = 0;
		return -EINVAL;
	}
	return 0;
}

/* "start-[end]:size[,...][@base]", the first entry that covers the memory size. */
static int parse_crashkernel_mem(const char *value, unsigned long long system_ram,
				 unsigned long long *crash_size, unsigned long long *crash_base)
{
	const char *cur = value;
	char *tmp;

	// Firmware and holes take some memory: match against what was installed.
	system_ram = ALIGN(system_ram, 128ULL << 20);

	for (;;) {
		unsigned long long start = memparse(cur, &tmp);
		if (tmp == cur) {
			pr_warn("crashkernel: Memory value expected\n");
			return -EINVAL;
		}
		cur = tmp;
		if (*cur != '-') {
			pr_warn("crashkernel: '-' expected\n");
			return -EINVAL;
		}
		cur++;

		// No end: the entry covers all memory sizes from start up.
		unsigned long long end = memparse(cur, &tmp);
		if (tmp == cur) {
			end = ~0ULL;
		} else if (end <= start) {
			pr_warn("crashkernel: end <= start\n");
			return -EINVAL;
		}
		cur = tmp;
		if (*cur != ':') {
			pr_warn("crashkernel: ':' expected\n");
			return -EINVAL;
		}
		cur++;

		unsigned long long size = memparse(cur, &tmp);
		if (tmp == cur) {
			pr_warn("Memory value expected\n");
			return -EINVAL;
		}
		cur = tmp;
		if (size >= system_ram) {
			pr_warn("crashkernel: invalid size\n");
			return -EINVAL;
		}

		if (system_ram >= start && system_ram < end) {
			*crash_size = size;
			break;
		}
		if (*cur != ',')
			break;
		cur++;
	}

	if (!*crash_size) {
		pr_info("crashkernel size resulted in zero bytes\n");
		return 0;
	}

	while (!at_blank_or_end(cur) && *cur != '@')
		cur++;
	if (*cur == '@') {
		cur++;
		*crash_base = memparse(cur, &tmp);
		if (tmp == cur) {
			pr_warn("Memory value expected after '@'\n");
			*crash_size = 0;
			*crash_base = 0;
			return -EINVAL;
		}
	}
	return 0;
}

/* Whether the value is a list of ranges: a ':' before the value ends. */
static bool is_range_list(const char *value)
{
	for (const char *p = value; !at_blank_or_end(p); p++)
		if (*p == ':')
			return true;
	return false;
}

static int __parse_crashkernel(const char *cmdline, unsigned long long system_ram,
			       unsigned long long *crash_size, unsigned long long *crash_base,
			       const char *suffix)
{
	*crash_size = 0;
	*crash_base = 0;

	const char *value = find_crashkernel_value(cmdline, suffix);
	if (!value)
		return -ENOENT;

	if (suffix)
		return parse_crashkernel_suffix(value, crash_size, suffix);

	if (!strncmp(value, "auto", 4)) {
		pr_info("Using crashkernel=auto, the size chosen is a best effort estimation.\n");
		value = "2G-:480M";
	}
	int ret = is_range_list(value) ? parse_crashkernel_mem(value, system_ram, crash_size, crash_base)
				       : parse_crashkernel_simple(value, crash_size, crash_base);
	if (ret) {
		*crash_size = 0;
		*crash_base = 0;
	}
	return ret;
}

int parse_crashkernel(const char *cmdline, unsigned long long system_ram,
		      unsigned long long *crash_size, unsigned long long *crash_base)
{
	return __parse_crashkernel(cmdline, system_ram, crash_size, crash_base, nullptr);
}

int parse_crashkernel_high(const char *cmdline, unsigned long long system_ram,
			   unsigned long long *crash_size, unsigned long long *crash_base)
{
	return __parse_crashkernel(cmdline, system_ram, crash_size, crash_base, suffix_high);
}

int parse_crashkernel_low(const char *cmdline, unsigned long long system_ram,
			  unsigned long long *crash_size, unsigned long long *crash_base)
{
	return __parse_crashkernel(cmdline, system_ram, crash_size, crash_base, suffix_low);
}
