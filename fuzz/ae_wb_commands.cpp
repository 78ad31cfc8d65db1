// Auto-exposure and white-balance console commands on lines built from the
// input (a command word of the area and arguments of a small vocabulary or
// raw text), on either chain, linked or not, with the sensor's gain and
// exposure ranges and the video mode in force taken from the input.
//
// Beyond the sanitizers: every reply ends in an "OK" or "FAIL" line of its
// own; auto exposure's mode stays 0..2 with the stored enable following it;
// a speed that aec set lies within 3..30 times its factor; each half's
// white-balance switch and speed stay in range and the chain records'
// switches follow the halves (a one-shot run leaves them as it found them);
// the selected chain is the same after every line.
//
// Input: the sensor's ranges (3 + 2 words), the video mode byte, then per
// line a set-up byte (chain, link), the command word and its arguments.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ae/ae.h"
#include "ae/awb.h"
#include "board/board.h"
#include "board/xil_hal.h"
#include "board/sys_access.h"
#include "chain/chain.h"
#include "console/command.h"
#include "console/console_itf.h"
#include "device/device.h"
#include "host/board_models.h"
#include "host/memory_console.h"
#include "isp/isp.h"
#include "sensor/imx_profiles.h"
#include "sensor/isi_access.h"
#include "settings/settings.h"
#include "support/console_lines.h"
#include "support/fuzz_input.h"

namespace {

using fuzz_support::ends_with;

fuzz_support::input_reader in;

uint32_t gain_range[3];
uint32_t exposure_range[2];
bool ranges_fail;

// The sensor as the commands see it: its ranges from the input, the real
// colour profiles.
int sensor_ioctl(device*, uint32_t code, void* arg, uint32_t length)
{
    if (code == ISI_IOCTL_GAIN_RANGE && arg != nullptr && length == sizeof gain_range) {
        if (ranges_fail)
            return -5;
        memcpy(arg, gain_range, sizeof gain_range);
    }
    if (code == ISI_IOCTL_EXPOSURE_RANGE && arg != nullptr && length == sizeof exposure_range) {
        if (ranges_fail)
            return -5;
        memcpy(arg, exposure_range, sizeof exposure_range);
    }
    return 0;
}
device sensor_dev = {0, DEV_FLAG_NO_LOCK | DEV_FLAG_OPEN, nullptr, nullptr, sensor_ioctl, nullptr, nullptr, nullptr};
isi_itf_device sensor_record = {&sensor_dev, imx_get_num_calibration, imx_get_num_profiles, imx_get_default_profile,
                                imx_get_profile};

memory_console consoles[2];
isp_ctx* isps[2];

const char* const words[] = {
    "aec", "aec_weight", "stat_ae", "stat_exp", "stat_hist", "stat_rgb", "wb_preset", "wb", "awb_speed", "awb",
};
const char* const vocabulary[] = {
    "0", "1", "2", "3", "5", "9", "10", "25", "26", "30", "-1", "?", "100", "250", "300", "1000", "1001",
    "3000", "8000", "9000", "20000", "65536", "65539", "1431655766", "477218589", "4294967295", "4294967296",
    "0x10", "x",
};

uint32_t word32()
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = v << 8 | in.byte();
    return v;
}

void reset()
{
    for (unsigned i = 0; i < CONSOLE_COUNT; i++)
        console_itf_unregister_device(i);
    board_models_reset();
    board_layer_reset();
    isp_reset_state();
    aexp_reset_state();
    awb_reset_rings();
    check(xil_intc_init() == 0);
    check(init_cpu_device() == 0);
    init_fpga_device();
    fuzz_support::register_consoles(consoles);
    isp_init(0, CHAIN_ISP_BASE[0], CHAIN_SENSOR_ITF_BASE, CHAIN_ISP_SECOND_BASE, &isps[0]);
    isp_init(1, CHAIN_ISP_BASE[1], 0, CHAIN_ISP_SECOND_BASE, &isps[1]);
    isi_access_forget_device();
    check(isi_access_register_device(0, &sensor_record) == 0);
    g_core_settings = core_settings{};
    g_system_settings = system_settings{};
    g_critical_settings = critical_settings{};
    g_dbg_level = 0;
    g_print_mode = 0;
    g_chain_index = 0;
    set_command_hooks(nullptr, nullptr);
    memset(&g_aexp, 0, sizeof g_aexp);
    g_aexp.isp = isps[0];
    g_aexp.mode = 1;
    g_aexp.interval = 3;
    g_aexp.lowpass_len = 30;
    g_system_settings.ae_enable = 1;
    g_system_settings.ae_interval = 3;
    g_system_settings.ae_speed = 30;
    for (uint32_t n = 0; n < CHAIN_COUNT; ++n) {
        g_chain[n] = chain_ctx{};
        g_chain[n].index = static_cast<uint8_t>(n);
        g_chain[n].isp = isps[n];
        g_chain_settings[n] = chain_settings{};
        g_chain_settings[n].color_profile = static_cast<int16_t>(IMX_DEFAULT_PROFILE);
    }
}

void check_state()
{
    check(g_aexp.mode <= 2);
    check(g_system_settings.ae_enable == (g_aexp.mode != 0 ? 1u : 0u));
    const uint32_t c = g_aexp.interval == 1 ? 9 : 3;
    check(g_aexp.lowpass_len == 30 || (g_aexp.lowpass_len >= 3 * c && g_aexp.lowpass_len <= 30 * c));
    check(g_aexp.lowpass_len == g_system_settings.ae_speed);
    for (uint32_t n = 0; n < CHAIN_COUNT; ++n) {
        check(g_chain_settings[n].awb_enable <= 1);
        check(g_chain_settings[n].awb_speed <= 2);
        check(g_chain[n].awb_enable == g_chain_settings[n].awb_enable);
    }
}

void run_line(unsigned* waits)
{
    const uint8_t setup = in.byte();
    const uint32_t chain = setup & 1u;
    g_chain_index = chain;
    g_system_settings.chains_linked = (setup & 2u) ? 1 : 0;
    ranges_fail = (setup & 4u) != 0;
    const char* word = words[in.byte() % (sizeof words / sizeof words[0])];
    // A one-shot run waits up to 1000 frames of virtual time: two an input.
    if (strcmp(word, "wb") == 0 && ++*waits > 2)
        word = "awb";
    std::string line = word;
    fuzz_support::append_arguments(in, line, vocabulary, 12, 12);
    const std::string reply = fuzz_support::run_console_line(consoles[0], line);
    check(ends_with(reply, "\nOK\r\n") || ends_with(reply, "\nFAIL\r\n"));
    check(reply.find('\0') == std::string::npos);
    check(g_chain_index == chain);
    check_state();
    consoles[1].take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    in = {data, size};
    reset();
    for (uint32_t& w : gain_range)
        w = word32();
    for (uint32_t& w : exposure_range)
        w = word32();
    g_critical_settings.video_mode = in.byte() % 16;
    check_state();
    unsigned waits = 0;
    for (int lines = 0; in.more() && lines < 12; ++lines)
        run_line(&waits);
    isi_access_forget_device();
    return 0;
}
