/*
 * The UTS name calls, through the system-call table with user buffers.
 */
#include <generated/compile.h>
#include <tovek/capability.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/ktest_syscall.h>
#include <tovek/string.h>
#include <tovek/utsname.h>
#include <uapi/tovek/personality.h>
#include "../../arch/arm64/kernel/tests/el0_harness.h"
#include "cred_fixture.h"

namespace {

constexpr unsigned long NAME = EL0_DATA_VA;
constexpr unsigned long UTS = EL0_DATA_VA + 0x100;

/* The current names, taken and put back around a case that changes them. */
struct saved_names {
	struct new_utsname names;

	saved_names()
	{
		down_read(&uts_sem);
		memcpy(&names, utsname(), sizeof(names));
		up_read(&uts_sem);
	}
	~saved_names()
	{
		down_write(&uts_sem);
		memcpy(utsname(), &names, sizeof(names));
		up_write(&uts_sem);
	}
};

/* A copy of the current names. */
struct new_utsname current_names()
{
	struct new_utsname u;
	down_read(&uts_sem);
	memcpy(&u, utsname(), sizeof(u));
	up_read(&uts_sem);
	return u;
}

/* Whether every byte of field from offset from on is zero. */
bool zero_from(const char *field, size_t from)
{
	for (size_t i = from; i <= __NEW_UTS_LEN; i++)
		if (field[i])
			return false;
	return true;
}

} // namespace

/* The setters store exactly len bytes and clear the rest; bad lengths and faults change nothing. */
KTEST(utsname, set_names_store_len_bytes_and_zero_the_rest)
{
	saved_names keep;
	el0_user_pages pages;
	// A long name first, so the zero-filling of a short one shows.
	memset(pages.kernel_view(NAME), 'x', 64);
	ASSERT_EQ(ktest_syscall(__NR_sethostname, NAME, 64), 0L);
	ASSERT_EQ(ktest_syscall(__NR_setdomainname, NAME, 64), 0L);
	memcpy(pages.kernel_view(NAME), "abcdef", 6);

	static const struct {
		unsigned int nr;
		long len;
		long ret;
	} rows[] = {
		{ __NR_sethostname, 65, -EINVAL },
		{ __NR_sethostname, -1, -EINVAL },
		{ __NR_setdomainname, 65, -EINVAL },
		{ __NR_sethostname, 3, 0 },
		{ __NR_setdomainname, 3, 0 },
	};
	for (unsigned int i = 0; i < ARRAY_SIZE(rows); i++) {
		t->row = static_cast<int>(i);
		EXPECT_EQ(ktest_syscall(rows[i].nr, NAME, static_cast<u64>(rows[i].len)), rows[i].ret);
	}
	t->row = -1;
	struct new_utsname u = current_names();
	EXPECT_EQ(memcmp(u.nodename, "abc", 3), 0);
	EXPECT_TRUE(zero_from(u.nodename, 3));
	EXPECT_EQ(memcmp(u.domainname, "abc", 3), 0);
	EXPECT_TRUE(zero_from(u.domainname, 3));

	// A name that runs off the user page faults, and the old one stays.
	EXPECT_EQ(ktest_syscall(__NR_sethostname, EL0_DATA_END - 2, 4), static_cast<long>(-EFAULT));
	u = current_names();
	EXPECT_EQ(strcmp(u.nodename, "abc"), 0);

	// Zero bytes: an empty name.
	EXPECT_EQ(ktest_syscall(__NR_sethostname, NAME, 0), 0L);
	u = current_names();
	EXPECT_TRUE(zero_from(u.nodename, 0));
}

/* Changing a name needs CAP_SYS_ADMIN over the namespace's owner. */
KTEST(utsname, set_names_need_sys_admin)
{
	saved_names keep;
	el0_user_pages pages;
	memcpy(pages.kernel_view(NAME), "abc", 3);
	{
		unprivileged_scope scope;
		EXPECT_EQ(ktest_syscall(__NR_sethostname, NAME, 3), static_cast<long>(-EPERM));
		// Refused before the length is looked at.
		EXPECT_EQ(ktest_syscall(__NR_setdomainname, NAME, 65), static_cast<long>(-EPERM));
	}
	EXPECT_EQ(memcmp(current_names().nodename, keep.names.nodename, sizeof(keep.names.nodename)), 0);
	kernel_cap_t admin = CAP_EMPTY_SET;
	cap_raise(admin, CAP_SYS_ADMIN);
	test_cred c(1000, 1000, admin);
	scoped_cred scope(&c.cred);
	EXPECT_EQ(ktest_syscall(__NR_sethostname, NAME, 3), 0L);
}

/* uname copies the namespace's names; the 2.6 personality sees a 2.6.78 release. */
KTEST(utsname, newuname_reports_names_and_the_2_6_release)
{
	el0_user_pages pages;
	auto *out = reinterpret_cast<const struct new_utsname *>(pages.kernel_view(UTS));
	memset(pages.kernel_view(UTS), 0xaa, sizeof(struct new_utsname));
	ASSERT_EQ(ktest_syscall(__NR_newuname, UTS), 0L);
	struct new_utsname u = current_names();
	EXPECT_EQ(memcmp(out, &u, sizeof(u)), 0);
	EXPECT_EQ(strcmp(out->sysname, "Tovek"), 0);
	EXPECT_EQ(strcmp(out->release, UTS_RELEASE), 0);
	EXPECT_EQ(strcmp(out->machine, "aarch64"), 0);

	const unsigned int saved = current->personality;
	current->personality = saved | UNAME26;
	long ret = ktest_syscall(__NR_newuname, UTS);
	current->personality = saved;
	ASSERT_EQ(ret, 0L);
	EXPECT_EQ(strncmp(out->release, "2.6.78", 6), 0);
	// What follows the version numbers stays (this release has fewer than three dots in them).
	const char *release = UTS_RELEASE;
	EXPECT_EQ(strcmp(out->release + 6, release + strspn(release, "0123456789.")), 0);
	EXPECT_TRUE(strnlen(out->release, sizeof(out->release)) < sizeof(out->release));
	EXPECT_EQ(strcmp(out->nodename, u.nodename), 0);

	EXPECT_EQ(ktest_syscall(__NR_newuname, EL0_DATA_END - 100), static_cast<long>(-EFAULT));
}
