/*
 * Reading numbers from text. The strict kstrto* forms take the whole
 * string or nothing (one trailing newline allowed) and write their result
 * only on success; the lenient simple_strto* forms read a leading number
 * and never fail; vsscanf and sscanf parse text by a scanf-style format.
 */
#pragma once

#include <tovek/compiler.h>
#include <stdarg.h>

/* Set in the result of _parse_integer when the value did not fit 64 bits. */
#define KSTRTOX_OVERFLOW (1U << 31)

/* A character limit that in effect is none, yet keeps a digit count clear of that flag. */
constexpr size_t KSTRTOX_UNBOUNDED_CHARS = 0x7fffffff;

extern "C" {

const char *_parse_integer_fixup_radix(const char *s, unsigned int *base);
unsigned int _parse_integer_limit(const char *s, unsigned int base, unsigned long long *res,
				  size_t max_chars);
unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *res);

/* 0, -EINVAL for malformed text, -ERANGE for a value the type cannot hold. */
[[nodiscard]] int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
[[nodiscard]] int kstrtoll(const char *s, unsigned int base, long long *res);
[[nodiscard]] int _kstrtoul(const char *s, unsigned int base, unsigned long *res);
[[nodiscard]] int _kstrtol(const char *s, unsigned int base, long *res);
[[nodiscard]] int kstrtouint(const char *s, unsigned int base, unsigned int *res);
[[nodiscard]] int kstrtoint(const char *s, unsigned int base, int *res);
[[nodiscard]] int kstrtou16(const char *s, unsigned int base, u16 *res);
[[nodiscard]] int kstrtos16(const char *s, unsigned int base, s16 *res);
[[nodiscard]] int kstrtou8(const char *s, unsigned int base, u8 *res);
[[nodiscard]] int kstrtos8(const char *s, unsigned int base, s8 *res);
/* y, Y, 1, on: true; n, N, 0, of(f): false; only two characters are looked at. */
[[nodiscard]] int kstrtobool(const char *s, bool *res);

static inline int kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	return _kstrtoul(s, base, res);
}

static inline int kstrtol(const char *s, unsigned int base, long *res)
{
	return _kstrtol(s, base, res);
}

/*
 * The same on count bytes of user memory, of which only the first few
 * that the type can need are read; -EFAULT when they cannot be copied.
 * They may fault on user memory: not for atomic context.
 */
[[nodiscard]] int kstrtoull_from_user(const char *s, size_t count, unsigned int base,
				      unsigned long long *res);
[[nodiscard]] int kstrtoll_from_user(const char *s, size_t count, unsigned int base,
				     long long *res);
[[nodiscard]] int kstrtoul_from_user(const char *s, size_t count, unsigned int base,
				     unsigned long *res);
[[nodiscard]] int kstrtol_from_user(const char *s, size_t count, unsigned int base, long *res);
[[nodiscard]] int kstrtouint_from_user(const char *s, size_t count, unsigned int base,
				       unsigned int *res);
[[nodiscard]] int kstrtoint_from_user(const char *s, size_t count, unsigned int base, int *res);
[[nodiscard]] int kstrtou16_from_user(const char *s, size_t count, unsigned int base, u16 *res);
[[nodiscard]] int kstrtos16_from_user(const char *s, size_t count, unsigned int base, s16 *res);
[[nodiscard]] int kstrtou8_from_user(const char *s, size_t count, unsigned int base, u8 *res);
[[nodiscard]] int kstrtos8_from_user(const char *s, size_t count, unsigned int base, s8 *res);
[[nodiscard]] int kstrtobool_from_user(const char *s, size_t count, bool *res);

/* The leading number of cp; *endp (when endp is not null) gets the first unread character. */
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);
/* Reads at most max_chars characters, a "0x" prefix included. */
unsigned long long simple_strntoull(const char *cp, size_t max_chars, char **endp,
				    unsigned int base);

/* The number of conversions assigned before the first mismatch. */
int vsscanf(const char *buf, const char *fmt, va_list args);
int sscanf(const char *buf, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));

}
