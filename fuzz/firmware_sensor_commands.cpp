// Console lines of the genlock, sensor, timecode and audio commands on the
// board models: the sensor on its SPI model, the clock chips and the codec
// on their I2C models, both chains set up as start-up sets them, and a
// Linux end that answers every request. The lines are built from the
// input: a command word of these rows and arguments of a small vocabulary
// or raw text, in any log mode and debug level, with or without the clock
// device and the sensor.
//
// Beyond the sanitizers: every reply ends in an "OK" or "FAIL" line of its
// own and carries no NUL; a failed line of the sensor gain and exposure,
// the audio rows and the loss-of-lock filter leaves the settings as they
// were; stored values stay inside what the commands accept; every output's
// timecode is a time of the day and the three agree after a set.
//
// Input: one set-up byte, then lines (word byte, argument count byte, one
// byte per argument, raw text taking more).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ae/ae.h"
#include "board/board.h"
#include "board/sys_access.h"
#include "board/vid_clk.h"
#include "board/xil_hal.h"
#include "chain/chain.h"
#include "console/command.h"
#include "console/console_itf.h"
#include "device/device.h"
#include "host/board_models.h"
#include "host/clock_models.h"
#include "host/host_platform.h"
#include "host/memory_console.h"
#include "isp/isp.h"
#include "link/rproc.h"
#include "sensor/imx421.h"
#include "sensor/isi_access.h"
#include "settings/settings.h"
#include "support/console_lines.h"
#include "support/fuzz_input.h"
#include "video/timecode.h"

namespace {

using fuzz_support::ends_with;

fuzz_support::input_reader in;

uint8_t byte()
{
    return in.byte();
}

// Linux answers every request with success and a zeroed answer.
int linux_ioctl(device* dev, uint32_t code, void* arg, uint32_t length)
{
    if (code == DEV_IOCTL_OPEN) {
        dev->flags |= DEV_FLAG_OPEN;
        return 0;
    }
    if (code == DEV_IOCTL_CLOSE)
        return 0;
    if (arg != nullptr && length > 0)
        memset(arg, 0, length);
    return 0;
}

device linux_end;
memory_console consoles[2];

const char* const words[] = {
    "genlock",  "genlock_offset", "genlock_term", "genlock_lol_filter", "genlock_status",
    "cam_gain", "cam_exposure",   "cam_info",     "imx_read",           "imx_write",
    "timecode", "timecode_hold",  "audio_enable", "audio_gain",
};
// Rows that may reprogram the clock chips: a few an input keep it fast.
constexpr unsigned RECONFIGURING_WORDS = 3;
constexpr int MAX_RECONFIGURATIONS = 2;

const char* const vocabulary[] = {
    "0",     "1",    "2",   "3",    "-1",   "-4095", "4095", "4096", "65535", "65636", "5000",
    "5001",  "0x10", "010", "0x30", "16",   "17",    "1000", "999",  "2000",  "160000", "160001",
    "4096",  "8192", "0",   "23",   "24",   "59",    "60",   "255",  "256",   "25",    "4294967296",
    "?",     "x",    "-5",  "320000", "4096001",
};

void reset_camera()
{
    for (unsigned i = 0; i < CONSOLE_COUNT; i++)
        console_itf_unregister_device(i);
    board_models_reset();
    board_layer_reset();
    chain_reset_state();
    imx_reset_state();
    isp_reset_state();
    aexp_reset_state();
    isi_access_forget_device();
    g_system_state = system_state{};
    g_chain_index = 0;
    g_dbg_level = 0;
    g_print_mode = 0;
    set_command_hooks(nullptr, nullptr);

    check(xil_intc_init() == 0);
    check(xil_spi_init(1, 13500000) == 0);
    check(xil_i2c_ps_init(0, 400000) == 0);
    check(init_cpu_device() == 0);
    check(init_fpga_device() == 0);
    set_revision_hw(2);
    fuzz_support::register_consoles(consoles);
    console_itf_set_tracer(CONSOLE_RS485, CONSOLE_RS485);
    fuzz_support::register_linux_end(linux_end, linux_ioctl, DEV_FLAG_OPEN | DEV_FLAG_NO_LOCK | RPROC_FLAG_VBUF_STARTED);

    sysctrl_model_set_pll(pll_model_mode::locked);
    sensor_model_attach();
    genlock_pll_model_attach();
    video_pll_model_attach();
    codec_model_attach();
    // Short chip waits keep an input well under a second.
    genlock_pll_model_script().calibrate_ticks = 0;
    genlock_pll_model_script().lock_ticks = 0;
    genlock_pll_model_script().holdover_ticks = 0;

    const uint8_t setup = byte();
    if (setup & 1)
        check(init_vid_clk_device() == 0);
    if (setup & 2)
        genlock_ref_model_set(9);   // a 1080p50 reference
    const int8_t log_mode = static_cast<int8_t>((setup >> 2) & 3);
    const uint8_t genlock_mode = static_cast<uint8_t>((setup >> 4) % 3);
    imx_setup_device();
    check(chain_init() == 0);
    // Factory settings (the reset may stop short of applying them: there is
    // no lens); the genlock mode and log mode come from the input.
    reset_settings();
    g_system_settings.log_mode = log_mode;
    g_system_settings.genlock_mode = genlock_mode;
    g_dbg_level = (setup & 0x40) ? 1 : 0;
    // Raw sensor access needs a streaming sensor, as after start-up.
    isi_access_start(0);
    if (setup & 0x80)
        isi_access_forget_device();
}

std::string settings_bytes()
{
    std::string b(system_settings::kSize, '\0');
    g_system_settings.encode(wire::mut_bytes(reinterpret_cast<uint8_t*>(&b[0]), b.size()));
    return b;
}

void check_time_of_day()
{
    uint8_t h[3] = {}, m[3] = {}, s[3] = {};
    timecode_ctx* outputs[3] = {g_chain[0].timecode, g_chain[1].timecode, g_chain[0].timecode_live_mon};
    for (int n = 0; n < 3; ++n) {
        check(timecode_get_time(outputs[n], &h[n], &m[n], &s[n]) == 0);
        check(h[n] <= 23 && m[n] <= 59 && s[n] <= 59);
    }
    check(h[0] == h[1] && h[1] == h[2] && m[0] == m[1] && m[1] == m[2] && s[0] == s[1] && s[1] == s[2]);
}

void run_line(int* reconfigurations)
{
    unsigned w = byte() % (sizeof words / sizeof words[0]);
    if (w < RECONFIGURING_WORDS && ++*reconfigurations > MAX_RECONFIGURATIONS)
        w = 4 + w;   // a row that never reprograms the clocks
    const std::string word = words[w];
    std::string line = word;
    fuzz_support::append_arguments(in, line, vocabulary, 19, 12);

    const std::string before = settings_bytes();
    const std::string reply = fuzz_support::run_console_line(consoles[0], line);
    check(ends_with(reply, "\nOK\r\n") || ends_with(reply, "\nFAIL\r\n"));
    check(reply.find('\0') == std::string::npos);
    const std::string traces = consoles[1].take();
    if (getenv("FUZZ_SHOW"))
        fprintf(stderr, "traces: %s\n", traces.c_str());

    const bool failed = ends_with(reply, "FAIL\r\n");
    if (failed && (word == "cam_gain" || word == "cam_exposure" || word == "audio_enable" ||
                   word == "audio_gain" || word == "genlock_lol_filter"))
        check(settings_bytes() == before);
    const system_settings& s = g_system_settings;
    check(s.gain >= 1000 && s.gain <= 160000);
    check(s.exposure >= 5 && s.exposure <= 2000);
    check(s.audio_enable <= 1);
    check(s.audio_gain <= 4096000);
    check(s.genlock_mode <= 2 && s.genlock_term <= 1 && s.genlock_lol_filter <= 5000);
    check(s.genlock_offset_v >= -4095 && s.genlock_offset_v <= 4095);
    check(s.genlock_offset_h >= -4095 && s.genlock_offset_h <= 4095);
    if (word == "timecode")
        check_time_of_day();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    in = {data, size};
    reset_camera();
    int reconfigurations = 0;
    for (int lines = 0; in.more() && lines < 12; ++lines)
        run_line(&reconfigurations);
    isi_access_forget_device();
    sys_access_unregister_device(SYS_DEV_RPROC);
    return 0;
}
