// The runtime counter and the buffer-count record against linkpeer's store.
#include "settings_fixture.h"

#include "board/sys_access.h"
#include "host/host_platform.h"

namespace {

// The record is ten bytes, low byte first: two of magic, four of runtime, one signed byte for each
// maximum and two of count. For example (0xDCCD, 1000, -5, 60, 3) becomes cd dc e8 03 00 00 fb 3c
// 03 00.
Bytes runtime_bytes(uint16_t magic, uint32_t runtime, int8_t reset, int8_t life, uint16_t count)
{
    wire::runtime_record r;
    r.magic = magic;
    r.runtime = runtime;
    r.max_temp_reset = reset;
    r.max_temp_life = life;
    r.overtemp_count = count;
    return encoded(r);
}

} // namespace

using RuntimeTest = SettingsTest;

TEST_F(RuntimeTest, AMissingFileStartsAtZeroAndIsWrittenAtOnce)
{
    // A non-zero start, so that the 0 checked below must come from rtcnt_init and not from the
    // fixture.
    g_system_state.max_temp_life = 40;
    EXPECT_EQ(rtcnt_init(0), 0);
    EXPECT_EQ(spy::calls({"sys_access_set_runtime"}), std::vector<std::string>{"sys_access_set_runtime(0)"});
    EXPECT_EQ(g_system_state.max_temp_life, 0);
    // The counter runs from zero while Linux answers, so the record holds
    // what it had reached when written: never more than it reads now.
    const Bytes back = get_file("runtime", true);
    ASSERT_EQ(back.size(), 10u);
    // The top byte is cast before the shift because a value of 128 or more moved up 24 places does
    // not fit a signed int; the lower three bytes cannot reach the sign bit.
    const uint32_t recorded = back[2] | back[3] << 8 | back[4] << 16 | static_cast<uint32_t>(back[5]) << 24;
    EXPECT_LE(recorded, sys_access_runtime());
    EXPECT_EQ(back, runtime_bytes(0xDCCD, recorded, 0, 0, 0));
    EXPECT_EQ(written(), std::vector<std::string>{"runtime"});
}

TEST_F(RuntimeTest, AStoredRecordSetsTheCounterAndTheMaxima)
{
    put_file("runtime", runtime_bytes(0xDCCD, 1000, -5, 60, 3), true);
    EXPECT_EQ(rtcnt_init(0), 0);
    EXPECT_EQ(spy::calls({"sys_access_set_runtime"}), std::vector<std::string>{"sys_access_set_runtime(1000)"});
    EXPECT_EQ(g_system_state.max_temp_reset, -5);
    EXPECT_EQ(g_system_state.max_temp_life, 60);
    EXPECT_EQ(g_system_state.overtemp_count, 3);
    const Bytes back = get_file("runtime", true);
    ASSERT_EQ(back.size(), 10u);
    EXPECT_EQ(back[6], 0xfb);   // -5 read back as -5
    EXPECT_EQ(back[7], 60);
}

TEST_F(RuntimeTest, AnythingButAWholeRecordCountsAsNone)
{
    // Each case breaks one rule: a magic one too high, a good magic cut off after the runtime (6
    // bytes), one byte more than the 10 of a record, and no bytes.
    const struct {
        const char* what;
        Bytes file;
    } cases[] = {
        {"wrong magic", runtime_bytes(0xDCCE, 1000, 1, 2, 3)},
        {"short", Bytes{0xcd, 0xdc, 0xe8, 0x03, 0, 0}},
        {"long", Bytes(11, 0xcd)},
        {"empty", Bytes{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put_file("runtime", c.file, true);
        // Set again on each pass, since the previous case left 0 and a leftover 0 would prove
        // nothing.
        g_system_state.overtemp_count = 9;
        spy::clear_log();
        EXPECT_EQ(rtcnt_init(0), 0);
        EXPECT_EQ(spy::calls({"sys_access_set_runtime"}), std::vector<std::string>{"sys_access_set_runtime(0)"});
        EXPECT_EQ(g_system_state.overtemp_count, 0);
    }
}

TEST_F(RuntimeTest, ResetClearsTheRecordWithoutReadingIt)
{
    put_file("runtime", runtime_bytes(0xDCCD, 1000, 50, 60, 3), true);
    EXPECT_EQ(rtcnt_init(1), 0);
    // Unlike the cases above, a good record with runtime 1000 is on file here, so the zeros must
    // come from the argument and not from a failed read.
    EXPECT_EQ(spy::count("sys_access_rproc_read_file"), 0u);
    EXPECT_EQ(g_system_state.max_temp_life, 0);
    EXPECT_EQ(get_file("runtime", true), runtime_bytes(0xDCCD, 0, 0, 0, 0));
}

TEST_F(RuntimeTest, MaximaAreClampedToASignedByte)
{
    EXPECT_EQ(rtcnt_init(0), 0);
    g_system_state.max_temp_life = 200;
    g_system_state.max_temp_reset = -300;
    // 513 is 0x0201, so its two bytes differ and a swapped byte order would read back as 258.
    g_system_state.overtemp_count = 513;
    EXPECT_EQ(rtcnt_run(1), 0);
    const Bytes back = get_file("runtime", true);
    ASSERT_EQ(back.size(), 10u);
    EXPECT_EQ(static_cast<int8_t>(back[7]), 127);
    EXPECT_EQ(static_cast<int8_t>(back[6]), -128);
    EXPECT_EQ(back[8] | back[9] << 8, 513);
}

TEST_F(RuntimeTest, UnforcedSavesComeAMinuteApart)
{
    EXPECT_EQ(rtcnt_run(0), 0);   // not initialised: nothing
    EXPECT_EQ(spy::count("sys_access_rproc_write_file"), 0u);
    spy::answer("sys_access_runtime", 100);
    ASSERT_EQ(rtcnt_init(0), 0);
    // rtcnt_init has just saved at 100 and that write must not be counted; the minute runs from
    // it.
    spy::clear_log();
    const struct {
        uint32_t now;
        size_t writes;
    } steps[] = {{159, 0}, {160, 1}, {219, 1}, {220, 2}, {500, 3}};
    for (const auto& s : steps) {
        spy::answer("sys_access_runtime", s.now);
        EXPECT_EQ(rtcnt_run(0), 0) << s.now;
        EXPECT_EQ(spy::count("sys_access_rproc_write_file"), s.writes) << s.now;
    }
    // Linux refusing the file (a full disk) counts as a save, so the next
    // try comes a minute later, not on every pass; a link error does not.
    ASSERT_EQ(peer_->run_script_line("status RPMSG_CONFIG_OPEN 28"), "");
    spy::answer("sys_access_runtime", 600);
    EXPECT_EQ(rtcnt_run(0), 28);
    // The refusal is lifted before 601, so the 0 returned there means that no save was tried, not
    // that one failed.
    ASSERT_EQ(peer_->run_script_line("reset all"), "");
    spy::answer("sys_access_runtime", 601);
    EXPECT_EQ(rtcnt_run(0), 0);
    // Byte 2 is the low byte of the runtime. It still holds 244, from 500; a save at 601 would
    // have left 89.
    EXPECT_EQ(get_file("runtime", true)[2], 500 & 0xff);
    // This stands in for a link error, 60 s after the try at 600. It does not restart the minute,
    // so one second later, at 661, the save is tried again and succeeds.
    spy::answer("sys_access_rproc_write_file", -2007);
    spy::answer("sys_access_runtime", 660);
    EXPECT_EQ(rtcnt_run(0), -2007);
    spy::pass("sys_access_rproc_write_file");
    spy::answer("sys_access_runtime", 661);
    EXPECT_EQ(rtcnt_run(0), 0);
    EXPECT_EQ(get_file("runtime", true)[2], 661 & 0xff);
}

TEST_F(RuntimeTest, AnOverlappingCallGives16)
{
    ASSERT_EQ(rtcnt_init(0), 0);
    int inner = 1;
    // The hook runs while the outer rtcnt_run is inside its write, which is how a second call can
    // overlap the first on a single thread.
    spy::on_enter("sys_access_rproc_write_file", [&inner] {
        // The hook removes itself first; otherwise an inner call that got as far as the write
        // would enter it again without end.
        spy::on_enter("sys_access_rproc_write_file", nullptr);
        inner = rtcnt_run(1);
    });
    EXPECT_EQ(rtcnt_run(1), 0);
    EXPECT_EQ(inner, -16);
    EXPECT_EQ(rtcnt_run(1), 0);   // the lock was given back
}

// The cpu device keeps the remainders of each update, so a pass every
// 10.00037 ms for a virtual hour stores the runtime once a minute, on time.
TEST_F(RuntimeTest, TheStoredRuntimeKeepsPaceOverAVirtualHour)
{
    host_clock_follow_host(false);
    std::vector<uint32_t> saved;
    // The write is answered here without reaching the peer, and the hook notes the counter at the
    // moment of each save.
    spy::answer("sys_access_rproc_write_file", 0);
    spy::on_enter("sys_access_rproc_write_file", [&saved] { saved.push_back(sys_access_runtime()); });
    sys_access_runtime();   // the counter's mark at the present time
    ASSERT_EQ(rtcnt_init(1), 0);
    constexpr uint64_t pass_ticks = 1000037;
    // At 100 ticks per microsecond an hour is 360,000,000,000 ticks, which gives 359,986 whole
    // passes and stops 680,518 ticks (about 6.8 ms) short of it.
    const uint64_t passes = 3600ull * 100000000ull / pass_ticks;
    for (uint64_t i = 0; i < passes; ++i) {
        host_clock_advance(pass_ticks);
        rtcnt_run(0);
    }
    // One more second carries the clock past the hour, to about 3600.99 s, so the save due at 3600
    // takes place and the counter still reads 3600.
    host_clock_advance(100000000);
    EXPECT_EQ(rtcnt_run(0), 0);
    std::vector<uint32_t> expected;
    // The list has 61 entries: the 0 is the save made by rtcnt_init(1), then one for each minute
    // up to 3600.
    for (uint32_t t = 0; t <= 3600; t += 60)
        expected.push_back(t);
    EXPECT_EQ(saved, expected);
    // Passes of 10 us for one virtual second move the counter by one second.
    const uint32_t before = sys_access_runtime();
    // 100,000 passes of 1,000 ticks make exactly one second, so the count rises by one whatever
    // fraction it started from. A counter that dropped the part below a second on each pass would
    // not move.
    for (int i = 0; i < 100000; ++i) {
        host_clock_advance(1000);
        rtcnt_run(0);
    }
    EXPECT_EQ(sys_access_runtime(), before + 1);
}

TEST_F(RuntimeTest, BufferCountRecord)
{
    // The frames follow the same magic as the runtime record, low byte first: e0 2e 00 00 is
    // 0x2ee0, or 12000. A record that cannot be used gives 30000.
    const struct {
        const char* what;
        Bytes file;
        bool present;
        uint32_t frames;
    } cases[] = {
        {"stored", Bytes{0xcd, 0xdc, 0xe0, 0x2e, 0, 0}, true, 12000},
        {"other magic", Bytes{0x34, 0x12, 0xe0, 0x2e, 0, 0}, true, 30000},
        {"short", Bytes{0xcd, 0xdc, 0xe0, 0x2e}, true, 30000},
        {"missing", Bytes{}, false, 30000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The file of the case before is still in the store, so "missing" has to delete it;
        // writing no bytes would test an empty file instead.
        if (c.present)
            put_file("rbuf_count", c.file, true);
        else
            ::unlink(store_path("rbuf_count", true).c_str());
        EXPECT_EQ(rbuf_load(), c.frames);
    }
    EXPECT_EQ(rbuf_reset(12345), 0);
    EXPECT_EQ(get_file("rbuf_count", true), (Bytes{0xcd, 0xdc, 0x39, 0x30, 0, 0}));
    EXPECT_EQ(rbuf_load(), 12345u);
}
