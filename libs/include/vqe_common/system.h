// Small wrappers of operating-system facilities shared by the Linux programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vqe_common {

// CLOCK_MONOTONIC rounded to the nearest millisecond / microsecond; 0 when
// the clock cannot be read.
uint64_t getMonotonicTimeMs();
uint64_t getMonotonicTimeUs();

// Processor temperature in degrees Celsius from the IIO raw value; 0.0 when
// the file cannot be read or holds no number.
float getCpuTemperature();

// Runs "smartctl -c <device>". A running test fills `remaining` (from the two
// percentage digits to the end of the line); a finished one fills `status`.
// 0, or -1 after an error line and the hook.
int getSSDSelftestResult(const char* device, char* remaining, size_t size, short* status);

// Current run level from the utmp database: the run-level character minus
// '0', 30 for a zero byte, -1 without a run-level entry.
int getRunLevel();

// True only when file descriptor 1 is the null character device.
bool stdoutIsDevNull();

// Local time as "%Y-%m-%d %H:%M:%S".
std::string currentDateTimeString();
// System uptime as "%03d:%02d:%02d:%02ld" (days, hours, minutes, seconds).
std::string uptimeString();

} // namespace vqe_common
