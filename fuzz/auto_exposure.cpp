// Auto exposure and white balance on outside data: the system settings
// record as a settings file carries it (the auto-exposure fields, speed
// included, go into the context unchecked), a chain settings half's
// white-balance fields, and a run of ISP results (histograms, zone means,
// white-balance results) delivered to the interrupt callbacks. Beyond the
// sanitizers: the moving average's index stays inside its buffer, the
// sensor never gets a gain below x1 or a time outside the frame, and the
// running white-balance gains stay within 4..4095 once started.
//
// Input: 180 bytes of system settings, the white-balance fields (speed,
// three gains, three offsets, nine inverse-matrix entries), then steps: an
// op byte and its record.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ae/ae.h"
#include "ae/awb.h"
#include "board/board.h"
#include "chain/chain.h"
#include "chain/chain_blocks.h"
#include "device/device.h"
#include "host/board_models.h"
#include "isp/isp.h"
#include "sensor/isi_access.h"
#include "settings/settings.h"
#include "support/fuzz_input.h"

namespace {

using reader = fuzz_support::input_reader;

uint32_t last_gain;
uint32_t last_time;
uint32_t sent;

int sensor_ioctl(device*, uint32_t code, void* arg, uint32_t length)
{
    if (code == ISI_IOCTL_SET_GAIN_EXPOSURE && length == 8) {
        uint32_t pair[2];
        memcpy(pair, arg, sizeof pair);
        last_gain = pair[0];
        last_time = pair[1];
        ++sent;
    }
    return 0;
}
device sensor_dev = {0, DEV_FLAG_NO_LOCK | DEV_FLAG_OPEN, nullptr, nullptr, sensor_ioctl, nullptr, nullptr, nullptr};
isi_itf_device sensor_record = {&sensor_dev, nullptr, nullptr, nullptr, nullptr};

isp_ctx* isps[2];

void reset()
{
    board_models_reset();
    board_layer_reset();
    isp_reset_state();
    aexp_reset_state();
    awb_reset_rings();
    init_fpga_device();
    isp_init(0, CHAIN_ISP_BASE[0], CHAIN_SENSOR_ITF_BASE, CHAIN_ISP_SECOND_BASE, &isps[0]);
    isp_init(1, CHAIN_ISP_BASE[1], 0, CHAIN_ISP_SECOND_BASE, &isps[1]);
    isi_access_forget_device();
    isi_access_register_device(0, &sensor_record);
    memset(&g_aexp, 0, sizeof g_aexp);
    g_aexp.isp = isps[0];
    for (uint32_t n = 0; n < CHAIN_COUNT; ++n) {
        g_chain[n] = chain_ctx{};
        g_chain[n].index = static_cast<uint8_t>(n);
        g_chain[n].isp = isps[n];
        g_chain_settings[n] = chain_settings{};
    }
    g_critical_settings = critical_settings{};
    last_gain = last_time = sent = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    reset();
    reader in{data, size};
    uint8_t record[wire::system_settings::kSize];
    if (!in.take(record, sizeof record))
        return 0;
    system_settings sys;
    if (!sys.decode(wire::const_bytes(record, sizeof record)))
        return 0;
    g_system_settings = sys;
    execute_ae_settings();
    uint8_t fps = 0;
    in.take(&fps, 1);
    g_critical_settings.fps_index = fps;
    for (uint32_t n = 0; n < CHAIN_COUNT; ++n) {
        chain_settings& h = g_chain_settings[n];
        in.take(&h.awb_speed, 1);
        in.take(&h.wb_gain_red, 2);
        in.take(&h.wb_gain_green, 2);
        in.take(&h.wb_gain_blue, 2);
        in.take(h.ccm_offset, sizeof h.ccm_offset);
        in.take(h.ccm_inverse, sizeof h.ccm_inverse);
        g_chain[n].awb_gain_red = h.wb_gain_red;
        g_chain[n].awb_gain_green = h.wb_gain_green;
        g_chain[n].awb_gain_blue = h.wb_gain_blue;
    }

    uint8_t op = 0;
    while (in.take(&op, 1)) {
        switch (op % 5) {
        case 0: {
            isp_hist_result h{};
            if (!in.take(h.bins, sizeof h.bins))
                return 0;
            for (uint32_t& b : h.bins)
                b &= 0xFFFFF;
            chain_histogram_done_cb(&g_aexp, &h, 0);
            break;
        }
        case 1: {
            isp_exposure_result e{};
            if (!in.take(e.means, sizeof e.means))
                return 0;
            for (uint32_t& m : e.means)
                m &= 0xFF0;
            chain_exposure_done_cb(&g_aexp, &e, 0);
            break;
        }
        case 2:
        case 3: {
            isp_wb_result w{};
            if (!in.take(&w, 10))
                return 0;
            w.red_mean &= 0xFF0;
            w.green_mean &= 0xFF0;
            w.blue_mean &= 0xFF0;
            chain_awb_done_cb(&g_chain[op % 5 - 2], &w, 0);
            break;
        }
        default: {
            uint8_t v = 0;
            in.take(&v, 1);
            g_chain[v & 1].awb_enable = (v >> 1) & 1;
            g_aexp.lowpass_len = v & 0x80 ? v : g_aexp.lowpass_len;   // lowered or raised at run time
            g_aexp.mode = (v >> 2) & 1;
            break;
        }
        }
        check(aexp_exposure_buffer_index() < AE_EXPOSURE_BUFFER);
        if (sent != 0) {
            check(last_gain >= AE_GAIN_MIN);
            check(last_time >= AE_SENSOR_MIN_EXPOSURE);
            check(g_aexp.frame_max_exposure < AE_SENSOR_MIN_EXPOSURE || last_time <= g_aexp.frame_max_exposure);
        }
        for (const chain_ctx& c : g_chain)
            if (c.awb_started) {
                check(c.awb_gain_red >= AWB_GAIN_MIN && c.awb_gain_red <= AWB_GAIN_MAX);
                check(c.awb_gain_blue >= AWB_GAIN_MIN && c.awb_gain_blue <= AWB_GAIN_MAX);
            }
    }
    return 0;
}
