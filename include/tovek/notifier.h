/*
 * Notifier callback results: "done" (not interested), "ok" (handled), and
 * the stop bit that ends a chain walk after the callback.
 * PENDING: notifier chains (blocking, atomic, raw, SRCU).
 */
#pragma once

#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_BAD (NOTIFY_STOP_MASK | 0x0002)
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)
