/* The device-tree library's headers ask for the C library's stdlib.h. */
#pragma once
#include <tovek/string.h>
