#include "libs_test_support.h"
#include "powermcu.h"
#include "voltward_updater.h"
#include "vqe_common/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <csignal>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using vqe_testing::LogCapture;
using vqe_testing::TestRoot;

namespace {

constexpr char kImage[] = ":080000000C9434000C943E0046\n:00000001FF\n";

struct UpdaterRun {
    int status;
    std::string out;
    double seconds;
};

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_EQ(uart.start(&error), 0) << error;
        root.makeDirs("usr/bin");
        ASSERT_EQ(symlink(SIM_AVRDUDE, root.file("usr/bin/avrdude").c_str()), 0);
        image = root.writeFile("fw/power.hex", kImage);
    }
    void TearDown() override { vqe_common::setLogLevel(vqe_common::LOG_LEVEL_INFO); }

    UpdaterRun run(std::vector<std::string> args)
    {
        args.insert(args.begin(), "voltward-updater");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        fflush(stdout);
        const int saved = dup(1);
        const int file = open(root.file("tmp/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(file, 1);
        close(file);
        const auto start = std::chrono::steady_clock::now();
        const int status = updater::updaterMain(static_cast<int>(args.size()), argv.data());
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        return {status, root.readFile("tmp/out"), took.count()};
    }

    void setSwitches(const std::string& words) { root.writeFile("sim/powermcu/switches", words); }
    sim::PowerMcuState chip() { return uart.store().read(); }
    // Whether another process could take the port now.
    bool portFree()
    {
        const int fd = open(uart.slavePath().c_str(), O_RDWR | O_NOCTTY);
        const bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0)
            close(fd);
        return free;
    }

    TestRoot root;
    LogCapture log{root};
    sim::PowerMcuUart uart{root.path()};
    std::string image;
};

TEST_F(UpdaterTest, InfoPrintsTheVersionWithTheTerminalSetUp)
{
    const UpdaterRun r = run({"-i"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1.4.2\r\n\n");
    EXPECT_EQ(uart.received(), "version\r");
    ASSERT_EQ(uart.settings().size(), 1u);
    const sim::UartSettings s = uart.settings()[0];
    EXPECT_EQ(s.ispeed, static_cast<speed_t>(B38400));
    EXPECT_EQ(s.ospeed, static_cast<speed_t>(B38400));
    EXPECT_EQ(s.cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(s.cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(s.cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(s.lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(s.iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT), 0u);
    EXPECT_EQ(s.oflag & OPOST, 0u);
    EXPECT_EQ(s.vmin, 0);
    EXPECT_EQ(s.vtime, 5);
    EXPECT_TRUE(portFree());
}

TEST_F(UpdaterTest, FirstActionInItsOrderIsTheOneCarriedOut)
{
    const struct {
        std::vector<std::string> args;
        const char* sent;
    } cases[] = {
        {{"-c", "-i"}, "version\r"},
        {{"-s", "-r", "-c"}, "clearlog\r"},
        {{"--shutdown", "--reboot"}, "reboot\r"},
        {{"-s"}, "shutdown\r"},
        {{"-v", "-r"}, "reboot\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const std::string before = uart.received();
        EXPECT_EQ(run(c.args).status, 0);
        EXPECT_EQ(uart.received().substr(before.size()), c.sent);
    }
    const sim::PowerMcuState state = chip();
    EXPECT_EQ(state.error_log, "");
    EXPECT_EQ(state.last_request, "reboot");
}

TEST_F(UpdaterTest, UsageErrorsTouchNoPort)
{
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"-h"}, {"--help"}, {"-f"}, {"-x"}, {"-i", "-h"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        log.fresh();
        EXPECT_EQ(run(args).status, -1);
        const auto lines = log.fresh();
        ASSERT_EQ(lines.size(), 8u);
        EXPECT_EQ(lines[1], "Only one option per call allowed:");
        EXPECT_EQ(lines[3], "flash    -f  Update power controller with specified file. e.g. /tmp/firmware");
        EXPECT_EQ(lines[7], "shutdown -s  Shutdown the system ");
    }
    EXPECT_EQ(run({"-v"}).status, 0);
    EXPECT_EQ(uart.received(), "");
}

TEST_F(UpdaterTest, AnswerSplitOverReadsAndTextAfterTheOk)
{
    setSwitches("split");
    UpdaterRun r = run({"-i"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1.4.2\r\n\n");

    setSwitches("");
    uart.store().modify([](sim::PowerMcuState& s) { s.version = "v2\r\nOK\r\nlate\r\n"; });
    r = run({"-i"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "v2\r\nlate\r\nOK\r\n\n");
}

TEST_F(UpdaterTest, UnconfirmedCommandsFail)
{
    const struct {
        const char* switches;
        const char* option;
        const char* error;
    } cases[] = {
        {"silent", "-c", "No answer from the power microcontroller to \"clearlog\"."},
        {"no-ok=version", "-i", "No answer from the power microcontroller to \"version\"."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.switches);
        setSwitches(c.switches);
        log.fresh();
        const UpdaterRun r = run({c.option});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(log.fresh(), std::vector<std::string>{c.error});
        // Eleven reads of half a second.
        EXPECT_GT(r.seconds, 5.0);
    }
}

TEST_F(UpdaterTest, PortLockedByAnotherProcess)
{
    uart.holdLock(2000);
    UpdaterRun r = run({"-v", "-r"});
    EXPECT_EQ(r.status, 0);
    EXPECT_GT(r.seconds, 1.5);
    bool rounds = false;
    for (const std::string& line : log.texts())
        rounds = rounds || line.rfind("Taking the lock took ", 0) == 0;
    EXPECT_TRUE(rounds);
    EXPECT_EQ(uart.received(), "reboot\r");

    uart.holdLock(5000);
    log.fresh();
    r = run({"-r"});
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(log.fresh(), (std::vector<std::string>{"Error set device lock: 11 (Resource temporarily unavailable)",
                                                     "Error setting UART attributes."}));
    EXPECT_EQ(uart.received(), "reboot\r");
}

TEST_F(UpdaterTest, MissingPortIsReported)
{
    uart.stop();
    unlink(root.file("dev/ttyPS1").c_str());
    log.fresh();
    EXPECT_EQ(run({"-i"}).status, -1);
    EXPECT_EQ(log.fresh(), std::vector<std::string>{"Error opening UART " + root.file("dev/ttyPS1") +
                                                    ": No such file or directory"});
}

TEST_F(UpdaterTest, FlashWritesTheImageThroughTheBootLoader)
{
    const UpdaterRun r = run({"-f", image});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(uart.received(), "update\r");
    const sim::PowerMcuState state = chip();
    EXPECT_EQ(state.flash, kImage);
    EXPECT_EQ(state.flashes, 1);
    EXPECT_FALSE(state.boot_loader);
    EXPECT_EQ(root.readFile("sim/avrdude.log"), "-p attiny1634 -c arduino -P " + root.file("dev/ttyPS1") +
                                                    " -b 38400 -U flash:w:" + image + "\n");
}

TEST_F(UpdaterTest, DamagedImagesAreRefusedBeforeAnythingIsSent)
{
    const struct {
        const char* name;
        std::string content;
        std::string error;
    } cases[] = {
        {"truncated.hex", ":080000000C9434000C943E0046\n",
         "is not a usable image: line 1: no end record (the file is truncated)"},
        {"checksum.hex", ":080000000C9434000C943E0047\n:00000001FF\n", "is not a usable image: line 1: bad checksum"},
        {"big.hex", ":084000000C9434000C943E0006\n:00000001FF\n",
         "is not a usable image: line 1: address beyond the 16 KiB flash"},
        {"a:b.hex", kImage, "is not a usable image: the path holds ':'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = root.writeFile(std::string("fw/") + c.name, c.content);
        log.fresh();
        EXPECT_EQ(run({"-f", path}).status, -1);
        EXPECT_EQ(log.fresh(), std::vector<std::string>{"Error: The firmware file " + path + " " + c.error + ". Aborting!"});
        EXPECT_TRUE(portFree());
    }
    log.fresh();
    EXPECT_EQ(run({"-f", root.file("fw/none.hex")}).status, -1);
    EXPECT_EQ(log.fresh(), std::vector<std::string>{"Error: The firmware file " + root.file("fw/none.hex") +
                                                    " does not exists. Aborting!"});
    EXPECT_EQ(uart.received(), "");
    EXPECT_EQ(root.readFile("sim/avrdude.log"), "");
    EXPECT_FALSE(chip().boot_loader);
}

TEST_F(UpdaterTest, FailedAvrdudeLeavesTheChipInItsBootLoaderAndSaysSo)
{
    const std::string tail =
        "). The power microcontroller waits in its boot loader and its firmware may be incomplete: run the update again.";
    const struct {
        const char* switches;
        std::string reason;
    } cases[] = {
        {"halfway", "avrdude ended with status 1"},
        {"exit=3", "avrdude ended with status 3"},
        {"signal=9", "avrdude was killed by signal 9"},
        {"", "avrdude could not be started: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.switches);
        uart.store().modify([](sim::PowerMcuState& s) { s.boot_loader = false; });
        root.writeFile("sim/powermcu/avrdude.switches", c.switches);
        if (c.switches[0] == '\0')
            unlink(root.file("usr/bin/avrdude").c_str());
        log.fresh();
        EXPECT_EQ(run({"-f", image}).status, 1);
        EXPECT_EQ(log.fresh(), std::vector<std::string>{"Error while running avr-dude command (" + c.reason + tail});
        EXPECT_TRUE(chip().boot_loader);
    }
    EXPECT_EQ(chip().flash, std::string(kImage).substr(0, (sizeof kImage - 1) / 2));
}

TEST_F(UpdaterTest, ChipAlreadyInItsBootLoaderIsRecoveredWithAWarning)
{
    uart.store().modify([](sim::PowerMcuState& s) { s.boot_loader = true; });
    log.fresh();
    EXPECT_EQ(run({"-f", image}).status, 0);
    EXPECT_EQ(log.fresh(), std::vector<std::string>{
                               "The power microcontroller did not confirm the update command, trying avrdude anyway."});
    EXPECT_FALSE(chip().boot_loader);
    EXPECT_EQ(chip().flash, kImage);
}

TEST_F(UpdaterTest, StopSignalsWaitForAvrdudeToEnd)
{
    root.writeFile("sim/powermcu/avrdude.switches", "delay=1500\n");
    const std::string out = root.file("tmp/updater.out");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        execl(VOLTWARD_UPDATER, VOLTWARD_UPDATER, "-f", image.c_str(), nullptr);
        _exit(127);
    }
    // avrdude has started once it logged its arguments.
    ASSERT_TRUE(vqe_testing::waitUntil([&] { return !root.readFile("sim/avrdude.log").empty(); }, 20000));
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        kill(pid, signal_number);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(chip().flash, kImage);
    EXPECT_FALSE(chip().boot_loader);
}

} // namespace
