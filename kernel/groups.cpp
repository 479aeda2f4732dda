/*
 * Supplementary groups: the sorted, immutable group list of a credential
 * set, the membership tests, and the getgroups and setgroups calls.
 */
#include <tovek/capability.h>
#include <tovek/cred.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/sched.h>
#include <tovek/slab.h>
#include <tovek/sort.h>
#include <tovek/syscalls.h>
#include <tovek/uaccess.h>
#include <tovek/user_namespace.h>

extern "C" {
/* The empty list of init_cred; its references never reach 0. */
struct group_info init_groups = { .usage = ATOMIC_INIT(2), .ngroups = 0 };

const int ngroups_max = NGROUPS_MAX;

struct group_info *groups_alloc(int gidsetsize)
{
	// Up to 65,536 ids: a list too big for the slab falls back to vmalloc.
	const size_t size = sizeof(struct group_info) + sizeof(kgid_t) * static_cast<size_t>(gidsetsize);
	auto *gi = static_cast<struct group_info *>(kvmalloc_node(size, GFP_KERNEL_ACCOUNT, NUMA_NO_NODE));
	if (!gi)
		return nullptr;
	atomic_set(&gi->usage, 1);
	gi->ngroups = gidsetsize;
	return gi;
}

void groups_free(struct group_info *group_info)
{
	kvfree(group_info);
}
}

namespace {
int gid_cmp(const void *a, const void *b)
{
	const gid_t x = __kgid_val(*static_cast<const kgid_t *>(a));
	const gid_t y = __kgid_val(*static_cast<const kgid_t *>(b));
	return (x > y) - (x < y);
}

/* Writes the list to user memory as the caller's namespace sees the ids. */
int groups_to_user(gid_t *grouplist, const struct group_info *group_info)
{
	struct user_namespace *user_ns = current_user_ns();
	gid_t chunk[64];

	for (int i = 0; i < group_info->ngroups; i += static_cast<int>(ARRAY_SIZE(chunk))) {
		const int n = min(group_info->ngroups - i, static_cast<int>(ARRAY_SIZE(chunk)));
		for (int j = 0; j < n; j++)
			chunk[j] = from_kgid_munged(user_ns, group_info->gid[i + j]);
		if (copy_to_user(grouplist + i, chunk, sizeof(gid_t) * static_cast<size_t>(n)))
			return -EFAULT;
	}
	return 0;
}

/* Fills the list from user memory; an id the caller's namespace does not map is refused. */
int groups_from_user(struct group_info *group_info, const gid_t *grouplist)
{
	struct user_namespace *user_ns = current_user_ns();
	const int count = group_info->ngroups;

	static_assert(sizeof(kgid_t) == sizeof(gid_t));
	if (copy_from_user(group_info->gid, grouplist, sizeof(gid_t) * static_cast<size_t>(count)))
		return -EFAULT;
	for (int i = 0; i < count; i++) {
		const kgid_t kgid = make_kgid(user_ns, __kgid_val(group_info->gid[i]));
		if (!gid_valid(kgid))
			return -EINVAL;
		group_info->gid[i] = kgid;
	}
	return 0;
}
} // namespace

extern "C" {

void groups_sort(struct group_info *group_info)
{
	sort(group_info->gid, static_cast<size_t>(group_info->ngroups), sizeof(kgid_t), gid_cmp, nullptr);
}

bool groups_search(const struct group_info *group_info, kgid_t grp)
{
	if (!group_info)
		return false;
	unsigned int left = 0, right = static_cast<unsigned int>(group_info->ngroups);
	while (left < right) {
		const unsigned int mid = (left + right) / 2;
		const gid_t at = __kgid_val(group_info->gid[mid]);
		if (__kgid_val(grp) > at)
			left = mid + 1;
		else if (__kgid_val(grp) < at)
			right = mid;
		else
			return true;
	}
	return false;
}

void set_groups(struct cred *cred, struct group_info *group_info)
{
	if (cred->group_info)
		put_group_info(cred->group_info);
	cred->group_info = get_group_info(group_info);
}

int set_current_groups(struct group_info *group_info)
{
	struct cred *cred = prepare_creds();
	if (!cred)
		return -ENOMEM;
	set_groups(cred, group_info);
	return commit_creds(cred);
}

bool in_group_p(kgid_t grp)
{
	const struct cred *cred = current_cred();
	return gid_eq(grp, cred->fsgid) || groups_search(cred->group_info, grp);
}

bool in_egroup_p(kgid_t grp)
{
	const struct cred *cred = current_cred();
	return gid_eq(grp, cred->egid) || groups_search(cred->group_info, grp);
}

bool may_setgroups(void)
{
	struct user_namespace *user_ns = current_user_ns();
	return ns_capable(user_ns, CAP_SETGID) && userns_may_setgroups(user_ns);
}

long sys_getgroups(int gidsetsize, gid_t *grouplist)
{
	if (gidsetsize < 0)
		return -EINVAL;
	const struct group_info *group_info = current_cred()->group_info;
	const int n = group_info->ngroups;
	if (gidsetsize) {
		if (n > gidsetsize)
			return -EINVAL;
		int ret = groups_to_user(grouplist, group_info);
		if (ret)
			return ret;
	}
	return n;
}

long sys_setgroups(int gidsetsize, gid_t *grouplist)
{
	if (!may_setgroups())
		return -EPERM;
	// Read unsigned, so a negative size is too big as well.
	if (static_cast<unsigned int>(gidsetsize) > static_cast<unsigned int>(ngroups_max))
		return -EINVAL;
	struct group_info *group_info = groups_alloc(gidsetsize);
	if (!group_info)
		return -ENOMEM;
	int ret = groups_from_user(group_info, grouplist);
	if (ret) {
		put_group_info(group_info);
		return ret;
	}
	groups_sort(group_info);
	ret = set_current_groups(group_info);
	put_group_info(group_info);
	return ret;
}

}

SYSCALL_WRAPPER(getgroups, sys_getgroups)
SYSCALL_WRAPPER(setgroups, sys_setgroups)
