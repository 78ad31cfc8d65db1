// SSD self-tests and smartd beside the engine's recording and playback,
// through the receive path with a double of the engine: a start while busy
// is refused with 16 and the SSD test state, smartctl never started; record
// start and stop keep smartd out of the way and leave it running.
#include "engine_double.h"
#include "link_test_support.h"
#include "selftest.h"
#include "smartd_workers.h"
#include "standins.h"

#include "wire/catalogue.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <iostream>
#include <sys/socket.h>

using namespace link_testing;
using sim::LinkMessage;

namespace {

class SsdBusyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine_double::reset();
        selftest_reset_state();
        std::string why;
        ASSERT_TRUE(sim::install_selftest_standins(root_.path(), &why)) << why;
        root_.makeDirs("tmp/display");
        ASSERT_EQ(0, mainloop_init());
        int pair[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair));
        priv_ = makeContext(pair[0]);
        priv_->videobuf = engine_double::handle();
        firmware_.attach(pair[1]);
        ASSERT_EQ(0, poll_add(pair[0], MAINLOOP_DIR_IN, "rpmsg_handler", rpmsg_poll_cb, priv_));
    }
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "recorder log:\n" << log_.raw();
        poll_del(priv_->link->msg_fd);
        priv_->videobuf = nullptr;
        freeContext(priv_);
        mainloop_destroy();
    }
    LinkMessage exchange(uint16_t id, const std::vector<uint8_t>& payload)
    {
        int tag = firmware_.request(id, payload);
        runUntil([&] { return firmware_.outstanding() == 0; });
        LinkMessage answer;
        EXPECT_TRUE(firmware_.answer(tag, answer, 1000));
        return answer;
    }
    // An SSD self-test request of 400 bytes in the given state.
    LinkMessage ssdTest(uint8_t state)
    {
        std::vector<uint8_t> p(405, 0);
        p[0] = 144;
        p[1] = 1;
        p[4] = state;
        return exchange(84, p);
    }
    LinkMessage start() { return ssdTest(0); }
    static std::string data(const LinkMessage& a)
    {
        const size_t len = a.bytes[8] | (a.bytes[9] << 8);
        return std::string(a.bytes.begin() + 13, a.bytes.begin() + 13 + std::min<size_t>(len, 400));
    }
    std::string calls() const { return root_.readFile("sim/smart/calls.log"); }

    vqe_testing::TestRoot root_;
    vqe_testing::LogCapture log_{root_};
    sim::ScriptedFirmware firmware_;
    lumivant_priv* priv_ = nullptr;
};

TEST_F(SsdBusyTest, RecordingOrPlayingRefusesTheStart)
{
    for (const char* flag : {"videobuf_is_recording", "videobuf_is_playing"}) {
        SCOPED_TRACE(flag);
        engine_double::reset();
        engine_double::script(flag, 1);
        LinkMessage a = start();
        EXPECT_EQ(16, a.status);
        ASSERT_EQ(413u, a.bytes.size());
        EXPECT_EQ(4, a.bytes[12]);   // the SSD test state: done
        EXPECT_EQ("", root_.readFile("sim/smart/calls.log"));
    }
    engine_double::reset();
    LinkMessage a = start();
    EXPECT_EQ(0, a.status);
    const std::string calls = root_.readFile("sim/smart/calls.log");
    EXPECT_EQ(2, static_cast<int>(std::count(calls.begin(), calls.end(), '\n')));
}

TEST_F(SsdBusyTest, FetchWhileBusyStillReportsTheResultsAndStartsNothing)
{
    ASSERT_EQ(0, start().status);
    const std::string started = calls();
    root_.writeFile("sim/smart/sdb.c", "Self-test execution status:      ( 249)\tSelf-test routine in progress...\n"
                                       "\t\t\t\t\t90% of test remaining.\n");
    engine_double::script("videobuf_is_recording", 1);

    LinkMessage a = ssdTest(1);
    ASSERT_EQ(413u, a.bytes.size());
    EXPECT_NE(0, a.status);   // the fetch is answered, marked as refused
    EXPECT_EQ(2, a.bytes[12]);   // running
    EXPECT_EQ("SSD1: 90% of test remaining.\n\n", data(a));

    unlink(root_.file("sim/smart/sdb.c").c_str());
    a = ssdTest(1);
    ASSERT_EQ(413u, a.bytes.size());
    EXPECT_NE(0, a.status);
    EXPECT_EQ(4, a.bytes[12]);   // done
    EXPECT_EQ("SSD selftest results:\nSSD1: OK (0)\nSSD2: OK (0)\n", data(a));
    // Only reports were read: no test started or aborted while recording.
    const std::string dev = root_.path() + "/dev/";
    const std::string report = "-c " + dev + "sda\n-c " + dev + "sdb\n";
    EXPECT_EQ(started + report + report, calls());
}

TEST_F(SsdBusyTest, QuickRecordStartAndStopThroughTheHandlersLeaveSmartdRunning)
{
    // A slow smartd stop: a start worker running beside the stop worker
    // would be undone by it.
    root_.writeFile("sim/smartd.stop_delay", "0.3");
    engine_double::script("videobuf_record_start", 1);
    wire::videobuf_record_params record;
    record.flags = 1;
    record.buffer = -1;
    std::vector<uint8_t> params(wire::videobuf_record_params::kSize);
    record.encode(wire::mut_bytes(params.data(), params.size()));
    EXPECT_EQ(0, exchange(wire::RPMSG_RECORD_START, params).status);
    EXPECT_EQ(0, exchange(wire::RPMSG_RECORD_STOP, {}).status);

    ASSERT_TRUE(smartd_workers_wait(20000));
    EXPECT_EQ("stop\nstatus\nstart\nstatus\n", root_.readFile("sim/smartd.log"));
    EXPECT_EQ("running\n", root_.readFile("sim/smartd.state"));
    // The stop aborted both disks' tests before the start ran.
    const std::string dev = root_.path() + "/dev/";
    EXPECT_EQ("-X " + dev + "sda\n-X " + dev + "sdb\n", calls());
}

} // namespace
