/* The secure bits of a credential set: each behaviour bit is followed by its lock. */
#pragma once

/* Root gets no automatic capabilities. */
#define SECURE_NOROOT 0
#define SECURE_NOROOT_LOCKED 1
/* Changing uids leaves the capability sets alone. */
#define SECURE_NO_SETUID_FIXUP 2
#define SECURE_NO_SETUID_FIXUP_LOCKED 3
/* Leaving uid 0 keeps the permitted set. */
#define SECURE_KEEP_CAPS 4
#define SECURE_KEEP_CAPS_LOCKED 5
/* No capability may be raised into the ambient set. */
#define SECURE_NO_CAP_AMBIENT_RAISE 6
#define SECURE_NO_CAP_AMBIENT_RAISE_LOCKED 7

#define issecure_mask(X) (1 << (X))

#define SECBIT_NOROOT (issecure_mask(SECURE_NOROOT))
#define SECBIT_NO_SETUID_FIXUP (issecure_mask(SECURE_NO_SETUID_FIXUP))
#define SECBIT_KEEP_CAPS (issecure_mask(SECURE_KEEP_CAPS))
#define SECBIT_NO_CAP_AMBIENT_RAISE (issecure_mask(SECURE_NO_CAP_AMBIENT_RAISE))
