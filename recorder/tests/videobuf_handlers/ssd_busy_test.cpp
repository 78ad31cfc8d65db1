// SSD self-tests while the engine records or plays: refused with 16 and
// the SSD test state, smartctl never started.
#include "engine_double.h"
#include "link_test_support.h"
#include "selftest.h"
#include "standins.h"

#include <algorithm>
#include <gtest/gtest.h>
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
        poll_del(priv_->link->msg_fd);
        priv_->videobuf = nullptr;
        freeContext(priv_);
        mainloop_destroy();
    }
    LinkMessage start()
    {
        std::vector<uint8_t> p(405, 0);
        p[0] = 144;
        p[1] = 1;
        int tag = firmware_.request(84, p);
        runUntil([&] { return firmware_.outstanding() == 0; });
        LinkMessage answer;
        EXPECT_TRUE(firmware_.answer(tag, answer, 1000));
        return answer;
    }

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

} // namespace
