// panelmon-cli against the display daemon itself: an event reported with the
// tool shows on the display and lands in the error table the tool prints;
// clearing empties it.
#include "libs_test_support.h"
#include "nm_mock.h"
#include "panel_support.h"

#include "display.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using vqe_testing::TestRoot;
using vqe_testing::readWholeFile;
using vqe_testing::waitUntil;

namespace {

// Puts a simulated display, a mock network manager and the real panelmon daemon on one temporary
// root, then runs panelmon-cli as a separate process for each step. SetUp returns once the daemon
// listens on its error socket, so the first report cannot come too early. The test follows one
// error through the display frame, the printed table and, after the clear, the stored errors file.
constexpr int kWaitMs = 30000;

struct Result {
    int status;
    std::string out;
};

class PanelmonCliE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        panel_testing::linkFont(root.path());
        root.writeFile("etc/petalinux/product", "dorniket_brel\n");
        root.writeFile("etc/buildinfo", "2.1-rc-17\n");
        root.makeDirs("run/media/mmcblk0p2");
        display = std::make_unique<sim::Display>(root.path());
        ASSERT_EQ(display->start(), 0);
        ASSERT_TRUE(nm.start());
        nm.addDevice("eth0");
        const std::string out = root.file("panelmon.out");
        daemon = fork();
        ASSERT_GE(daemon, 0);
        if (daemon == 0) {
            // Append mode makes each write go to the end of the file, so the two separately opened
            // streams do not overwrite each other.
            if (freopen(out.c_str(), "a", stdout) == nullptr || freopen(out.c_str(), "a", stderr) == nullptr)
                _exit(127);
            // Set in the child only: the daemon talks to the mock's bus instead of the machine's,
            // and the test process keeps its own environment.
            setenv("DBUS_SYSTEM_BUS_ADDRESS", nm.address().c_str(), 1);
            execl(PANELMON_PROGRAM, PANELMON_PROGRAM, static_cast<char*>(nullptr));
            // _exit skips the exit handlers and buffered output the child inherited from the test
            // process, which must not run twice.
            _exit(127);
        }
        ASSERT_TRUE(vqe_testing::waitForUnixListener(root.file("tmp/channel_err.ipc"), kWaitMs))
            << readWholeFile(out);
    }
    void TearDown() override
    {
        if (daemon > 0) {
            kill(daemon, SIGTERM);
            waitpid(daemon, nullptr, 0);
        }
    }

    // Runs the tool to its end, without a time limit, and returns stdout and stderr as one text. A
    // status of -1 means that a signal ended it.
    Result cli(std::vector<std::string> args)
    {
        args.insert(args.begin(), PANELMON_CLI);
        // The pointers refer to the strings in args, so args must not change between this loop and
        // execv.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = root.file("tmp/cli.out");
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readWholeFile(out)};
    }

    // Drops everything up to and including "INFO: ", six characters. Without that mark the whole
    // text comes back, so a failed comparison shows what the tool really printed.
    static std::string table(const std::string& out)
    {
        const size_t at = out.find("INFO: ");
        return at == std::string::npos ? out : out.substr(at + 6);
    }

    TestRoot root;
    sim::NmMock nm;
    std::unique_ptr<sim::Display> display;
    pid_t daemon = -1;
};

TEST_F(PanelmonCliE2E, ReportGetClearGet)
{
    Result r = cli({"-e", "1", "-i", "42", "-s", "fan stalled"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The frame may be drawn after the tool has ended, hence the wait. An empty text from
    // compareGolden counts as a match.
    EXPECT_TRUE(display->waitForFrame(
        [](const sim::DisplayFrame& f) { return panel_testing::compareGolden(f, "error_page").empty(); }, kWaitMs));

    r = cli({"-g"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The 42 given with -i is printed padded to six digits.
    EXPECT_EQ(table(r.out), "RPC_CMD_GET_SYS_ERRORS\n01    000042    (001)   A  fan stalled\n");

    r = cli({"-c"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The clear is not answered: the table is empty once the daemon took it.
    EXPECT_TRUE(waitUntil([&] { return table(cli({"-g"}).out) == "RPC_CMD_GET_SYS_ERRORS\n"; }, kWaitMs));
    EXPECT_EQ(readWholeFile(root.file("run/media/mmcblk0p2/errors")), "");
}

} // namespace
