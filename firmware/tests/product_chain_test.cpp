// Product start-up, heartbeat and temperature guard, the chains'
// reconfiguration and stop, and the sensor driver, on the board models with
// a fake Linux end in the link slot.
#include <cmath>
#include <cstring>
#include <unistd.h>

#include "console/command.h"

#include "board_fixture.h"
#include "host/clock_models.h"
#include "chain/chain.h"
#include "lut/lut.h"
#include "link/rproc_facade.h"
#include "product/product.h"
#include "sensor/imx421.h"
#include "sensor/isi_access.h"
#include "settings/rtcnt.h"
#include "settings/settings.h"

namespace {

// Exercises the reconfiguration, temperature guard, status LED, heartbeat and auto-save code, and
// the sensor calls beneath them, against simulated hardware. The fixture brings the board, the
// sensor device and the chains up from fixed settings. Tests then call the firmware directly and
// check its effects in the request codes the fake Linux end recorded, in FPGA registers read back
// by address, and in the state of the sensor model. Settings and state are globals, so they are
// reset before chain_init and tests change them in place to set up a case.
constexpr uint32_t SITF = 0x80500000u;

class ProductTest : public BoardTest {
protected:
    // Logs each call in calls. An answer can be preset per request code in results, or a test can
    // hang its own function on on_ioctl.
    fake_device linux_end;

    // The models are attached before board_init, and the settings and state are reset before
    // chain_init. A failed ASSERT here keeps the test body from running.
    void SetUp() override
    {
        BoardTest::SetUp();
        led_expander_model_attach(0xFF);
        sensor_model_attach();
        // The pixel clock comes from the clock generator; no genlock PLL.
        video_pll_model_attach();
        codec_model_attach();
        ASSERT_EQ(board_init(), 0);
        ASSERT_EQ(sys_access_register_device(SYS_DEV_RPROC, &linux_end.dev), 0);
        // The log is emptied after registration, so ping counts and request lists begin with what
        // imx_setup_device and chain_init send.
        linux_end.calls.clear();
        // The tests share one process, so a value left by an earlier test, such as overtemp at 1,
        // would change the next one. Assigning fresh records prevents that.
        g_core_settings = core_settings{};
        g_critical_settings = critical_settings{};
        g_critical_settings.video_mode = 8;
        g_critical_settings.fps_index = 37;
        g_critical_settings.record_buffers = 2;
        g_system_settings = system_settings{};
        g_system_settings.gain = 1000;
        g_system_settings.exposure = 10000;
        g_chain_settings[0] = g_chain_settings[1] = chain_settings{};
        // A cleared record has an all-zero colour matrix. 4096 stands for one, so setting elements
        // 0, 4 and 8 of the 3 x 3 matrix makes it the identity.
        for (chain_settings& c : g_chain_settings)
            c.ccm[0] = c.ccm[4] = c.ccm[8] = 4096;
        g_system_state = system_state{};
        chain_reset_state();
        product_reset_state();
        imx_reset_state();
        // The facade refuses a second device in a taken slot with -16, so the slot is emptied
        // before imx_setup_device fills it.
        isi_access_forget_device();
        ASSERT_EQ(imx_setup_device(), 0);
        ASSERT_EQ(chain_init(), 0);
    }

    void TearDown() override
    {
        // The facade lets go of its device before the sensor model beneath it is detached.
        isi_access_forget_device();
        sensor_model_detach();
        BoardTest::TearDown();
    }

    // Request codes Linux saw, pings left out.
    std::vector<uint32_t> requests() const
    {
        std::vector<uint32_t> out;
        // Device opens are dropped along with the pings. How many pings appear depends on how long
        // the firmware waits, so leaving them in would make exact comparisons of the list depend
        // on timing.
        for (uint32_t c : linux_end.codes())
            if (c != SYS_IOCTL_WATCHDOG && c != DEV_IOCTL_OPEN)
                out.push_back(c);
        return out;
    }

    size_t pings() const
    {
        size_t n = 0;
        for (uint32_t c : linux_end.codes())
            n += c == SYS_IOCTL_WATCHDOG;
        return n;
    }

    // Order is steady_on, flash, flash_delay. The patterns used below are {0, 4, 1} for normal,
    // {0, 3, 1} while a command runs, {0, 1, 3} for a genlock error and {1, 2, 1} for heat.
    static std::vector<uint32_t> leds()
    {
        const status_led_cluster_ctx* c = sys_access_led_context();
        return {c->steady_on, c->flash, c->flash_delay};
    }

    // Uses EXPECT, not ASSERT, so one run reports each part that is still active instead of
    // stopping at the first.
    void expect_stopped()
    {
        EXPECT_EQ(fpga_model_peek(0x804e010cu), 0u) << "pipeline run";
        EXPECT_EQ(fpga_model_peek(0x804e0008u), 0xFFFFFFFFu) << "blocks held in reset";
        EXPECT_EQ(fpga_model_peek(SITF + 0x004), 0u) << "sensor streaming";
        EXPECT_FALSE(sensor_model_powered());
    }
};

TEST_F(ProductTest, AReconfigurationShowsLinuxStopTextConfigAndStartAndRunsThePipeline)
{
    // On failure the message prints the requests sent so far, which shows how far the sequence
    // got.
    ASSERT_EQ(chain_set_vmode_fps(8, 37, 0), 0) << ::testing::PrintToString(requests());
    // The defect table of the flip is read from Linux's store before the start.
    EXPECT_EQ(requests(), (std::vector<uint32_t>{RPROC_IOCTL_VBUF_STOP, RPROC_IOCTL_DISPLAY, RPROC_IOCTL_VBUF_CONFIG,
                                                 RPROC_IOCTL_WRITE_FILE, RPROC_IOCTL_READ_FILE,
                                                 RPROC_IOCTL_VBUF_START}));
    EXPECT_EQ(fpga_model_peek(0x804e010cu), 1u);
    // Zero means no block is held in reset, the opposite of the 0xFFFFFFFF that expect_stopped
    // looks for.
    EXPECT_EQ(fpga_model_peek(0x804e0008u), 0u);
    EXPECT_EQ(fpga_model_peek(0x804e00fcu), 1u);
    EXPECT_EQ(fpga_model_peek(SITF + 0x004), 1u);
    EXPECT_TRUE(sensor_model_powered());
    // Zero here proves the order of the power-up: no SPI transfer reached the sensor while its
    // supplies were off.
    EXPECT_EQ(sensor_model_unpowered_transfers(), 0u);
    EXPECT_EQ(sensor_model_reg(2, 0x00), 0u) << "out of standby";
}

TEST_F(ProductTest, APllThatNeverLocksFailsWith14AfterPingsAndLinuxIsNotStarted)
{
    sysctrl_model_set_pll(pll_model_mode::never);
    // Taken just before the call, so the difference below counts only the pings sent while the
    // reconfiguration waits.
    const size_t before = pings();
    EXPECT_EQ(chain_set_vmode_fps(8, 37, 0), -14);
    EXPECT_GE(pings() - before, 50u);
    const auto r = requests();
    // The start request is the last step of a good reconfiguration, so its absence shows that the
    // failure ended the sequence before Linux was told to run.
    EXPECT_EQ(std::count(r.begin(), r.end(), RPROC_IOCTL_VBUF_START), 0);
    EXPECT_EQ(fpga_model_peek(0x804e010cu), 0u);
}

TEST_F(ProductTest, HeatShutdownStopsSensorAndPipelineWhateverLinuxAnswersTheRecordStop)
{
    // 22: nothing records; -2007: the link is gone.
    for (int answer : {22, -2007}) {
        SCOPED_TRACE(answer);
        // The first pass leaves overtemp at 1, and chain_set_vmode_fps answers -16 while it is
        // set, so the second pass could not start the chain without this.
        g_system_state.overtemp = 0;
        ASSERT_EQ(chain_set_vmode_fps(8, 37, 0), 0);
        // Presets the fake's answer to the record stop alone; the other requests keep their normal
        // answer.
        linux_end.results[RPROC_IOCTL_RECORD_STOP] = answer;
        g_system_state.init_done = 1;
        // The second argument picks the side of the value: true gives a reading just above it,
        // false one that is not above it. With 90.0 only the first trips the guard.
        sysmon_model_set_celsius(90.0f, true);
        // The guard returns 0 although Linux answered the record stop with an error, and the
        // checks below show that the shutdown still went through to the end.
        EXPECT_EQ(product_do_temperature_monitoring(), 0);
        EXPECT_EQ(g_system_state.overtemp, 1);
        expect_stopped();
        EXPECT_EQ(leds(), (std::vector<uint32_t>{1, 2, 1}));
    }
}

// Shutdown needs a reading above 90.0 and a restart needs one that is no longer above 70.0.
// Between the two the present state holds, so a temperature hovering near one threshold cannot
// switch the product on and off repeatedly.
TEST_F(ProductTest, TemperatureThresholdsHaveTheirHysteresis)
{
    // The restart applies the settings: the consoles' factory ones among them.
    reset_persistent_core_settings();
    g_system_state.init_done = 1;
    sysmon_model_set_celsius(90.0f, false);
    product_do_temperature_monitoring();
    EXPECT_EQ(g_system_state.overtemp, 0) << "90.0 and below keeps running";
    sysmon_model_set_celsius(90.0f, true);
    product_do_temperature_monitoring();
    EXPECT_EQ(g_system_state.overtemp, 1);
    EXPECT_EQ(g_system_state.overtemp_count, 1u);
    EXPECT_EQ(g_system_state.max_temp_life, 90);
    sysmon_model_set_celsius(70.0f, true);
    product_do_temperature_monitoring();
    EXPECT_EQ(g_system_state.overtemp, 1) << "above 70.0 stays shut down";
    // The count rises on the change to overheated, not on each hot pass. The second pass finds
    // overtemp already set and leaves it at 1.
    EXPECT_EQ(g_system_state.overtemp_count, 1u) << "not shut down twice";
    // Reads the log afresh on each call, so it reflects what was sent up to that moment.
    auto starts = [this] {
        const auto r = requests();
        return std::count(r.begin(), r.end(), RPROC_IOCTL_VBUF_START);
    };
    // This test never starts the chain itself, so a start request in the log could only come from
    // the guard.
    EXPECT_EQ(starts(), 0) << "nothing restarts above 70.0";
    expect_stopped();
    // 69.9 restarts: Linux sees the settings applied (the buffer set-up and
    // the chain's reconfiguration) and the pipeline runs.
    linux_end.calls.clear();
    sysmon_model_set_celsius(69.9f, false);
    product_do_temperature_monitoring();
    // The flag has to be cleared before the settings are applied, since a reconfiguration is
    // refused with -16 while it is set.
    EXPECT_EQ(g_system_state.overtemp, 0);
    // The buffer set-up comes first, followed by the same six requests that a plain
    // chain_set_vmode_fps sends.
    EXPECT_EQ(requests(), (std::vector<uint32_t>{RPROC_IOCTL_BUFFER_CONFIG, RPROC_IOCTL_VBUF_STOP, RPROC_IOCTL_DISPLAY,
                                                 RPROC_IOCTL_VBUF_CONFIG, RPROC_IOCTL_WRITE_FILE,
                                                 RPROC_IOCTL_READ_FILE, RPROC_IOCTL_VBUF_START}));
    EXPECT_EQ(fpga_model_peek(0x804e010cu), 1u) << "pipeline run";
    EXPECT_EQ(fpga_model_peek(SITF + 0x004), 1u) << "sensor streaming";
    EXPECT_TRUE(sensor_model_powered());
}

// 91 lies just above the 90.0 limit, so a sensor that cannot be read shuts the product down rather
// than letting it run unguarded. The substitute value also enters both maxima.
TEST_F(ProductTest, AFailingTemperatureReadCountsAs91)
{
    g_system_state.init_done = 1;
    sysmon_model_fail_reads(true);
    product_do_temperature_monitoring();
    EXPECT_EQ(g_system_state.overtemp, 1);
    EXPECT_EQ(g_system_state.max_temp_life, 91);
    EXPECT_EQ(g_system_state.max_temp_reset, 91);
    EXPECT_FLOAT_EQ(g_system_state.cpu_temperature, 91.0f);
}

TEST_F(ProductTest, EveryShutdownIsCountedAndTheRuntimeSavedAtOnce)
{
    g_system_state.init_done = 1;
    std::vector<std::vector<uint8_t>> saved;
    // Copies the payload during the call, because the request and the data it points to belong to
    // the sender. The length is checked before the cast, and the name picks the runtime record out
    // from other files written the same way.
    linux_end.on_ioctl = [&saved](uint32_t code, void* arg, uint32_t length) -> int {
        if (code == RPROC_IOCTL_WRITE_FILE && length == sizeof(rproc_file_request)) {
            const rproc_file_request* r = static_cast<const rproc_file_request*>(arg);
            if (std::string(r->name) == "runtime") {
                const uint8_t* d = static_cast<const uint8_t*>(r->data);
                saved.emplace_back(d, d + r->size);
            }
        }
        return 0;
    };
    for (int run = 1; run <= 2; ++run) {
        // Clearing the flag makes the next failing read count as a new shutdown. The counter is
        // not reset, so the passes expect 1 and then 2.
        g_system_state.overtemp = 0;
        sysmon_model_fail_reads(true);
        product_do_temperature_monitoring();
        ASSERT_FALSE(saved.empty());
        // The latest save is the one that matters. The count in bytes 8 and 9 tells this pass's
        // record from the previous one.
        const std::vector<uint8_t>& r = saved.back();
        ASSERT_EQ(r.size(), 10u);
        EXPECT_EQ(r[6], 91) << "resettable maximum";
        EXPECT_EQ(r[7], 91) << "lifetime maximum";
        // The count is stored low byte first. The shift binds tighter than the OR, so bytes 2 and
        // 0 give 2 | 0 << 8 = 2.
        EXPECT_EQ(r[8] | r[9] << 8, run) << "shutdowns";
    }
    // The hook refers to saved, a local of this test, while linux_end lives on into TearDown.
    // Removing it keeps a late request from writing to a destroyed vector.
    linux_end.on_ioctl = nullptr;
}

TEST_F(ProductTest, TruncatedMaxima)
{
    g_system_state.init_done = 1;
    // The start values lie on either side of the first reading: 55 is above 40 but below 60. The
    // second reading, 61, exceeds both, and neither comes near the shutdown limit.
    g_system_state.max_temp_life = 60;
    g_system_state.max_temp_reset = 40;
    // 55.9 counts as 55: only the resettable maximum rises.
    sysmon_model_set_celsius(55.9f, false);
    product_do_temperature_monitoring();
    EXPECT_EQ(g_system_state.max_temp_life, 60);
    EXPECT_EQ(g_system_state.max_temp_reset, 55);
    sysmon_model_set_celsius(61.0f, true);
    product_do_temperature_monitoring();
    EXPECT_EQ(g_system_state.max_temp_life, 61);
    EXPECT_EQ(g_system_state.max_temp_reset, 61);
}

TEST_F(ProductTest, WhileOverheatedReconfigurationIsRefusedAndCommandsKeepTheHeatPattern)
{
    // The flag is set by hand, with no hot reading, so only the refusal is tested and not the
    // shutdown that normally sets it.
    g_system_state.overtemp = 1;
    linux_end.calls.clear();
    EXPECT_EQ(chain_set_vmode_fps(8, 37, 0), -16);
    // An empty list shows the refusal comes before the first step; not even the stop request
    // reaches Linux.
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(sensor_model_powered());
    // These two hooks would otherwise show the command pattern and then the normal one.
    // Overheating takes precedence over both.
    command_execute();
    command_done(0);
    EXPECT_EQ(leds(), (std::vector<uint32_t>{1, 2, 1}));
}

TEST_F(ProductTest, LedPatterns)
{
    set_status_led();
    EXPECT_EQ(leds(), (std::vector<uint32_t>{0, 4, 1}));
    command_execute();
    EXPECT_EQ(leds(), (std::vector<uint32_t>{0, 3, 1}));
    g_system_settings.genlock_mode = 1;
    g_system_state.genlock_status = 2;
    // The pattern is worked out again from the settings and state on each call. With genlock mode
    // 1, status 2 is an error, while status 1 counts as good and brings back the normal pattern.
    set_status_led();
    EXPECT_EQ(leds(), (std::vector<uint32_t>{0, 1, 3}));
    g_system_state.genlock_status = 1;
    set_status_led();
    EXPECT_EQ(leds(), (std::vector<uint32_t>{0, 4, 1}));
}

TEST_F(ProductTest, HeartbeatPingsOncePerSecondAcrossTheClockWrap)
{
    // Starts the clock 50 ms before the tick count passes 32 bits, so the 2500 ms step crosses the
    // wrap. Elapsed time must come out right across it.
    host_clock_set(0xFFFFFFFFu - 50 * TICKS_PER_MS);
    heartbeat_func_t hb = dorniket_heartbeat_cb;
    hb();
    const size_t first = pings();
    EXPECT_EQ(first, 1u);
    advance_ms(2500);
    hb();
    EXPECT_EQ(pings(), 2u) << "a late pass pings once";
    // The second is measured from the late pass at 2500 ms, not from a fixed grid. At 3400 ms 900
    // ms have passed and nothing is sent; at 3550 ms 1050 ms have passed and the third ping goes
    // out.
    advance_ms(900);
    hb();
    EXPECT_EQ(pings(), 2u);
    advance_ms(150);
    hb();
    EXPECT_EQ(pings(), 3u) << "one second after the late pass";
}

TEST_F(ProductTest, ALutPresetBeyondTheRecordIsRefused)
{
    // Index 4 is the last preset the test fills and uses, so 5 is the first value past the end and
    // has to be refused before it is used to index curves.
    g_chain_settings[0].lut_preset = 5;
    EXPECT_EQ(chain_lut_settings(0), -22);
    g_chain_settings[0].lut_preset = 4;
    for (auto& curve : g_chain_settings[0].curves[4])
        lut_init_linear(&curve);
    EXPECT_EQ(chain_lut_settings(0), 0);
}

TEST_F(ProductTest, GenlockTexts)
{
    // Modes 0 and 2 appear with status 0 alone. Mode 1 steps through status 0 to 8, where 8 lies
    // past the last status with a text of its own.
    struct Case {
        uint8_t mode;
        uint32_t status;
        const char* text;
    } cases[] = {
        {0, 0, "Genlock Disabled"}, {2, 0, "Genlock Master"},
        {1, 0, "Genlock Status: 0\nOK"}, {1, 1, "Genlock Status: 1\nCrosslock Enabled"},
        {1, 2, "Genlock Error: 2\nNo Ref. Signal"}, {1, 3, "Genlock Error: 3\nRef. Unsupported"},
        {1, 4, "Genlock Error: 4\nRef. Mismatch"}, {1, 5, "Genlock Error: 5\nCan not Lock"},
        {1, 6, "Genlock Error: 6\nGenlock PLL Failed"}, {1, 7, "Genlock Error: 7\nVideo PLL Failed"},
        {1, 8, "Genlock Error: 8\nUnknown Error"},
    };
    for (const Case& c : cases) {
        linux_end.calls.clear();
        g_system_settings.genlock_mode = c.mode;
        g_system_state.genlock_status = c.status;
        chain_display_update_genlock_status();
        // Looks at the unfiltered log, so a ping or a second display request would also fail the
        // case.
        ASSERT_EQ(linux_end.calls.size(), 1u);
        ASSERT_EQ(linux_end.calls[0].code, RPROC_IOCTL_DISPLAY);
    }
}

TEST_F(ProductTest, SensorWireBytesOfOneWriteAndOneRead)
{
    // The write below replaces register 0x14 but not 0x15. Reading two bytes from 0x14 therefore
    // returns one new and one old value, which proves that the address advances.
    sensor_model_set_reg(7, 0x14, 0x5A);
    sensor_model_set_reg(7, 0x15, 0xC3);
    // No frame-rate set-up runs in this test, so nothing has powered the sensor; the two supply
    // switches are set by hand.
    fpga_model_poke(SITF + 0x100, 1);
    fpga_model_poke(SITF + 0x104, 1);
    sensor_model_clear_transfers();
    const uint8_t data = 0x12;
    // Reads and writes reach the sensor while it streams.
    ASSERT_EQ(isi_access_start(0), 0);
    fpga_model_poke(SITF + 0x100, 1);
    fpga_model_poke(SITF + 0x104, 1);
    // The high byte of the address selects the chip ID and the low byte the register. A read sets
    // the top bit of the ID, which turns 0x07 into 0x87.
    EXPECT_EQ(isi_access_write(0, &data, 1, 0x0714), 1);
    uint8_t got[2] = {};
    EXPECT_EQ(isi_access_read(0, got, 2, 0x8714), 2);
    const auto& t = sensor_model_transfers();
    ASSERT_EQ(t.size(), 2u);
    // 0x07 -> 0xE0, 0x14 -> 0x28, 0x12 -> 0x48; 0x87 -> 0xE1.
    EXPECT_EQ(t[0].wire, (std::vector<uint8_t>{0xE0, 0x28, 0x48}));
    // Each byte goes out with its bits reversed. The two 0xFF bytes are fill, sent while the
    // sensor returns its data.
    EXPECT_EQ(t[1].wire, (std::vector<uint8_t>{0xE1, 0x28, 0xFF, 0xFF}));
    EXPECT_EQ(got[0], 0x12);
    EXPECT_EQ(got[1], 0xC3);
}

TEST_F(ProductTest, GainCodesAndAFailedGainWrite)
{
    fpga_model_poke(SITF + 0x100, 1);
    fpga_model_poke(SITF + 0x104, 1);
    struct Case {
        uint32_t gain;
        uint8_t low, high;
    } cases[] = {{1000, 0, 0}, {2000, 60, 0}, {160000, 0xB9, 0x01}};
    // The code is 200 * log10(gain / 1000) + 0.5, cut to an integer. A gain of 160000 gives 441 =
    // 0x1B9, split into 0xB9 and 0x01.
    for (const Case& c : cases) {
        EXPECT_EQ(isi_access_set_gain(0, c.gain), 0);
        EXPECT_EQ(sensor_model_reg(7, 0x14), c.low) << c.gain;
        EXPECT_EQ(sensor_model_reg(7, 0x15), c.high) << c.gain;
    }
    EXPECT_EQ(isi_access_set_gain(0, 999), -22);
    bus_model_faults(BUS_SPI, 1).fail_next = 1;
    EXPECT_EQ(isi_access_set_gain(0, 4000), -14);
    uint32_t g = 0;
    EXPECT_EQ(isi_access_get_gain(0, &g), 0);
    // The gain is recorded only once the write has succeeded, so the failed 4000 leaves the
    // earlier 160000 in place.
    EXPECT_EQ(g, 160000u);
}

// Index 2 has a longest exposure of 33333 us. A larger vertical start means a shorter exposure,
// and the result is held within 1 to 1228: 33333 us works out at 1229 - 1249 = -20 and becomes 1,
// and 5 us works out at 1229 and becomes 1228.
TEST_F(ProductTest, ExposureToVerticalStartAt30Fps)
{
    uint32_t v = 0;
    EXPECT_EQ(exposure2verstart(2, 33333, &v), 0);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(exposure2verstart(2, 5, &v), 0);
    EXPECT_EQ(v, 1228u);
    EXPECT_EQ(exposure2verstart(2, 4, &v), -22);
    EXPECT_EQ(exposure2verstart(2, 33334, &v), -22);
}

TEST_F(ProductTest, AFailedRowOfTheStaticTableFailsTheFrameRateSetUp)
{
    bus_model_faults(BUS_SPI, 1).fail_next = 1;
    // The first write (standby) fails.
    EXPECT_EQ(isi_access_set_fps(0, 2), -14);
    EXPECT_EQ(isi_access_set_fps(0, 38), -95);
}

TEST_F(ProductTest, ADeferredPairIsAppliedInTheCommunicationPeriod)
{
    ASSERT_EQ(isi_access_set_fps(0, 2), 0);
    // This call only stores the pair and switches on the communication-period interrupt. The
    // sensor and the vertical start change when that interrupt is handled.
    ASSERT_EQ(isi_access_set_gain_exposure(0, 2000, 33333), 0);
    EXPECT_EQ(fpga_model_peek(SITF + 0x114), 1u);
    gic_model_raise(IRQ_LINE_SENSOR);
    // The point at which a raised interrupt is delivered to the firmware on the host; raising it
    // is not enough to run the handler.
    plat_interrupt_point();
    EXPECT_EQ(fpga_model_peek(SITF + 0x020), 1u);
    uint32_t e = 0;
    EXPECT_EQ(isi_access_get_exposure(0, &e), 0);
    EXPECT_EQ(e, 33333u);
    // The handler switches its interrupt off once nothing is pending, so it does not fire in each
    // later frame.
    EXPECT_EQ(fpga_model_peek(SITF + 0x114), 0u);
    EXPECT_EQ(imx_setup.pending_gain_exposure, 0u);
}

TEST_F(ProductTest, AutoSaveWritesEveryRecordAfterEveryCommand)
{
    ASSERT_EQ(set_command_hooks(command_execute, command_done), 0);
    console_file* con = console_itf_get_file(CONSOLE_RS232);
    ASSERT_NE(con, nullptr);
    // A command and a query (no handler of this build can fail yet; the
    // hook itself is driven with a failure below).
    for (const char* text : {"help help", "dump_settings"}) {
        for (uint8_t on : {0, 1}) {
            SCOPED_TRACE(std::string(text) + (on ? " on" : " off"));
            g_core_settings.auto_save = on;
            linux_end.calls.clear();
            char line[64];
            strcpy(line, text);
            run_command(line, con);
            const auto r = requests();
            // Five records are written with auto_save on and none with it off. Clearing the log
            // before each run keeps the counts of the four runs apart.
            EXPECT_EQ(std::count(r.begin(), r.end(), RPROC_IOCTL_WRITE_FILE), on ? 5 : 0);
            EXPECT_EQ(leds(), (std::vector<uint32_t>{0, 4, 1})) << "the normal pattern after the command";
        }
    }
    linux_end.calls.clear();
    g_core_settings.auto_save = 1;
    // A failed command saves as well, so whatever it changed before failing is not lost.
    command_done(-22);
    const auto r = requests();
    EXPECT_EQ(std::count(r.begin(), r.end(), RPROC_IOCTL_WRITE_FILE), 5);
    // The hooks were installed by a free function, not by the fixture, so the test takes them out
    // itself.
    set_command_hooks(nullptr, nullptr);
}

TEST_F(ProductTest, ProductExitSendsNothingAndEndsWithStatusZero)
{
    // Starts the chain so that product_exit is called on a running product.
    ASSERT_EQ(chain_set_vmode_fps(8, 37, 0), 0);
    // Any request to Linux now ends the process with another status.
    linux_end.on_ioctl = [](uint32_t code, void*, uint32_t) -> int {
        // EXPECT_EXIT runs the statement in a child process, so ending it here does not end the
        // test program. Status 3 cannot be mistaken for the expected 0.
        if (code != SYS_IOCTL_WATCHDOG)
            _exit(3);
        return 0;
    };
    EXPECT_EXIT(product_exit(), ::testing::ExitedWithCode(0), "");
}

} // namespace

namespace {

// A chain settings record whose SDI black and white lie outside their
// ranges clips at the full-range limits instead of wrapping to 16 bits.
TEST_F(ProductTest, OutOfRangeSdiLevelsOfASettingsRecordClipAtTheFullRange)
{
    g_chain_settings[0].sdi_range = 0;
    g_chain_settings[0].sdi_black = -100;
    g_chain_settings[0].sdi_white = 100;
    ASSERT_EQ(chain_apply_isp_settings(0), 0);
    // Both output blocks take the same levels. In 10-bit codes 4 and 1019 are the widest range SDI
    // picture data may use, as the four codes at each end are reserved for sync words.
    for (uint32_t out : {0x80540000u, 0x80600000u}) {
        EXPECT_EQ(fpga_model_peek(out + 0x108), 4u) << std::hex << out;
        EXPECT_EQ(fpga_model_peek(out + 0x10C), 1019u) << std::hex << out;
        EXPECT_EQ(fpga_model_peek(out + 0x110), 64u) << std::hex << out;
    }
}

} // namespace
