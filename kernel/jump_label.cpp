/*
 * Static keys: counting holders and rewriting a key's sites when it
 * changes between off and on. The site table is sorted by key, then by
 * address, so each key keeps only a pointer to its first site and its run
 * ends where the key changes.
 */
#include <asm/extable.h>
#include <asm/sections.h>
#include <tovek/bug.h>
#include <tovek/cpu.h>
#include <tovek/init.h>
#include <tovek/jump_label.h>
#include <tovek/mutex.h>
#include <tovek/sort.h>

extern "C" {
bool static_key_initialized;
}

extern "C" {
DEFINE_MUTEX(jump_label_mutex);
}

extern "C" void jump_label_lock(void)
{
	mutex_lock(&jump_label_mutex);
}

extern "C" void jump_label_unlock(void)
{
	mutex_unlock(&jump_label_mutex);
}

/* Changing a key before its sites are known leaves them unpatched. */
#define STATIC_KEY_CHECK_USE(key)                                                          \
	WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()", \
	     __func__, (key))

/* ------------------------------------------------------- keys and entries */

static bool static_key_type(const struct static_key *key)
{
	return key->type & JUMP_TYPE_TRUE;
}

static bool static_key_linked(const struct static_key *key)
{
	return key->type & JUMP_TYPE_LINKED;
}

static struct jump_entry *static_key_entries(const struct static_key *key)
{
	return reinterpret_cast<struct jump_entry *>(key->type & ~JUMP_TYPE_MASK);
}

/* Stores a new first site, keeping the key's flag bits. */
static void static_key_set_entries(struct static_key *key, struct jump_entry *entries)
{
	unsigned long ptr = reinterpret_cast<unsigned long>(entries);

	WARN_ON_ONCE(ptr & JUMP_TYPE_MASK);
	key->type = (key->type & JUMP_TYPE_MASK) | (ptr & ~JUMP_TYPE_MASK);
}

/* What the site must hold now. */
static enum jump_label_type jump_label_type(const struct jump_entry *entry)
{
	bool enabled = atomic_read(&jump_entry_key(entry)->enabled) != 0;
	return static_cast<enum jump_label_type>(enabled ^ jump_entry_is_branch(entry));
}

/* What the build put there. */
static enum jump_label_type jump_label_init_type(const struct jump_entry *entry)
{
	return static_cast<enum jump_label_type>(static_key_type(jump_entry_key(entry)) ^
						  jump_entry_is_branch(entry));
}

static bool in_init_section(unsigned long addr)
{
	return addr >= reinterpret_cast<unsigned long>(__init_begin) &&
	       addr < reinterpret_cast<unsigned long>(__init_end);
}

static int jump_label_cmp(const void *a, const void *b)
{
	auto *ea = static_cast<const struct jump_entry *>(a);
	auto *eb = static_cast<const struct jump_entry *>(b);
	unsigned long ka = reinterpret_cast<unsigned long>(jump_entry_key(ea));
	unsigned long kb = reinterpret_cast<unsigned long>(jump_entry_key(eb));

	if (ka != kb)
		return ka < kb ? -1 : 1;
	if (jump_entry_code(ea) != jump_entry_code(eb))
		return jump_entry_code(ea) < jump_entry_code(eb) ? -1 : 1;
	return 0;
}

/* --------------------------------------------------------------- patching */

/* Rewrites the run of key's sites that starts at entry. */
static void __jump_label_update(struct static_key *key, struct jump_entry *entry,
				struct jump_entry *stop, bool init)
{
	for (; entry < stop && jump_entry_key(entry) == key; entry++) {
		// Init text that is gone must never be written.
		if (jump_entry_is_init(entry) && !init)
			continue;
		if (core_kernel_text(jump_entry_code(entry)))
			arch_jump_label_transform(entry, jump_label_type(entry));
		else
			WARN_ONCE(!jump_entry_is_init(entry), "can't patch jump_label at %pS",
				  reinterpret_cast<void *>(jump_entry_code(entry)));
	}
}

static void jump_label_update(struct static_key *key) __must_hold(jump_label_mutex)
{
	// Nothing links a key while there are no modules.
	// PENDING(module): linked keys walk their static_key_mod list, once modules exist.
	if (WARN_ON_ONCE(static_key_linked(key)))
		return;

	// PENDING(module): a key in a module ends its run at the module's table and
	// patches init sites while the module is coming (__module_address).
	struct jump_entry *entry = static_key_entries(key);
	bool init = system_state < SYSTEM_FREEING_INITMEM;

	if (entry)
		__jump_label_update(key, entry, __stop___jump_table, init);
}

/* -------------------------------------------------------------- start-up */

extern "C" void __init jump_label_init(void)
{
	struct jump_entry *start = __start___jump_table;
	struct jump_entry *stop = __stop___jump_table;
	struct static_key *prev = nullptr;

	if (static_key_initialized)
		return;

	cpus_read_lock();
	jump_label_lock();

	sort(start, static_cast<size_t>(stop - start), sizeof(*start), jump_label_cmp, nullptr);

	for (struct jump_entry *entry = start; entry < stop; entry++) {
		if (jump_label_init_type(entry) == JUMP_LABEL_NOP)
			arch_jump_label_transform_static(entry, JUMP_LABEL_NOP);
		if (in_init_section(jump_entry_code(entry)))
			jump_entry_set_init(entry);

		struct static_key *key = jump_entry_key(entry);
		if (key != prev) {
			static_key_set_entries(key, entry);
			prev = key;
		}
	}

	static_key_initialized = true;
	jump_label_unlock();
	cpus_read_unlock();
}

/* ------------------------------------------------------- counting holders */

/* Stores -1 for the time of the patching: concurrent incrementers go the locked way. */
static void enable_under_mutex(struct static_key *key) __must_hold(jump_label_mutex)
{
	atomic_set(&key->enabled, -1);
	jump_label_update(key);
	// Whoever sees the key on through the lock-free path sees the new sites.
	atomic_set_release(&key->enabled, 1);
}

static void __static_key_slow_inc_cpuslocked(struct static_key *key)
{
	int v = atomic_read(&key->enabled);

	while (v > 0) {
		if (atomic_try_cmpxchg(&key->enabled, &v, v + 1))
			return;
	}

	jump_label_lock();
	if (atomic_read(&key->enabled) == 0)
		enable_under_mutex(key);
	else
		atomic_inc(&key->enabled);
	jump_label_unlock();
}

static void __static_key_slow_dec_cpuslocked(struct static_key *key)
{
	// Only the step from 1 to 0 needs the mutex.
	int v = atomic_fetch_add_unless(&key->enabled, -1, 1);
	if (v != 1) {
		WARN(v <= 0, "jump label: negative count!\n");
		return;
	}

	jump_label_lock();
	if (atomic_dec_and_test(&key->enabled))
		jump_label_update(key);
	jump_label_unlock();
}

static void __static_key_enable_cpuslocked(struct static_key *key)
{
	int v = atomic_read(&key->enabled);

	if (v > 0) {
		WARN_ON_ONCE(v != 1);
		return;
	}

	jump_label_lock();
	if (atomic_read(&key->enabled) == 0)
		enable_under_mutex(key);
	jump_label_unlock();
}

static void __static_key_disable_cpuslocked(struct static_key *key)
{
	int v = atomic_read(&key->enabled);

	if (v != 1) {
		WARN_ON_ONCE(v != 0);
		return;
	}

	jump_label_lock();
	if (atomic_cmpxchg(&key->enabled, 1, 0) == 1)
		jump_label_update(key);
	jump_label_unlock();
}

extern "C" void static_key_slow_inc_cpuslocked(struct static_key *key)
{
	STATIC_KEY_CHECK_USE(key);
	__static_key_slow_inc_cpuslocked(key);
}

extern "C" void static_key_slow_inc(struct static_key *key)
{
	STATIC_KEY_CHECK_USE(key);
	cpus_read_lock();
	__static_key_slow_inc_cpuslocked(key);
	cpus_read_unlock();
}

extern "C" void static_key_slow_dec_cpuslocked(struct static_key *key)
{
	STATIC_KEY_CHECK_USE(key);
	__static_key_slow_dec_cpuslocked(key);
}

extern "C" void static_key_slow_dec(struct static_key *key)
{
	STATIC_KEY_CHECK_USE(key);
	cpus_read_lock();
	__static_key_slow_dec_cpuslocked(key);
	cpus_read_unlock();
}

extern "C" void static_key_enable_cpuslocked(struct static_key *key)
{
	STATIC_KEY_CHECK_USE(key);
	__static_key_enable_cpuslocked(key);
}

extern "C" void static_key_enable(struct static_key *key)
{
	STATIC_KEY_CHECK_USE(key);
	cpus_read_lock();
	__static_key_enable_cpuslocked(key);
	cpus_read_unlock();
}

extern "C" void static_key_disable_cpuslocked(struct static_key *key)
{
	STATIC_KEY_CHECK_USE(key);
	__static_key_disable_cpuslocked(key);
}

extern "C" void static_key_disable(struct static_key *key)
{
	STATIC_KEY_CHECK_USE(key);
	cpus_read_lock();
	__static_key_disable_cpuslocked(key);
	cpus_read_unlock();
}

/* ---------------------------------------------------------- reserved text */

extern "C" int jump_label_text_reserved(void *start, void *end)
{
	unsigned long s = reinterpret_cast<unsigned long>(start);
	unsigned long e = reinterpret_cast<unsigned long>(end);

	for (struct jump_entry *entry = __start___jump_table; entry < __stop___jump_table; entry++) {
		unsigned long code = jump_entry_code(entry);
		if (code <= e && code + JUMP_LABEL_NOP_SIZE > s)
			return 1;
	}
	// PENDING(module): the tables of loaded modules, once modules exist.
	return 0;
}
