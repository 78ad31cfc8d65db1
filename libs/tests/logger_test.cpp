/*
 * Checks the logger through what it leaves behind: lines in a log file, captured syslog entries,
 * and calls to the error hook. LogCapture points the logger at a file under the fixture's TestRoot
 * and reads it back, while HookRecorder notes hook calls and can run an action inside them. Level,
 * output and hook are process-wide, so the fixture resets level and hook around each test.
 * Behaviour decided at the logger's first line can't be reset, and is tested in a newly started
 * process.
 */
#include "libs_test_support.h"
#include "vqe_common/logger.h"
#include "vqe_common/system.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <syslog.h>
#include <thread>
#include <unistd.h>

using namespace vqe_common;
using vqe_testing::HookRecorder;
using vqe_testing::LogCapture;
using vqe_testing::TestRoot;

namespace {

// Being a member, the root exists before SetUp and outlives everything declared in a test body,
// including captures that write below it.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { setLogLevel(LOG_LEVEL_INFO); }
    // Some tests end with logging switched off or at trace level; without the reset the process
    // would keep that level after the test.
    void TearDown() override
    {
        setLogLevel(LOG_LEVEL_INFO);
        setErrorHook(nullptr);
    }
    TestRoot root;
};

// Writes one line per level, from most to least severe, so that level N should let exactly the
// first N lines through.
void logAllLevels()
{
    logError("e %d\n", 1);
    logWarn("w %d\n", 2);
    logInfo("i %d\n", 3);
    logDebug("d %d\n", 4);
    logTrace("t %d\n", 5);
}

// Runs `check` in a freshly started copy of this test program, where the
// logger has not yet written its first line; `check` returns the problems.
void expectInFreshProcess(TestRoot& root, const std::function<std::string()>& check)
{
    // In this style the child starts the test program anew and runs the current test up to
    // EXPECT_EXIT, instead of inheriting the parent's logger by fork. The fixture is built again
    // there, so the child has a root of its own; _exit skips destructors, which is why that root
    // is removed by hand.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string problems = check();
            root.remove();
            if (!problems.empty()) {
                // The death test's failure report includes the child's stderr, so this text
                // explains a non-zero exit.
                fprintf(stderr, "%s", problems.c_str());
                _exit(1);
            }
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace

TEST_F(LoggerTest, PrefixCarriesMonotonicTimeAndTag)
{
    LogCapture log(root);
    setLogLevel(LOG_LEVEL_TRC);
    // Both readings come from the clock the prefix is expected to use, so the stamp has to lie
    // between them.
    const uint64_t before = getMonotonicTimeMs();
    logAllLevels();
    const uint64_t after = getMonotonicTimeMs();

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"ERR ", "e 1"}, {"WARN", "w 2"}, {"INFO", "i 3"}, {"DBG ", "d 4"}, {"TRC ", "t 5"}};
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), expected.size()) << log.raw();
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[i].tag, expected[i].first);
        EXPECT_EQ(lines[i].text, expected[i].second);
    }

    // "[%6lu.%03lu] ": seconds right-aligned in at least six, three-digit ms.
    std::istringstream raw(log.raw());
    std::string first;
    std::getline(raw, first);
    ASSERT_EQ(first[0], '[');
    const size_t dot = first.find('.');
    // "[" stands at index 0 and the seconds fill at least six columns, so the dot can't come
    // before index 7.
    ASSERT_GE(dot, 7u) << first;
    EXPECT_EQ(first.substr(dot + 4, 2), "] ") << first;
    // stoull skips the padding, so "[    12.045] " gives 12 * 1000 + 45 = 12045.
    const uint64_t stamped = std::stoull(first.substr(1, dot - 1)) * 1000 + std::stoull(first.substr(dot + 1, 3));
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
}

TEST_F(LoggerTest, LevelGatesWhatIsWritten)
{
    struct Case {
        uint8_t level;
        std::vector<std::string> written;
    };
    // Level 0 writes nothing, and values above 5 act like 5 up to the largest uint8_t.
    const Case cases[] = {
        {0, {}},
        {1, {"e 1"}},
        {2, {"e 1", "w 2"}},
        {3, {"e 1", "w 2", "i 3"}},
        {4, {"e 1", "w 2", "i 3", "d 4"}},
        {5, {"e 1", "w 2", "i 3", "d 4", "t 5"}},
        {9, {"e 1", "w 2", "i 3", "d 4", "t 5"}},
        {255, {"e 1", "w 2", "i 3", "d 4", "t 5"}},
    };
    LogCapture log(root);
    for (const auto& c : cases) {
        setLogLevel(c.level);
        logAllLevels();
        // fresh() returns just the lines added since the previous call, so a single file serves
        // all the levels. This relies on a line being readable from the file once the log call has
        // returned.
        EXPECT_EQ(log.fresh(), c.written) << "level " << int(c.level);
    }
}

TEST_F(LoggerTest, DefaultLevelIsInfo)
{
    expectInFreshProcess(root, [] {
        return getLogLevel() == LOG_LEVEL_INFO ? "" : "default level " + std::to_string(getLogLevel());
    });
}

TEST_F(LoggerTest, NullStdoutGoesToSyslogUntilLogFileOpens)
{
    const std::string file = root.file("tmp/after.log");
    expectInFreshProcess(root, [file] {
        std::string problems;
        int null_fd = open("/dev/null", O_WRONLY);
        // Has to happen before the first log line, because that is when the logger looks at its
        // standard output.
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
        setLogLevel(LOG_LEVEL_TRC);
        vqe_testing::SyslogCapture syslog_capture;
        logAllLevels();
        // Syslog gets the bare text with its newline but without the time and tag prefix. Info
        // maps to NOTICE, and debug and trace share DEBUG.
        const std::vector<std::pair<int, std::string>> expected = {
            {LOG_DAEMON | LOG_ERR, "e 1\n"},     {LOG_DAEMON | LOG_WARNING, "w 2\n"},
            {LOG_DAEMON | LOG_NOTICE, "i 3\n"},  {LOG_DAEMON | LOG_DEBUG, "d 4\n"},
            {LOG_DAEMON | LOG_DEBUG, "t 5\n"},
        };
        const auto entries = syslog_capture.entries();
        if (entries.size() != expected.size())
            return "syslog entries: " + std::to_string(entries.size()) + "\n";
        for (size_t i = 0; i < expected.size(); ++i) {
            if (entries[i].priority != expected[i].first || entries[i].text != expected[i].second)
                problems += "syslog entry " + std::to_string(i) + ": " + std::to_string(entries[i].priority) +
                            " '" + entries[i].text + "'\n";
        }

        // An opened log file takes over from syslog, even though standard output is still the null
        // device.
        openLogFile(file.c_str());
        logInfo("to the file\n");
        if (syslog_capture.entries().size() != expected.size())
            problems += "syslog used after the log file opened\n";
        vqe_testing::LogLine line;
        const std::string content = vqe_testing::readWholeFile(file);
        // Cuts the final newline, which parseLogLine doesn't expect. For an empty file the length
        // wraps to a huge value, substr yields an empty string, and the parse fails as wanted.
        if (!vqe_testing::parseLogLine(content.substr(0, content.size() - 1), line) || line.tag != "INFO" ||
            line.text != "to the file")
            problems += "log file holds '" + content + "'\n";
        return problems;
    });
}

TEST_F(LoggerTest, NullTestIsMadeOnceAtTheFirstLine)
{
    expectInFreshProcess(root, [] {
        // First line with a regular stdout; a later switch to /dev/null is
        // not noticed, so nothing reaches syslog.
        vqe_testing::SyslogCapture syslog_capture;
        // This line makes the logger settle on standard output. The flush after it sends buffered
        // text to the original stdout before the descriptor is replaced.
        logInfo("first\n");
        fflush(stdout);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
        logInfo("second\n");
        return syslog_capture.entries().empty() ? "" : "syslog used after a late redirection\n";
    });
}

TEST_F(LoggerTest, OpenLogFileTruncatesAndClosesThePreviousFile)
{
    const std::string first = root.writeFile("tmp/first.log", "old content\n");
    openLogFile(first.c_str());
    logInfo("one\n");
    EXPECT_EQ(vqe_testing::readWholeFile(first).find("old content"), std::string::npos);

    // Counts this process's descriptors that refer to the path by reading their links in /proc.
    // Unused numbers make readlink fail and are skipped; readlink adds no terminator, hence the
    // explicit length.
    auto openCount = [&](const std::string& path) {
        int count = 0;
        for (int fd = 0; fd < 1024; ++fd) {
            char link[64];
            char target[PATH_MAX];
            snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
            ssize_t n = readlink(link, target, sizeof(target) - 1);
            if (n > 0 && std::string(target, static_cast<size_t>(n)) == path)
                ++count;
        }
        return count;
    };
    EXPECT_EQ(openCount(first), 1);

    LogCapture second(root, "tmp/second.log");
    logInfo("two\n");
    // Zero shows that opening the second file closed the first descriptor rather than leaking it.
    EXPECT_EQ(openCount(first), 0);
    EXPECT_EQ(second.texts(), std::vector<std::string>{"two"});

    vqe_testing::LogLine line;
    std::string content = vqe_testing::readWholeFile(first);
    ASSERT_TRUE(vqe_testing::parseLogLine(content.substr(0, content.size() - 1), line)) << content;
    EXPECT_EQ(line.text, "one");
}

TEST_F(LoggerTest, FailedOpenKeepsOutputAndCallsNoHook)
{
    LogCapture log(root);
    HookRecorder hook;
    // The parent directory doesn't exist, so opening fails with ENOENT, the 2 in the expected
    // line. The capture is opened first so that this message has somewhere to go.
    const std::string bad = root.file("tmp/missing-dir/x.log");
    openLogFile(bad.c_str());
    logInfo("still here\n");
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "Failed to open requested log file '" + bad + "': No such file or directory (2).",
                               "still here"}));
    EXPECT_EQ(hook.count(), 0u);
}

TEST_F(LoggerTest, LinesFromManyThreadsNeverTear)
{
    LogCapture log(root);
    constexpr int kThreads = 8;
    constexpr int kLines = 500;
    // Long lines make it more likely that writes which are not atomic would show up as mixed text.
    const std::string filler(200, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it while threads run; the rest may be
        // referenced since the threads are joined within this scope.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                logInfo("thread %d line %d %s end\n", t, i, filler.c_str());
        });
    }
    for (auto& th : threads)
        th.join();

    std::set<std::string> seen;
    for (const auto& text : log.texts())
        seen.insert(text);
    // 8 * 500 = 4000 distinct texts. A torn line would add an unexpected text or lose an expected
    // one, so the count and the lookups below work together.
    ASSERT_EQ(seen.size(), size_t(kThreads * kLines));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLines; ++i)
            EXPECT_TRUE(seen.count("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + filler +
                                   " end"));
}

TEST_F(LoggerTest, LogErrnoCallsHookSetsErrnoAndReturnsCodeAtEveryLevel)
{
    for (uint8_t level : {0, 1, 3, 5}) {
        // A root per level gives each round an empty log; its destructor puts the fixture's
        // CAMERA_ROOT back.
        TestRoot case_root;
        LogCapture log(case_root);
        // 99 can't be mistaken for a real count, so a hook that was not called is told apart from
        // one that saw no lines.
        size_t lines_when_hooked = 99;
        // Declared after `log`, so the hook is removed before the objects its lambda refers to are
        // destroyed.
        HookRecorder hook([&](const char*, unsigned long) { lines_when_hooked = log.texts().size(); });
        setLogLevel(level);
        errno = 0;
        const int result = logErrno("someFunction", 1234, -22, "failed %s\n", "badly");
        EXPECT_EQ(result, -22);
        EXPECT_EQ(errno, -22);
        ASSERT_EQ(hook.count(), 1u);
        EXPECT_EQ(hook.calls()[0].function, "someFunction");
        EXPECT_EQ(hook.calls()[0].line, 1234u);
        EXPECT_EQ(lines_when_hooked, 0u) << "the hook comes before the line";
        const auto expected = level == 0 ? std::vector<std::string>{} : std::vector<std::string>{"failed badly"};
        EXPECT_EQ(log.texts(), expected) << "level " << int(level);
        if (level != 0) {
            EXPECT_EQ(log.lines()[0].tag, "ERR ");
        }
    }
    // The positive code that one caller passes comes back unchanged too.
    EXPECT_EQ(logErrno("f", 1, 22, "x\n"), 22);
    EXPECT_EQ(errno, 22);
}

TEST_F(LoggerTest, ReportMacroWritesLineThenCallsHookWithCaller)
{
    LogCapture log(root);
    size_t lines_when_hooked = 99;
    HookRecorder hook([&](const char*, unsigned long) { lines_when_hooked = log.texts().size(); });

    // The + 1 holds only while the reporting call sits on the very next line; nothing may be
    // inserted between the two. The same goes for the pair inside the lambda.
    const unsigned long line = __LINE__ + 1;
    reportError("broken %d\n", 7);
    unsigned long lambda_line = 0;
    auto lambda = [&] {
        lambda_line = __LINE__ + 1;
        reportError("in lambda\n");
    };
    lambda();
    setLogLevel(LOG_LEVEL_OFF);
    reportError("silent\n");

    ASSERT_EQ(hook.count(), 3u);
    // The macro passes the name of the enclosing function: TestBody is the method gtest generates
    // for a test, and a lambda's body is its operator().
    EXPECT_EQ(hook.calls()[0].function, "TestBody");
    EXPECT_EQ(hook.calls()[0].line, line);
    EXPECT_EQ(hook.calls()[1].function, "operator()");
    EXPECT_EQ(hook.calls()[1].line, lambda_line);
    EXPECT_EQ(hook.calls()[2].function, "TestBody");
    // Each hook call overwrites this value, so it ends as the count at the third call: two lines,
    // since the silent report writes none.
    EXPECT_EQ(lines_when_hooked, 2u);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"broken 7", "in lambda"}));
}

TEST_F(LoggerTest, WarningsAndLogErrorAloneNeverCallTheHook)
{
    LogCapture log(root);
    HookRecorder hook;
    logError("plain\n");
    logWarn("warn\n");
    EXPECT_EQ(hook.count(), 0u);
}

TEST_F(LoggerTest, HookThatLogsAnErrorItselfIsNotReentered)
{
    LogCapture log(root);
    // The inner logErrno runs while the hook is active, so it writes its line but does not call
    // the hook again. It also sets errno to -5; the -11 checked below shows that the outer call
    // sets errno after the hook returns.
    HookRecorder hook([](const char*, unsigned long) { logErrno("hook", 1, -5, "hook failed\n"); });
    EXPECT_EQ(logErrno("outer", 2, -11, "outer failed\n"), -11);
    EXPECT_EQ(errno, -11);
    EXPECT_EQ(hook.count(), 1u);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"hook failed", "outer failed"}));

    // The guard is released afterwards: the next error reaches the hook.
    reportError("again\n");
    EXPECT_EQ(hook.count(), 2u);
}

TEST_F(LoggerTest, HookOnAnotherThreadIsNotBlockedByTheGuard)
{
    LogCapture log(root);
    std::atomic<int> inner_calls{0};
    HookRecorder hook([&](const char* function, unsigned long) {
        if (std::string(function) == "outer") {
            // Joining inside the hook would hang if the logger held a lock the other thread needs
            // while calling it. The inner report arrives with the name operator() and so takes the
            // other branch, which ends the chain.
            std::thread([] { reportError("from another thread\n"); }).join();
        } else {
            ++inner_calls;
        }
    });
    logErrno("outer", 1, -1, "outer\n");
    // One call for "outer" and one from the second thread: the guard against re-entry applies per
    // thread.
    EXPECT_EQ(hook.count(), 2u);
    EXPECT_EQ(inner_calls.load(), 1);
}
