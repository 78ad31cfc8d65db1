/*
 * Gives each test a context on one end of a socket pair and the scripted firmware on the other,
 * and carries requests across by running the mainloop in the test's own thread. The mainloop, the
 * timing values and the cached inventory belong to the process, so both SetUp and TearDown bring
 * shared state back to a known point. The loop must exist before the socket is watched, and
 * workers must have finished before the context is released.
 */
#include "hostsvc_fixture.h"

#include "lumivant_priv.h"
#include "mainloop.h"
#include "rpmsg.h"

#include "vqe_common/camera_root.h"
#include "vqe_common/eeprom.h"
#include "vqe_common/logger.h"

#include <iostream>
#include <sys/socket.h>

using namespace link_testing;

namespace hostsvc_testing {

void HostServiceTest::SetUp()
{
    io_seam::reset();
    // The handlers remove trees below the root: never without one.
    ASSERT_FALSE(vqe_common::cameraRoot().empty());
    vqe_common::setLogLevel(vqe_common::LOG_LEVEL_DBG);
    lumivant_reset_process_state();
    vqe_common::resetInventoryEEPROMForTests();
    setup_storage_dirs();
    ASSERT_EQ(0, mainloop_init());
    int pair[2];
    // SOCK_SEQPACKET keeps message boundaries, so one send arrives as one message and needs no
    // framing. Non-blocking ends keep a read without data from stopping the loop.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair));
    priv_ = makeContext(pair[0]);
    firmware_.attach(pair[1]);
    ASSERT_EQ(0, poll_add(pair[0], MAINLOOP_DIR_IN, "rpmsg_handler", rpmsg_poll_cb, priv_));
}

void HostServiceTest::TearDown()
{
    io_seam::reset();
    if (HasFailure())
        std::cerr << "recorder log:\n" << log_.raw();
    // Workers still answering hold the link record, not the context.
    rpmsg_wait_workers(5000);
    // A test may have ended the context itself (lumivant_destroy).
    if (priv_ != nullptr) {
        // The watch and the timer carry the context as their argument, so they go before it is
        // freed.
        poll_del(priv_->link->msg_fd);
        if (priv_->rpmsg_timer != RPMSG_TIMER_NONE)
            timer_del(priv_->rpmsg_timer);
        // A test may end with a transfer still open.
        if (priv_->config_fd >= 0)
            close(priv_->config_fd);
        freeContext(priv_);
    }
    mainloop_destroy();
    // Default timings again, as some tests shorten the watchdog.
    lumivant_set_timing(lumivant_timing{});
    vqe_common::resetInventoryEEPROMForTests();
}

void HostServiceTest::freshLoop()
{
    if (priv_->rpmsg_timer != RPMSG_TIMER_NONE)
        timer_del(priv_->rpmsg_timer);
    // Marks the timer as gone, so that TearDown does not delete it a second time from the new
    // loop.
    priv_->rpmsg_timer = RPMSG_TIMER_NONE;
    mainloop_destroy();
    ASSERT_EQ(0, mainloop_init());
    ASSERT_EQ(0, poll_add(priv_->link->msg_fd, MAINLOOP_DIR_IN, "rpmsg_handler", rpmsg_poll_cb, priv_));
}

sim::LinkMessage HostServiceTest::exchange(uint16_t id, const std::vector<uint8_t>& payload)
{
    const int tag = firmware_.request(id, payload);
    EXPECT_GT(tag, 0);
    runUntil([&] { return firmware_.outstanding() == 0; });
    sim::LinkMessage answer;
    EXPECT_TRUE(firmware_.answer(tag, answer, 1000)) << "no answer to id " << id;
    return answer;
}

sim::LinkMessage HostServiceTest::exchangeRaw(const std::vector<uint8_t>& message)
{
    // A raw message is matched by arrival, not by tag: the next message received is taken as its
    // answer, so no other answer may be outstanding.
    const size_t before = firmware_.all_received().size();
    EXPECT_EQ(0, firmware_.send_raw(message));
    runUntil([&] { return firmware_.all_received().size() > before; });
    auto all = firmware_.all_received();
    EXPECT_GT(all.size(), before);
    return all.size() > before ? all[before] : sim::LinkMessage{};
}

std::string HostServiceTest::productFile(const std::string& name) const
{
    return "run/media/mmcblk0p2/dorniket/" + name;
}

std::string HostServiceTest::persistentFile(const std::string& name) const
{
    return "run/media/mmcblk0p2/persistent/" + name;
}

void putU16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void putU32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t getU32(const std::vector<uint8_t>& bytes, size_t at)
{
    uint32_t v = 0;
    // From the highest byte down: 39 30 00 00 becomes 0x3039, or 12345. at() throws on a message
    // that is too short.
    for (int i = 3; i >= 0; --i)
        v = v << 8 | bytes.at(at + static_cast<size_t>(i));
    return v;
}

uint16_t getU16(const std::vector<uint8_t>& bytes, size_t at)
{
    return static_cast<uint16_t>(bytes.at(at) | bytes.at(at + 1) << 8);
}

} // namespace hostsvc_testing
