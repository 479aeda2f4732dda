/*
 * The symbolic names of error numbers, for messages that would otherwise
 * show a bare number. Numbers without a name (0, 41, 58, 520) and aliases
 * (EWOULDBLOCK, EDEADLOCK, ENOTSUP share the numbers of the names here)
 * have no row of their own.
 */
#include <tovek/errname.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>

namespace {

struct errname_row {
	int err;
	const char *name;
};

/* The generic numbering: 1 to 133. */
constexpr struct errname_row rows_0[] = {
	{ 1, "-EPERM" }, { 2, "-ENOENT" }, { 3, "-ESRCH" }, { 4, "-EINTR" }, { 5, "-EIO" },
	{ 6, "-ENXIO" }, { 7, "-E2BIG" }, { 8, "-ENOEXEC" }, { 9, "-EBADF" }, { 10, "-ECHILD" },
	{ 11, "-EAGAIN" }, { 12, "-ENOMEM" }, { 13, "-EACCES" }, { 14, "-EFAULT" },
	{ 15, "-ENOTBLK" }, { 16, "-EBUSY" }, { 17, "-EEXIST" }, { 18, "-EXDEV" }, { 19, "-ENODEV" },
	{ 20, "-ENOTDIR" }, { 21, "-EISDIR" }, { 22, "-EINVAL" }, { 23, "-ENFILE" },
	{ 24, "-EMFILE" }, { 25, "-ENOTTY" }, { 26, "-ETXTBSY" }, { 27, "-EFBIG" }, { 28, "-ENOSPC" },
	{ 29, "-ESPIPE" }, { 30, "-EROFS" }, { 31, "-EMLINK" }, { 32, "-EPIPE" }, { 33, "-EDOM" },
	{ 34, "-ERANGE" }, { 35, "-EDEADLK" }, { 36, "-ENAMETOOLONG" }, { 37, "-ENOLCK" },
	{ 38, "-ENOSYS" }, { 39, "-ENOTEMPTY" }, { 40, "-ELOOP" }, { 42, "-ENOMSG" },
	{ 43, "-EIDRM" }, { 44, "-ECHRNG" }, { 45, "-EL2NSYNC" }, { 46, "-EL3HLT" },
	{ 47, "-EL3RST" }, { 48, "-ELNRNG" }, { 49, "-EUNATCH" }, { 50, "-ENOCSI" },
	{ 51, "-EL2HLT" }, { 52, "-EBADE" }, { 53, "-EBADR" }, { 54, "-EXFULL" }, { 55, "-ENOANO" },
	{ 56, "-EBADRQC" }, { 57, "-EBADSLT" }, { 59, "-EBFONT" }, { 60, "-ENOSTR" },
	{ 61, "-ENODATA" }, { 62, "-ETIME" }, { 63, "-ENOSR" }, { 64, "-ENONET" }, { 65, "-ENOPKG" },
	{ 66, "-EREMOTE" }, { 67, "-ENOLINK" }, { 68, "-EADV" }, { 69, "-ESRMNT" }, { 70, "-ECOMM" },
	{ 71, "-EPROTO" }, { 72, "-EMULTIHOP" }, { 73, "-EDOTDOT" }, { 74, "-EBADMSG" },
	{ 75, "-EOVERFLOW" }, { 76, "-ENOTUNIQ" }, { 77, "-EBADFD" }, { 78, "-EREMCHG" },
	{ 79, "-ELIBACC" }, { 80, "-ELIBBAD" }, { 81, "-ELIBSCN" }, { 82, "-ELIBMAX" },
	{ 83, "-ELIBEXEC" }, { 84, "-EILSEQ" }, { 85, "-ERESTART" }, { 86, "-ESTRPIPE" },
	{ 87, "-EUSERS" }, { 88, "-ENOTSOCK" }, { 89, "-EDESTADDRREQ" }, { 90, "-EMSGSIZE" },
	{ 91, "-EPROTOTYPE" }, { 92, "-ENOPROTOOPT" }, { 93, "-EPROTONOSUPPORT" },
	{ 94, "-ESOCKTNOSUPPORT" }, { 95, "-EOPNOTSUPP" }, { 96, "-EPFNOSUPPORT" },
	{ 97, "-EAFNOSUPPORT" }, { 98, "-EADDRINUSE" }, { 99, "-EADDRNOTAVAIL" },
	{ 100, "-ENETDOWN" }, { 101, "-ENETUNREACH" }, { 102, "-ENETRESET" },
	{ 103, "-ECONNABORTED" }, { 104, "-ECONNRESET" }, { 105, "-ENOBUFS" }, { 106, "-EISCONN" },
	{ 107, "-ENOTCONN" }, { 108, "-ESHUTDOWN" }, { 109, "-ETOOMANYREFS" }, { 110, "-ETIMEDOUT" },
	{ 111, "-ECONNREFUSED" }, { 112, "-EHOSTDOWN" }, { 113, "-EHOSTUNREACH" },
	{ 114, "-EALREADY" }, { 115, "-EINPROGRESS" }, { 116, "-ESTALE" }, { 117, "-EUCLEAN" },
	{ 118, "-ENOTNAM" }, { 119, "-ENAVAIL" }, { 120, "-EISNAM" }, { 121, "-EREMOTEIO" },
	{ 122, "-EDQUOT" }, { 123, "-ENOMEDIUM" }, { 124, "-EMEDIUMTYPE" }, { 125, "-ECANCELED" },
	{ 126, "-ENOKEY" }, { 127, "-EKEYEXPIRED" }, { 128, "-EKEYREVOKED" },
	{ 129, "-EKEYREJECTED" }, { 130, "-EOWNERDEAD" }, { 131, "-ENOTRECOVERABLE" },
	{ 132, "-ERFKILL" }, { 133, "-EHWPOISON" },
};

/* The kernel's own numbers, never seen by user space: 512 to 530. */
constexpr struct errname_row rows_512[] = {
	{ 512, "-ERESTARTSYS" }, { 513, "-ERESTARTNOINTR" }, { 514, "-ERESTARTNOHAND" },
	{ 515, "-ENOIOCTLCMD" }, { 516, "-ERESTART_RESTARTBLOCK" }, { 517, "-EPROBE_DEFER" },
	{ 518, "-EOPENSTALE" }, { 519, "-ENOPARAM" }, { 521, "-EBADHANDLE" }, { 522, "-ENOTSYNC" },
	{ 523, "-EBADCOOKIE" }, { 524, "-ENOTSUPP" }, { 525, "-ETOOSMALL" }, { 526, "-ESERVERFAULT" },
	{ 527, "-EBADTYPE" }, { 528, "-EJUKEBOX" }, { 529, "-EIOCBQUEUED" },
	{ 530, "-ERECALLCONFLICT" },
};

template <size_t N>
struct name_table {
	const char *name[N];
};

/* The rows laid out by number, so a look-up is one index. */
template <size_t N, size_t M>
constexpr struct name_table<N> by_number(const struct errname_row (&rows)[M], int base)
{
	struct name_table<N> t = {};
	for (const auto &row : rows)
		t.name[row.err - base] = row.name;
	return t;
}

/* A number given twice would leave fewer names than rows. */
template <size_t N>
constexpr size_t names_set(const struct name_table<N> &t)
{
	size_t n = 0;
	for (const char *name : t.name)
		n += name != nullptr;
	return n;
}

constexpr auto names_0 = by_number<134>(rows_0, 0);
constexpr auto names_512 = by_number<19>(rows_512, 512);

static_assert(names_set(names_0) == ARRAY_SIZE(rows_0) && ARRAY_SIZE(rows_0) == 131);
static_assert(names_set(names_512) == ARRAY_SIZE(rows_512) && ARRAY_SIZE(rows_512) == 18);
static_assert(names_0.name[ENOMEM] && names_0.name[EALREADY] && !names_0.name[41] && !names_0.name[58]);
static_assert(names_512.name[ERESTARTSYS - 512] && names_512.name[EPROBE_DEFER - 512]);
static_assert(!names_512.name[520 - 512]);

} // namespace

extern "C" const char *errname(int err)
{
	// Both signs name the same error; the magnitude of INT_MIN does not fit an int.
	unsigned int num = err < 0 ? 0U - static_cast<unsigned int>(err) : static_cast<unsigned int>(err);
	const char *name = nullptr;

	if (num < ARRAY_SIZE(names_0.name))
		name = names_0.name[num];
	else if (num >= 512 && num - 512 < ARRAY_SIZE(names_512.name))
		name = names_512.name[num - 512];
	if (!name)
		return nullptr;
	// A positive number is named without the sign.
	return err > 0 ? name + 1 : name;
}
