/*
 * The build's limit on CPU numbers, for headers below the memory types.
 */
#pragma once

#define NR_CPUS 4096
