/*
 * Reads facts about the machine: clocks, temperature, disk self-test, run level, standard output,
 * date and uptime. The temperature file and the utmp file are looked up through rootedPath on each
 * call, so a changed root takes effect at once. Failures come back as plain values such as 0 or
 * -1; uptimeString also throws when formatting fails. The logger calls getMonotonicTimeMs and
 * stdoutIsDevNull while it writes a message, so these two must not log themselves.
 */
#include "vqe_common/system.h"

#include "vqe_common/camera_root.h"
#include "vqe_common/command.h"
#include "vqe_common/logger.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>
#include <utmp.h>
#include <vector>

namespace vqe_common {
namespace {

const char kTemperatureFile[] = "/sys/bus/iio/devices/iio:device0/in_temp0_ps_temp_raw";
const char kUtmpFile[] = _PATH_UTMP;
// Starts at the percent sign, so a match marks the end of the number in front of it.
const char kTestRemaining[] = "% of test remaining";
const char kTestCompleted[] = "The previous self-test routine completed";
// A blank in a scanf pattern matches any run of white space, so column widths need not agree.
const char kStatusPattern[] = "Self-test execution status:      (%hd) The previous self-test routine completed\n";

} // namespace

uint64_t getMonotonicTimeMs()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    // Half a millisecond is added so that the division rounds to the nearest one: 2 s and
    // 999600000 ns give 2000 + 1000 = 3000.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + (static_cast<uint64_t>(ts.tv_nsec) + 500000u) / 1000000u;
}

uint64_t getMonotonicTimeUs()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + (static_cast<uint64_t>(ts.tv_nsec) + 500u) / 1000u;
}

float getCpuTemperature()
{
    FILE* file = fopen(rootedPath(kTemperatureFile).c_str(), "re");
    if (file == nullptr)
        return 0.0f;
    unsigned long raw = 0;
    const int scanned = fscanf(file, "%lu", &raw);
    fclose(file);
    // Anything but one number (end of file, text) would leave raw undefined.
    if (scanned != 1)
        return 0.0f;
    // A raw value of 39000 gives about 303.09 - 280.23 = 22.86.
    return std::fmaf(static_cast<float>(raw) * 509.314f, 1.0f / 65536.0f, -280.23f);
}

// A running test ends the search with its progress in remaining; a finished one stores its code in
// status. With neither line the result is still 0 and both outputs keep what the caller put there.
int getSSDSelftestResult(const char* device, char* remaining, size_t size, short* status)
{
    // The device travels as one argument: no shell, no length limit.
    const std::vector<std::string> argv{"smartctl", "-c", device};
    const std::string command = "smartctl -c " + std::string(device);

    CommandOutput output;
    if (output.open(argv) != 0) {
        // Saved first, since logging may change errno.
        const int error = errno;
        logError("Can not open process output of '%s': %s (%d)\n", command.c_str(), strerror(error), error);
        callErrorHook(__func__, __LINE__);
        return -1;
    }

    char line[1024];
    while (fgets(line, sizeof(line), output.stream()) != nullptr) {
        const char* found = strstr(line, kTestRemaining);
        if (found != nullptr) {
            // Two characters back picks up the digits: "90% of test remaining" is copied from the
            // 9 on.
            const char* from = (found - line >= 2) ? found - 2 : line;
            if (size > 0) {
                strncpy(remaining, from, size - 1);
                remaining[size - 1] = '\0';
            }
            output.close();
            return 0;
        }
        if (strstr(line, kTestCompleted) != nullptr) {
            short value = 0;
            if (sscanf(line, kStatusPattern, &value) != 1) {
                logError("Can not read test result from line '%s'\n", line);
                callErrorHook(__func__, __LINE__);
                output.close();
                return -1;
            }
            *status = value;
        }
    }
    output.close();
    return 0;
}

int getRunLevel()
{
    // Re-named on every call so that a root set or cleared later is seen.
    utmpname(rootedPath(kUtmpFile).c_str());
    setutent();
    struct utmp query;
    memset(&query, 0, sizeof(query));
    query.ut_type = RUN_LVL;
    const struct utmp* entry = getutid(&query);
    int result = -1;
    if (entry != nullptr) {
        // The low byte holds the run level as a character, so '5' (53) gives 5. The 30 for a zero
        // byte or a negative pid cannot be mistaken for a digit.
        const int pid = entry->ut_pid;
        const int level = pid & 0xff;
        result = (level == 0 || pid < 0) ? 30 : level - '0';
    }
    endutent();
    return result;
}

bool stdoutIsDevNull()
{
    struct stat out;
    struct stat null_device;
    if (fstat(STDOUT_FILENO, &out) != 0 || !S_ISCHR(out.st_mode))
        return false;
    if (stat("/dev/null", &null_device) != 0)
        return false;
    // Device and inode together identify the node, however fd 1 came to be opened on it.
    return out.st_dev == null_device.st_dev && out.st_ino == null_device.st_ino;
}

std::string currentDateTimeString()
{
    char buffer[26];
    const time_t now = time(nullptr);
    strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", localtime(&now));
    return buffer;
}

std::string uptimeString()
{
    struct sysinfo info;
    long uptime = 0;
    if (sysinfo(&info) != 0)
        perror("sysinfo");
    else
        uptime = info.uptime;

    // 93784 s is 1 day, 26 - 24 = 2 hours, 1563 - 1560 = 3 minutes and 4 seconds, printed as
    // 001:02:03:04.
    const int days = static_cast<int>(uptime / 86400);
    const int hours = static_cast<int>(uptime / 3600 - days * 24);
    const int minutes = static_cast<int>(uptime / 60 - (uptime / 3600) * 60);
    const long seconds = uptime % 60;

    const char format[] = "%03d:%02d:%02d:%02ld";
    const int length = snprintf(nullptr, 0, format, days, hours, minutes, seconds);
    if (length < 0)
        throw std::runtime_error("Error during formatting.");
    // One byte more than the text, because snprintf also writes a terminator; the resize drops it
    // again.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    snprintf(text.data(), text.size(), format, days, hours, minutes, seconds);
    text.resize(static_cast<size_t>(length));
    return text;
}

} // namespace vqe_common
