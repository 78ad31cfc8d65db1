// The processing chains on the board models: bring-up, reconfiguration as
// Linux and the blocks see it, applying settings, LUT, flip, stop and the
// heartbeat's blink and genlock monitor. The block drivers are spied on.
#include "host/clock_models.h"
#include <algorithm>

#include "board_fixture.h"
#include "ae/ae.h"
#include "chain/chain.h"
#include "chain_spy.h"
#include "product/product.h"
#include "sensor/imx421.h"
#include "sensor/isi_access.h"

namespace {

using Calls = std::vector<std::string>;

// The video clock and genlock chips as a script: the lock status per
// request, the detected reference and its status per call.
struct ScriptedVidClk {
    // The handler installed below captures this, and the fixture registers the address of the
    // device inside, so the object has to stay where it was built while it is registered.
    fake_device dev;
    // Returned for every well-formed set request. The tests use 0 and positive values as lock
    // results and a negative value as a failed call.
    int lock_status = 0;
    int detect_status = 0;
    // Several tests store 9 in detected_gmode as well, which makes this default an unchanged
    // reference; any other value looks like a new format.
    uint8_t reference = 9;
    std::vector<uint8_t> terminations;

    ScriptedVidClk()
    {
        dev.on_ioctl = [this](uint32_t code, void* arg, uint32_t length) -> int {
            switch (code) {
            case VID_CLK_IOCTL_SET:
                // A request of the wrong size is answered with -22 whatever the script says, so a
                // caller passing another structure cannot appear to lock.
                return length == sizeof(vid_clk_request) ? lock_status : -22;
            // The reference is written even when detect_status reports a loss, so the caller has
            // to judge by the status and not by the byte.
            case VID_CLK_IOCTL_DETECT:
                *static_cast<uint8_t*>(arg) = reference;
                return detect_status;
            case VID_CLK_IOCTL_SET_TERMINATION:
                terminations.push_back(*static_cast<uint8_t*>(arg));
                return 0;
            default:
                return 0;
            }
        };
    }
};

// Brings the chains up on the board models with the scripted clock chip and with Linux's answers
// faked, then clears the log, so that a test sees only the calls it causes itself. Time is the
// models' time, which the tests move with advance_ms().
class ChainTest : public BoardTest {
protected:
    ScriptedVidClk vid_clk;

    void SetUp() override
    {
        BoardTest::SetUp();
        // The models are attached before board_init(), so that the devices are there to answer
        // when the board is set up.
        led_expander_model_attach(0xFF);
        sensor_model_attach();
        codec_model_attach();
        ASSERT_EQ(board_init(), 0);
        // Takes the place of the video clock device after board_init() and before chain_init(), so
        // that bring-up and all later lock requests talk to the script.
        sys_access_unregister_device(SYS_DEV_VID_CLK);
        ASSERT_EQ(sys_access_register_device(SYS_DEV_VID_CLK, &vid_clk.dev.dev), 0);
        cspy::reset();
        // Covers every rproc_ call in the spy table. There is no Linux behind these tests, so each
        // call is logged and succeeds with 0 unless a test scripts something else.
        for (const char* c : {"rproc_stop_vidbuf", "rproc_start_vidbuf", "rproc_set_rec_stop", "rproc_set_play",
                              "rproc_display_text", "rproc_set_vidbuf_config"})
            cspy::answer(c, 0);
        // The defect table comes from Linux's store, which has tests of its own.
        cspy::answer("chain_dpcc_load", 0);
        // The settings and states are globals that outlive a test, so they are all rebuilt before
        // chain_init() uses them.
        g_core_settings = core_settings{};
        g_critical_settings = critical_settings{};
        // These four values come back in the call to Linux as rproc_set_vidbuf_config(8,2,2,100).
        g_critical_settings.video_mode = 8;
        g_critical_settings.fps_index = 2;
        g_critical_settings.record_buffers = 2;
        g_critical_settings.frames_per_buffer = 100;
        g_system_settings = system_settings{};
        g_system_settings.gain = 1000;
        g_system_settings.exposure = 10000;
        // Zeroed settings would leave an all-zero colour matrix, which has no inverse. The three
        // equal diagonal entries set next make it invertible, which applying the settings needs.
        g_chain_settings[0] = g_chain_settings[1] = chain_settings{};
        for (chain_settings& c : g_chain_settings)
            c.ccm[0] = c.ccm[4] = c.ccm[8] = 4096;
        g_system_state = system_state{};
        // Clears what the modules remember from an earlier test, including the known sensor
        // device, before the sensor is set up and the chains are initialised again.
        chain_reset_state();
        product_reset_state();
        imx_reset_state();
        isi_access_forget_device();
        ASSERT_EQ(imx_setup_device(), 0);
        ASSERT_EQ(chain_init(), 0);
        // Drops the bring-up calls from the log. The answers scripted above are still needed by
        // the tests.
        cspy::clear_log();
    }

    void TearDown() override
    {
        // Scripted results must not reach the next test, which may run without this fixture.
        cspy::reset();
        isi_access_forget_device();
        sensor_model_detach();
        BoardTest::TearDown();
    }

    // The spy table names the Linux calls without their sys_access_ part, so this one prefix
    // selects them all.
    static Calls linux_calls() { return cspy::calls({"rproc_"}); }

    static size_t count_prefix(const Calls& c, const std::string& p)
    {
        return static_cast<size_t>(std::count_if(c.begin(), c.end(), [&](const std::string& s) {
            return s.compare(0, p.size(), p) == 0;
        }));
    }
};

TEST(ChainBringUp, RegistersItsInterruptsAndBlocks)
{
    // A test of its own set-up: bring-up from an empty board.
    board_models_reset();
    board_layer_reset();
    ASSERT_EQ(xil_intc_init(), 0);
    ASSERT_EQ(init_fpga_device(), 0);
    ASSERT_EQ(init_cpu_device(), 0);
    ASSERT_EQ(xil_i2c_ps_init(0, 400000), 0);
    codec_model_attach();   // the audio set-up programs it
    cspy::reset();
    // Turned on just before chain_init(), so that the register writes examined below come from
    // chain initialisation and not from the board set-up above.
    fpga_model_log(true);
    ASSERT_EQ(chain_init(), 0);
    // The order is part of the check. Chain 0 also brings up the exposure handlers, the live
    // monitor's vout2 and tc2 and the audio block; chain 1 has none of these and gets a zero as
    // its third isp_init argument. The isp pointers can be named in mcc_init_drv because isp_init
    // has already filled them in.
    EXPECT_EQ(cspy::calls({"isp_init", "lut_init", "mcc_init", "vidbuf_init", "vout_init", "timecode_init",
                           "audio_init", "xil_intc", "isp_register"}),
              (Calls{"isp_init(0,0x80400000,0x80500000,0x80520000)", "mcc_init_drv(0,isp0)",
                     "lut_init(0,0x80400000)", "isp_register_irq_handler(isp0,4,chain0)",
                     "isp_register_irq_handler(isp0,15,aexp)", "isp_register_irq_handler(isp0,18,aexp)",
                     "xil_intc_register_interrupt(136,isp0,17,1)",
                     "isp_init(1,0x80420000,0x00000000,0x80520000)", "mcc_init_drv(1,isp1)",
                     "lut_init(1,0x80420000)", "isp_register_irq_handler(isp1,4,chain1)",
                     "xil_intc_register_interrupt(137,isp1,17,1)",
                     "vidbuf_init(vidbuf0,0x80580000,1936,1088)", "vout_init(vout0,0x80540000)",
                     "vout_init(vout2,0x80600000)", "timecode_init(tc0,0x80560000)",
                     "xil_intc_register_interrupt(140,tc0,16,1)", "timecode_init(tc2,0x80620000)",
                     "audio_init(0x804c0000,0x80460000,0x80480000,0x804a0000,3)",
                     "vidbuf_init(vidbuf1,0x805e0000,1936,1088)", "vout_init(vout1,0x805a0000)",
                     "timecode_init(tc1,0x805c0000)", "xil_intc_register_interrupt(141,tc1,16,1)"}));
    // The blocks were reset for 10 ms.
    std::vector<fpga_access> resets;
    // Keeps the writes to the reset register alone: all ones to hold the blocks in reset, then
    // zero to release them, exactly 10 ms apart in model time.
    for (const fpga_access& a : fpga_model_accesses())
        if (a.write && a.address == 0x804e0008u)
            resets.push_back(a);
    ASSERT_EQ(resets.size(), 2u);
    EXPECT_EQ(resets[0].value, 0xFFFFFFFFu);
    EXPECT_EQ(resets[1].value, 0u);
    EXPECT_EQ(resets[1].ticks - resets[0].ticks, 10 * TICKS_PER_MS);
    // Exposure control works on chain 0's isp, in line with events 15 and 18 being registered on
    // isp0 with aexp as their context.
    EXPECT_EQ(g_aexp.isp, g_chain[0].isp);
    // There is no fixture to tidy up, so the spy and the board are put back here for the tests
    // that follow.
    cspy::reset();
    board_models_reset();
    board_layer_reset();
}

// Separates three outcomes in genlock mode 1. Status 0 or 1 turns genlock on; 2 or 5 still
// reconfigures the outputs, but with genlock off and the error flag set; 6 or 7 leaves the outputs
// alone. For 1/5 the genlock register goes from 7 to 0 and the flag becomes 1. In all of them the
// call returns 0 and Linux gets its configuration and restart.
TEST_F(ChainTest, TheLinuxVisibleSequenceByGenlockModeAndStatus)
{
    struct Case {
        uint8_t mode;
        int status;
        Calls texts;
        bool outputs;            // reconfigured
        uint32_t genlock_enable; // register 0x13C
        uint8_t error_flag;
    } cases[] = {
        {0, 0, {"rproc_display_text(30,Genlock Disabled)"}, true, 0, 0},
        {2, 0, {"rproc_display_text(30,Genlock Master)"}, true, 0, 0},
        {1, 0, {"rproc_display_text(30,Genlock Status:\nWait for Lock)", "rproc_display_text(30,Genlock Status: 0\nOK)"}, true, 1, 0},
        {1, 1, {"rproc_display_text(30,Genlock Status:\nWait for Lock)", "rproc_display_text(30,Genlock Status: 1\nCrosslock Enabled)"}, true, 1, 0},
        {1, 2, {"rproc_display_text(30,Genlock Status:\nWait for Lock)", "rproc_display_text(30,Genlock Error: 2\nNo Ref. Signal)"}, true, 0, 1},
        {1, 5, {"rproc_display_text(30,Genlock Status:\nWait for Lock)", "rproc_display_text(30,Genlock Error: 5\nCan not Lock)"}, true, 0, 1},
        {1, 6, {"rproc_display_text(30,Genlock Status:\nWait for Lock)", "rproc_display_text(30,Genlock Error: 6\nGenlock PLL Failed)"}, false, 0, 0},
        {1, 7, {"rproc_display_text(30,Genlock Status:\nWait for Lock)", "rproc_display_text(30,Genlock Error: 7\nVideo PLL Failed)"}, false, 0, 0},
    };
    // The cases share one set-up and run in table order. Case 1/5 leaves the error flag at 1 and
    // 1/6 expects 0, so each reconfiguration has to clear the flag itself.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.status));
        cspy::clear_log();
        g_system_settings.genlock_mode = c.mode;
        vid_clk.lock_status = c.status;
        // 7 is neither of the values the chain writes, so finding it afterwards proves that the
        // register was not touched.
        fpga_model_poke(0x8054013cu, 7);
        ASSERT_EQ(chain_set_vmode_fps(8, 2, 0), 0);
        Calls expected{"rproc_stop_vidbuf()"};
        expected.insert(expected.end(), c.texts.begin(), c.texts.end());
        expected.push_back("rproc_set_vidbuf_config(8,2,2,100)");
        expected.push_back("rproc_start_vidbuf()");
        EXPECT_EQ(linux_calls(), expected);
        EXPECT_EQ(g_system_state.genlock_status, static_cast<uint32_t>(c.status));
        EXPECT_EQ(g_system_state.genlock_error, c.error_flag);
        // Three outputs are configured: vout0, vout2 for the live monitor and vout1. When the
        // outputs are skipped the count is 0, and the clock ready register checked below stays 0.
        EXPECT_EQ(cspy::count("vout_set_config"), c.outputs ? 3u : 0u);
        EXPECT_EQ(fpga_model_peek(0x8054013cu), c.outputs ? c.genlock_enable : 7u);
        EXPECT_EQ(fpga_model_peek(0x804e00fcu), c.outputs ? 1u : 0u);
        // Both video buffers are told about genlock even when the outputs are skipped; there the
        // enable value is 0, although the register keeps its 7.
        const auto active = cspy::calls({"vidbuf_set_genlock_active"});
        ASSERT_EQ(active.size(), 2u);
        EXPECT_EQ(active[0], "vidbuf_set_genlock_active(vidbuf0," + std::to_string(c.genlock_enable) + ")");
        // Statuses above 1 are the failures, and they are also signalled by a flashing status LED.
        if (c.mode == 1 && c.status > 1) {
            const status_led_cluster_ctx* l = sys_access_led_context();
            EXPECT_EQ(l->flash, 1u);
            EXPECT_EQ(l->flash_delay, 3u);
        }
    }
}

// A positive status is a lock result and the reconfiguration carries on, but a negative one means
// that the request itself failed. The code is returned unchanged, genlock_status keeps its old
// value, and Linux gets neither a result text nor a restart after its stop.
TEST_F(ChainTest, ANegativeVideoClockResultEndsTheReconfigurationUnstoredAndUnshown)
{
    g_system_settings.genlock_mode = 1;
    g_system_state.genlock_status = 0;
    vid_clk.lock_status = -16;
    EXPECT_EQ(chain_set_vmode_fps(8, 2, 0), -16);
    EXPECT_EQ(g_system_state.genlock_status, 0u);
    EXPECT_EQ(linux_calls(), (Calls{"rproc_stop_vidbuf()", "rproc_display_text(30,Genlock Status:\nWait for Lock)"}));
}

TEST_F(ChainTest, TheResetWaitsAndTheRegistersInOrder)
{
    fpga_model_log(true);
    ASSERT_EQ(chain_set_vmode_fps(8, 2, 0), 0);
    std::vector<fpga_access> w;
    // Filters the log down to four registers: reset, clock ready, run and genlock enable. Writes
    // to other registers may come between them without upsetting the order checked here.
    for (const fpga_access& a : fpga_model_accesses())
        if (a.write && (a.address == 0x804e0008u || a.address == 0x804e00fcu || a.address == 0x804e010cu ||
                        a.address == 0x8054013cu))
            w.push_back(a);
    // Stop: run 0, reset held; clocks not ready; genlock off; ready; reset
    // pulse of 10 ms and 100 ms settling; run.
    ASSERT_EQ(w.size(), 8u);
    EXPECT_EQ(w[0].address, 0x804e010cu);
    EXPECT_EQ(w[0].value, 0u);
    EXPECT_EQ(w[1].address, 0x804e0008u);
    EXPECT_EQ(w[2].address, 0x804e00fcu);
    EXPECT_EQ(w[2].value, 0u);
    EXPECT_EQ(w[3].address, 0x8054013cu);
    EXPECT_EQ(w[4].address, 0x804e00fcu);
    EXPECT_EQ(w[4].value, 1u);
    EXPECT_EQ(w[5].address, 0x804e0008u);
    EXPECT_EQ(w[5].value, 0xFFFFFFFFu);
    EXPECT_EQ(w[6].value, 0u);
    // The 10 ms run from the second reset write; the blocks were already held in reset by the
    // write in w[1].
    EXPECT_EQ(w[6].ticks - w[5].ticks, 10 * TICKS_PER_MS);
    EXPECT_EQ(w[7].address, 0x804e010cu);
    EXPECT_EQ(w[7].value, 1u);
    // A lower bound, because other set-up work may take model time between the release and the run
    // bit.
    EXPECT_GE(w[7].ticks - w[6].ticks, 100 * TICKS_PER_MS);
}

// With frame rate index 3 the limit is 20833, so 41666 is cut to half. The cut value has to go
// both to the sensor and into the settings, or the two would disagree. The fixture's default of
// 10000 lies below this limit.
TEST_F(ChainTest, TheExposureIsLimitedByTheFrameRateAndWrittenBack)
{
    g_system_settings.exposure = 41666;
    g_critical_settings.fps_index = 3;
    ASSERT_EQ(chain_set_vmode_fps(8, 3, 0), 0);
    EXPECT_EQ(g_system_settings.exposure, 20833u);
    EXPECT_EQ(cspy::calls({"isi_access_set_exposure"}), (Calls{"isi_access_set_exposure(20833)"}));
}

// With the last argument set, mode 9 drives vout2 and its audio as mode 10, while its payload
// identifier still says 9. The identifier then carries colour space 1, curve mode 2 and fixed
// curve 1. vout1 reports 0 for both curve fields, because it is not showing the live picture.
TEST_F(ChainTest, TheLiveMonitorRunsInterlacedWithTheProgressivePayloadIdentifier)
{
    g_chain_settings[0].lut_mode = 2;
    g_chain_settings[0].lut_fixed_mode = 1;
    g_system_settings.color_space = 1;
    ASSERT_EQ(chain_set_vmode_fps(9, 2, 1), 0);
    const Calls vmodes = cspy::calls({"vout_set_vmode", "vout_set_config", "audio_set_vmode", "vout_set_vpid"});
    EXPECT_EQ(vmodes, (Calls{"vout_set_config(vout0,9)", "vout_set_config(vout2,10)", "vout_set_config(vout1,9)",
                             "vout_set_vmode(vout0,9)", "vout_set_vmode(vout2,10)", "vout_set_vpid(vout0,9,1,2,1,0)",
                             "vout_set_vpid(vout2,9,1,2,1,0)", "audio_set_vmode(0,9)", "audio_set_vmode(2,10)",
                             "vout_set_vmode(vout1,9)", "vout_set_vpid(vout1,9,1,0,0,0)", "audio_set_vmode(1,9)"}));
}

// The same two curve fields that are 0 for vout1 during playback become 2 and 3 here, taken from
// chain 0's settings. The last payload call belongs to vout1, since chain 1 is configured after
// chain 0.
TEST_F(ChainTest, ThePlaybackOutputCarriesTheLiveCurveInLiveView)
{
    g_chain_settings[0].lut_mode = 2;
    g_chain_settings[0].lut_fixed_mode = 3;
    g_system_state.play_params.flags = 1;
    ASSERT_EQ(chain_set_vmode_fps(8, 2, 0), 0);
    EXPECT_EQ(cspy::calls({"vout_set_vpid"}).back(), "vout_set_vpid(vout1,8,0,2,3,0)");
}

// Most of the values set here differ from one another, so swapped arguments show up in the log.
// The enables 5, 9 and 2 for mcc, knee and lut must arrive as 1, and bayer 2 has to appear in each
// black and flare call. The SDI range goes to the colour conversion and to both outputs of chain
// 0.
TEST_F(ChainTest, SettingsAreAppliedInTheirThirteenSteps)
{
    chain_settings& s = g_chain_settings[0];
    s.filter_detail = 3;
    s.filter_denoise = 4;
    s.filter_enable = 1;
    s.black_red = -1;
    s.flare_blue = 9;
    s.wb_gain_red = 300;
    s.lsc_enable = 1;
    s.sdi_range = 1;
    s.rgb_black_green = 5;
    s.contrast = 7;
    s.mcc_opmode = 0;
    s.mcc_enable = 5;
    s.knee_point = 2;
    s.knee_slope = 3;
    s.knee_enable = 9;
    s.lut_enable = 2;
    g_system_settings.bayer = 2;
    ASSERT_EQ(chain_apply_isp_settings(0), 0);
    Calls expected{"isp_set_filter_level(isp0,3,4)", "isp_enable_filter(isp0,1)",
                   "isp_set_red_black(isp0,2,-1)", "isp_set_green_black(isp0,2,0)",
                   "isp_set_blue_black(isp0,2,0)", "isp_set_red_flare(isp0,2,0)", "isp_set_green_flare(isp0,2,0)",
                   "isp_set_blue_flare(isp0,2,9)", "isp_set_wb_gains(isp0,300,0,0)", "isp_lsc_enable(isp0,1)",
                   "isp_set_color_conversion_by_range(isp0,1,0,0)", "isp_set_color_correction(isp0)",
                   "isp_invert_color_correction()", "isp_set_color_correction_offset(isp0)",
                   "isp_set_rgb_black(isp0,0,5,0)", "isp_cproc_set_contrast(isp0,7)",
                   "isp_cproc_set_brightness(isp0,0)", "isp_cproc_set_saturation(isp0,0)",
                   "isp_cproc_set_hue(isp0,0)", "vout_sdi_set_ranges(vout0,1,0,0)",
                   "vout_sdi_set_ranges(vout2,1,0,0)", "mcc_set_opmode(mcc0,0)"};
    // All twelve segments are written, even with saturation and hue at 0.
    for (int i = 0; i < 12; ++i)
        expected.push_back("mcc_set(mcc0," + std::to_string(i) + ",0,0)");
    for (const char* c : {"mcc_enable(mcc0,1)", "isp_wdr_set(isp0,2,3)", "isp_wdr_enable(isp0,1)",
                          "lut_enable(lut0,1)"})
        expected.push_back(c);
    EXPECT_EQ(cspy::calls(), expected);

    // The first failure ends it.
    cspy::clear_log();
    // The black level call comes before the SDI ranges in the sequence, so a failure there must
    // keep the outputs from being touched.
    cspy::answer("isp_set_rgb_black", -22);
    EXPECT_EQ(chain_apply_isp_settings(1), -22);
    EXPECT_EQ(cspy::calls().back(), "isp_set_rgb_black(isp1,0,0,0)");
    EXPECT_EQ(cspy::count("vout_sdi_set_ranges"), 0u);
}

// The last lut_fixed argument depends on the fixed curve and on log_mode together. Curve 1 takes
// pq_max_brightness, 1000, when log_mode is 2 and otherwise 10000; curve 3 takes
// slog3_master_gain, 800, when log_mode is 3 and otherwise 10; curve 2 gets 0.
TEST_F(ChainTest, LutParametersForEachMode)
{
    struct Case {
        uint8_t mode;
        uint8_t fixed;
        int8_t log_mode;
        // The calls expected after the curve uploads and before the final enable.
        Calls tail;
    } cases[] = {
        {0, 0, 0, {"lut_interpolate(lut0,0)", "lut_interpolate(lut0,1)", "lut_interpolate(lut0,2)"}},
        {1, 0, 0, {"lut_fast_gamma(lut0,1,2.5)"}},
        {2, 1, 2, {"lut_fixed(lut0,2,1,1000)"}},
        {2, 1, 0, {"lut_fixed(lut0,2,1,10000)"}},
        {2, 3, 3, {"lut_fixed(lut0,2,3,800)"}},
        {2, 3, 1, {"lut_fixed(lut0,2,3,10)"}},
        {2, 2, 2, {"lut_fixed(lut0,2,2,0)"}},
    };
    // The parameters as the chain passes them, whatever the driver makes of them.
    for (const char* call : {"lut_init_interpolate", "lut_interpolate", "lut_fast_gamma", "lut_fixed", "lut_enable"})
        cspy::answer(call, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.fixed));
        cspy::clear_log();
        chain_settings& s = g_chain_settings[0];
        s.lut_mode = c.mode;
        s.lut_fixed_mode = c.fixed;
        s.lut_fast_gamma = 2.5f;
        // Preset 2 selects the curves filled in below. Their different counts, 13 and 10, prove
        // that curve 3 is uploaded first and curve 0 next.
        s.lut_preset = 2;
        s.curves[2][3].count = 13;
        s.curves[2][0].count = 10;
        s.lut_enable = 1;
        g_system_settings.log_mode = c.log_mode;
        g_system_settings.pq_max_brightness = 1000;
        g_system_settings.slog3_master_gain = 800;
        ASSERT_EQ(chain_lut_settings(0), 0);
        const Calls all = cspy::calls({"lut_"});
        // Guards the indexing that follows: two uploads, at least one mode call and the enable
        // make four.
        ASSERT_GE(all.size(), 4u);
        EXPECT_EQ(all[0], "lut_init_interpolate(lut0,3,13)");
        EXPECT_EQ(all[1], "lut_init_interpolate(lut0,0,10)");
        Calls tail;
        for (const std::string& x : all)
            if (x.find("lut_init_interpolate") == std::string::npos && x.find("lut_enable") == std::string::npos)
                tail.push_back(x);
        EXPECT_EQ(tail, c.tail);
        EXPECT_EQ(all.back(), "lut_enable(lut0,1)");
    }
}

// Flip 2 turns bayer pattern 0 into 1. The sensor is flipped first, then each chain's video buffer
// and isp get the new pattern, and the setting is stored. Flip 4 is out of range and has to be
// refused before the sensor or the stored pattern changes.
TEST_F(ChainTest, FlipSetsTheBayerPatternOnBothChains)
{
    g_system_settings.bayer = 0;
    ASSERT_EQ(chain_set_flip(2), 0);
    EXPECT_EQ(cspy::calls(), (Calls{"isi_access_set_flip(2)", "vidbuf_set_bayer_pattern(vidbuf0,1)", "isp_set_bayer(isp0,1)",
                                    "vidbuf_set_bayer_pattern(vidbuf1,1)", "isp_set_bayer(isp1,1)"}));
    EXPECT_EQ(g_system_settings.bayer, 1);
    cspy::clear_log();
    EXPECT_EQ(chain_set_flip(4), -22);
    EXPECT_TRUE(cspy::calls().empty());
    EXPECT_EQ(g_system_settings.bayer, 1);
}

TEST_F(ChainTest, StopAndTerminate)
{
    // Leaves the run register at 1, so the 0 found after terminating shows that the stop really
    // wrote it.
    ASSERT_EQ(chain_set_vmode_fps(8, 2, 0), 0);
    cspy::clear_log();
    EXPECT_EQ(chain_terminate(1), 0);
    EXPECT_TRUE(linux_calls().empty()) << "quiet sends nothing";
    EXPECT_EQ(fpga_model_peek(0x804e010cu), 0u);

    ASSERT_EQ(chain_set_vmode_fps(8, 2, 0), 0);
    cspy::clear_log();
    // Linux refuses to stop. The error has to come back to the caller, but the sensor, both video
    // buffers and the blocks must be stopped and held in reset all the same.
    cspy::answer("rproc_stop_vidbuf", -2007);
    EXPECT_EQ(chain_terminate(0), -2007);
    EXPECT_EQ(linux_calls(), (Calls{"rproc_set_rec_stop()", "rproc_set_play(00000000,null)", "rproc_stop_vidbuf()"}));
    EXPECT_EQ(cspy::calls({"isi_access_stop", "vidbuf_stop"}),
              (Calls{"isi_access_stop()", "vidbuf_stop(vidbuf0)", "vidbuf_stop(vidbuf1)"}));
    EXPECT_EQ(fpga_model_peek(0x804e0008u), 0xFFFFFFFFu);
}

// A period of 1000 ms toggles every 500 ms: nothing at 400, a toggle at 501. Bit n of the mask
// selects segment n, so 0x2 is segment 1. Its blink values are full saturation, 65535, and the
// stored hue less 32768: 256 - 32768 = -32512. The next toggle writes the stored 16384 and 256
// back.
TEST_F(ChainTest, BlinkTogglesTheSelectedSegmentsEveryHalfPeriod)
{
    chain_settings& s = g_chain_settings[0];
    s.mcc_blink_period = 1000;
    s.mcc_saturation[1] = 0x4000;
    s.mcc_hue[1] = 0x100;
    g_chain_state[0].blink_mask = 0x2;
    // Starts the half period now; otherwise the first toggle would depend on the time that set-up
    // took.
    g_chain_state[0].last_toggle = sys_access_clock();
    advance_ms(400);
    chain_handle_state();
    EXPECT_TRUE(cspy::calls({"mcc_set"}).empty());
    advance_ms(101);
    chain_handle_state();
    EXPECT_EQ(cspy::calls({"mcc_set"}), (Calls{"mcc_set(mcc0,1,65535,-32512)"}));
    cspy::clear_log();
    advance_ms(501);
    chain_handle_state();
    EXPECT_EQ(cspy::calls({"mcc_set"}), (Calls{"mcc_set(mcc0,1,16384,256)"}));
    // A segment that no longer blinks gets its stored values back.
    cspy::clear_log();
    g_chain_state[0].blink_mask = 0x4;
    advance_ms(501);
    chain_handle_state();
    EXPECT_EQ(cspy::calls({"mcc_set"}), (Calls{"mcc_set(mcc0,1,16384,256)", "mcc_set(mcc0,2,65535,-32768)"}));
}

// The first pass sees format 5 where 9 was known and starts the wait. At 99 ms nothing may happen;
// at 101 ms there is one reconfiguration, and 5 becomes the known format.
TEST_F(ChainTest, MonitorDebouncesAReferenceAndReLocksAfter100Ms)
{
    g_system_settings.genlock_mode = 1;
    g_system_state.detected_gmode = 9;
    vid_clk.detect_status = 0;
    vid_clk.reference = 5;     // a new reference format
    chain_handle_state();
    advance_ms(99);
    chain_handle_state();
    EXPECT_EQ(cspy::count("rproc_stop_vidbuf"), 0u);
    advance_ms(2);
    chain_handle_state();
    EXPECT_EQ(cspy::count("rproc_stop_vidbuf"), 1u);
    EXPECT_EQ(g_system_state.detected_gmode, 5);
}

// The loss is first debounced and then has to outlast the 500 ms filter. In the first half it
// lasts 150 + 300 = 450 ms, too short from whichever point the filter counts. In the second half
// 501 ms follow the debounced pass, long enough either way.
TEST_F(ChainTest, AShortLossWithinTheFilterChangesNothing)
{
    g_system_settings.genlock_mode = 1;
    g_system_settings.genlock_lol_filter = 500;
    g_system_state.detected_gmode = 9;
    vid_clk.reference = 9;
    chain_handle_state();
    advance_ms(150);
    chain_handle_state();
    vid_clk.detect_status = 2;
    chain_handle_state();
    advance_ms(150);
    chain_handle_state();
    advance_ms(300);
    chain_handle_state();
    EXPECT_EQ(g_system_state.genlock_error, 0);
    vid_clk.detect_status = 0;
    chain_handle_state();
    advance_ms(150);
    chain_handle_state();
    EXPECT_EQ(cspy::count("rproc_stop_vidbuf"), 0u);
    // A loss longer than the filter sets the error.
    vid_clk.detect_status = 2;
    chain_handle_state();
    advance_ms(150);
    chain_handle_state();
    advance_ms(501);
    chain_handle_state();
    EXPECT_EQ(g_system_state.genlock_error, 1);
}

// The reference is valid and unchanged, so only the stored lock error calls for another attempt.
// 300 passes of 10 ms give 3 s, and each reconfiguration adds its own reset and settling waits, so
// the count is checked as a range from 2 to 4.
TEST_F(ChainTest, ALockThatKeepsFailingOnAValidReferenceIsRetriedOncePerSecond)
{
    g_system_settings.genlock_mode = 1;
    g_system_state.detected_gmode = 9;
    g_system_state.genlock_error = 1;
    vid_clk.reference = 9;
    vid_clk.detect_status = 0;
    vid_clk.lock_status = 5;   // cannot lock
    for (int pass = 0; pass < 300; ++pass) {
        chain_handle_state();
        advance_ms(10);
    }
    // Over 3 s of passes: at most one reconfiguration a second.
    EXPECT_GE(cspy::count("rproc_stop_vidbuf"), 2u);
    EXPECT_LE(cspy::count("rproc_stop_vidbuf"), 4u);
}

} // namespace

namespace {

// A failed chain must not keep the unit from starting: product_init() still returns 0, hands out
// the heartbeat, registers the sensor and resumes the interrupts.
TEST_F(ChainTest, StartUpReportsBothFailuresOnConsole1AndRunsOn)
{
    console_itf_set_tracer(CONSOLE_RS485, CONSOLE_RS485);
    uart_model_instant_sends(true);
    uart_model_clear_output(UART_RS485);
    // The fixture has already set the sensor up, so it is forgotten here; the check near the end
    // then proves that product_init() registered it.
    isi_access_forget_device();
    cspy::answer("isp_init", -13);
    heartbeat_func_t hb = nullptr;
    // No Linux here: the settings cannot be read.
    EXPECT_EQ(product_init(&hb), 0);
    for (int i = 0; i < 100; ++i)
        plat_interrupt_point();
    const std::string out = uart_model_output(UART_RS485);
    const size_t chain = out.find("ERROR: chain initialization failed (-13)");
    // Without its blocks the defaults cannot be applied: the SDI output the
    // chain never set up answers -19 first.
    const size_t load = out.find("ERROR: load settings failed (-19)");
    // Both searches are checked for a hit first, because npos is the largest value and a missing
    // second message would pass the order check below.
    EXPECT_NE(chain, std::string::npos) << out;
    EXPECT_NE(load, std::string::npos) << out;
    EXPECT_LT(chain, load);
    EXPECT_EQ(hb, &dorniket_heartbeat_cb);
    EXPECT_EQ(g_system_state.init_done, 1);
    EXPECT_EQ(isi_access_available(0), 1) << "the sensor is registered";
    EXPECT_GE(cspy::count("isp_resume_all_active_interrupts"), 1u);
    // Takes the tracer off the RS485 console, so that later tests do not write to it.
    console_itf_set_tracer(CONSOLE_COUNT, CONSOLE_COUNT);
}

// Repeats the change from 9 to 5 that leads to a re-lock after 100 ms, and waits 150 ms. With
// overtemp set, neither Linux nor the sensor may be touched.
TEST_F(ChainTest, AReLockIsRefusedWhileOverheated)
{
    g_system_settings.genlock_mode = 1;
    g_system_state.detected_gmode = 9;
    g_system_state.overtemp = 1;
    vid_clk.reference = 5;
    chain_handle_state();
    advance_ms(150);
    chain_handle_state();
    EXPECT_EQ(cspy::count("rproc_stop_vidbuf"), 0u);
    EXPECT_EQ(cspy::count("isi_access_set_fps"), 0u);
}

} // namespace
