/*
 * The kernel's random-number generator.
 * PENDING(random): the input pool and its mixing. Until it exists the bytes given
 * to add_device_randomness are dropped; no entropy is credited for them
 * either way, so nothing is claimed that did not happen.
 */
#include <tovek/random.h>

extern "C" void add_device_randomness(const void *buf, size_t len)
{
	(void)buf;
	(void)len;
}
