/* The sites of the built-in test module "foo" (dynamic_debug_foo.cpp). */
#pragma once

#include <tovek/compiler.h>

/* Prints "foo says <n>" when its site is on. */
void ddebug_foo_say(int n);
/* A second site of foo, "foo again". */
void ddebug_foo_other(void);
