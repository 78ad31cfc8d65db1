// The command table as the linker collected it.

#include <cstring>
#include <set>
#include <string>

#include "console/command.h"

#include <gtest/gtest.h>

namespace {

// The console vocabulary of the camera, row by row.
const char *const firmware_commands[] = {
    // dispatcher
    "help", "dump_settings",
    // core console commands
    "version", "identify", "name", "debug", "prompt", "rs232_baud", "rs485_baud", "rs485_addr", "rs485_bc_addr",
    "rs485_bc_master", "rs485_term", "reboot", "shutdown", "fw_update", "switch_mode", "mem_info", "mem_dump",
    "calibration_profile", "ipv4", "auto_save",
    // settings commands
    "load_settings", "save_settings", "reset_settings", "copy_settings", "link_settings", "factory_reset",
    "userfuse_r", "userfuse_w",
    // recorder and service commands
    "rec", "rec_mode", "rec_stop", "play", "play_mode", "pause", "stop", "stop_mode", "seek", "pos", "mark_in",
    "mark_out", "mark_pos", "count", "free", "status", "selftest", "ssdtest", "health", "syserr", "syserr_clear",
    "log_persistent", "copy_log", "wdoff", "invtry_read", "invtry_write", "invtry_erase",
    // event log
    "evt",
    // system commands
    "temp", "max_temp", "max_temp_reset", "over_temp_count", "runtime", "ticks", "volatile", "fpgar", "fpgaw",
    // lens commands
    "lens_active", "lens_setup", "lens_info", "lens_b4_info", "lens_stop", "lens_auto_torque", "lens_invert",
    "iris_table", "iris_apt", "iris_setup", "iris_pos", "zoom_setup", "zoom_pos", "zoom_dir", "focus_setup",
    "focus_pos", "fine_focus", "filter_setup", "filter_pos",
    // automatic control commands
    "color_xyz", "stat_xyz", "stat_ae", "aec_weight", "aec", "stat_exp", "stat_hist", "stat_rgb", "wb_preset", "wb",
    "awb_speed", "awb",
    // audio, chain, defect-pixel, genlock, sensor and timecode commands
    "audio_gain", "audio_enable", "color_space", "fps", "fps_mode", "video_mode", "flip", "out", "dpc_auto_load",
    "dpc_median_filter", "dpc_test_mode", "dpc", "genlock_lol_filter", "genlock_term", "genlock_offset",
    "genlock_status", "genlock", "cam_gain", "cam_exposure", "cam_info", "imx_write", "imx_read", "timecode_hold",
    "timecode",
    // isp commands
    "ccal_cbar_ref", "ccal_cbar", "ccal", "black_master", "post_hue", "post_sat", "post_bright", "post_cont",
    "bayer", "color_cross_offset", "color_cross", "sdi_black", "sdi_white", "sdi_range", "color_conv",
    "filter_denoise", "filter_detail", "filter_enable", "flare", "black_blue", "black_green", "black_red",
    "gain_blue", "gain_green", "gain_red", "lsc", "log_mode", "slog3_master_gain", "pq_max_brightness",
    "lut_fixed_mode", "lut_mode", "lut_fast_gamma", "lut_fun_rec709", "lut_reset_master", "lut_reset_blue",
    "lut_reset_green", "lut_reset_red", "lut_reset", "lut_interpolate_blue", "lut_interpolate_green",
    "lut_interpolate_red", "lut_interpolate", "lut_sample_master", "lut_sample_blue", "lut_sample_green",
    "lut_sample_red", "lut_sample", "lut_read_blue", "lut_read_green", "lut_read_red", "lut_write_blue",
    "lut_write_green", "lut_write_red", "lut_write", "lut_high_resolution", "lut_enable", "lut_preset", "mcc_blink",
    "mcc_set", "mcc_opmode", "mcc", "knee_dump", "knee",
};

// A module that only defines commands must still be linked whole, or its
// commands vanish without a word.
TEST(CommandTable, EveryCommandOfTheFirmwareIsFound)
{
    // Collects the expected names while they are looked up, then serves as the reference for the
    // opposite check, from the table back to the list.
    std::set<std::string> names;
    for (const char *name : firmware_commands) {
        // Getting a row is not enough: its own name must equal the one asked for, so that
        // lut_reset_red answering for lut_reset would be noticed.
        const cmd_entry *e = find_cmd(name);
        ASSERT_NE(e, nullptr) << name;
        EXPECT_STREQ(e->name, name);
        // insert reports false when the name is already in the set, which means the list above
        // holds it twice. A row doubled in the table itself shows up in the final count instead.
        EXPECT_TRUE(names.insert(name).second) << "defined twice: " << name;
    }

    // and nothing else is in the table but the test binary's own rows
    size_t firmware_rows = 0;
    for (const cmd_entry *e = cmd_table_begin(); e != cmd_table_end(); ++e) {
        if (strncmp(e->name, "zz_", 3) != 0) {
            firmware_rows++;
            EXPECT_TRUE(names.count(e->name)) << "not a command of the firmware: " << e->name;
        }
    }
    // Every listed name was found and every counted row is checked against the list, so equal
    // numbers also rule out doubled rows. If wb were linked twice, each lookup would still pass
    // but the count would be one too high.
    EXPECT_EQ(firmware_rows, names.size());
}

// The table is walked by incrementing a cmd_entry pointer, so padding between records would make
// the rows after it be read from wrong addresses.
TEST(CommandTable, RecordsLieBackToBack)
{
    // Measured in bytes, because subtracting cmd_entry pointers directly would count whole records
    // and could not show a remainder.
    auto bytes = reinterpret_cast<const char *>(cmd_table_end()) -
                 reinterpret_cast<const char *>(cmd_table_begin());
    // A stray gap as large as a whole record would pass here; if it were filled with zeros, the
    // null name check in the loop would catch it.
    EXPECT_EQ(bytes % sizeof(cmd_entry), 0u);
    for (const cmd_entry *e = cmd_table_begin(); e != cmd_table_end(); ++e) {
        // These two checks stop the test on failure, since name is printed by the later messages
        // and help is passed to strlen.
        ASSERT_NE(e->name, nullptr);
        ASSERT_NE(e->help, nullptr) << e->name;
        // Equal limits mean a fixed number of arguments; a maximum below the minimum would leave
        // no acceptable number at all.
        EXPECT_GE(e->max_argc, e->min_argc) << e->name;
        size_t n = strlen(e->help);
        // The length is tested first because n - 1 would wrap around for an empty text. Help
        // ending in "\r\n" passes too, as only the last character is looked at.
        EXPECT_TRUE(n > 0 && e->help[n - 1] == '\n') << e->name;
    }
}

} // namespace
