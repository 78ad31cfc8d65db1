// The recorder and the simulated board as separate programs under one root,
// with a stand-in firmware process: the link comes up, every request gets
// one answer, the watchdog reloads the firmware at its real period.
#include "libs_test_support.h"

#include <poll.h>
#include <termios.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using vqe_testing::Child;
using vqe_testing::readWholeFile;
using vqe_testing::TestRoot;
using vqe_testing::waitUntil;

namespace {

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

size_t count(const std::vector<std::string>& all, const std::string& line)
{
    size_t n = 0;
    for (const std::string& l : all)
        n += l == line;
    return n;
}

size_t countContaining(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class LinkEndToEnd : public ::testing::Test {
protected:
    void startBoard(const std::vector<std::string>& firmware_args, const std::string& firmware = SIM_FAKE_FIRMWARE)
    {
        root_.writeFile("dev/sda", "");
        root_.writeFile("dev/sdb", "");
        // The real firmware's end on SIGTERM is watched for: a loaded machine
        // may take seconds to run it.
        const std::string grace = firmware == SIM_FAKE_FIRMWARE ? "500" : "20000";
        std::vector<std::string> args = {SIM_BOARD_PROGRAM, "--root",     root_.path(), "--no-disks",
                                         "--firmware",      firmware, "--stop-grace", grace, "--"};
        args.insert(args.end(), firmware_args.begin(), firmware_args.end());
        board_ = std::make_unique<Child>(args, root_.file("tmp/board.out"));
        ASSERT_TRUE(waitUntil([&] { return readWholeFile(root_.file("tmp/board.out")).find("ready\n") !=
                                           std::string::npos; },
                              60000));
    }
    void startRecorder() { app_ = std::make_unique<Child>(std::vector<std::string>{DKX_VIDEOBUF_APP}, appOut()); }
    std::string appOut() { return root_.file("tmp/app.out"); }
    std::string firmwareHeard() { return readWholeFile(root_.file("sim/fake-firmware.log")); }
    std::string state() { return readWholeFile(root_.file("sys/class/remoteproc/remoteproc0/state")); }

    TestRoot root_;
    std::unique_ptr<Child> board_;
    std::unique_ptr<Child> app_;
};

} // namespace

TEST_F(LinkEndToEnd, PingingFirmwareKeepsItsLinkAndEveryRequestGetsOneAnswer)
{
    // After the link opens: a request of an id without a handler (5), a
    // RECORD_START one byte short, then pings once a second.
    startBoard({"--ping-ms", "1000", "--send", "0b00070000000000", "--send",
                "2100080000000000" + std::string(30, '0')});
    startRecorder();
    ASSERT_TRUE(waitUntil([&] { return firmwareHeard().rfind("dd00000000000000\n", 0) == 0; }, 20000))
        << readWholeFile(appOut());
    // Over two watchdog periods.
    ASSERT_TRUE(waitUntil([&] { return countContaining(firmwareHeard(), "a000000000000000") >= 11; }, 30000));
    app_->signal(SIGTERM);
    EXPECT_EQ(0, app_->wait(20000));

    std::vector<std::string> heard = lines(firmwareHeard());
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ("dd00000000000000", heard.front());
    EXPECT_EQ("df00000000000000", heard.back());
    EXPECT_EQ(1u, count(heard, "0a0007005f000000")); // 95, tag kept
    EXPECT_EQ(1u, count(heard, "200008005a000000")); // 90, tag kept
    EXPECT_EQ(1u, count(heard, "dd00000000000000")); // never reloaded
    std::string out = readWholeFile(appOut());
    EXPECT_EQ(std::string::npos, out.find("No ping received")) << out;
    EXPECT_NE(std::string::npos, out.find("Program succeeded"));
    EXPECT_EQ("offline\n", state());
    // The relay saw the same, starting with the open.
    std::vector<std::string> relay = lines(readWholeFile(root_.file("sim/relay.log")));
    ASSERT_FALSE(relay.empty());
    EXPECT_EQ("L>F 8 dd00000000000000", relay.front());

    board_->signal(SIGTERM);
    EXPECT_EQ(0, board_->wait(10000));
}

TEST_F(LinkEndToEnd, WithoutPingsEachPeriodReloadsTheFirmwareAndTheFifthMissEndsTheProgram)
{
    startBoard({});
    startRecorder();
    EXPECT_EQ(1, app_->wait(150000)) << readWholeFile(appOut());

    std::string out = readWholeFile(appOut());
    EXPECT_EQ(4u, countContaining(out, "WARN: No ping received from remote for 5000 ms!\n")) << out;
    EXPECT_EQ(1u, countContaining(out, "WARN: No ping received from remote for 5000 ms, rebooting system!\n"));
    EXPECT_EQ(4u, countContaining(out, "Lumivant firmware will be restarted"));
    // Five cycles, each opened and closed; the endpoint names counted up.
    std::vector<std::string> heard = lines(firmwareHeard());
    EXPECT_EQ(5u, count(heard, "dd00000000000000"));
    EXPECT_EQ(5u, count(heard, "df00000000000000"));
    std::vector<std::string> relay = lines(readWholeFile(root_.file("sim/relay.log")));
    ASSERT_EQ(10u, relay.size());
    for (size_t i = 0; i < relay.size(); ++i)
        EXPECT_EQ(i % 2 == 0 ? "L>F 8 dd00000000000000" : "L>F 8 df00000000000000", relay[i]);
    EXPECT_EQ("offline\n", state());
    board_->signal(SIGTERM);
    EXPECT_EQ(0, board_->wait(10000));
}

namespace {

// Whatever console 0 prints within `ms`.
std::string readConsole(int fd, int ms)
{
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) == 1) {
            char buffer[4096];
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0)
                out.append(buffer, static_cast<size_t>(n));
        }
    }
    return out;
}

// What console 0 prints until `end` appears in it or `ms` have passed.
std::string readConsoleUntil(int fd, const std::string& end, int ms)
{
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.find(end) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) == 1) {
            char buffer[4096];
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0)
                out.append(buffer, static_cast<size_t>(n));
        }
    }
    return out;
}

// Takes what console 0 has already printed, without waiting.
void drainConsole(int fd)
{
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 0) == 1 && read(fd, buffer, sizeof buffer) > 0) {
    }
}

bool firmwareHasLinkPort()
{
    std::string help = "'" LUMIVANT_FIRMWARE "' --help 2>&1 | grep -q -- --link";
    return system(help.c_str()) == 0;
}

} // namespace

TEST_F(LinkEndToEnd, TheFirmwareAnswersItsConsoleOnceLinkedAndKeepsItsLinkWithItsHeartbeat)
{
    if (!firmwareHasLinkPort())
        GTEST_SKIP() << "this firmware build has no link port yet";
    startBoard({}, LUMIVANT_FIRMWARE);
    std::string console = readWholeFile(root_.file("tmp/board.out"));
    size_t at = console.find("console 0: ");
    ASSERT_NE(std::string::npos, at);
    console = console.substr(at + 11, console.find('\n', at) - at - 11);
    if (console.empty())
        GTEST_SKIP() << "no pseudo-terminals on this machine";
    int fd = open(console.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);

    // Started by hand: the firmware waits for Linux before its start-up goes on.
    root_.writeFile("sys/class/remoteproc/remoteproc0/firmware", "lumivant-firmware.elf");
    root_.writeFile("sys/class/remoteproc/remoteproc0/state", "start");
    ASSERT_TRUE(waitUntil([&] { return state() == "running\n"; }, 20000));
    ASSERT_EQ(5, write(fd, "help\r", 5));
    EXPECT_EQ(std::string::npos, readConsole(fd, 1500).find("OK"));

    // The recorder stops what it finds running, loads it again and links.
    startRecorder();
    ASSERT_TRUE(waitUntil([&] { return readWholeFile(root_.file("sim/relay.log")).rfind("L>F 8 dd", 0) == 0; },
                          30000));
    // A line typed while the firmware still starts is discarded by its
    // start, so the line is typed again until the console answers.
    bool answered = false;
    for (int tries = 0; tries < 10 && !answered; ++tries) {
        ASSERT_EQ(5, write(fd, "help\r", 5));
        answered = readConsoleUntil(fd, "OK\r\n", 3000).find("OK\r\n") != std::string::npos;
    }
    EXPECT_TRUE(answered) << "console 0 never answered help after the link came up";

    // The heartbeat pings once a second: over several watchdog periods the
    // recorder keeps the firmware it loaded.
    const auto pings = [&] { return count(lines(readWholeFile(root_.file("sim/relay.log"))), "F>L 8 a100000000000000"); };
    ASSERT_TRUE(waitUntil([&] { return pings() >= 16; }, 60000)) << readWholeFile(appOut());
    std::string out = readWholeFile(appOut());
    EXPECT_EQ(std::string::npos, out.find("No ping received")) << out;
    std::vector<std::string> relay = lines(readWholeFile(root_.file("sim/relay.log")));
    EXPECT_EQ(1u, count(relay, "L>F 8 dd00000000000000"));
    // A reply still unread (the line typed before the link) must not pass
    // for the answer to this one.
    drainConsole(fd);
    ASSERT_EQ(5, write(fd, "help\r", 5));
    EXPECT_NE(std::string::npos, readConsoleUntil(fd, "OK\r\n", 30000).find("OK\r\n"));

    // Ctrl-C: the recorder closes the link and the firmware ends with status 0.
    app_->signal(SIGINT);
    EXPECT_EQ(0, app_->wait(20000)) << readWholeFile(appOut());
    relay = lines(readWholeFile(root_.file("sim/relay.log")));
    EXPECT_EQ(1u, count(relay, "L>F 8 df00000000000000"));
    // The firmware ends by itself or the recorder's stop comes first; either
    // way it neither failed nor needed killing.
    const std::string board = readWholeFile(root_.file("tmp/board.out"));
    EXPECT_EQ(std::string::npos, board.find("ended by signal")) << board;
    EXPECT_EQ(std::string::npos, board.find("ignored SIGTERM")) << board;
    EXPECT_EQ(std::string::npos, board.find("exited with status 1")) << board;
    EXPECT_EQ("offline\n", state());
    close(fd);
    board_->signal(SIGTERM);
    EXPECT_EQ(0, board_->wait(10000));
}
