// Applying the records in their fixed order, the reset, copying the live
// chain and colour profiles, seen through the collaborators' calls.
#include "settings_fixture.h"

#include <algorithm>

#include "board/board.h"
#include "board/sys_access.h"
#include "isp/isp.h"
#include "sensor/imx_profiles.h"

namespace {

// The calls of execute_settings worth ordering (the lens slots only, not
// the link's own look at slot 14).
std::vector<std::string> execution_calls()
{
    // The spy selects by the start of a name, so "chain_" brings in each chain call. Calls of
    // sys_access_available are then kept for slots 12 and 13 alone; other calls pass the filter
    // unchanged.
    std::vector<std::string> out;
    for (const std::string& c :
         spy::calls({"console_itf", "sys_access_rproc_get_buffer_config", "sysctrl_revision", "chain_",
                     "isp_lsc", "sys_access_available", "sys_access_lens_driver", "sys_access_get_lens",
                     "sys_access_rproc_display_text", "prepare_fstop"}))
        if (c.compare(0, 20, "sys_access_available") != 0 || c == "sys_access_available(12)" ||
            c == "sys_access_available(13)")
            out.push_back(c);
    return out;
}

// The arguments are what reset_settings leaves in the records, such as 115200 baud and address 1.
// The LUT and lens shading calls come twice, once per chain. The last two entries are the lens
// slots answering that nothing is there, and tests with lenses cut them off.
const std::vector<std::string> kWithoutLens = {
    "console_itf_set_speed(0,115200)",
    "console_itf_set_speed(1,115200)",
    "console_itf_set_address(1,1)",
    "console_itf_set_broadcast_address(1,0)",
    "console_itf_set_termination(1,1)",
    "sys_access_rproc_get_buffer_config()",
    "sysctrl_revision()",
    "chain_set_vmode_fps(8,37,0)",
    "chain_lut_settings(0)",
    "chain_lut_settings(1)",
    "isp_lsc_calculate_lut(0,0,0)",
    "isp_lsc_calculate_lut(0,0,0)",
    "chain_rproc_settings()",
    "sys_access_available(12)",
    "sys_access_available(13)",
};

// Replaces the last two entries of kWithoutLens. Each slot that answers is initialised before the
// next one is asked, and the text shown before slot 13 starts is cleared by the empty text at the
// end.
const std::vector<std::string> kWithLenses = {
    "sys_access_available(12)",
    "sys_access_lens_driver_init(12)",
    "sys_access_available(13)",
    "sys_access_rproc_display_text(20,Initializing Lens\nMotor Drive)",
    "sys_access_lens_driver_init(13)",
    "sys_access_get_lens_driver_settings()",
    "prepare_fstop_table()",
    "chain_iris_calibration()",
    "sys_access_lens_driver_set_stored_position()",
    "sys_access_rproc_display_text(20,)",
};

// `all` up to and including the first call of `name`.
std::vector<std::string> up_to(const std::vector<std::string>& all, const std::string& name)
{
    std::vector<std::string> out;
    for (const std::string& c : all) {
        out.push_back(c);
        // The opening bracket is part of the comparison, so a longer name that begins with the
        // same letters does not match. If the name never occurs, the whole list comes back.
        if (c.compare(0, name.size() + 1, name + "(") == 0)
            break;
    }
    return out;
}

} // namespace

// Each test starts from the records as reset_settings leaves them, with no lens device and an
// empty call log. What it then sees comes from its own calls.
class ExecuteTest : public SettingsTest {
protected:
    void SetUp() override
    {
        // The base set-up has to come first: it brings up the link and scripts the console and
        // chain calls with success, and it would wipe the records if it ran after the reset.
        SettingsTest::SetUp();
        reset_persistent_core_settings();
        ASSERT_EQ(reset_settings(), 0);
        // The reset registered the real B4 device: these runs start without a lens.
        sys_access_unregister_device(SYS_DEV_B4_LENS);
        spy::clear_log();
    }

    void with_lenses()
    {
        // The answer does not depend on the argument, so slots 12 and 13 both count as present.
        spy::answer("sys_access_available", 1);
        spy::answer("sys_access_lens_driver_init", 0);
        spy::answer("sys_access_get_lens_driver_settings", 0);
        spy::answer("sys_access_lens_driver_set_stored_position", 0);
        g_lens_driver_state.auto_torque = 1;
    }
};

TEST_F(ExecuteTest, StepsRunInTheirOrder)
{
    EXPECT_EQ(execute_settings(), 0);
    EXPECT_EQ(execution_calls(), kWithoutLens);
    EXPECT_EQ(g_system_settings.aperture, 1000u);

    spy::clear_log();
    with_lenses();
    // Set to 0 so that the check at the end shows that a run with lenses does not put 1000 here.
    g_system_settings.aperture = 0;
    EXPECT_EQ(execute_settings(), 0);
    // The two slot queries at the end are dropped because kWithLenses has its own, with the driver
    // calls in between.
    std::vector<std::string> expected(kWithoutLens.begin(), kWithoutLens.end() - 2);
    expected.insert(expected.end(), kWithLenses.begin(), kWithLenses.end());
    EXPECT_EQ(execution_calls(), expected);
    EXPECT_EQ(g_system_settings.aperture, 0u);
}

TEST_F(ExecuteTest, TheFirstErrorEndsIt)
{
    std::vector<std::string> all(kWithoutLens.begin(), kWithoutLens.end() - 2);
    all.insert(all.end(), kWithLenses.begin(), kWithLenses.end());
    // The revision, the buffer configuration and the slot queries are not in this list. A refused
    // buffer configuration, for one, does not end the run, as FramesPerBufferFromLinuxsTotal
    // shows.
    const char* failing[] = {
        "console_itf_set_speed",        "console_itf_set_address",   "console_itf_set_broadcast_address",
        "console_itf_set_termination",  "chain_set_vmode_fps",       "chain_lut_settings",
        "isp_lsc_calculate_lut",        "chain_rproc_settings",      "sys_access_lens_driver_init",
        "sys_access_rproc_display_text", "sys_access_get_lens_driver_settings", "prepare_fstop_table",
        "chain_iris_calibration",       "sys_access_lens_driver_set_stored_position",
    };
    for (const char* f : failing) {
        SCOPED_TRACE(f);
        // Clears the -5 of the name before, which would otherwise end this run too early. It also
        // drops the fixture's answers, so they are given again below.
        spy::reset();
        for (const char* c : {"console_itf_set_speed", "console_itf_set_address",
                              "console_itf_set_broadcast_address", "console_itf_set_termination"})
            spy::answer(c, 0);
        spy::answer("sysctrl_revision", 0x2301);
        for (const char* c : {"chain_set_vmode_fps", "chain_lut_settings", "chain_apply_isp_settings",
                              "chain_rproc_settings", "isp_lsc_calculate_lut"})
            spy::answer(c, 0);
        with_lenses();
        // Has to follow the answers above, since it replaces the 0 that most of these names have
        // just been given.
        spy::answer(f, -5);
        EXPECT_EQ(execute_settings(), -5);
        // A function that is called twice fails at its first call: for chain_lut_settings the list
        // ends with chain_lut_settings(0), and chain 1 is never reached.
        EXPECT_EQ(execution_calls(), up_to(all, f));
    }
}

// A stored debug level outside 0..4 runs as 0 and stays stored as it was.
TEST_F(ExecuteTest, AStoredDebugLevelOutOfRangeRunsAsZero)
{
    struct Case {
        uint8_t stored;
        int32_t level;
    } cases[] = {{0, 0}, {1, 1}, {4, 4}, {5, 0}, {0x80, 0}, {255, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.stored));
        g_core_settings.debug_level = c.stored;
        // No case expects 2, so a level that execute_settings left alone would fail the check.
        g_dbg_level = 2;
        EXPECT_EQ(execute_settings(), 0);
        EXPECT_EQ(g_dbg_level, c.level);
        EXPECT_EQ(g_core_settings.debug_level, c.stored);
    }
}

TEST_F(ExecuteTest, StateRecordsTakeTheirValues)
{
    g_core_settings.debug_level = 3;
    g_system_settings.rec_mode = 1;
    g_system_settings.play_mode = 1;
    g_system_settings.ae_enable = 0;
    g_system_settings.ae_setpoint = 1200;
    g_system_settings.ae_zone_weight[24] = 9;
    g_system_settings.ae_speed = 90;
    g_chain_settings[1].awb_enable = 1;
    g_chain_settings[1].wb_gain_blue = 300;
    // Both flags are set beforehand to show that applying the settings clears them.
    g_chain[0].awb_started = g_chain[1].awb_started = 1;
    EXPECT_EQ(execute_settings(), 0);
    EXPECT_EQ(g_dbg_level, 3);
    EXPECT_EQ(g_system_state.record_params.flags, 1u);
    EXPECT_EQ(g_system_state.record_params.buffer, -1);
    // -1 goes into the buffer and frame fields although no record set here holds such a value;
    // execute_settings puts it there itself.
    EXPECT_EQ(g_system_state.play_params.flags, 0x11u);   // live view, once
    EXPECT_EQ(g_system_state.play_params.buffer, -1);
    EXPECT_EQ(g_system_state.play_params.frame, -1);
    EXPECT_EQ(g_aexp.mode, 0u);
    EXPECT_EQ(g_aexp.setpoint, 1200u);
    EXPECT_EQ(g_aexp.zone_weight[24], 9);
    EXPECT_EQ(g_aexp.lowpass_len, 90u);
    EXPECT_EQ(g_aexp.gain_limit, 20000u);
    // Chain 0 was not changed in this test, so 430 is the red gain that the reset stored, while
    // chain 1 shows the values set above.
    EXPECT_EQ(g_chain[0].awb_gain_red, 430);
    EXPECT_EQ(g_chain[1].awb_enable, 1);
    EXPECT_EQ(g_chain[1].awb_gain_blue, 300);
    EXPECT_EQ(g_chain[0].awb_started, 0);
    EXPECT_EQ(g_chain[1].awb_started, 0);
    EXPECT_EQ(revision_fpga(), 0x2301u);
}

TEST_F(ExecuteTest, MaximumExposureOutsideItsRangeIsWrittenBackAs10000)
{
    // The range is 5000 to 20000 with both ends included. A value outside it is not moved to the
    // nearer end: 4999 becomes 10000, not 5000.
    const uint32_t cases[][2] = {{4999, 10000}, {5000, 5000}, {20000, 20000}, {20001, 10000}, {30000, 10000}};
    for (const auto& c : cases) {
        g_system_settings.ae_max_time = c[0];
        EXPECT_EQ(execute_settings(), 0);
        EXPECT_EQ(g_system_settings.ae_max_time, c[1]) << c[0];
        EXPECT_EQ(g_aexp.max_time, c[1]) << c[0];
    }
}

// Linux's u32 is the frames of all recording buffers together; the
// critical record's frames per buffer divide it by its own buffer count.
TEST_F(ExecuteTest, FramesPerBufferFromLinuxsTotal)
{
    struct Case {
        const char* script;       // linkpeer rule for RPMSG_GET_BUFFER_CONFIG
        uint16_t record_buffers;  // of the critical record
        uint32_t per_buffer;
        uint32_t total;
        uint16_t linux_buffers;
    };
    // The payload is a 16-bit buffer count and a 32-bit total, low byte first: 2 buffers and 12000
    // frames. With 3 buffers in the critical record that gives 4000 per buffer, not 6000. A count
    // of 0 gives 0 instead of a division by zero.
    const Case cases[] = {
        {"reset RPMSG_GET_BUFFER_CONFIG", 2, 15000, 30000, 4},
        {"reset RPMSG_GET_BUFFER_CONFIG", 4, 7500, 30000, 4},
        {"payload RPMSG_GET_BUFFER_CONFIG 0200e02e0000", 3, 4000, 12000, 2},
        {"payload RPMSG_GET_BUFFER_CONFIG 0200e02e0000", 0, 0, 12000, 2},
        {"status RPMSG_GET_BUFFER_CONFIG 5", 2, 15000, 30000, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // A refused request, the last case, is no error for execute_settings. The case before left
        // 12000 frames and 2 buffers, so the 30000 and 4 found afterwards are set anew and not
        // left over.
        ASSERT_EQ(peer_->run_script_line(c.script), "");
        g_critical_settings.record_buffers = c.record_buffers;
        EXPECT_EQ(execute_settings(), 0);
        EXPECT_EQ(g_critical_settings.frames_per_buffer, c.per_buffer);
        EXPECT_EQ(g_system_state.record_frames_total, c.total);
        EXPECT_EQ(g_system_state.record_buffers, c.linux_buffers);
    }
}

TEST_F(ExecuteTest, ASensorFacadeErrorEndsTheReset)
{
    for (const char* f : {"isi_access_get_exposure_range", "isi_access_get_min_iso",
                          "isi_access_get_default_profile_id", "isi_access_get_profile"}) {
        SCOPED_TRACE(f);
        spy::clear_log();
        spy::answer(f, -19);
        EXPECT_EQ(reset_settings(), -19);
        // The sensor's values are needed before anything is set up: on an error the reset returns
        // it unchanged and reaches neither the video mode nor the lens.
        EXPECT_EQ(spy::count("chain_set_vmode_fps"), 0u);
        EXPECT_EQ(spy::count("b4lens_driver_setup_device"), 0u);
        // Lets the real function answer again, so that the next round fails at its own name and
        // not at this one.
        spy::pass(f);
    }
}

TEST_F(ExecuteTest, ResetSetsUpTheLensesByHardwareRevision)
{
    struct Case {
        uint32_t revision;
        bool probe_answers;
        std::vector<std::string> calls;
        bool state_cleared;
    };
    // Revision 1 never asks for the second lens driver, even though the probe would answer.
    // Revision 2 does: without an answer the lens state is cleared, and with one the driver resets
    // its own state, which is then read back and not cleared.
    const Case cases[] = {
        {1, true, {"b4lens_driver_setup_device()"}, true},
        {2, false, {"b4lens_driver_setup_device()", "lens_driver_setup_device()"}, true},
        {2, true,
         {"b4lens_driver_setup_device()", "lens_driver_setup_device()", "sys_access_set_lens_driver_eeprom(0)",
          "sys_access_get_lens_driver_settings()"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.revision);
        set_revision_hw(c.revision);
        spy::answer("lens_driver_setup_device", c.probe_answers ? 0 : -19);
        spy::answer("sys_access_get_lens_driver_settings", 0);
        // The fill makes the 16-bit chip_id read 0xabab if the state was left alone and 0 if it
        // was cleared.
        memset(&g_lens_driver_state, 0xab, sizeof g_lens_driver_state);
        g_chain_index = 1;
        spy::clear_log();
        EXPECT_EQ(reset_settings(), 0);
        EXPECT_EQ(spy::calls({"b4lens", "lens_driver", "sys_access_set_lens", "sys_access_get_lens"}), c.calls);
        EXPECT_EQ(g_lens_driver_state.chip_id, c.state_cleared ? 0 : 0xabab);
        EXPECT_EQ(g_chain_index, 0u);
    }
    // Reading the lens state back fails: the reset ends with it.
    spy::answer("sys_access_get_lens_driver_settings", -16);
    // Revision 2 and an answering probe still stand from the last case, and the reset reads the
    // state back only under those two conditions.
    EXPECT_EQ(reset_settings(), -16);
}

TEST_F(ExecuteTest, LoadingAsksTheLensToLoadItsStateAndKeepsItsIrisSpeed)
{
    Stored s;
    write_store(s);
    // The lens driver is set up on revision 2 and not on 1, the fixture's default. Loading passes
    // 2 to sys_access_set_lens_driver_eeprom where the reset passes 0.
    set_revision_hw(2);
    spy::answer("lens_driver_setup_device", 0);
    spy::answer("sys_access_get_lens_driver_settings", 0);
    // The read of the lens state is answered with 0 and fills in nothing, so this 55 plays the
    // part of the speed that the lens had stored.
    g_lens_driver_state.iris.speed = 55;
    spy::clear_log();
    EXPECT_EQ(load_settings(), 0);
    EXPECT_EQ(spy::calls({"sys_access_set_lens"}), std::vector<std::string>{"sys_access_set_lens_driver_eeprom(2)"});
    EXPECT_EQ(g_aexp.stored_iris_speed, 55);
}

TEST_F(ExecuteTest, CopyGivesThePlaybackChainTheLiveSettingsWithUnityGains)
{
    // g_chain_index is 0, so chain 0 is the live one. The values set here are meant to show up in
    // chain 1, down to a single curve point.
    chain_settings& live = g_chain_settings[0];
    live.contrast = 99;
    live.awb_speed = 2;
    live.wb_gain_red = 400;
    live.lut_mode = 2;
    live.lut_fixed_mode = 3;
    live.sdi_range = 1;
    live.lsc_strength = 1.5f;
    live.curves[2][1].y[3] = 777;
    g_critical_settings.video_mode = 9;
    g_system_settings.color_space = 1;
    // The running state of chain 1 is preset too, because copy_settings has to correct it along
    // with the record.
    g_chain[1].awb_started = 1;
    g_chain[1].awb_enable = 1;
    g_chain[1].awb_gain_red = 123;
    EXPECT_EQ(copy_settings(), 0);
    // Starts from the live record and changes just the five fields that may differ. Comparing the
    // encoded bytes then covers each stored field, so a field missed by the copy shows up.
    chain_settings expected = live;
    expected.wb_gain_red = expected.wb_gain_green = expected.wb_gain_blue = 256;
    expected.awb_enable = 0;
    expected.awb_speed = 0;
    EXPECT_EQ(encoded(g_chain_settings[1]), encoded(expected));
    EXPECT_EQ(g_chain[1].awb_gain_red, 256);
    EXPECT_EQ(g_chain[1].awb_gain_blue, 256);
    EXPECT_EQ(g_chain[1].awb_started, 0);
    EXPECT_EQ(g_chain[1].awb_enable, 0);
    // The arguments show where the values come from: 1.5 is the live lsc_strength, 9 the video
    // mode, and 2 and 3 the live lut_mode and lut_fixed_mode.
    EXPECT_EQ(spy::calls({"chain_", "isp_lsc", "vout_"}),
              (std::vector<std::string>{"chain_lut_settings(1)", "isp_lsc_calculate_lut(1.5,0,0)",
                                        "chain_apply_isp_settings(1)", "vout_set_vpid(9,1,2,3,1)"}));
    spy::answer("chain_apply_isp_settings", -5);
    EXPECT_EQ(copy_settings(), -5);
}

TEST_F(ExecuteTest, ApplyColorProfile)
{
    // The profile goes to the chains' ISPs, as the chain set-up makes them.
    ASSERT_EQ(init_fpga_device(), 0);
    ASSERT_EQ(isp_init(0, 0x80400000u, 0x80500000u, 0x80520000u, &g_chain[0].isp), 0);
    ASSERT_EQ(isp_init(1, 0x80420000u, 0, 0x80520000u, &g_chain[1].isp), 0);
    const Bytes before = encoded(g_chain_settings[1]);
    // Chains are 0 and 1, and profile 10 is already too high. Both calls are refused before
    // anything is stored.
    EXPECT_EQ(apply_color_profile(2, 0), -22);
    EXPECT_EQ(apply_color_profile(1, 10), -22);
    EXPECT_EQ(encoded(g_chain_settings[1]), before);

    // -1 marks a matrix entered by the user and changes nothing else.
    EXPECT_EQ(apply_color_profile(1, -1), 0);
    // Putting the old profile number 6 back into a copy must give the bytes from before, which
    // proves that no other stored field moved.
    chain_settings expected = g_chain_settings[1];
    expected.color_profile = 6;
    EXPECT_EQ(g_chain_settings[1].color_profile, -1);
    EXPECT_EQ(encoded(expected), before);
    EXPECT_TRUE(spy::calls({"isp_"}).empty());

    // An ISP error stores nothing.
    spy::answer("isp_set_color_correction_offset", -14);
    // The ISP is written first and the record after it, so a failed write leaves the old profile 6
    // and its red gain 430 in place.
    EXPECT_EQ(apply_color_profile(0, 2), -14);
    EXPECT_EQ(g_chain_settings[0].color_profile, 6);
    EXPECT_EQ(g_chain_settings[0].wb_gain_red, 430);
    spy::pass("isp_set_color_correction_offset");

    // The live chain takes the profile's gains, the playback chain unity.
    spy::clear_log();
    EXPECT_EQ(apply_color_profile(0, 2), 0);
    EXPECT_EQ(g_chain_settings[0].color_profile, 2);
    EXPECT_EQ(g_chain_settings[0].wb_gain_red, 317);
    EXPECT_EQ(g_chain_settings[0].wb_gain_blue, 626);
    EXPECT_EQ(g_chain_settings[0].ccm_inverse[0] != 0, true);
    EXPECT_EQ(apply_color_profile(1, 2), 0);
    EXPECT_EQ(g_chain_settings[1].wb_gain_red, 256);
    // Both chains use profile 2, but the playback chain gets 256 for each colour, the same unity
    // gains that copy_settings gives it.
    EXPECT_EQ(spy::calls({"isp_set_wb"}),
              (std::vector<std::string>{"isp_set_wb_gains(317,256,626)", "isp_set_wb_gains(256,256,256)"}));

    // Colour space 1: the matrix converted to BT.2020 primaries is the one
    // written and stored.
    g_system_settings.color_space = 1;
    spy::clear_log();
    EXPECT_EQ(apply_color_profile(0, 6), 0);
    EXPECT_EQ(spy::count("isp_convert_color_correction_matrix"), 1u);
    std::vector<std::string> written;
    // The prefix also matches isp_set_color_correction_offset. The 25 characters compared include
    // the bracket and leave that call out.
    for (const std::string& c : spy::calls({"isp_set_color_correction"}))
        if (c.compare(0, 25, "isp_set_color_correction(") == 0)
            written.push_back(c);
    ASSERT_EQ(written.size(), 1u);
    std::string stored = "isp_set_color_correction(";
    // Builds the call text from the nine stored coefficients, so the check fails if the ISP
    // received one matrix and the record kept another.
    for (int i = 0; i < 9; ++i)
        stored += std::to_string(g_chain_settings[0].ccm[i]) + (i < 8 ? "," : ")");
    EXPECT_EQ(written[0], stored);
    EXPECT_NE(g_chain_settings[0].ccm[0], 6295);

    spy::answer("isi_access_get_profile", -95);
    EXPECT_EQ(apply_color_profile(0, 1), -95);
}
