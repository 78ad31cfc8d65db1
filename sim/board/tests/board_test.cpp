// The simulated board as the recorder uses it: files written and read back,
// nodes opened through the device interface, messages relayed to a scripted
// firmware end (or a stand-in firmware process) and back.
#include "board.h"
#include "scripted_firmware.h"
#include "videobuf_device.h"
#include "dkx_videobuf.h"
#include "wire/records.h"

#include "libs_test_support.h"
#include "vqe_common/device.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vqe_common;
using sim::Board;
using sim::BoardOptions;
using sim::ScriptedFirmware;
using vqe_testing::readWholeFile;
using vqe_testing::TestRoot;
using vqe_testing::waitUntil;

namespace {

// Milliseconds allowed for something that should happen. It bounds failing runs; where a test
// expects nothing to happen it passes a much shorter time.
constexpr int kWait = 5000;

// Writes a sysfs-style file the way a shell redirection does.
void writeAttr(const std::string& path, const std::string& text)
{
    // Without O_CREAT a missing file fails the test instead of being created. A failed assertion
    // here leaves this function, not the test that called it.
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
    close(fd);
}

// The clock of the device's descriptor times.
int64_t monotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds, the rest cut off: 2 s and 345678901 ns give 2345.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

bool isSocket(const std::string& path)
{
    struct stat st;
    // A missing path counts as no socket, so tests can ask before or after the node's lifetime.
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The argument of the create ioctl, passed as raw memory: 32 bytes of name and two 4-byte
// addresses make 40 without padding. Changing a field breaks the layout the other side reads.
struct EndpointInfo {
    char name[32];
    uint32_t src;
    uint32_t dst;
};
static_assert(sizeof(EndpointInfo) == 40, "rpmsg_endpoint_info");

// Returns one message, or an empty vector on a timeout, end-of-file or a read error alike, so a
// test that must tell these apart polls and reads by itself. The 600-byte buffer is larger than
// the 496 bytes that an endpoint accepts in one write.
std::vector<uint8_t> readMessage(int fd, int timeout_ms = kWait)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
        return {};
    uint8_t buffer[600];
    ssize_t n = devRead(fd, buffer, sizeof buffer);
    return n > 0 ? std::vector<uint8_t>(buffer, buffer + n) : std::vector<uint8_t>{};
}

// A board with a scripted firmware inside the test process. GoogleTest builds a new fixture for
// each test, so the tree, counters, tags and endpoint numbers start afresh. The helpers go in the
// order startFirmware, bindChannel, openCtrl, createEndpoint, openEndpoint, as each step needs
// what the one before it made; linkUp runs them all.
class BoardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BoardOptions o;
        o.root = root_.path();
        o.sda_size = 0;
        // The hooks hold a pointer to firmware_, which therefore has to outlive the board.
        o.in_process = firmware_.hooks();
        board_ = std::make_unique<Board>(o);
        std::string error;
        // A fatal failure in SetUp keeps the test body from running on a board that did not start.
        ASSERT_EQ(0, board_->start(&error)) << error;
    }
    void TearDown() override
    {
        // Descriptors are closed while the board is still there to serve them, and the board goes
        // before the firmware it calls.
        for (int fd : open_)
            devClose(fd);
        board_.reset();
    }

    const sim::BoardPaths& paths() { return board_->paths(); }
    // The board's own text ends in a newline and the commands written by the tests do not. Waiting
    // for "offline\n" after writing "stop" thus shows that the board has handled the command, even
    // if it was offline before.
    std::string state() { return readWholeFile(paths().state); }

    void startFirmware()
    {
        // The name comes first, because "start" acts on the name that is in the file by then.
        writeAttr(paths().firmware, sim::kFirmwareName);
        writeAttr(paths().state, "start");
        ASSERT_TRUE(waitUntil([&] { return state() == "running\n"; }, kWait));
    }
    void bindChannel()
    {
        // The bind takes effect only for a channel already overridden to this driver, so the
        // override is written first.
        writeAttr(paths().channel + "/driver_override", "rpmsg_chrdev");
        writeAttr(paths().bind, sim::kChannelDir);
        // Opening the node, rather than looking for its path, shows that it is being served.
        ASSERT_TRUE(waitUntil([&] { return ctrlOpens(); }, kWait));
    }
    bool ctrlOpens()
    {
        // A trial open, closed at once so that it holds nothing when the test opens the node
        // itself.
        int fd = devOpen(paths().ctrl_node.c_str(), O_RDWR);
        if (fd >= 0)
            devClose(fd);
        return fd >= 0;
    }
    int openCtrl()
    {
        // A descriptor that opened is noted for TearDown. On failure -1 is returned and nothing is
        // noted.
        int fd = devOpen(paths().ctrl_node.c_str(), O_RDWR);
        if (fd >= 0)
            open_.push_back(fd);
        return fd;
    }
    int createEndpoint(int ctrl, const char* name)
    {
        // Zeroed first, so a name of up to 31 characters stays terminated after strncpy.
        EndpointInfo info{};
        strncpy(info.name, name, sizeof info.name);
        info.src = 0;
        info.dst = 0xffffffff;
        return devIoctl(ctrl, sim::RPMSG_CREATE_EPT_IOCTL, &info);
    }
    std::string classDir(int n) { return root_.file("sys/class/rpmsg/rpmsg_ctrl0/rpmsg" + std::to_string(n)); }
    std::string node(int n) { return root_.file("dev/rpmsg" + std::to_string(n)); }
    // Non-blocking by default: a full queue then shows as EAGAIN instead of hanging the test.
    int openEndpoint(int n, int flags = O_RDWR | O_NONBLOCK)
    {
        int fd = devOpen(node(n).c_str(), flags);
        if (fd >= 0)
            open_.push_back(fd);
        return fd;
    }
    void closeFd(int fd)
    {
        devClose(fd);
        open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    }
    // Up to the open endpoint rpmsg0.
    int linkUp()
    {
        // ASSERT macros need a function returning void, so the checks here are EXPECTs and a
        // failure still reaches the return. Callers see it as a negative descriptor.
        startFirmware();
        bindChannel();
        int ctrl = openCtrl();
        EXPECT_GE(ctrl, 0);
        EXPECT_EQ(0, createEndpoint(ctrl, "vbuf_ctrl_ep1"));
        int ept = openEndpoint(0);
        EXPECT_GE(ept, 0);
        return ept;
    }

    // Members are destroyed in reverse order, so even without TearDown the board would go before
    // the firmware and the directory it uses.
    TestRoot root_;
    ScriptedFirmware firmware_;
    std::unique_ptr<Board> board_;
    std::vector<int> open_;
};

} // namespace

TEST_F(BoardTest, LaysOutTheTreeOffline)
{
    // No command has been written yet: the control files are there, while whatever a running
    // firmware brings is not.
    EXPECT_EQ("offline\n", state());
    EXPECT_TRUE(exists(paths().firmware));
    EXPECT_TRUE(exists(paths().bind));
    EXPECT_FALSE(exists(paths().rproc + "/virtio0"));
    EXPECT_FALSE(exists(paths().ctrl_node));
    EXPECT_EQ(0, firmware_.attaches());

    // The modprobe stand-in is found first on the root's PATH and records.
    std::string line = "PATH=" + root_.file("sbin") + ":/usr/bin:/bin modprobe rpmsg_char";
    // The PATH assignment holds for this one shell command and leaves the test's own environment
    // alone.
    EXPECT_EQ(0, system(line.c_str()));
    EXPECT_EQ("rpmsg_char\n", readWholeFile(paths().modprobe_log));
}

TEST_F(BoardTest, StartShowsTheChannelBeforeRunningAndStopRemovesIt)
{
    writeAttr(paths().firmware, sim::kFirmwareName);
    writeAttr(paths().state, "start");
    // Whenever "running" shows, the channel is there already.
    ASSERT_TRUE(waitUntil(
        [&] {
            // The state is read before the channel is looked for. The other way round, the board
            // could finish starting between the two looks and fail a correct run.
            bool running = state() == "running\n";
            EXPECT_TRUE(!running || exists(paths().channel + "/driver_override"));
            return running;
        },
        kWait));
    EXPECT_EQ(1, firmware_.attaches());

    // The kernel refuses "start" while running: nothing new starts.
    writeAttr(paths().state, "start");
    ASSERT_TRUE(waitUntil([&] { return state() == "running\n"; }, kWait));
    // The wait above ends when the board has replaced the written "start" by its state, so the
    // refused command has been handled when the counter is read.
    EXPECT_EQ(1, board_->firmware_starts());

    writeAttr(paths().state, "stop");
    ASSERT_TRUE(waitUntil([&] { return state() == "offline\n"; }, kWait));
    EXPECT_FALSE(exists(paths().rproc + "/virtio0"));
    EXPECT_EQ(1, board_->firmware_stops());

    // And "stop" while offline does nothing.
    writeAttr(paths().state, "stop");
    ASSERT_TRUE(waitUntil([&] { return state() == "offline\n"; }, kWait));
    // Still 1 from the stop above: the second command was answered with the state and did not
    // reach the firmware.
    EXPECT_EQ(1, board_->firmware_stops());
}

TEST_F(BoardTest, AWriterBetweenTruncateAndTextKeepsItsWrite)
{
    startFirmware();
    // A shell redirection has truncated the file but not written yet; an
    // event for the name comes meanwhile (another writer closing).
    int slow = open(paths().state.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(slow, 0);
    // Opened without O_TRUNC and closed without a write, so all it adds is a close event for a
    // file that is empty at that moment.
    int other = open(paths().state.c_str(), O_WRONLY);
    ASSERT_GE(other, 0);
    close(other);
    // Time for the board to react to that event. Had it put "running\n" back, the four bytes
    // written next at offset 0 would leave "stoping\n", which is no command.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(4, write(slow, "stop", 4));
    close(slow);
    ASSERT_TRUE(waitUntil([&] { return state() == "offline\n"; }, kWait));
    EXPECT_EQ(1, board_->firmware_stops());

    // A writer that writes nothing: the state shows again.
    int empty = open(paths().state.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(empty, 0);
    close(empty);
    ASSERT_TRUE(waitUntil([&] { return state() == "offline\n"; }, kWait));
    // The one start is that of startFirmware at the top.
    EXPECT_EQ(1, board_->firmware_starts());
}

TEST_F(BoardTest, RefusesFirmwareNamesWithSlashesAndMissingFiles)
{
    // No in-process hooks are set here, so the name written to the firmware file has to lead to a
    // file. The fixture's own board has such hooks and stays unused.
    BoardOptions o;
    // A process board: a name with "/" or a file that is not there starts nothing.
    TestRoot other;
    o.root = other.path();
    o.sda_size = 0;
    Board process_board(o);
    ASSERT_EQ(0, process_board.start());
    // One board takes the names in turn. The start counter adds up over them, so it has to stay 0
    // to the end, and each refusal has to leave the board ready for the next command.
    for (const char* name : {"../../bin/sh", "missing.elf", ""}) {
        writeAttr(process_board.paths().firmware, name);
        writeAttr(process_board.paths().state, "start");
        ASSERT_TRUE(waitUntil([&] { return readWholeFile(process_board.paths().state) == "offline\n"; }, kWait));
        EXPECT_EQ(0, process_board.firmware_starts()) << name;
    }
}

TEST_F(BoardTest, BindsOnlyTheChannelOverriddenToRpmsgChrdev)
{
    startFirmware();
    // One attempt: the override text, the text written to bind, and whether the control node
    // should open afterwards.
    struct Case {
        const char* override_text;
        const char* bind_text;
        bool binds;
    };
    const Case cases[] = {
        {"(null)", sim::kChannelDir, false},      // no override yet
        {"rpmsg_chrdev", "virtio0.other.-1.1025", false},
        {"rpmsg_ns", sim::kChannelDir, false},
        {"rpmsg_chrdev\n", sim::kChannelDir, true}, // as echo writes it
    };
    // The cases share one channel and the binding one comes last: once bound, the node opens and a
    // later negative case could not be told from it.
    for (const Case& c : cases) {
        writeAttr(paths().channel + "/driver_override", c.override_text);
        writeAttr(paths().bind, c.bind_text);
        // A node that should not appear can't be waited for, so the negative cases watch for 100
        // ms and move on.
        bool bound = waitUntil([&] { return ctrlOpens(); }, c.binds ? kWait : 100);
        EXPECT_EQ(c.binds, bound) << c.override_text << " / " << c.bind_text;
    }
    // Binding also creates the control device's directory below the channel.
    EXPECT_TRUE(exists(paths().channel + "/rpmsg/rpmsg_ctrl0"));
}

TEST_F(BoardTest, EndpointsTakeTheLowestFreeNumber)
{
    startFirmware();
    bindChannel();
    // Another driver's endpoint holds number 1.
    root_.writeFile("sys/class/rpmsg/rpmsg_ctrl0/rpmsg1/name", "other\n");
    int ctrl = openCtrl();
    ASSERT_GE(ctrl, 0);
    // With 1 taken, the two endpoints get 0 and 2.
    ASSERT_EQ(0, createEndpoint(ctrl, "vbuf_ctrl_ep1"));
    ASSERT_EQ(0, createEndpoint(ctrl, "vbuf_ctrl_ep2"));
    EXPECT_EQ("vbuf_ctrl_ep1\n", readWholeFile(classDir(0) + "/name"));
    EXPECT_EQ("vbuf_ctrl_ep2\n", readWholeFile(classDir(2) + "/name"));
    EXPECT_TRUE(isSocket(node(0)));
    EXPECT_TRUE(isSocket(node(2)));

    int ept0 = openEndpoint(0);
    // This descriptor stays open through the checks below, so the second open finds the endpoint
    // in use.
    ASSERT_GE(ept0, 0);
    // One open per endpoint, as rpmsg_char allows.
    EXPECT_EQ(-1, devOpen(node(0).c_str(), O_RDWR));
    EXPECT_EQ(EBUSY, errno);

    // Destroying goes through the endpoint's own descriptor. The class directory and the node are
    // gone when the call returns, so no wait follows.
    ASSERT_EQ(0, devIoctl(ept0, sim::RPMSG_DESTROY_EPT_IOCTL, nullptr));
    EXPECT_FALSE(exists(classDir(0)));
    EXPECT_FALSE(exists(node(0)));
    // The destroyed endpoint's descriptor reads end-of-file.
    uint8_t buffer[16];
    pollfd p{ept0, POLLIN, 0};
    // End-of-file makes the descriptor readable. The poll waits for it, since the non-blocking
    // read could otherwise come too early.
    ASSERT_EQ(1, poll(&p, 1, kWait));
    EXPECT_EQ(0, devRead(ept0, buffer, sizeof buffer));

    // Number 0 is free again while 1 and 2 are taken, so the new endpoint gets 0 and not 3.
    ASSERT_EQ(0, createEndpoint(ctrl, "vbuf_ctrl_ep3"));
    EXPECT_EQ("vbuf_ctrl_ep3\n", readWholeFile(classDir(0) + "/name"));

    // Unknown requests and destroy on the control device are refused.
    EXPECT_EQ(-1, devIoctl(ctrl, sim::RPMSG_DESTROY_EPT_IOCTL, nullptr));
    EXPECT_EQ(ENOTTY, errno);
}

TEST_F(BoardTest, RelaysBothWaysAndLogsEachMessage)
{
    int ept = linkUp();
    ASSERT_GE(ept, 0);
    auto open_msg = sim::link_message(110, true);
    // A message without payload is just its 8-byte header.
    ASSERT_EQ(8, devWrite(ept, open_msg.data(), open_msg.size()));
    ASSERT_TRUE(firmware_.wait_received(110, 1, kWait));

    int tag = firmware_.request(80);
    auto ping = readMessage(ept);
    // The whole message is compared, so the relay may change neither the header nor the length.
    EXPECT_EQ(sim::link_message(80, true, static_cast<uint16_t>(tag)), ping);
    auto answer = sim::link_message(80, false, static_cast<uint16_t>(tag));
    ASSERT_EQ(8, devWrite(ept, answer.data(), answer.size()));
    sim::LinkMessage got;
    // answer finds the message by its tag; problems stays empty only if the id matched as well and
    // no answer came twice.
    ASSERT_TRUE(firmware_.answer(tag, got));
    EXPECT_TRUE(firmware_.problems().empty());

    // A message can reach its receiver before its line shows in the log, hence the wait for three
    // lines.
    ASSERT_TRUE(board_->wait_until([&] { return board_->relay_lines().size() == 3; }, kWait));
    // Tags are small numbers: the header's hex is built from them.
    char line[64];
    // A line gives the direction, the size in bytes and the bytes in hex. The first field has its
    // low byte first: id 110 as a request is 110 * 2 + 1 = 221, written dd00.
    std::vector<std::string> expected = {"L>F 8 dd00000000000000"};
    // Id 80 is a1 as a request (161) and a0 as an answer (160). The tag follows, low byte first,
    // so tag 1 prints as 0100, and four status bytes end the header.
    snprintf(line, sizeof line, "F>L 8 a100%02x%02x00000000", tag & 0xff, tag >> 8);
    expected.push_back(line);
    snprintf(line, sizeof line, "L>F 8 a000%02x%02x00000000", tag & 0xff, tag >> 8);
    expected.push_back(line);
    EXPECT_EQ(expected, board_->relay_lines());
    // The file holds the same lines as relay_lines, each ended by a newline.
    EXPECT_EQ("L>F 8 dd00000000000000\n" + expected[1] + "\n" + expected[2] + "\n",
              readWholeFile(paths().relay_log));
}

TEST_F(BoardTest, FirmwareMessagesGoToTheEndpointThatSpokeFirst)
{
    int first = linkUp();
    int ctrl = openCtrl();
    ASSERT_EQ(0, createEndpoint(ctrl, "vbuf_ctrl_ep2"));
    int second = openEndpoint(1);
    ASSERT_GE(second, 0);

    // The endpoint opened later speaks first, which tells "first to speak" from "first to be
    // created".
    auto open_msg = sim::link_message(110, true);
    ASSERT_EQ(8, devWrite(second, open_msg.data(), open_msg.size()));
    // Waiting for the arrival before the other endpoint writes fixes the order in which the board
    // sees the two.
    ASSERT_TRUE(firmware_.wait_received(110, 1, kWait));
    ASSERT_EQ(8, devWrite(first, open_msg.data(), open_msg.size()));
    ASSERT_TRUE(firmware_.wait_received(110, 2, kWait));

    firmware_.request(80);
    EXPECT_FALSE(readMessage(second).empty());
    // Nothing should come here, so the read gives up after 50 ms instead of the full wait.
    EXPECT_TRUE(readMessage(first, 50).empty());

    // The peer goes away: the firmware's messages are dropped, not rerouted.
    ASSERT_EQ(0, devIoctl(second, sim::RPMSG_DESTROY_EPT_IOCTL, nullptr));
    firmware_.request(80);
    ASSERT_TRUE(board_->wait_until(
        [&] {
            // Looks at the last line alone, since the messages relayed earlier are in the log too.
            auto lines = board_->relay_lines();
            return !lines.empty() && lines.back().find("dropped") != std::string::npos;
        },
        kWait));
    EXPECT_TRUE(readMessage(first, 50).empty());
}

TEST_F(BoardTest, WritesAboveTheMessageLimitFailAndAFullQueueGivesEagain)
{
    int ept = linkUp();
    // One byte above the limit of 496.
    std::vector<uint8_t> big(497, 0);
    EXPECT_EQ(-1, devWrite(ept, big.data(), big.size()));
    EXPECT_EQ(EMSGSIZE, errno);
    big.resize(496);
    EXPECT_EQ(496, devWrite(ept, big.data(), big.size()));
    // A single line after two writes: the refused one was not relayed. The wait also lets the
    // large message pass before the fault is switched on.
    ASSERT_TRUE(board_->wait_until([&] { return board_->relay_lines().size() == 1; }, kWait));

    sim::Faults f;
    f.queue_full = true;
    board_->set_faults(f);
    auto ping = sim::link_message(80, false);
    int sent = 0;
    // Writes until one is refused. The count ends the loop if the queue should fail to fill, and
    // the last check then reports it. Nothing runs between the refused write and the check of
    // errno, which would otherwise be overwritten.
    while (devWrite(ept, ping.data(), ping.size()) == 8 && sent < 100000)
        ++sent;
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_LT(sent, 100000);
}

TEST_F(BoardTest, StopEndsOpenEndpointsWithEndOfFile)
{
    int ept = linkUp();
    writeAttr(paths().state, "stop");
    ASSERT_TRUE(waitUntil([&] { return state() == "offline\n"; }, kWait));
    uint8_t buffer[16];
    pollfd p{ept, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, kWait));
    // Zero bytes is end-of-file: the stop ends an endpoint that a client still holds open.
    EXPECT_EQ(0, devRead(ept, buffer, sizeof buffer));
    EXPECT_FALSE(exists(paths().ctrl_node));
    EXPECT_FALSE(exists(node(0)));
    EXPECT_FALSE(exists(classDir(0)));
    EXPECT_TRUE(firmware_.wait_until([&] { return firmware_.hung_up() || firmware_.attaches() == 1; }, kWait));

    // A second cycle numbers its endpoint from 0 again.
    startFirmware();
    // The first cycle's endpoint descriptor is still open at this point and must not hold on to
    // number 0.
    bindChannel();
    int ctrl = openCtrl();
    ASSERT_EQ(0, createEndpoint(ctrl, "vbuf_ctrl_ep2"));
    EXPECT_EQ("vbuf_ctrl_ep2\n", readWholeFile(classDir(0) + "/name"));
    EXPECT_EQ(2, firmware_.attaches());
}

// Goes through the faults in the order in which a client would meet them, from start to destroy.
// Each set replaces the one before, since f is cleared first, so one fault is on at a time and the
// steps before it work normally.
TEST_F(BoardTest, FaultSwitches)
{
    sim::Faults f;
    f.never_running = true;
    board_->set_faults(f);
    writeAttr(paths().firmware, sim::kFirmwareName);
    writeAttr(paths().state, "start");
    ASSERT_TRUE(waitUntil([&] { return state() == "offline\n"; }, kWait));
    // The file returns to "offline" as after a refused command, and the counter shows that no
    // firmware was started.
    EXPECT_EQ(0, board_->firmware_starts());

    f = {};
    f.no_channel = true;
    board_->set_faults(f);
    writeAttr(paths().state, "start");
    ASSERT_TRUE(waitUntil([&] { return state() == "running\n"; }, kWait));
    EXPECT_TRUE(exists(paths().rproc + "/virtio0"));
    // The virtio0 directory is made without the channel below it, so a client finds "running" with
    // nothing to bind.
    EXPECT_FALSE(exists(paths().channel));
    writeAttr(paths().state, "stop");
    // The fault acts while starting, so the firmware is stopped to let the next start build the
    // channel.
    ASSERT_TRUE(waitUntil([&] { return state() == "offline\n"; }, kWait)) << state();

    f = {};
    f.create_ept_errno = ENOMEM;
    board_->set_faults(f);
    startFirmware();
    bindChannel();
    int ctrl = openCtrl();
    EXPECT_EQ(-1, createEndpoint(ctrl, "vbuf_ctrl_ep1"));
    EXPECT_EQ(ENOMEM, errno);

    f = {};
    f.endpoint_open_errno = EACCES;
    board_->set_faults(f);
    // The same control descriptor works once the fault is off. The failed attempt used up no
    // number: the endpoint is found at 0.
    ASSERT_EQ(0, createEndpoint(ctrl, "vbuf_ctrl_ep1"));
    EXPECT_EQ(-1, devOpen(node(0).c_str(), O_RDWR));
    EXPECT_EQ(EACCES, errno);

    f = {};
    f.destroy_ept_errno = EIO;
    board_->set_faults(f);
    // The open refused above left the endpoint free, so it opens now and doesn't give EBUSY.
    int ept = openEndpoint(0);
    ASSERT_GE(ept, 0);
    EXPECT_EQ(-1, devIoctl(ept, sim::RPMSG_DESTROY_EPT_IOCTL, nullptr));
    EXPECT_EQ(EIO, errno);
    // After a failed destroy the node is still there and the endpoint stays open for the next
    // step.
    EXPECT_TRUE(isSocket(node(0)));

    // The channel goes away under an open endpoint: end-of-file.
    board_->remove_channel();
    uint8_t buffer[16];
    pollfd p{ept, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, kWait));
    EXPECT_EQ(0, devRead(ept, buffer, sizeof buffer));
    EXPECT_FALSE(exists(paths().channel));
    // Taking the channel away doesn't stop the firmware, so the state is unchanged.
    EXPECT_EQ("running\n", state());
}

TEST_F(BoardTest, HaltedFirmwareKeepsTheChannelAndDropsMessages)
{
    int ept = linkUp();
    // Called by the test and not through a stop, so the firmware's end closes while the board
    // still counts as running.
    firmware_.detach();
    ASSERT_TRUE(board_->wait_until([&] { return board_->relay_lines().empty(); }, kWait));
    auto open_msg = sim::link_message(110, true);
    // The board notices the hang-up at its next pass; the message is lost either way.
    ASSERT_TRUE(board_->wait_until(
        [&] {
            // Sends another message on each check, because those written before the board sees the
            // hang-up may leave no "dropped" line. The last log line decides.
            devWrite(ept, open_msg.data(), open_msg.size());
            auto lines = board_->relay_lines();
            return !lines.empty() && lines.back().find("dropped") != std::string::npos;
        },
        kWait));
    EXPECT_EQ("running\n", state());
    EXPECT_TRUE(exists(paths().channel));
}

TEST(BoardRoot, TooLongForSocketPathsIsRefused)
{
    BoardOptions o;
    // The prefix "/tmp/" adds five characters to a name that already has the greatest allowed
    // length. The test does not create the directory.
    o.root = "/tmp/" + std::string(sim::max_root_length(), 'r');
    Board board(o);
    std::string error;
    // start returns a negative errno value and puts the readable reason in error.
    EXPECT_EQ(-ENAMETOOLONG, board.start(&error));
    EXPECT_NE(std::string::npos, error.find("too long"));
}

TEST(BoardDisks, SmallSparseImagesUnderTheRoot)
{
    TestRoot root;
    BoardOptions o;
    o.root = root.path();
    // 8 << 20 is 8 MiB, 8388608 bytes.
    o.sda_size = 8 << 20;
    o.sdb_size = 8 << 20;
    o.disk_fallback_dir = SIM_DISK_FALLBACK_DIR;
    Board board(o);
    std::string error;
    ASSERT_EQ(0, board.start(&error)) << error;
    struct stat st;
    ASSERT_EQ(0, stat(root.file("dev/sda").c_str(), &st));
    EXPECT_EQ(8 << 20, st.st_size);
    ASSERT_EQ(0, stat(root.file("dev/sdb").c_str(), &st));
    // st_blocks counts units of 512 bytes. Fewer allocated bytes than the file's size means that
    // the image has holes.
    EXPECT_LT(st.st_blocks * 512, st.st_size);
}

TEST(BoardPowerOn, TheFpgaRegistersOfAnEarlierRunAreNotKept)
{
    TestRoot root;
    // The board has not run yet, so the directory for the left-over register file is made here.
    ASSERT_EQ(0, mkdir(root.file("sim").c_str(), 0755));
    // An earlier run's writer set-up: on, 2 frames a descriptor, a ring.
    std::vector<uint32_t> earlier(sim::kVideobufRegsSize / 4, 0);
    // Offsets are in bytes and the array holds 4-byte words, hence the divisions: 0x304 / 4 is
    // word 193 of the block.
    const uint32_t b = sim::kVideobufSlomoBlock / 4;
    earlier[b + 0x304 / 4] = 1;
    earlier[b + 0x358 / 4] = 2;
    earlier[b + 0x21C / 4] = 0x70000000;
    {
        std::ofstream f(root.file("sim/fpga.bin"), std::ios::binary);
        f.write(reinterpret_cast<const char*>(earlier.data()), static_cast<std::streamsize>(earlier.size() * 4));
    }
    BoardOptions o;
    o.root = root.path();
    o.sda_size = 0;
    Board board(o);
    std::string error;
    ASSERT_EQ(0, board.start(&error)) << error;
    const std::string regs = readWholeFile(root.file("sim/fpga.bin"));
    // Checked first, since the loop takes its range from the file and would pass on an empty one.
    ASSERT_EQ(sim::kVideobufRegsSize, regs.size());
    for (uint32_t at = 0; at < regs.size(); at += 4) {
        uint32_t v;
        // The string holds plain bytes with no promise of alignment, so each word is copied out.
        memcpy(&v, regs.data() + at, 4);
        // The reader's restart register reads 1 from power-on.
        EXPECT_EQ(at == sim::kVideobufSlomoBlock + 0x314 ? 1u : 0u, v) << "register 0x" << std::hex << at;
    }
}

// A real process as the firmware: started with its endpoint options, its
// link connected before "running", stopped with SIGTERM or killed.
class ProcessBoardTest : public ::testing::Test {
protected:
    void start(std::vector<std::string> args)
    {
        BoardOptions o;
        o.root = root_.path();
        o.sda_size = 0;
        o.firmware_file = SIM_FAKE_FIRMWARE;
        // The list was passed by value and is not needed again.
        o.firmware_args = std::move(args);
        // Keeps the stop short for a firmware that ignores SIGTERM, well inside kWait.
        o.stop_grace_ms = 300;
        board_ = std::make_unique<Board>(o);
        std::string error;
        ASSERT_EQ(0, board_->start(&error)) << error;
        writeAttr(board_->paths().firmware, sim::kFirmwareName);
        writeAttr(board_->paths().state, "start");
        ASSERT_TRUE(waitUntil([&] { return readWholeFile(board_->paths().state) == "running\n"; }, kWait));
    }
    // The process writes its own pid to this file, which gives a second source to compare with the
    // board's. An empty file yields 0.
    pid_t firmwarePid() { return atoi(readWholeFile(root_.file("sim/fake-firmware.pid")).c_str()); }

    TestRoot root_;
    std::unique_ptr<Board> board_;
};

TEST_F(ProcessBoardTest, RunningImpliesTheLinkAndStopReapsTheProcess)
{
    start({});
    EXPECT_TRUE(exists(board_->paths().channel));
    // Kept in a variable, because firmware_pid gives 0 after the stop and the process is looked
    // for once more then.
    pid_t pid = board_->firmware_pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(pid, firmwarePid());
    // Where the machine has pseudo-terminals, console 0 is one.
    if (!board_->paths().console0.empty()) {
        EXPECT_EQ(board_->paths().console0 + "\n", readWholeFile(root_.file("sim/console0")));
    }

    writeAttr(board_->paths().state, "stop");
    ASSERT_TRUE(waitUntil([&] { return readWholeFile(board_->paths().state) == "offline\n"; }, kWait));
    EXPECT_EQ(0, board_->firmware_pid());
    // Signal 0 sends nothing and just asks whether the pid exists. It would still succeed for a
    // process that had ended but was not waited for.
    EXPECT_NE(0, kill(pid, 0)); // reaped, not a zombie of ours
}

TEST_F(ProcessBoardTest, FirmwareIgnoringSigtermIsKilled)
{
    start({"--ignore-term"});
    pid_t pid = board_->firmware_pid();
    writeAttr(board_->paths().state, "stop");
    ASSERT_TRUE(waitUntil([&] { return readWholeFile(board_->paths().state) == "offline\n"; }, kWait));
    // SIGTERM has no effect on this process, so its absence shows that the stop went on to a
    // stronger signal after the 300 ms of grace.
    EXPECT_NE(0, kill(pid, 0));
}

TEST_F(ProcessBoardTest, FirmwareThatExitsIsAHaltedCore)
{
    start({"--exit-on-close"});
    const sim::BoardPaths& p = board_->paths();
    writeAttr(p.channel + "/driver_override", "rpmsg_chrdev");
    writeAttr(p.bind, sim::kChannelDir);
    int ctrl = -1;
    // The condition stores the descriptor of the attempt that succeeds, so the node is not opened
    // a second time.
    ASSERT_TRUE(waitUntil([&] { return (ctrl = devOpen(p.ctrl_node.c_str(), O_RDWR)) >= 0; }, kWait));
    EndpointInfo info{};
    // The structure is zeroed and the 13 characters fit into its 32 bytes.
    strcpy(info.name, "vbuf_ctrl_ep1");
    info.dst = 0xffffffff;
    ASSERT_EQ(0, devIoctl(ctrl, sim::RPMSG_CREATE_EPT_IOCTL, &info));
    int ept = devOpen(root_.file("dev/rpmsg0").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(ept, 0);
    // With --exit-on-close the firmware process ends on its own after this message, without a stop
    // from the board.
    auto close_msg = sim::link_message(111, true);
    ASSERT_EQ(8, devWrite(ept, close_msg.data(), close_msg.size()));
    ASSERT_TRUE(board_->wait_until([&] { return board_->firmware_pid() == 0; }, kWait));
    // An ended process does not change the state, and the endpoint's node stays as well.
    EXPECT_EQ("running\n", readWholeFile(p.state));
    EXPECT_TRUE(isSocket(root_.file("dev/rpmsg0")));
    // The firmware's own log proves the delivery: id 111 as a request is 111 * 2 + 1 = 223, hex
    // df.
    EXPECT_EQ("df00000000000000\n", readWholeFile(root_.file("sim/fake-firmware.log")));
    // This fixture keeps no list of descriptors, so the test closes its own.
    devClose(ept);
    devClose(ctrl);
}

TEST(BoardProgram, NoFirmwareOutlivesAKilledBoard)
{
    TestRoot root;
    std::string out = root.file("tmp/board.out");
    pid_t board = fork();
    // The child sends its output to a file, where the parent looks for "ready". The arguments
    // after "--" are meant for the firmware. If the program can't be run, _exit leaves at once,
    // without running the test's destructors and removing the parent's directory.
    if (board == 0) {
        freopen(out.c_str(), "w", stdout);
        execl(SIM_BOARD_PROGRAM, SIM_BOARD_PROGRAM, "--root", root.path().c_str(), "--no-disks", "--firmware",
              SIM_FAKE_FIRMWARE, "--stop-grace", "300", "--", "--ignore-term", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(waitUntil([&] { return readWholeFile(out).find("ready\n") != std::string::npos; }, kWait));
    std::string state = root.file("sys/class/remoteproc/remoteproc0/state");
    writeAttr(root.file("sys/class/remoteproc/remoteproc0/firmware"), sim::kFirmwareName);
    writeAttr(state, "start");
    ASSERT_TRUE(waitUntil([&] { return readWholeFile(state) == "running\n"; }, kWait));
    // Read while the board still runs; afterwards the pid is the one thing left to find the
    // firmware by.
    pid_t firmware = atoi(readWholeFile(root.file("sim/fake-firmware.pid")).c_str());
    ASSERT_GT(firmware, 0);

    // SIGKILL can't be caught, so the board gets no chance to stop its firmware, and this firmware
    // ignores SIGTERM.
    kill(board, SIGKILL);
    int status = 0;
    // Collects the board, which is this process's child. The firmware is not, so it can only be
    // looked for by pid.
    waitpid(board, &status, 0);
    // The firmware was the board's child: once it is gone it is reaped by
    // init, so kill(0) fails with ESRCH.
    EXPECT_TRUE(waitUntil([&] { return kill(firmware, 0) != 0; }, kWait));
}

TEST(BoardProgram, SigtermStopsTheFirmwareAndEndsWithZero)
{
    TestRoot root;
    std::string out = root.file("tmp/board.out");
    pid_t board = fork();
    if (board == 0) {
        freopen(out.c_str(), "w", stdout);
        execl(SIM_BOARD_PROGRAM, SIM_BOARD_PROGRAM, "--root", root.path().c_str(), "--no-disks", "--firmware",
              SIM_FAKE_FIRMWARE, static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(waitUntil([&] { return readWholeFile(out).find("ready\n") != std::string::npos; }, kWait));
    // The console line is printed before "ready", so one read is enough to find it.
    EXPECT_NE(std::string::npos, readWholeFile(out).find("console 0: "));
    std::string state = root.file("sys/class/remoteproc/remoteproc0/state");
    writeAttr(root.file("sys/class/remoteproc/remoteproc0/firmware"), sim::kFirmwareName);
    writeAttr(state, "start");
    ASSERT_TRUE(waitUntil([&] { return readWholeFile(state) == "running\n"; }, kWait));
    pid_t firmware = atoi(readWholeFile(root.file("sim/fake-firmware.pid")).c_str());

    kill(board, SIGTERM);
    int status = -1;
    // Blocks until the board has ended, so the checks below need no waiting: the state file must
    // be final and the firmware gone by then.
    waitpid(board, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ("offline\n", readWholeFile(state));
    EXPECT_NE(0, kill(firmware, 0));
}

TEST_F(BoardTest, ServesTheVideoBufferDeviceAtTheConfiguredRate)
{
    struct stat st;
    ASSERT_EQ(0, stat(paths().videobuf_node.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The node is open to its owner alone.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    sim::VideobufDevice* device = board_->videobuf();
    ASSERT_NE(nullptr, device);
    int fd = devOpen(paths().videobuf_node.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    open_.push_back(fd);
    uint64_t reserved = 0;
    ASSERT_EQ(0, devIoctl(fd, VIDEOBUF_IOC_GET_RESERVED_SIZE, &reserved));
    EXPECT_EQ(256ull << 20, reserved);
    // The writer set up as the recorder does, in the window the firmware
    // shares.
    videobuf_dma_mem m{};
    m.channel = 1;
    // Room for sixteen frames of 4096 bytes. At two frames a descriptor that is eight descriptors,
    // so the twenty awaited below go round the ring more than twice.
    m.size = 16 * 4096;
    ASSERT_EQ(0, devIoctl(fd, VIDEOBUF_IOC_ALLOC_DMA, &m));
    // The mapping offset selects the registers in place of buffer memory. volatile makes the
    // compiler carry out each store, in the order written.
    auto* regs = static_cast<volatile uint32_t*>(devMmap(nullptr, 0x200000, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                                                        VIDEOBUF_MMAP_REGS_PGOFF * VIDEOBUF_PAGE_SIZE));
    ASSERT_NE(MAP_FAILED, regs);
    const uint32_t b = sim::kVideobufSlomoBlock / 4;
    // The switch at 0x304 is written last, when the ring's start and end and the frame size are in
    // place. The size is given in units of 128 bytes, so 4096 becomes 32.
    regs[b + 0x358 / 4] = 2;
    regs[b + 0x21C / 4] = static_cast<uint32_t>(m.dma_addr);
    regs[b + 0x220 / 4] = static_cast<uint32_t>(m.dma_addr + m.size);
    regs[b + 0x214 / 4] = 4096 / 128;
    regs[b + 0x304 / 4] = 1;
    EXPECT_TRUE(device->produced().empty()) << "no rate before a configuration";

    // The firmware's configuration passes the board: 100 frames a second.
    startFirmware();
    // Taken before the request is sent, so it is no later than the moment the board sees the
    // configuration. The check against it can become more lenient by that, not stricter.
    const int64_t configured_ms = monotonicMs();
    wire::vbuf_config conf;
    conf.framesize = 4096;
    // 100 frames a second at two frames a descriptor make one descriptor every 20 ms.
    conf.record_fps = 100;
    conf.playback_fps = 25;
    conf.record_bufs = 1;
    conf.record_frames = 1000;
    std::vector<uint8_t> payload(wire::vbuf_config::kSize);
    conf.encode(wire::mut_bytes(payload.data(), payload.size()));
    ASSERT_GT(firmware_.request(wire::RPMSG_VBUF_CONFIG, payload), 0);
    // Twenty descriptors take 400 ms at full rate; the long limit is for a loaded machine.
    ASSERT_TRUE(waitUntil([&] { return device->produced().size() >= 20; }, 10000));
    // The test works on its own copy, as the device goes on producing. The first descriptor may
    // not come before 20 ms and the twentieth not before 400 ms.
    std::vector<sim::ProducedDescriptor> log = device->produced();
    // Fifty descriptors a second: none comes before its time, counted from
    // the configuration (a source held up by a loaded machine catches up
    // later, never earlier).
    for (size_t i = 0; i < 20; ++i)
        EXPECT_GE(log[i].time_ms - configured_ms, static_cast<int64_t>(20 * (i + 1))) << "descriptor " << i;
    // Nor in a burst: a source makes at most one frame per period, so the
    // frames made after one descriptor up to a later one lie in the periods
    // between their times, ends included. A loaded machine only makes the
    // source skip periods, which keeps to this; a source that starts late
    // and catches up at once breaks it.
    const int64_t period_ms = 10;
    // Starts at the lowest value so that the first pair already sets it. Keeping just the worst
    // pair gives one message instead of up to 190.
    int64_t worst = INT64_MIN;
    std::string where;
    for (size_t i = 0; i < 20; ++i) {
        for (size_t j = i + 1; j < 20; ++j) {
            const int64_t frames = static_cast<int64_t>(2 * (j - i));
            // Descriptors 20 ms apart give (20 + 10) / 10 + 1 = 4 periods for 2 frames, which
            // passes. Three descriptors in the same millisecond give 2 periods for 4 frames, an
            // excess of 2, which fails.
            const int64_t periods = (log[j].time_ms - log[i].time_ms + period_ms) / period_ms + 1;
            if (frames - periods > worst) {
                worst = frames - periods;
                where = "descriptors " + std::to_string(i) + " at " + std::to_string(log[i].time_ms) + " ms and " +
                        std::to_string(j) + " at " + std::to_string(log[j].time_ms) + " ms: " +
                        std::to_string(frames) + " frames in " + std::to_string(periods) + " periods";
            }
        }
    }
    EXPECT_LE(worst, 0) << where;
    // Two frames a descriptor, so the first one covers frames 0 and 1. The address depends on the
    // allocation and is left out.
    EXPECT_NE(std::string::npos, readWholeFile(paths().videobuf_log).find("descriptor 0 frames 0..1 at 0x"));
    // The cast takes off volatile, which the unmap call does not accept. The descriptor itself is
    // closed by TearDown.
    devMunmap(const_cast<uint32_t*>(regs), 0x200000);
}
