// ISP console commands on typed arguments: lines of the ISP rows with
// arguments from a vocabulary of edge values or raw text, on either chain,
// linked or not, in live view or playback, in any log mode, through the
// dispatcher over the real ISP and SDI output drivers on the FPGA model.
//
// Beyond the sanitizers: every reply ends in "OK" or "FAIL"; the selected
// chain is the same after every line; and whatever the lines stored, both
// chain halves still apply: the drivers accept every stored value, as a
// reconfiguration or the next start-up would ask them to.
//
// Input: steps, each an op byte and its operands.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/board.h"
#include "board/xil_hal.h"
#include "chain/chain.h"
#include "console/command.h"
#include "console/console_itf.h"
#include "host/board_models.h"
#include "host/memory_console.h"
#include "isp/isp.h"
#include "isp/isp_meas.h"
#include "settings/settings.h"
#include "support/console_lines.h"
#include "support/fuzz_input.h"
#include "video/vout.h"

namespace {

using fuzz_support::ends_with;

fuzz_support::input_reader in;
memory_console consoles[1];
isp_ctx* isps[2];

const char* const words[] = {
    "black_red", "black_green", "black_blue", "flare", "black_master", "gain_red", "gain_green",
    "gain_blue", "filter_enable", "filter_detail", "filter_denoise", "bayer", "color_cross",
    "color_cross_offset", "color_conv", "sdi_range", "sdi_white", "sdi_black", "post_cont",
    "post_bright", "post_sat", "post_hue", "lsc", "ccal_cbar", "ccal_cbar_ref",
};

const char* const vocabulary[] = {
    "0", "1", "2", "3", "4", "-1", "7", "79", "80", "-80", "-81", "60", "61", "-60", "127", "128", "-128",
    "255", "256", "257", "65", "66", "300", "4095", "4096", "-4096", "-4097", "2048", "-2048", "65535",
    "65536", "65636", "131072", "32767", "32768", "-32768", "8191", "8192", "-8193", "1073741824",
    "1073741825", "2147483648", "2147483649", "4294967295", "4294967296", "-2147483648", "0x10", "?", "x",
};

void reset_firmware()
{
    console_itf_unregister_device(0);
    board_models_reset();
    board_layer_reset();
    isp_reset_state();
    check(xil_intc_init() == 0);
    check(init_cpu_device() == 0);
    check(init_fpga_device() == 0);
    check(console_itf_register_device(0, &consoles[0].dev) == 0);
    check(isp_init(0, CHAIN_ISP_BASE[0], CHAIN_SENSOR_ITF_BASE, CHAIN_ISP_SECOND_BASE, &isps[0]) == 0);
    check(isp_init(1, CHAIN_ISP_BASE[1], 0, CHAIN_ISP_SECOND_BASE, &isps[1]) == 0);
    const uint32_t vout_base[3] = {CHAIN_VOUT_BASE[0], CHAIN_VOUT_BASE[1], CHAIN_VOUT_LIVE_MON_BASE};
    for (uint32_t k = 0; k < 3; ++k)
        check(vout_init(vout_instance(k), vout_base[k]) == 0);

    g_system_settings = system_settings{};
    g_critical_settings = critical_settings{};
    g_critical_settings.video_mode = DEFAULT_VIDEO_MODE;
    g_system_state = system_state{};
    for (uint32_t n = 0; n < CHAIN_COUNT; ++n) {
        g_chain[n] = chain_ctx{};
        g_chain[n].index = static_cast<uint8_t>(n);
        g_chain[n].isp = isps[n];
        g_chain[n].vout = vout_instance(n);
        // Factory values of the fields these rows write.
        chain_settings& h = g_chain_settings[n];
        h = chain_settings{};
        h.black_green = 1;
        h.wb_gain_red = h.wb_gain_green = h.wb_gain_blue = 256;
        h.filter_enable = 1;
        h.filter_detail = 18;
        h.filter_denoise = 12;
        h.ccm[0] = h.ccm[4] = h.ccm[8] = 4096;
        h.contrast = h.saturation = 128;
        check(isp_get_color_conv_matrix_for_color_space(ISP_COLOR_SPACE_BT709, h.color_conv) == 0);
    }
    g_chain[0].vout_live_mon = vout_instance(2);
    g_chain_index = 0;
    g_dbg_level = 0;
    g_print_mode = 0;
    set_command_hooks(nullptr, nullptr);
}

// What a reconfiguration applies of these rows' fields, chain by chain.
void check_halves_apply()
{
    const uint32_t bayer = static_cast<uint32_t>(static_cast<int32_t>(g_system_settings.bayer));
    for (uint32_t n = 0; n < CHAIN_COUNT; ++n) {
        chain_settings& s = g_chain_settings[n];
        isp_ctx* isp = isps[n];
        check(isp_set_filter_level(isp, s.filter_detail, s.filter_denoise) == 0);
        check(isp_enable_filter(isp, s.filter_enable) == 0);
        check(isp_set_red_black(isp, bayer, s.black_red) == 0);
        check(isp_set_green_black(isp, bayer, s.black_green) == 0);
        check(isp_set_blue_black(isp, bayer, s.black_blue) == 0);
        check(isp_set_red_flare(isp, bayer, s.flare_red) == 0);
        check(isp_set_green_flare(isp, bayer, s.flare_green) == 0);
        check(isp_set_blue_flare(isp, bayer, s.flare_blue) == 0);
        check(isp_set_wb_gains(isp, s.wb_gain_red, s.wb_gain_green, s.wb_gain_blue) == 0);
        check(isp_set_color_conversion_by_range(isp, s.sdi_range, s.sdi_white, s.sdi_black, s.color_conv) == 0);
        check(isp_set_color_correction(isp, s.ccm) == 0);
        int32_t inverse[9];
        check(isp_invert_color_correction(s.ccm, inverse) == 0);
        check(isp_set_color_correction_offset(isp, s.ccm_offset) == 0);
        check(isp_set_rgb_black(isp, s.rgb_black_red, s.rgb_black_green, s.rgb_black_blue) == 0);
        check(isp_cproc_set_contrast(isp, s.contrast) == 0);
        check(isp_cproc_set_brightness(isp, s.brightness) == 0);
        check(isp_cproc_set_saturation(isp, s.saturation) == 0);
        check(isp_cproc_set_hue(isp, s.hue) == 0);
        check(s.sdi_white >= -80 && s.sdi_white <= 79 && s.sdi_black >= -60 && s.sdi_black <= 60);
        check(vout_set_vpid(g_chain[n].vout, g_critical_settings.video_mode, 0, 0, 0, s.sdi_range) == 0);
        if (s.lsc_enable)
            check(isp_lsc_calculate_lut(isp, s.lsc_strength, s.lsc_offset, s.lsc_slope) == 0);
    }
}

void run_line()
{
    std::string line = words[in.byte() % (sizeof words / sizeof words[0])];
    fuzz_support::append_arguments(in, line, vocabulary, 11, 12);
    const uint32_t selected = g_chain_index;
    const std::string reply = fuzz_support::run_console_line(consoles[0], line);
    check(ends_with(reply, "OK\r\n") || ends_with(reply, "FAIL\r\n"));
    check(g_chain_index == selected);
    check_halves_apply();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    in = {data, size};
    reset_firmware();
    for (int steps = 0; in.more() && steps < 24; ++steps) {
        const uint8_t op = in.byte();
        switch (op % 8) {
        case 0:
            g_chain_index = in.byte() & 1u;
            break;
        case 1:
            g_system_settings.chains_linked = in.byte() & 1u;
            break;
        case 2:
            g_system_state.play_params.flags = in.byte() & 3u;   // test pattern, live, play, pause
            break;
        case 3:
            g_system_settings.log_mode = static_cast<int8_t>(in.byte() & 3u);
            break;
        case 4: {
            // Recorded gains of the clip being played (0..65535).
            uint16_t g[3] = {};
            in.take(g, sizeof g);
            g_system_state.rec_wb_red = g[0];
            g_system_state.rec_wb_green = g[1];
            g_system_state.rec_wb_blue = g[2];
            break;
        }
        default:
            run_line();
            break;
        }
    }
    console_itf_unregister_device(0);
    return 0;
}
