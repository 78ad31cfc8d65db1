// Camera console commands (exposure and white balance, chains and video,
// genlock, sensor, timecode, audio, ISP, LUT and log modes, multi-colour and
// knee) on the started camera: the firmware comes up on the host models as
// the board starts it, then runs lines built from the input (a command word
// of the list below, arguments of a small vocabulary or raw text) with the
// chains linked or not and the debug level 0 or 1. Linux's end answers every
// request from the input (result and answer bytes), as firmware_commands
// plays it. Rows not linked in answer "FAIL" and cost nothing.
//
// Beyond the sanitizers: every reply ends in an "OK" or "FAIL" line of its
// own and carries no NUL; the selected chain is the same after every line
// but `out`; the chain settings never hold a knee, multi-colour mode or flag
// the drivers would refuse when the settings are applied; a minus sign
// before a value read as unsigned answers "FAIL"; and at the end of an
// input both chains' settings still apply when they did at the start.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ae/ae.h"
#include "ae/awb.h"
#include "board/board.h"
#include "board/board_standins.h"
#include "board/sys_access.h"
#include "board/uart.h"
#include "chain/chain.h"
#include "console/command.h"
#include "console/console_itf.h"
#include "device/device.h"
#include "host/board_models.h"
#include "host/camera_power_on.h"
#include "host/clock_models.h"
#include "host/efuse_model.h"
#include "host/host_platform.h"
#include "host/memory_console.h"
#include "isp/isp.h"
#include "link/rproc.h"
#include "main/main.h"
#include "product/product.h"
#include "sensor/imx421.h"
#include "sensor/isi_access.h"
#include "settings/rtcnt.h"
#include "settings/settings.h"
#include "support/console_lines.h"
#include "support/fuzz_input.h"

namespace {

using fuzz_support::ends_with;

fuzz_support::input_reader in;

uint8_t byte()
{
    return in.byte();
}

// Linux's end: each request's result and answer bytes come from the input
// (all zeros once it is used up, as during the start).
int linux_ioctl(device* dev, uint32_t code, void* arg, uint32_t length)
{
    return fuzz_support::linux_answer_from_input(in, dev, code, arg, length);
}

device linux_end;
memory_console consoles[2];
bool applied_at_start[CHAIN_COUNT];

// `wb` and `dpc_auto_load` are left out: they wait for frames that this
// camera, without a scene, does not deliver in the time an input may take.
const char* const words[] = {
    // exposure and white balance
    "stat_ae", "aec_weight", "aec", "stat_exp", "stat_hist", "stat_rgb", "wb_preset", "awb_speed", "awb",
    "color_xyz", "stat_xyz",
    // chains, video, defect pixels, genlock, sensor, timecode, audio
    "audio_gain", "audio_enable", "color_space", "fps", "fps_mode", "video_mode", "flip", "out",
    "dpc_median_filter", "dpc_test_mode", "dpc", "genlock_lol_filter", "genlock_term", "genlock_offset",
    "genlock_status", "genlock", "cam_gain", "cam_exposure", "cam_info", "imx_write", "imx_read", "timecode_hold",
    "timecode",
    // ISP
    "ccal_cbar_ref", "ccal_cbar", "ccal", "black_master", "post_hue", "post_sat", "post_bright", "post_cont",
    "bayer", "color_cross_offset", "color_cross", "sdi_black", "sdi_white", "sdi_range", "color_conv",
    "filter_denoise", "filter_detail", "filter_enable", "flare", "black_blue", "black_green", "black_red",
    "gain_blue", "gain_green", "gain_red", "lsc",
    // LUT and log modes
    "log_mode", "slog3_master_gain", "pq_max_brightness", "lut_fixed_mode", "lut_mode", "lut_fast_gamma",
    "lut_fun_rec709", "lut_reset_master", "lut_reset_blue", "lut_reset_green", "lut_reset_red", "lut_reset",
    "lut_interpolate_blue", "lut_interpolate_green", "lut_interpolate_red", "lut_interpolate",
    "lut_sample_master", "lut_sample_blue", "lut_sample_green", "lut_sample_red", "lut_sample", "lut_read_blue",
    "lut_read_green", "lut_read_red", "lut_write_blue", "lut_write_green", "lut_write_red", "lut_write",
    "lut_high_resolution", "lut_enable", "lut_preset",
    // multi-colour and knee
    "mcc_blink", "mcc_set", "mcc_opmode", "mcc", "knee_dump", "knee",
    // the settings dump runs every query of these rows
    "dump_settings",
};
const char* const vocabulary[] = {
    "0",     "1",     "2",     "3",     "4",      "5",      "7",          "12",         "16",         "24",
    "31",    "32",    "45",    "85",    "90",     "91",     "100",        "101",        "255",        "256",
    "257",   "1000",  "4095",  "4096",  "16384",  "32767",  "32768",      "65535",      "65536",      "-1",
    "-100",  "-32768", "-32769", "0x5", "0x4000", "010",    "4294967295", "4294967296", "?",          "1.5",
    "2222",  "x",
};

// Bit i: argv[i] is read as unsigned. `flare` ignores its second argument
// unless all three are given, `lsc` reads k, offset and slope only when all
// are given; `mcc_set` reads its hue, the rows not listed all their numbers
// signed.
const fuzz_support::unsigned_args unsigned_rows[] = {
    {"aec", 0x7FEu, 0},
    {"stat_exp", 1u << 1, 0},
    {"stat_hist", 1u << 1, 0},
    {"awb_speed", 1u << 1, 0},
    {"awb", 1u << 1, 0},
    {"audio_gain", 1u << 1, 0},
    {"audio_enable", 1u << 1, 0},
    {"color_space", 1u << 1, 0},
    {"fps_mode", 1u << 1, 0},
    {"video_mode", 0x3u << 1, 0},
    {"flip", 1u << 1, 0},
    {"dpc_median_filter", 1u << 1, 0},
    {"dpc_test_mode", 1u << 1, 0},
    {"dpc", 1u << 1, 0},
    {"genlock_lol_filter", 1u << 1, 0},
    {"genlock_term", 1u << 1, 0},
    {"genlock", 1u << 1, 0},
    {"cam_gain", 1u << 1, 0},
    {"cam_exposure", 1u << 1, 0},
    {"imx_write", 0xFFFFEu, 0},
    {"imx_read", 0x7u << 1, 0},
    {"timecode_hold", 1u << 1, 0},
    {"timecode", 0x7u << 1, 0},
    {"filter_denoise", 1u << 1, 0},
    {"filter_detail", 1u << 1, 0},
    {"filter_enable", 1u << 1, 0},
    {"flare", 1u << 1, 0},
    {"flare", 0x3u << 2, 4},
    {"gain_blue", 1u << 1, 0},
    {"gain_green", 1u << 1, 0},
    {"gain_red", 1u << 1, 0},
    {"lsc", 1u << 1, 0},
    {"lsc", 0x7u << 2, 5},
    {"log_mode", 1u << 1, 0},
    {"lut_sample_master", 0xFFFFEu, 0},
    {"lut_sample_blue", 0xFFFFEu, 0},
    {"lut_sample_green", 0xFFFFEu, 0},
    {"lut_sample_red", 0xFFFFEu, 0},
    {"lut_sample", 0xFFFFEu, 0},
    {"lut_write_blue", 0xFFFFEu, 0},
    {"lut_write_green", 0xFFFFEu, 0},
    {"lut_write_red", 0xFFFFEu, 0},
    {"lut_write", 0xFFFFEu, 0},
    {"lut_high_resolution", 0x3u << 1, 0},
    {"lut_enable", 0x3u << 1, 0},
    {"lut_preset", 1u << 1, 0},
    {"mcc_blink", 0x3u << 1, 0},
    {"mcc_set", 0x3u << 1, 0},
    {"mcc_opmode", 1u << 1, 0},
    {"mcc", 1u << 1, 0},
    {"knee", 0x7u << 1, 0},
};

void reset_camera()
{
    camera_power_on_models();
    fuzz_support::register_consoles(consoles);
    firmware_startup();
    // Linux comes in after the start; without it the camera came up on
    // factory settings.
    if (sys_access_available(SYS_DEV_RPROC))
        sys_access_unregister_device(SYS_DEV_RPROC);
    fuzz_support::register_linux_end(linux_end, linux_ioctl, DEV_FLAG_OPEN | DEV_FLAG_NO_LOCK | RPROC_FLAG_LINK_OPEN);
    for (uint32_t n = 0; n < CHAIN_COUNT; ++n)
        applied_at_start[n] = chain_apply_isp_settings(static_cast<int>(n)) == 0;
    consoles[0].take();
    consoles[1].take();
}

// What the settings application would refuse at the next start.
void check_stored_values()
{
    for (const chain_settings& s : g_chain_settings) {
        check(s.knee_enable <= 1);
        check(s.knee_point <= 100);
        check(s.knee_slope <= 90);
        check(s.mcc_enable <= 1);
        check(s.mcc_opmode <= 3);
    }
}

void run_line()
{
    const uint8_t gate = byte();
    g_system_settings.chains_linked = gate & 1;
    g_chain_index = (gate >> 1) & 1;
    g_dbg_level = (gate >> 2) & 1;
    std::string line = words[byte() % (sizeof words / sizeof words[0])];
    fuzz_support::append_arguments(in, line, vocabulary, 6, 12);
    const uint32_t selected = g_chain_index;
    const std::string reply = fuzz_support::run_console_line(consoles[0], line);
    check(ends_with(reply, "OK\r\n") || ends_with(reply, "FAIL\r\n"));
    check(reply.rfind('\n', reply.size() - 3) != std::string::npos);
    check(reply.find('\0') == std::string::npos);
    if (fuzz_support::minus_before_unsigned(line, unsigned_rows))
        check(ends_with(reply, "FAIL\r\n"));
    // only `out` selects a chain; a linked row's second run puts it back
    check(g_chain_index < CHAIN_COUNT);
    if (line.compare(0, 4, "out ") != 0 && line != "out")
        check(g_chain_index == selected);
    check_stored_values();
    consoles[1].take();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    in = {nullptr, 0};
    reset_camera();
    in = {data, size};
    for (int lines = 0; in.more() && lines < 12; ++lines)
        run_line();
    g_chain_index = 0;
    for (uint32_t n = 0; n < CHAIN_COUNT; ++n)
        if (applied_at_start[n])
            check(chain_apply_isp_settings(static_cast<int>(n)) == 0);
    sys_access_unregister_device(SYS_DEV_RPROC);
    return 0;
}
