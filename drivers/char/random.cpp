/*
 * The kernel's random-number generator.
 * PENDING(random): the input pool and its mixing. Until it exists the bytes given
 * to add_device_randomness are dropped; no entropy is credited for them
 * either way, so nothing is claimed that did not happen.
 */
#include <asm/bitops.h>
#include <asm/cpufeature.h>
#include <asm/sysreg.h>
#include <tovek/atomic.h>
#include <tovek/errno.h>
#include <tovek/preempt.h>
#include <tovek/printk.h>
#include <tovek/random.h>
#include <tovek/spinlock.h>
#include <tovek/string.h>

extern "C" void add_device_randomness(const void *buf, size_t len)
{
	(void)buf;
	(void)len;
}

/* ------------------------------------------------------------ output */

namespace {

/* The CPU's random-number instruction; false where it has none or it had no value ready. */
bool rndr_u64(u64 *v)
{
	bool have, done = false;
	// The instruction is undefined on a CPU without it: check and use it on one CPU.
	preempt_disable();
	if (system_capabilities_finalized())
		have = cpus_have_const_cap(ARM64_FEAT_RNG);
	else
		// Before the CPUs agree on their features only this CPU's own
		// register says whether it has the instruction.
		have = cpuid_feature_extract_unsigned_field(read_sysreg(id_aa64isar0_el1),
							    ID_AA64ISAR0_EL1_RNDR_SHIFT) >= 1;
	if (have) {
		u64 value;
		int ok;
		// Z set: no value this time.
		asm volatile("mrs %0, " __stringify(SYS_RNDR_EL0) "\n\tcset %w1, ne"
			     : "=r"(value), "=r"(ok) : : "cc");
		if (ok) {
			*v = value;
			done = true;
		}
	}
	preempt_enable();
	return done;
}

/* splitmix64's finaliser: every input bit reaches every output bit. */
u64 mix64(u64 x)
{
	x ^= x >> 30;
	x *= 0xbf58476d1ce4e5b9ULL;
	x ^= x >> 27;
	x *= 0x94d049bb133111ebULL;
	return x ^ (x >> 31);
}

} // namespace

/*
 * PENDING(random): what the pools will give. Until then the CPU's
 * random-number instruction where it has one, else the system counter
 * mixed with a count of draws: different at every draw, but guessable by
 * whoever can time it.
 */
extern "C" u64 random_early_u64(bool *strong)
{
	static atomic64_t draws;
	u64 v;

	*strong = rndr_u64(&v);
	if (*strong)
		return v;
	return mix64(read_sysreg(cntvct_el0) + 0x9e3779b97f4a7c15ULL * static_cast<u64>(atomic64_inc_return(&draws)));
}

/*
 * PENDING(random): the CRNG. Until it exists the bytes come from
 * random_early_u64. The generator is never seeded, so, as it will for an
 * unseeded generator, the first caller is named.
 */
extern "C" void get_random_bytes(void *buf, int nbytes)
{
	static unsigned long warned;
	u8 *p = static_cast<u8 *>(buf);

	if (!test_and_set_bit(0, &warned))
		pr_notice("random: get_random_bytes called from %pS with crng_init=0\n",
			  __builtin_return_address(0));
	while (nbytes > 0) {
		bool strong;
		u64 v = random_early_u64(&strong);
		int n = nbytes < 8 ? nbytes : 8;

		memcpy(p, &v, static_cast<size_t>(n));
		p += n;
		nbytes -= n;
	}
}

/* The instruction's bytes go through the pool; none are handed out directly. */
extern "C" int get_random_bytes_arch(void *buf, int nbytes)
{
	(void)buf;
	(void)nbytes;
	return 0;
}

/* ------------------------------------------------------------ readiness */

static DEFINE_SPINLOCK(random_ready_list_lock);
static struct list_head random_ready_list __guarded_by(random_ready_list_lock) =
	LIST_HEAD_INIT(random_ready_list);

/*
 * PENDING(random): seeding. The generator never becomes ready, so a
 * callback is queued and never run; the reseed that ends the unseeded
 * state will take each one off this list and call it. Only built-in code
 * queues callbacks: there is no owner module to pin.
 */
extern "C" int add_random_ready_callback(struct random_ready_callback *rdy)
{
	spin_guard g(&random_ready_list_lock);

	list_add(&rdy->list, &random_ready_list);
	return 0;
}

extern "C" void del_random_ready_callback(struct random_ready_callback *rdy)
{
	spin_guard g(&random_ready_list_lock);

	if (!list_empty(&rdy->list))
		list_del_init(&rdy->list);
}
