// The B4 lens driver against the host lens on UART port 2: virtual time
// raises the tick, the heartbeat steps the driver, bytes cross the 16550
// model, and the model answers on the wire.
#include "board_fixture.h"

#include <functional>

#include "eventlog/eventlog.h"
#include "host/lens_models.h"
#include "host/memory_console.h"
#include "lens/b4_lens.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes fr(std::initializer_list<uint8_t> head)
{
    bytes f(head);
    uint8_t sum = 0;
    for (uint8_t b : f)
        sum = static_cast<uint8_t>(sum + b);
    f.push_back(static_cast<uint8_t>(0x100 - sum));
    return f;
}

std::string hex(const bytes& b)
{
    std::string s;
    char buf[4];
    for (size_t i = 0; i < b.size(); ++i) {
        snprintf(buf, sizeof buf, i ? " %02x" : "%02x", b[i]);
        s += buf;
    }
    return s;
}

class B4Lens : public BoardTest {
protected:
    memory_console trace;
    // Outlives the test: later tests still log into it until they take their own.
    static uint8_t log_storage[1 << 16];

    void SetUp() override
    {
        BoardTest::SetUp();
        b4lens_reset();
        for (const event_unit& u : g_event_units)
            *u.level = EVENT_LEVEL_INF;
        event_log_init(log_storage, sizeof log_storage);
        ASSERT_EQ(board_init(), 0);
        ASSERT_EQ(console_itf_register_device(0, &trace.dev), 0);
        console_itf_set_tracer(0, 0);
        b4_lens_model_attach();
        ASSERT_EQ(b4lens_driver_setup_device(), 0);
    }

    void TearDown() override
    {
        b4_lens_model_detach();
        BoardTest::TearDown();
        b4lens_reset();
    }

    void start() { ASSERT_EQ(sys_access_lens_driver_init(SYS_DEV_B4_LENS), 0); }

    // Advances virtual time in 1 ms steps until pred holds; false on the deadline.
    bool run_until(const std::function<bool()>& pred, uint64_t limit_ms)
    {
        for (uint64_t t = 0; t < limit_ms; ++t) {
            if (pred())
                return true;
            advance_ms(1);
        }
        return pred();
    }

    static uint32_t initialized()
    {
        return static_cast<uint32_t>(sys_access_get_lens_driver_initialized(SYS_DEV_B4_LENS));
    }

    bool identify() { return run_until([] { return b4lens_state() >= 5; }, 2000); }

    static std::vector<bytes> requests()
    {
        std::vector<bytes> out;
        for (const b4_frame_entry& f : b4_lens_model_frames())
            if (!f.from_lens)
                out.push_back(f.bytes);
        return out;
    }

    static std::vector<std::string> request_hex()
    {
        std::vector<std::string> out;
        for (const bytes& b : requests())
            out.push_back(hex(b));
        return out;
    }

    std::string traces()
    {
        std::string s = trace.written;
        trace.written.clear();
        return s;
    }
};

uint8_t B4Lens::log_storage[1 << 16];

TEST_F(B4Lens, IdentifiesInOrderThenPollsAlternately)
{
    start();
    // The whole init must be answered before the lens counts as there.
    std::vector<uint32_t> seen;
    ASSERT_TRUE(run_until(
        [&] {
            if (seen.empty() || seen.back() != initialized())
                seen.push_back(initialized());
            return b4lens_state() >= 5 && requests().size() >= 13;
        },
        3000));
    std::vector<std::string> want = {
        hex(fr({0x00, 0x01})),       hex(fr({0x00, 0x10})),       hex(fr({0x00, 0x11})),
        hex(fr({0x00, 0x12})),       hex(fr({0x00, 0x17})),       hex(fr({0x01, 0x4F, 0x00})),
        hex(fr({0x01, 0x44, 0x00})), hex(fr({0x06, 0x70, 0x31, 0x32, 0x33, 0x50, 0x51, 0x53})),
        hex(fr({0x06, 0x71, 0x31, 0x32, 0x33, 0x50, 0x52, 0x54})),
        hex(fr({0x00, 0x60})),       hex(fr({0x00, 0x61})),       hex(fr({0x00, 0x60})),
        hex(fr({0x00, 0x61}))};
    std::vector<std::string> got = request_hex();
    got.resize(want.size());
    EXPECT_EQ(got, want);
    EXPECT_EQ(hex(requests()[0]), "00 01 ff");
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 7}));
    EXPECT_EQ(b4lens_multi_count(0), 6);
    EXPECT_EQ(b4lens_multi_count(1), 6);
    std::string t = traces();
    EXPECT_NE(t.find("B4 INIT\n"), std::string::npos);
    EXPECT_NE(t.find("B4 Init done\n"), std::string::npos);
    // The fixed lens record is in place.
    EXPECT_EQ(g_lens_driver_state.chip_id, 4);
    EXPECT_EQ(g_lens_driver_state.version, 180);
    EXPECT_EQ(g_lens_driver_state.iris_table_last, 7);
    EXPECT_EQ(g_lens_driver_state.iris_fnumbers[0], 160);
}

TEST_F(B4Lens, PollsBringThePositionsHome)
{
    b4_lens_model_set_value(0x31, 655 * 40);
    b4_lens_model_set_value(0x32, 655 * 70);
    b4_lens_model_set_value(0x33, 655 * 30);
    b4_lens_model_set_switch(1, 0x5A);
    start();
    ASSERT_TRUE(identify());
    advance_ms(100);
    uint16_t v = 0;
    EXPECT_EQ(sys_access_get_lens_driver_position(&v, 1), 0);
    EXPECT_EQ(v, 40);
    EXPECT_EQ(sys_access_get_lens_driver_position(&v, 2), 0);
    EXPECT_EQ(v, 70);
    EXPECT_EQ(sys_access_get_lens_driver_position(&v, 3), 0);
    EXPECT_EQ(v, 70);   // 100 - 30: the lens counts its iris the other way
    EXPECT_EQ(b4lens_read_area()[B4_RD_SWITCH + 1], 0x5A);
    // Fine modes read in tenths.
    g_lens_driver_state.fine_focus = 1;
    g_lens_driver_state.fine_iris = 1;
    EXPECT_EQ(sys_access_get_lens_driver_position(&v, 2), 0);
    EXPECT_EQ(v, 655 * 70 / 65);
    EXPECT_EQ(sys_access_get_lens_driver_position(&v, 3), 0);
    EXPECT_EQ(v, 1000 - 655 * 30 / 65);
    b4_lens_model_set_value(0x33, 65535);
    advance_ms(100);
    EXPECT_EQ(sys_access_get_lens_driver_position(&v, 3), -22);
    EXPECT_EQ(v, 1000);
    EXPECT_EQ(sys_access_get_lens_driver_position(&v, 4), -22);
}

struct reply_fault {
    const char* name;
    std::function<void(b4_lens_faults&)> arm;
};

class B4LensFaults : public B4Lens, public ::testing::WithParamInterface<reply_fault> {};

// Every damaged reply to the connect request makes the driver send it again,
// and the lens is identified in the end.
TEST_P(B4LensFaults, DamagedReplyIsRequestedAgain)
{
    GetParam().arm(b4_lens_model_faults());
    start();
    ASSERT_TRUE(identify()) << GetParam().name;
    std::vector<bytes> r = requests();
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(hex(r[0]), "00 01 ff");
    EXPECT_EQ(initialized(), 7u);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, B4LensFaults,
    ::testing::Values(reply_fault{"checksum", [](b4_lens_faults& f) { f.wrong_checksum = 1; }},
                      reply_fault{"code", [](b4_lens_faults& f) { f.wrong_code = 1; }},
                      reply_fault{"stray", [](b4_lens_faults& f) { f.stray = {0xA5}; }},
                      reply_fault{"burst", [](b4_lens_faults& f) { f.stray = bytes(24, 0xF3); }},
                      reply_fault{"late", [](b4_lens_faults& f) { f.late_us = 200000; }},
                      reply_fault{"duplicate", [](b4_lens_faults& f) { f.duplicate = 1; }}),
    [](const ::testing::TestParamInfo<reply_fault>& i) { return std::string(i.param.name); });

// A short frame is waited for: there is no time limit per exchange, so the
// lens is asked again only when the re-init counter runs out.
TEST_F(B4Lens, ShortReplyStallsUntilTheCounterRunsOut)
{
    for (int overannounce = 0; overannounce < 2; ++overannounce) {
        SCOPED_TRACE(overannounce);
        b4lens_reset();
        b4_lens_model_attach();
        ASSERT_EQ(b4lens_driver_setup_device(), 0);
        if (overannounce)
            b4_lens_model_faults().overannounce = 1;
        else
            b4_lens_model_faults().cut = 1;
        start();
        advance_ms(81000);
        EXPECT_EQ(requests().size(), 1u);
        EXPECT_EQ(initialized(), 0u);
        ASSERT_TRUE(run_until([] { return initialized() == 7; }, 3000));
        EXPECT_EQ(request_hex()[1], "00 01 ff");
    }
}

TEST_F(B4Lens, BadChecksumResendsTheSameFrameOnce)
{
    b4_lens_model_faults().wrong_checksum = 1;
    start();
    ASSERT_TRUE(identify());
    std::vector<std::string> r = request_hex();
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(r[0], "00 01 ff");
    EXPECT_EQ(r[1], "00 01 ff");
    EXPECT_EQ(r[2], hex(fr({0x00, 0x10})));
    EXPECT_NE(traces().find("bad checksum for cmd 0x01\n \n"), std::string::npos);
}

TEST_F(B4Lens, StrayByteBeforeTheReplyDoesNotDisableTheLens)
{
    // A noise byte on the line before the lens's first answer.
    b4_lens_model_faults().stray = {0x9C};
    start();
    ASSERT_TRUE(run_until([] { return initialized() == 7; }, 500));
    // Noise between polls, injected directly, is skipped as well.
    uart_model_inject(UART_B4MOUNT, "\xEE", 1);
    size_t before = requests().size();
    advance_ms(200);
    EXPECT_GT(requests().size(), before + 4);
}

TEST_F(B4Lens, ReceiveErrorEventsDoNotStopThePolls)
{
    start();
    ASSERT_TRUE(identify());
    uart_model_inject_error(UART_B4MOUNT, 0x4);
    size_t before = requests().size();
    advance_ms(200);
    EXPECT_GT(requests().size(), before + 4);
}

TEST_F(B4Lens, SilentLensIsIdentifiedAgainAfter8192Ticks)
{
    b4_lens_model_faults().silent = true;
    start();
    advance_ms(81900);
    EXPECT_EQ(requests().size(), 0u);   // the model hears nothing while unplugged
    EXPECT_EQ(initialized(), 0u);
    b4_lens_model_faults().silent = false;
    // The connect request stays out until the counter runs out; then the
    // whole identification starts again and succeeds.
    ASSERT_TRUE(run_until([] { return initialized() == 7; }, 2000));
    EXPECT_EQ(request_hex()[0], "00 01 ff");
    // Unplugged later: the polls stop being answered, the counter runs out
    // again, and the lens stays counted as identified.
    b4_lens_model_faults().silent = true;
    advance_ms(82000);
    EXPECT_EQ(initialized(), 7u);
    b4_lens_model_faults().silent = false;
    b4_lens_model_clear_frames();
    ASSERT_TRUE(run_until([] { return requests().size() >= 10; }, 83000));
    EXPECT_EQ(request_hex()[0], "00 01 ff");
}

TEST_F(B4Lens, WrongBaudIsNeverAnswered)
{
    uint32_t baud = 57600;
    ASSERT_EQ(do_dev_ioctl(get_b4_uart(), CONSOLE_IOCTL_SET_SPEED, &baud, 4), 0);
    start();
    advance_ms(300);
    EXPECT_EQ(initialized(), 0u);
}

TEST_F(B4Lens, ZoomMoveThenSwitchAndSpeedReturnAfterTheHold)
{
    start();
    ASSERT_TRUE(identify());
    b4_lens_model_clear_frames();
    ASSERT_EQ(sys_access_set_lens_driver_position(40, 1), 0);
    ASSERT_TRUE(run_until([] { return b4_lens_model_target(0) == 40 * 655; }, 100));
    EXPECT_EQ(b4_lens_model_switch(4), 8);
    std::vector<std::string> r = request_hex();
    auto at = [&](const bytes& f) {
        for (size_t i = 0; i < r.size(); ++i)
            if (r[i] == hex(f))
                return static_cast<int>(i);
        return -1;
    };
    int sw = at(fr({0x01, 0x44, 0x08}));
    int zoom = at(fr({0x02, 0x21, 0x66, 0x58}));
    ASSERT_GE(sw, 0);
    EXPECT_EQ(zoom, sw + 1);
    // The model's zoom travels there and the polls bring it back.
    ASSERT_TRUE(run_until(
        [] {
            uint16_t v = 0;
            return sys_access_get_lens_driver_position(&v, 1) == 0 && v == 40;
        },
        2000));
    // 100 passes of the command slot later, switch 4 goes off and the zoom
    // speed to stand still.
    ASSERT_TRUE(run_until([] { return b4_lens_model_switch(4) == 0; }, 5000));
    ASSERT_TRUE(run_until([] { return b4lens_cmd_slot()->free == 1; }, 100));
    r = request_hex();
    int off = at(fr({0x01, 0x44, 0x00}));
    ASSERT_NE(off, -1);
    EXPECT_EQ(at(fr({0x02, 0x26, 0x80, 0x00})), off + 1);
    EXPECT_EQ(b4_lens_model_zoom_speed(), 0x8000);
}

TEST_F(B4Lens, PositionCommandsAndTheBusySlot)
{
    start();
    ASSERT_TRUE(identify());
    // Out of range: logged and ignored, nothing queued.
    EXPECT_EQ(sys_access_set_lens_driver_position(150, 1), 0);
    EXPECT_NE(traces().find("ERROR lens_driver_set, bad input  param = 0x0096 max = 0x0064\n"), std::string::npos);
    EXPECT_EQ(b4lens_cmd_slot()->free, 1);
    // Focus, then a second command while the first waits: -1.
    EXPECT_EQ(sys_access_set_lens_driver_position(50, 2), 0);
    EXPECT_EQ(sys_access_set_lens_driver_position(60, 2), -1);
    EXPECT_NE(traces().find("FSM busy. Cannot set new cmd\n"), std::string::npos);
    ASSERT_TRUE(run_until([] { return b4_lens_model_target(1) == 50 * 655; }, 100));
    ASSERT_TRUE(run_until([] { return b4lens_cmd_slot()->free == 1; }, 100));
    // Iris: the lens value counts from the other end.
    EXPECT_EQ(sys_access_set_lens_driver_position(30, 3), 0);
    ASSERT_TRUE(run_until([] { return b4_lens_model_target(2) == 70 * 655; }, 100));
    EXPECT_NE(traces().find("lens_driver_set iris_val=45850\n"), std::string::npos);
    ASSERT_TRUE(run_until([] { return b4lens_cmd_slot()->free == 1; }, 100));
    // Fine focus takes 0..1000.
    g_lens_driver_state.fine_focus = 1;
    EXPECT_EQ(sys_access_set_lens_driver_position(1000, 2), 0);
    ASSERT_TRUE(run_until([] { return b4_lens_model_target(1) == 65000; }, 100));
}

TEST_F(B4Lens, DirectionValues)
{
    start();
    ASSERT_TRUE(identify());
    struct {
        int16_t speed;
        int rc;
        uint16_t wire;
    } cases[] = {{100, 0, 0xFFBC}, {-100, 0, 0x0044}, {0, 0, 0x8000}, {101, -22, 0}, {-101, -22, 0}};
    for (const auto& c : cases) {
        b4_lens_model_clear_frames();
        EXPECT_EQ(sys_access_set_lens_driver_direction(c.speed, 1), c.rc) << c.speed;
        if (c.rc != 0)
            continue;
        ASSERT_TRUE(run_until([&] { return b4lens_cmd_slot()->free == 1; }, 100));
        EXPECT_EQ(b4_lens_model_zoom_speed(), c.wire) << c.speed;
    }
    EXPECT_EQ(sys_access_set_lens_driver_direction(50, 2), -22);
    // A driven zoom moves on its own until the speed says stand still.
    b4_lens_model_set_value(0x31, 1000);
    ASSERT_EQ(sys_access_set_lens_driver_direction(100, 1), 0);
    advance_ms(100);
    EXPECT_GT(b4_lens_model_value(0x31), 1000);
    ASSERT_EQ(sys_access_set_lens_driver_direction(0, 1), 0);
    advance_ms(50);
    uint16_t held = b4_lens_model_value(0x31);
    advance_ms(100);
    EXPECT_EQ(b4_lens_model_value(0x31), held);
}

TEST_F(B4Lens, OversizedSetupReplyStaysInsideTheMaps)
{
    // 15 codes, all of them known, where the maps hold 6.
    b4_lens_model_faults().setup_reply = {0x31, 0x32, 0x33, 0x50, 0x51, 0x53, 0x31, 0x32,
                                          0x33, 0x50, 0x51, 0x53, 0x31, 0x32, 0x33};
    start();
    ASSERT_TRUE(identify());
    EXPECT_EQ(b4lens_multi_count(0), 6);
    advance_ms(200);
    EXPECT_EQ(initialized(), 7u);
}

TEST_F(B4Lens, UnknownSetupCodeLeavesAnEmptyEntry)
{
    b4_lens_model_faults().setup_reply = {0x31, 0x99, 0x33};
    b4_lens_model_set_value(0x33, 655 * 20);
    start();
    ASSERT_TRUE(identify());
    EXPECT_NE(traces().find("cmd 0x99 not found\n"), std::string::npos);
}

TEST_F(B4Lens, SettingsRequests)
{
    lens_driver_state s{};
    // Before identification the record is the fixed one and the read fails.
    EXPECT_EQ(do_dev_ioctl(b4lens_device(), DEV_IOCTL_GET_SETTINGS, &s, sizeof s), -22);
    EXPECT_EQ(s.iris_table_last, 7);
    lens_driver_state inv{};
    inv.zoom.invert = 1;
    inv.auto_torque = 1;
    EXPECT_EQ(do_dev_ioctl(b4lens_device(), DEV_IOCTL_SET_SETTINGS, &inv, sizeof inv), -22);
    EXPECT_EQ(inv.zoom.invert, 0);
    EXPECT_EQ(inv.chip_id, 4);
    std::string t = traces();
    EXPECT_NE(t.find("ERROR : b4lens_driver_set_config motors invert cannot be changed\n"), std::string::npos);
    EXPECT_NE(t.find("ERROR : b4lens_driver_set_config auto_torque_calib not supported\n"), std::string::npos);
    lens_driver_state plain{};
    plain.iris.speed = 40;
    EXPECT_EQ(do_dev_ioctl(b4lens_device(), DEV_IOCTL_SET_SETTINGS, &plain, sizeof plain), 0);
    EXPECT_EQ(plain.iris.speed, 40);
    EXPECT_EQ(do_dev_ioctl(b4lens_device(), DEV_IOCTL_SET_SETTINGS, &plain, 10), 0);
    start();
    ASSERT_TRUE(identify());
    lens_driver_state untouched{};
    untouched.chip_id = 99;
    EXPECT_EQ(do_dev_ioctl(b4lens_device(), DEV_IOCTL_GET_SETTINGS, &untouched, sizeof untouched), 0);
    EXPECT_EQ(untouched.chip_id, 99);
    for (uint32_t code : {402u, 403u, 405u, 412u})
        EXPECT_EQ(do_dev_ioctl(b4lens_device(), code, nullptr, 0), 0) << code;
    for (uint32_t code : {406u, 411u, 999u})
        EXPECT_EQ(do_dev_ioctl(b4lens_device(), code, nullptr, 0), -22) << code;
}

TEST_F(B4Lens, InfoKeepsRawBytesAndShowsControlBytesAsQuestionMarks)
{
    b4_lens_model_set_string(0x10, "CANON");
    b4_lens_model_set_string(0x11, "HJ24ex7.5B");
    b4_lens_model_set_string(0x12, "\r\nOK\r\n");
    b4_lens_model_set_string(0x17, "123456789012345");
    b4_lens_model_set_switch(0, 1);
    b4_lens_model_set_switch(3, 0xF0);
    start();
    ASSERT_TRUE(identify());
    advance_ms(50);
    traces();
    b4_info info;
    memset(&info, 0xAA, sizeof info);
    ASSERT_EQ(do_dev_ioctl(b4lens_device(), LENS_IOCTL_B4_INFO, &info, sizeof info), 0);
    const b4_info& f = info;
    EXPECT_EQ(std::string(f.maker, 16), std::string("CANON", 5) + std::string(11, '\0'));
    EXPECT_EQ(std::string(f.lens, 32), std::string("HJ24ex7.5B\r\nOK\r\n") + std::string(16, '\0'));
    EXPECT_EQ(std::string(f.serial, 16), std::string("123456789012345") + std::string(1, '\0'));
    EXPECT_EQ(bytes(f.sw, f.sw + 5), (bytes{1, 0, 0, 0xF0, 0}));
    EXPECT_EQ(traces(), "b4lens_driver_get_b4_info\nCANON|HJ24ex7.5B|??OK??|123456789012345\n5|10|6|15\n"
                        "SW  1|0|0|240|0\n");
    // Wrong length: nothing.
    EXPECT_EQ(do_dev_ioctl(b4lens_device(), LENS_IOCTL_B4_INFO, &info, 68), 0);
}

// Records of the frames: Send and Recv at DBG until 500 frames have gone out.
TEST_F(B4Lens, FrameRecordsStopAfter500Frames)
{
    start();
    EXPECT_EQ(event_unit_level_b4_lens_driver, EVENT_LEVEL_DBG);
    ASSERT_TRUE(identify());
    uint32_t entries = the_event_log.entries;
    EXPECT_GT(entries, 10u);
    ASSERT_TRUE(run_until([] { return b4lens_sent_frames() >= 500; }, 20000));
    EXPECT_EQ(event_unit_level_b4_lens_driver, EVENT_LEVEL_INF);
    uint32_t after = the_event_log.entries;
    advance_ms(500);
    EXPECT_EQ(the_event_log.entries, after);
}

TEST_F(B4Lens, FirstSendRecordCarriesTheConnectFrame)
{
    event_log_init(log_storage, sizeof log_storage);
    uint32_t before = the_event_log.used;
    start();
    advance_ms(30);
    ASSERT_GT(the_event_log.used, before);
    // The last bytes of the first Send record: field 10 (send) { field 1 data }.
    bytes want = {0x0a, 0x03, 0x00, 0x01, 0xff};
    bytes all(the_event_log.data, the_event_log.data + the_event_log.used);
    auto it = std::search(all.begin(), all.end(), want.begin(), want.end());
    EXPECT_NE(it, all.end());
}

// The main loop fills the slot with IRQs masked: a tick that falls due in
// the middle is held off until the slot is whole.
TEST_F(B4Lens, TickNeverSeesAHalfFilledSlot)
{
    start();
    ASSERT_TRUE(identify());
    static uint32_t steps_in_hook;
    static uint32_t steps_before;
    b4lens_set_race_hook([](int where) {
        if (where != 0)
            return;
        steps_before = b4lens_step_count();
        host_clock_advance(20 * TICKS_PER_MS);
        steps_in_hook = b4lens_step_count();
    });
    ASSERT_EQ(sys_access_set_lens_driver_position(50, 1), 0);
    b4lens_set_race_hook(nullptr);
    EXPECT_EQ(steps_in_hook, steps_before);
    advance_ms(1);
    EXPECT_GT(b4lens_step_count(), steps_before);
    ASSERT_TRUE(run_until([] { return b4_lens_model_target(0) == 50 * 655; }, 200));
}

// The receive callback appends with IRQs masked: a tick that falls due
// between the copied bytes and the published count is held off until both
// are in place (else it could clear the buffer under a stale count).
TEST_F(B4Lens, TickIsHeldOffWhileBytesAreAppended)
{
    start();
    ASSERT_TRUE(identify());
    static uint32_t hooked;
    static uint32_t ran_inside;
    hooked = ran_inside = 0;
    b4lens_set_race_hook([](int where) {
        if (where != 1)
            return;
        uint32_t before = b4lens_step_count();
        host_clock_advance(15 * TICKS_PER_MS);
        ++hooked;
        ran_inside += b4lens_step_count() - before;
    });
    size_t before = requests().size();
    advance_ms(100);
    b4lens_set_race_hook(nullptr);
    EXPECT_GT(hooked, 0u);
    EXPECT_EQ(ran_inside, 0u);
    advance_ms(100);
    EXPECT_GT(requests().size(), before + 4);
    EXPECT_EQ(initialized(), 7u);
}

TEST_F(B4Lens, ConversionTable)
{
    struct {
        uint32_t value, max;
        int rc;
        uint16_t out;
    } cases[] = {{0, 100, 0, 0}, {100, 100, 0, 65500}, {1, 100, 0, 655}, {101, 100, -22, 0},
                 {1000, 1000, 0, 65000}, {5, 0, -22, 0}};
    for (const auto& c : cases) {
        uint16_t out = 0;
        EXPECT_EQ(convertrange_qmz2b4(c.value, &out, c.max), c.rc) << c.value;
        EXPECT_EQ(out, c.out) << c.value;
    }
}

TEST_F(B4Lens, UninitialisedOpenRequests)
{
    device* d = b4lens_device();
    EXPECT_EQ(b4lens_driver_ioctl(nullptr, LENS_IOCTL_INIT, nullptr, 0), -22);
    uint16_t v;
    EXPECT_EQ(b4lens_driver_get(d, &v, 4, 1), -22);
    EXPECT_EQ(b4lens_driver_set(d, &v, 4, 1), -22);
    EXPECT_EQ(b4lens_driver_set(d, &v, 2, 4), -22);
    EXPECT_EQ(b4_notify_cb(nullptr, 0, "x", 1), -19);
    EXPECT_NE(traces().find("dead b4_notify_cb\n"), std::string::npos);
}

} // namespace
