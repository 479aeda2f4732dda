/*
 * Test support: a capability borrowed for one scope. Once the
 * capabilities are final, hot paths read the capability's static key
 * rather than its bit, so both are switched and both put back.
 * Only the test image uses it.
 */
#pragma once

#include <asm/bitops.h>
#include <asm/cpufeature.h>

struct ktest_borrowed_cap {
	ktest_borrowed_cap(unsigned int num, bool on)
		: num_(num), had_bit_(test_bit(num, cpu_hwcaps)), had_key_(cpu_hwcap_key_enabled(num))
	{
		set(on, on);
	}
	~ktest_borrowed_cap() { set(had_bit_, had_key_); }
	ktest_borrowed_cap(const ktest_borrowed_cap &) = delete;
	ktest_borrowed_cap &operator=(const ktest_borrowed_cap &) = delete;

private:
	void set(bool bit, bool key)
	{
		if (bit)
			set_bit(num_, cpu_hwcaps);
		else
			clear_bit(num_, cpu_hwcaps);
		if (key == cpu_hwcap_key_enabled(num_))
			return;
		if (key)
			static_branch_enable(&cpu_hwcap_keys[num_]);
		else
			static_branch_disable(&cpu_hwcap_keys[num_]);
	}

	unsigned int num_;
	bool had_bit_, had_key_;
};
