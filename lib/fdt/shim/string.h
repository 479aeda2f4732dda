/* The device-tree library's headers ask for the C library's string.h. */
#pragma once
#include <tovek/string.h>
