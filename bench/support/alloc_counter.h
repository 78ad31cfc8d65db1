// Counts the process's heap allocations, so a bench can fail a path that
// must not allocate (interrupt context). Link bench_alloc_counter for
// operator new only, or bench_alloc_counter_malloc to count malloc, calloc
// and realloc as well.
#pragma once

#include <cstdint>

// Allocations since the process started; take differences around a span.
uint64_t bench_allocations();
