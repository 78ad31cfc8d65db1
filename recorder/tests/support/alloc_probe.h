// Counts the program's heap allocations through the global operator new and
// can make the non-throwing form fail, the form the recorder uses where it
// reports running out of memory.
#pragma once

#include <cstdint>

namespace recorder_testing {

// Allocations through any form of operator new since the start.
uint64_t allocationCount();

// The next `count` non-throwing allocations fail (return null).
void failNothrowAllocations(int count);

} // namespace recorder_testing
