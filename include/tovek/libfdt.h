/* The flattened device-tree library (Debian's libfdt, linked as a dependency). */
#pragma once

extern "C" {
#include <libfdt.h>
}
