/*
 * Checks the system helpers of vqe_common against inputs the tests control: a temperature file, a
 * stub smartctl, a utmp database and a chosen standard output. Most tests build a TestRoot, put
 * the fake file or program under it, call the helper and compare the result, and the failure cases
 * also compare the log line and the hook call. The clock and text format tests have nothing to
 * fake, so they compare the helpers with each other, with a pattern or with sysinfo.
 */
#include "libs_test_support.h"
#include "vqe_common/logger.h"
#include "vqe_common/system.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <spawn.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

using namespace vqe_common;
using vqe_testing::HookRecorder;
using vqe_testing::LogCapture;
using vqe_testing::TestRoot;

namespace {

// Relative to the root, so the test can write, change and delete the reading.
const char kTemperatureFile[] = "sys/bus/iio/devices/iio:device0/in_temp0_ps_temp_raw";

// Keeps the machine's own programs out of reach for one test.
class ScopedPath {
public:
    // Changes PATH for the whole process until the object goes. A PATH that was unset comes back
    // as an empty one.
    explicit ScopedPath(const std::string& value)
    {
        const char* old = getenv("PATH");
        // Copied before setenv, which may invalidate the pointer that getenv returned.
        old_ = old != nullptr ? old : "";
        setenv("PATH", value.c_str(), 1);
    }
    ~ScopedPath() { setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

} // namespace

TEST(SystemTest, CpuTemperatureFromRawValue)
{
    struct Case {
        const char* content;
        double expected;
    };
    // A raw value of 0 is a real reading and gives the bare offset, -280.23. Text without a number
    // gives 0.0 instead, and a missing final newline makes no difference.
    const Case cases[] = {
        {"36000\n", 36000 * 509.314 / 65536 - 280.23}, // about -0.46
        {"40000\n", 40000 * 509.314 / 65536 - 280.23}, // about 30.63
        {"0\n", -280.23},
        {"36000", 36000 * 509.314 / 65536 - 280.23},
        {"", 0.0},
        {"\n", 0.0},
        {"hot\n", 0.0},
        {"-", 0.0},
    };
    TestRoot root;
    for (const auto& c : cases) {
        root.writeFile(kTemperatureFile, c.content);
        EXPECT_NEAR(getCpuTemperature(), c.expected, 0.005) << "'" << c.content << "'";
    }
    // The file still holds "-" from the last case. The zero tolerance demands an exact 0.0 here,
    // where the loop would accept 0.004.
    EXPECT_NEAR(getCpuTemperature(), 0.0, 0.0);
    unlink(root.file(kTemperatureFile).c_str());
    EXPECT_EQ(getCpuTemperature(), 0.0f);
}

// Gives each self-test case its own root and log. The root is declared first because the log
// capture is constructed from it.
class SelftestTest : public ::testing::Test {
protected:
    // A smartctl stand-in that records its arguments and prints `output`.
    void stubSmartctl(const std::string& output)
    {
        // The output travels through a file, so quotes, tabs and newlines in it need no shell
        // escaping.
        root.writeFile("tmp/smartctl.out", output);
        // Writing one argument per line shows where each argument ends, so a device name split in
        // two would be noticed.
        vqe_testing::writeStubProgram(root, "usr/bin/smartctl",
                                      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$CAMERA_ROOT/tmp/args\"\n"
                                      "cat \"$CAMERA_ROOT/tmp/smartctl.out\"\n");
    }
    TestRoot root;
    LogCapture log{root};
};

// The -7 put into status is a marker: finding it again means that no status was stored. The
// "running" case expects it although its line carries 249, so only a "completed" line sets the
// status. The two results are independent, as "status then running" yields both 24 and the
// remaining text, and output with neither still returns 0.
TEST_F(SelftestTest, ReportsRunningCompletedAndNothing)
{
    struct Case {
        const char* name;
        std::string output;
        std::string remaining;
        short status;
    };
    const std::string header = "smartctl 7.3\n\nGeneral SMART Values:\n";
    const Case cases[] = {
        {"running",
         header + "Self-test execution status:      ( 249)\tSelf-test routine in progress...\n"
                  "\t\t\t\t\t90% of test remaining.\n",
         "90% of test remaining.\n", -7},
        {"completed",
         header + "Self-test execution status:      (   0)\tThe previous self-test routine completed\n"
                  "\t\t\t\t\twithout error or no self-test has ever \n\t\t\t\t\tbeen run.\n",
         "", 0},
        {"completed with failure",
         header + "Self-test execution status:      ( 121)\tThe previous self-test routine completed\n", "", 121},
        {"status then running",
         "Self-test execution status:      (  24)\tThe previous self-test routine completed\n"
         "5% of test remaining.\n",
         "5% of test remaining.\n", 24},
        {"neither", header + "Offline data collection status:  (0x00)\n", "", -7},
        {"empty", "", "", -7},
    };
    for (const auto& c : cases) {
        stubSmartctl(c.output);
        char remaining[64] = "";
        short status = -7;
        EXPECT_EQ(getSSDSelftestResult("/dev/sda", remaining, sizeof(remaining), &status), 0) << c.name;
        EXPECT_EQ(std::string(remaining), c.remaining) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(root.readFile("tmp/args"), "-c\n/dev/sda\n") << c.name;
    }
    EXPECT_EQ(log.texts(), std::vector<std::string>{});
}

TEST_F(SelftestTest, RemainingIsCutToTheCallersBuffer)
{
    stubSmartctl("\t\t\t\t\t90% of test remaining.\n");
    char remaining[8];
    // Filling the buffer first proves that the helper writes the terminator itself: 8 bytes hold
    // the 7 characters "90% of " and a zero.
    memset(remaining, 'z', sizeof(remaining));
    short status = 0;
    EXPECT_EQ(getSSDSelftestResult("/dev/sdb", remaining, sizeof(remaining), &status), 0);
    EXPECT_EQ(std::string(remaining), "90% of ");
}

TEST_F(SelftestTest, UnreadableStatusLineFailsWithLineAndHook)
{
    HookRecorder hook;
    // Says that the test completed but has no number in parentheses, so there is no status to
    // extract.
    const std::string bad = "The previous self-test routine completed without error\n";
    // The second line would be valid by itself. Remaining must stay empty all the same, because
    // the bad line before it ends the parsing.
    stubSmartctl(bad + "90% of test remaining.\n");
    char remaining[64] = "";
    short status = -7;
    EXPECT_EQ(getSSDSelftestResult("/dev/sda", remaining, sizeof(remaining), &status), -1);
    EXPECT_EQ(status, -7);
    EXPECT_EQ(std::string(remaining), "");
    // The line keeps its newline inside the quotes.
    EXPECT_NE(log.raw().find("*** ERR : Can not read test result from line '" + bad + "'\n"), std::string::npos)
        << log.raw();
    ASSERT_EQ(hook.count(), 1u);
    EXPECT_EQ(hook.calls()[0].function, "getSSDSelftestResult");
}

TEST_F(SelftestTest, LongDeviceNameTravelsWhole)
{
    stubSmartctl("");
    // Longer than the usual /dev/sda, to show that the name reaches the program without being cut.
    const std::string device = "/dev/disk/by-id/ata-SAMSUNG_MZ7LH960HAJR-00005_S45NNA0N123456";
    char remaining[64] = "";
    short status = 0;
    EXPECT_EQ(getSSDSelftestResult(device.c_str(), remaining, sizeof(remaining), &status), 0);
    EXPECT_EQ(root.readFile("tmp/args"), "-c\n" + device + "\n");
}

TEST_F(SelftestTest, MissingSmartctlFailsWithLineAndHook)
{
    // No stub is written here, and this PATH hides an installed smartctl, so starting the program
    // must fail with ENOENT.
    ScopedPath path("/nonexistent");
    HookRecorder hook;
    char remaining[64] = "";
    short status = -7;
    EXPECT_EQ(getSSDSelftestResult("/dev/sda", remaining, sizeof(remaining), &status), -1);
    EXPECT_EQ(log.texts(), std::vector<std::string>{
                               "Can not open process output of 'smartctl -c /dev/sda': No such file or directory (2)"});
    ASSERT_EQ(hook.count(), 1u);
    EXPECT_EQ(hook.calls()[0].function, "getSSDSelftestResult");
}

namespace {

// Builds the run level database with libc's own writer, so its layout matches what the reader
// expects. Without an entry the file stays empty, which is a case of its own.
void writeRunLevel(const TestRoot& root, bool with_entry, pid_t pid)
{
    const std::string file = root.writeFile("var/run/utmp", "");
    if (!with_entry)
        return;
    // The file name is process-wide state of libc and must be set before setutent opens the
    // database.
    utmpname(file.c_str());
    setutent();
    struct utmp entry;
    memset(&entry, 0, sizeof(entry));
    entry.ut_type = RUN_LVL;
    // A run level record keeps the current level as a character in the low byte of the pid and the
    // previous one in the byte above.
    entry.ut_pid = pid;
    strncpy(entry.ut_line, "~", sizeof(entry.ut_line));
    strncpy(entry.ut_id, "~~", sizeof(entry.ut_id));
    strncpy(entry.ut_user, "runlevel", sizeof(entry.ut_user));
    ASSERT_NE(pututline(&entry), nullptr) << strerror(errno);
    endutent();
}

} // namespace

TEST(RunLevelTest, FromTheRootsUtmpDatabase)
{
    struct Case {
        const char* name;
        bool with_entry;
        pid_t pid;
        int expected;
    };
    // The result is a character minus '0', so 'S' gives 83 - 48 = 35. The last two cases expect
    // 30, which is 'N' - '0' (78 - 48), for a zero byte and for a negative pid. The low byte of
    // -256 + '5' is still '5', yet it must not be read as level 5.
    const Case cases[] = {
        {"no entry", false, 0, -1},
        {"digit 5", true, '5', 5},
        {"digit 3 after N", true, 'N' * 256 + '3', 3},
        {"single user S", true, 'S', 35},
        {"byte 0", true, 'N' * 256, 30},
        {"negative", true, -256 + '5', 30},
    };
    for (const auto& c : cases) {
        // A new root for each case keeps the previous entry out of the next one.
        TestRoot root;
        writeRunLevel(root, c.with_entry, c.pid);
        EXPECT_EQ(getRunLevel(), c.expected) << c.name;
    }
}

namespace {

// Runs the probe with fd 1 on `fd`; true when the probe found the null device.
bool probeSeesNull(int fd)
{
    // A separate program is used because the test's own standard output must stay usable for its
    // report. The dup2 leaves fd 1 open across the exec, while the descriptors opened with
    // O_CLOEXEC close.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
    // argv needs writable characters, hence the array instead of the literal.
    char name[] = STDOUT_PROBE;
    char* argv[] = {name, nullptr};
    pid_t pid;
    EXPECT_EQ(posix_spawn(&pid, STDOUT_PROBE, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    return WEXITSTATUS(status) == 0;
}

} // namespace

TEST(StdoutTest, OnlyTheNullDeviceCounts)
{
    TestRoot root;
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Also a character device, so a check of the file type alone would wrongly accept it.
    int zero_fd = open("/dev/zero", O_WRONLY | O_CLOEXEC);
    int file_fd = open(root.file("tmp/out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    EXPECT_TRUE(probeSeesNull(null_fd));
    EXPECT_FALSE(probeSeesNull(zero_fd));
    EXPECT_FALSE(probeSeesNull(file_fd));
    EXPECT_FALSE(probeSeesNull(pipe_fds[1]));
    for (int fd : {null_fd, zero_fd, file_fd, pipe_fds[0], pipe_fds[1]})
        close(fd);
}

TEST(SystemTest, ClocksAgreeAndAdvance)
{
    // The microsecond reading is taken between two millisecond readings, which must enclose it.
    const uint64_t ms1 = getMonotonicTimeMs();
    const uint64_t us = getMonotonicTimeUs();
    const uint64_t ms2 = getMonotonicTimeMs();
    EXPECT_GT(ms1, 0u);
    EXPECT_LE(ms1, ms2);
    // The 500 allows for rounding to the nearest millisecond: 1600 us may read as 2 ms, and 2000
    // <= 2100 holds. In the other direction 2400 us may read as 2 ms, and 2500 >= 2400 holds.
    EXPECT_LE(ms1 * 1000, us + 500);
    EXPECT_GE(ms2 * 1000 + 500, us);
}

TEST(SystemTest, TextFormats)
{
    EXPECT_TRUE(std::regex_match(currentDateTimeString(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << currentDateTimeString();

    struct sysinfo info;
    // Read before uptimeString, so the text can only show the same or a later time. Two seconds of
    // slack cover the gap between the calls.
    ASSERT_EQ(sysinfo(&info), 0);
    // Kept in a variable because the match results point into this string.
    const std::string uptime = uptimeString();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(uptime, m, std::regex(R"((\d{3,}):(\d\d):(\d\d):(\d\d))"))) << uptime;
    // Days, hours, minutes and seconds are added up again: 001:02:03:04 gives 86400 + 7200 + 180 +
    // 4 = 93784.
    const long shown = std::stol(m[1]) * 86400 + std::stol(m[2]) * 3600 + std::stol(m[3]) * 60 + std::stol(m[4]);
    EXPECT_GE(shown, info.uptime);
    EXPECT_LE(shown, info.uptime + 2);
    // Hours must carry into days, which the sum alone would not show.
    EXPECT_LT(std::stol(m[2]), 24);
}
