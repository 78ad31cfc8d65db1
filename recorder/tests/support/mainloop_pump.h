// Runs the recorder's mainloop in a test until a condition holds.
#pragma once

#include <functional>

namespace recorder_testing {

// Checks `condition` every millisecond from a timer of the mainloop;
// false when `timeout_ms` passed first or the loop failed.
bool pumpMainloop(const std::function<bool()>& condition, int timeout_ms);

} // namespace recorder_testing
