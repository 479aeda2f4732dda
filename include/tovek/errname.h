/* Symbolic names of error numbers. */
#pragma once

extern "C" {
/*
 * "-ENOMEM" for -12, "ENOMEM" for 12; NULL for a number without a name.
 */
const char *errname(int err);
}
