// dkx-videobuf-app as a user starts it: options, a run under a camera root
// ended by a signal, the log file, and the SSD check.
#include "in_process_board.h"
#include "libs_test_support.h"
#include "scripted_firmware.h"
#include "vqe_common/bus.h"
#include "vqe_common/camera_root.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using vqe_testing::TestRoot;

namespace {

const std::string k_program = DKX_VIDEOBUF_APP;

std::string usage()
{
    const std::string& p = k_program;
    return "Usage: " + p + " --help\n" + "       " + p + " [--frames <NUM>] [--bufs <NUM>]\n" + "where\n" +
           "    --help    print this help.\n" + "    --frames  set buffer size to <NUM> frames.\n" +
           "    --bufs    set buffer count to <NUM>.\n";
}

// Deadlines of a run: the start up to the signal handlers, the link up, and
// the end. The test's ctest limit covers four runs of all three.
constexpr int kStartMs = 10000;
constexpr int kLinkMs = 20000;
constexpr int kEndMs = 20000;
// A run that ends before the link: an option error, a missing disk.
constexpr int kEarlyEndMs = 10000;

// The program started under the test's root, its output kept in files.
class Program {
public:
    Program(const TestRoot& root, const std::vector<std::string>& args, bool stdout_to_null = false)
        : out_path_(root.file("tmp/app.out")), err_path_(root.file("tmp/app.err"))
    {
        std::vector<std::string> argv = {k_program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers;
        for (auto& a : argv)
            pointers.push_back(a.data());
        pointers.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_to_null ? "/dev/null" : out_path_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        const int rc = posix_spawn(&pid_, k_program.c_str(), &actions, nullptr, pointers.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0) << strerror(rc);
        if (rc != 0)
            pid_ = -1;
    }

    ~Program()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // The exit status, or -1 when it did not end in time (then killed). An
    // end that takes a tenth of a second alone (with the short remoteproc
    // poll of the run tests) is given a hundred times that.
    int wait(int timeout_ms = kEndMs)
    {
        int status = 0;
        const bool ended = vqe_testing::waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout_ms);
        if (!ended)
            return -1;
        pid_ = -1;
        EXPECT_TRUE(WIFEXITED(status)) << "wait status " << status;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Waits until the handlers of SIGTERM, SIGINT, SIGQUIT and SIGHUP are in
    // place, as /proc shows them.
    bool waitForSignalHandlers()
    {
        const unsigned long wanted = (1ul << (SIGHUP - 1)) | (1ul << (SIGINT - 1)) | (1ul << (SIGQUIT - 1)) |
                                     (1ul << (SIGTERM - 1));
        return vqe_testing::waitUntil(
            [&] {
                std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
                std::string line;
                while (std::getline(in, line)) {
                    if (line.rfind("SigCgt:", 0) == 0)
                        return (std::stoul(line.substr(7), nullptr, 16) & wanted) == wanted;
                }
                return false;
            },
            kStartMs);
    }

    void signal(int number) { kill(pid_, number); }

    std::string out() const { return vqe_testing::readWholeFile(out_path_); }
    std::string err() const { return vqe_testing::readWholeFile(err_path_); }

private:
    std::string out_path_;
    std::string err_path_;
    pid_t pid_ = -1;
};

std::vector<std::string> logTexts(const std::string& raw)
{
    std::vector<std::string> out;
    std::stringstream in(raw);
    std::string line;
    while (std::getline(in, line)) {
        vqe_testing::LogLine parsed;
        EXPECT_TRUE(vqe_testing::parseLogLine(line, parsed)) << line;
        // The control socket listens on a free port.
        const std::string listening = "CONTROL: listening on 127.0.0.1:";
        if (parsed.text.rfind(listening, 0) == 0)
            parsed.text = listening + "*";
        out.push_back(parsed.tag + ": " + parsed.text);
    }
    return out;
}

bool is_dir(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const std::string k_started_line = "INFO: Program started";

TEST(ProgramOptionsTest, HelpAnywherePrintsTheUsageAndEndsWell)
{
    const std::vector<std::vector<std::string>> cases = {
        {"-h"},
        {"--help"},
        {"stray", "-h"},
        {"-f", "2000", "-b", "3", "--help"},
        {"-v", "-h", "-f", "500"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + " ... " + args.back());
        TestRoot root;
        Program app(root, args);
        EXPECT_EQ(app.wait(kEarlyEndMs), 0);
        const std::string out = app.out();
        const size_t first_line = out.find('\n');
        ASSERT_NE(first_line, std::string::npos);
        EXPECT_EQ(logTexts(out.substr(0, first_line + 1)), std::vector<std::string>{k_started_line});
        EXPECT_EQ(out.substr(first_line + 1), usage());
        EXPECT_EQ(app.err(), "");
    }
}

TEST(ProgramOptionsTest, BadValuesPrintTheReasonAndTheUsage)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"-f", "500"}, "Parameter to -f option is out of range (1000 .. 30000).\n\n"},
        {{"--frames", "30001"}, "Parameter to --frames option is out of range (1000 .. 30000).\n\n"},
        {{"-f", "0x3e7"}, "Parameter to -f option is out of range (1000 .. 30000).\n\n"},
        {{"-b"}, "Missing parameter to -b option.\n\n"},
        {{"-v", "--frames"}, "Missing parameter to --frames option.\n\n"},
        {{"--bufs", ""}, "Cannot parse parameter to --bufs option as integer.\n\n"},
        {{"-b", "12abc"}, "Cannot parse parameter to -b option as integer.\n\n"},
        {{"-f", "08000"}, "Cannot parse parameter to -f option as integer.\n\n"}, // 8 is no octal digit
        {{"-f", "-h"}, "Cannot parse parameter to -f option as integer.\n\n"},  // the value is consumed
        {{"-b", "0x15"}, "Parameter to -b option is out of range (1 .. 20).\n\n"},
        {{"-b", "025"}, "Parameter to -b option is out of range (1 .. 20).\n\n"}, // octal 21
        {{"-b", "0"}, "Parameter to -b option is out of range (1 .. 20).\n\n"},
        {{"-b", "-1"}, "Parameter to -b option is out of range (1 .. 20).\n\n"},
        {{"-b", "21", "-h"}, "Parameter to -b option is out of range (1 .. 20).\n\n"}, // left to right
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        TestRoot root;
        Program app(root, c.args);
        EXPECT_EQ(app.wait(kEarlyEndMs), 1);
        EXPECT_EQ(app.err(), c.message + usage());
        EXPECT_EQ(logTexts(app.out()), std::vector<std::string>{k_started_line});
    }
}

TEST(ProgramOptionsTest, ValidValuesInEveryBaseAreAccepted)
{
    // Accepted values lead on to the SSD check, which fails in an empty root.
    const std::vector<std::vector<std::string>> cases = {
        {"-f", "0x7530"}, {"-f", "1000"}, {"--frames", "072460"}, {"-b", "1"},
        {"-b", "0x14"},   {"--bufs", "024"}, {"unknown", "-x", "-b", "5"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        TestRoot root;
        Program app(root, args);
        EXPECT_EQ(app.wait(kEarlyEndMs), 255);
        EXPECT_EQ(app.err(), "");
        // Then the failed publication of the SSD event: nobody listens here.
        const auto lines = logTexts(app.out());
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2),
                  (std::vector<std::string>{k_started_line, "WARN: SSD access failed"}));
    }
}

// A run with the firmware link up: the simulated board serves the root, a
// scripted firmware end plays the firmware.
class ProgramRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("DKX_CTRL_LISTEN", "127.0.0.1:0", 1);
        // The scripted firmware never pings; on a loaded machine the stop
        // signal may arrive after the real period and add a miss to the log.
        setenv("DKX_PING_WATCHDOG_MS", "600000", 1);
        // The remoteproc state poll and settle wait of a second each would
        // make every start and stop seconds long.
        setenv("DKX_RPROC_POLL_MS", "20", 1);
        // And a loaded machine may start the firmware slowly.
        setenv("DKX_RPROC_WAIT_MS", "60000", 1);
        std::string error;
        board_ = sim::start_in_process_board(root_, firmware_, &error);
        ASSERT_NE(nullptr, board_) << error;
    }
    // Signals sent once the link is up, so the loop is waiting on it.
    bool linked(size_t cycle) { return firmware_.wait_received(110, cycle, kLinkMs); }
    void TearDown() override
    {
        unsetenv("DKX_PING_WATCHDOG_MS");
        unsetenv("DKX_RPROC_POLL_MS");
        unsetenv("DKX_RPROC_WAIT_MS");
    }

    TestRoot root_;
    sim::ScriptedFirmware firmware_;
    std::unique_ptr<sim::Board> board_;
};

const std::vector<std::string> k_linked_run = {
    k_started_line,
    "INFO: Loading LumiVant firmware...",
    "INFO: Remote processor started",
    "INFO: CONTROL: listening on 127.0.0.1:*",
    "INFO: exiting with exit code 0x00000010",
    "INFO: Remote processor stopped",
    "INFO: Application will be terminated",
    "INFO: Program succeeded",
};

TEST_F(ProgramRunTest, EachStopSignalEndsTheRunWell)
{
    // The machine's own paths of the program stay as they were.
    const std::vector<std::string> outside = {"/run/media/mmcblk0p2", "/var/log/dkx-videobuf-app.log",
                                              "/tmp/channel_err.ipc", "/tmp/channel_sys.ipc"};
    std::vector<bool> existed;
    for (const auto& path : outside)
        existed.push_back(access(path.c_str(), F_OK) == 0);

    size_t cycle = 0;
    for (int number : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) {
        SCOPED_TRACE(strsignal(number));
        Program app(root_, {});
        ASSERT_TRUE(app.waitForSignalHandlers());
        ASSERT_TRUE(linked(++cycle));
        app.signal(number);
        EXPECT_EQ(app.wait(), 0);
        EXPECT_EQ(logTexts(app.out()), k_linked_run);
        EXPECT_EQ(app.err(), "");
        // The firmware heard the goodbye and was stopped.
        EXPECT_EQ(cycle, firmware_.count_received(111));
        EXPECT_EQ(root_.readFile("sys/class/remoteproc/remoteproc0/state"), "offline\n");
    }
    // Only the storage directories were made, inside the root.
    EXPECT_TRUE(is_dir(root_.file("run/media/mmcblk0p2/dorniket")));
    EXPECT_TRUE(is_dir(root_.file("run/media/mmcblk0p2/persistent")));
    for (size_t i = 0; i < outside.size(); ++i)
        EXPECT_EQ(access(outside[i].c_str(), F_OK) == 0, existed[i]) << outside[i];
}

TEST_F(ProgramRunTest, WithStandardOutputOnTheNullDeviceItLogsToItsFile)
{
    root_.makeDirs("var/log");
    Program app(root_, {"-v"}, true);
    ASSERT_TRUE(app.waitForSignalHandlers());
    ASSERT_TRUE(linked(1));
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(), 0);
    // Lines before the file was opened went to syslog.
    const std::vector<std::string> logged(k_linked_run.begin() + 1, k_linked_run.end());
    // The network console's port is any free one here.
    std::vector<std::string> texts = logTexts(root_.readFile("var/log/dkx-videobuf-app.log"));
    texts.erase(std::remove_if(texts.begin(), texts.end(),
                               [](const std::string& t) { return t.rfind("DBG : ws app: listening on port ", 0) == 0; }),
                texts.end());
    EXPECT_EQ(texts, logged);
}

TEST_F(ProgramRunTest, AMissingSsdEndsTheStartWithOneEvent)
{
    unlink(root_.file("dev/sdb").c_str());
    std::mutex mutex;
    std::vector<vqe_common::VqeErrorEventMsg> events;
    vqe_common::CommHandler listener;
    listener.errorEventCallback = [&](vqe_common::VqeErrorEventMsg& e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
    };
    std::string address = vqe_common::kErrorChannel;
    ASSERT_EQ(listener.startCommHandler(address), 0);
    ASSERT_TRUE(vqe_testing::waitForUnixListener(
        vqe_testing::ipcPath(vqe_common::rootedAddress(address)), 5000));

    Program app(root_, {});
    EXPECT_EQ(app.wait(kEarlyEndMs), 255);
    EXPECT_EQ(logTexts(app.out()), (std::vector<std::string>{k_started_line, "WARN: SSD access failed"}));
    // The program has ended, so its one event is on its way or here.
    ASSERT_TRUE(vqe_testing::waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return !events.empty();
        },
        10000));
    listener.stopCommHandler();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].appid(), vqe_common::APPID_VIDEO);
    EXPECT_EQ(events[0].event(), vqe_common::ERROR_EVENT_SYSTEM);
    EXPECT_EQ(events[0].errorid(), 11u);
    EXPECT_EQ(events[0].errorstr(), "");
}

} // namespace
