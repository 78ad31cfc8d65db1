/*
 * Writes three shell scripts under a root that take the place of smartctl, the smartd init script
 * and the system test. Each is a common head, one line setting its data directory, and a fixed
 * body that logs its arguments and answers from files there, with built-in output when none is
 * given. install_selftest_standins() puts them in place, then makes the directories and the
 * initial daemon state.
 */
#include "standins.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <system_error>
#include <filesystem>

namespace sim {

namespace {

// Single-quotes text for sh so that blanks and $ in the root path stay literal. A quote inside
// closes, escapes and reopens: it's becomes 'it'\''s'.
std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Made executable before the rename, so the final path never shows a script that cannot run. A
// failed directory creation surfaces as the write error; `why` must not be null.
bool writeScript(const std::string& path, const std::string& text, std::string* why)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text;
        if (!out.good()) {
            *why = "cannot write " + path;
            return false;
        }
    }
    if (chmod(tmp.c_str(), 0755) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        *why = "cannot install " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

// The body starts with a newline, which ends the dir= line put before it; the other two bodies
// rely on this too. "-c /dev/sda" gives mode c and disk sda, so sda.c is printed and sda.c.rc sets
// the exit code.
const char kSmartctl[] = R"SH(
mkdir -p "$dir"
printf '%s\n' "$*" >> "$dir/calls.log"
mode=""
dev=""
for a in "$@"; do
    case $a in
    -c | -a | -t | -X) mode=${a#-} ;;
    /*) dev=$a ;;
    esac
done
disk=$(basename "$dev")
case $mode in
c)
    if [ -f "$dir/$disk.c" ]; then cat "$dir/$disk.c"; else
        printf 'Self-test execution status:      (   0)\tThe previous self-test routine completed\n'
        printf '\t\t\t\t\twithout error or no self-test has ever \n\t\t\t\t\tbeen run.\n'
    fi ;;
a)
    if [ -f "$dir/$disk.a" ]; then cat "$dir/$disk.a"; else
        printf 'ID# ATTRIBUTE_NAME          FLAG     VALUE WORST THRESH TYPE      UPDATED  WHEN_FAILED RAW_VALUE\n'
        printf '177 Wear_Leveling_Count     0x0013   099   099   000    Pre-fail  Always       -       12\n'
        printf '194 Temperature_Celsius     0x0022   067   052   000    Old_age   Always       -       33 (Min/Max 21/48)\n'
    fi ;;
esac
rc=0
if [ -n "$mode" ] && [ -f "$dir/$disk.$mode.rc" ]; then rc=$(cat "$dir/$disk.$mode.rc"); fi
exit "$rc"
)SH";

// The delay comes before the state change, so status still reports running while a slow stop is
// under way.
const char kSmartd[] = R"SH(
printf '%s\n' "$1" >> "$sim/smartd.log"
case $1 in
start) [ -e "$sim/smartd.stuck" ] || echo running > "$sim/smartd.state" ;;
stop)
    if [ -f "$sim/smartd.stop_delay" ]; then sleep "$(cat "$sim/smartd.stop_delay")"; fi
    [ -e "$sim/smartd.stuck" ] || echo stopped > "$sim/smartd.state" ;;
status)
    if [ "$(cat "$sim/smartd.state" 2>/dev/null)" = running ]; then echo "smartd is running"
    else echo "smartd is not running"; fi ;;
esac
exit 0
)SH";

// The call is logged before the hold loop, so a held run is already visible in calls.log. The
// signal comes after the output, so a killed run still leaves its text and XML.
const char kSystemTest[] = R"SH(
mkdir -p "$dir"
printf '%s\n' "$*" >> "$dir/calls.log"
xml=""
for a in "$@"; do
    case $a in --gtest_output=xml:*) xml=${a#--gtest_output=xml:} ;; esac
done
while [ -e "$dir/hold" ]; do sleep 0.02; done
if [ -f "$dir/text" ]; then cat "$dir/text"; else echo "[  PASSED  ] 1 test."; fi
if [ -n "$xml" ] && [ ! -e "$dir/no_xml" ]; then
    if [ -f "$dir/xml" ]; then cat "$dir/xml" > "$xml"; else
        printf '<?xml version="1.0" encoding="UTF-8"?>\n<testsuites tests="1" failures="0">\n</testsuites>\n' > "$xml"
    fi
fi
if [ -f "$dir/kill" ]; then kill -"$(cat "$dir/kill")" $$; fi
rc=0
if [ -f "$dir/rc" ]; then rc=$(cat "$dir/rc"); fi
exit "$rc"
)SH";

} // namespace

bool install_selftest_standins(const std::string& root, std::string* why)
{
    const std::string sim = root + "/sim";
    const std::string head = "#!/bin/sh\n# Stand-in of the simulated board (see sim/standins/standins.h).\n";
    // Stops at the first failure and leaves the scripts installed before it in place.
    if (!writeScript(root + "/usr/sbin/smartctl", head + "dir=" + quoted(sim + "/smart") + kSmartctl, why) ||
        !writeScript(root + "/etc/init.d/smartd", head + "sim=" + quoted(sim) + kSmartd, why) ||
        !writeScript(root + "/usr/bin/system_test", head + "dir=" + quoted(sim + "/system_test") + kSystemTest, why))
        return false;
    std::error_code ec;
    std::filesystem::create_directories(sim + "/smart", ec);
    std::filesystem::create_directories(sim + "/system_test", ec);
    // Needs the sim directory made just above. Each install sets the daemon back to running, while
    // other switch files there stay as they were.
    std::ofstream(sim + "/smartd.state") << "running\n";
    return true;
}

} // namespace sim
