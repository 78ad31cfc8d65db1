/*
 * Brings up two image chains, from the sensor through the ISP and colour stages to the frame
 * buffers and video outputs, and keeps them locked to an external reference. chain_init builds the
 * blocks and fills g_chain, which the rest depends on. chain_set_vmode_fps then stops the chains,
 * sets the clocks, resets and configures the blocks and starts them again. chain_handle_state is
 * for repeated calls: it blinks colour segments and, in genlock mode 1, watches the reference and
 * may rerun the mode change. Configuration stops at the first error, whereas chain_stop runs
 * through and reports the first one.
 */
#include "chain/chain.h"

#include <cstdio>
#include <cstring>

#include "ae/ae.h"
#include "base/errors.h"
#include "board/board.h"
#include "board/hw_access.h"
#include "board/sys_access.h"
#include "board/xil_hal.h"
#include "chain/chain_blocks.h"
#include "isp/isp.h"
#include "link/rproc_facade.h"
#include "product/product.h"
#include "sensor/isi_access.h"
#include "settings/settings.h"
#include "video/video_modes.h"
#include "vout/vout.h"

// Entry 0 is the live chain and the only one with a live-monitor output and timecode; entry 1 is
// the playback chain, where those two pointers stay null.
chain_ctx g_chain[CHAIN_COUNT];
chain_state g_chain_state[CHAIN_COUNT];
uint32_t g_chain_index;

namespace {

// Genlock reference monitor.
uint8_t ref_valid_store;
// The reference mode seen on the previous pass. It differs from g_system_state.detected_gmode,
// which holds the mode the outputs were last set up for.
uint8_t detected_gmode_store;
uint8_t detection_stable;
uint32_t time_ref_stable;
// Marks that time_ref_lost has been taken, so the loss is timed from its start and not from the
// latest pass.
uint8_t ref_lost;
uint32_t time_ref_lost;
uint32_t genlock_status_store;
// The last re-lock left the genlock error set: the next waits its retry time.
uint8_t relock_failed;
uint32_t time_relock;

[[maybe_unused]] constexpr uint32_t GENLOCK_LOCKED = 0;   // named beside the others for the reader
// Status 0 and 1 count as locked and anything above as an error. The same numbers index the reason
// texts in chain_display_update_genlock_status, so the two must stay in step.
constexpr uint32_t GENLOCK_CROSSLOCK = 1;
constexpr uint32_t GENLOCK_GENLOCK_PLL_FAILED = 6;
constexpr uint32_t GENLOCK_VIDEO_PLL_FAILED = 7;
// Takes the place of the detected mode while there is no usable reference, so that losing one
// shows up as a change.
constexpr uint8_t NO_REFERENCE = 0xFF;
constexpr int RECORD_STOP_NOT_RECORDING = 22;

int write_reg(uint32_t address, uint32_t value)
{
    return hw_access_write_reg(0, address, value);
}

uint32_t ticks_per_ms()
{
    return sys_access_ticks_per_second() / 1000;
}

// Rounds down to whole milliseconds. If the tick rate is below 1000 per second, per_ms is 0 and so
// is the result, which avoids the division but means no wait measured this way would run out.
uint32_t elapsed_ms(uint32_t since)
{
    const uint32_t per_ms = ticks_per_ms();
    return per_ms == 0 ? 0 : sys_access_diff_time(since) / per_ms;
}

// Milliseconds as ticks in 64 bits, limited to what a u32 difference holds.
uint32_t ms_to_ticks(uint32_t ms)
{
    if (ms > CHAIN_MAX_PERIOD_MS)
        ms = CHAIN_MAX_PERIOD_MS;
    // The product is formed in 64 bits so that it cannot wrap before the cast; the limit above
    // keeps the result in range.
    return static_cast<uint32_t>(static_cast<uint64_t>(ms) * ticks_per_ms());
}

// Being in mode 1 is not enough: the last reported status must also be a lock, 0 or 1. The answer
// is current only after genlock_status has been stored.
bool genlock_active()
{
    return g_system_settings.genlock_mode == 1 && g_system_state.genlock_status <= GENLOCK_CROSSLOCK;
}

uint8_t live_monitor_mode(uint8_t vmode, uint8_t lm_interlaced)
{
    // Only a progressive mode has to be converted. A zero or negative answer from
    // vmode_is_progressive leaves the mode as it is.
    if (lm_interlaced && vmode_is_progressive(vmode) > 0)
        return static_cast<uint8_t>(get_interlaced_vmode(vmode));
    return vmode;
}

int set_outputs_genlock(uint32_t on)
{
    int rc = write_reg(CHAIN_VOUT_BASE[0] + VOUT_GENLOCK_ENABLE, on);
    if (rc == 0 && g_chain[0].vout_live_mon != nullptr)
        rc = write_reg(CHAIN_VOUT_LIVE_MON_BASE + VOUT_GENLOCK_ENABLE, on);
    if (rc == 0)
        rc = write_reg(CHAIN_VOUT_BASE[1] + VOUT_GENLOCK_ENABLE, on);
    return rc;
}

// Undoes the clock-unstable marks set by chain_set_vmode_fps. Each output is told its clock is
// stable before it is configured, and the ready flag is raised last, so it stays down if any
// output failed.
int configure_outputs(uint8_t vmode, uint8_t lm_mode)
{
    chain_ctx& c0 = g_chain[0];
    int rc = vout_set_input_clock_stable(c0.vout, 1);
    if (rc == 0 && c0.vout_live_mon != nullptr)
        rc = vout_set_input_clock_stable(c0.vout_live_mon, 1);
    if (rc == 0)
        rc = vout_set_config(c0.vout, vmode);
    if (rc == 0 && c0.vout_live_mon != nullptr)
        rc = vout_set_config(c0.vout_live_mon, lm_mode);
    if (rc == 0)
        rc = vout_set_input_clock_stable(g_chain[1].vout, 1);
    if (rc == 0)
        rc = vout_set_config(g_chain[1].vout, vmode);
    if (rc == 0)
        rc = write_reg(SYSCTRL_OUT_CLK_READY, 1);
    return rc;
}

// Sets the blocks of one chain for the new mode and starts its frame buffer as the last step. It
// needs the blocks out of reset, and genlock_status and detected_gmode already stored, because the
// frame buffer's genlock settings are taken from them.
int configure_chain(uint32_t n, uint8_t vmode, uint8_t fps, uint8_t lm_mode, uint16_t width, uint16_t height)
{
    chain_ctx& c = g_chain[n];
    const system_settings& sys = g_system_settings;
    const chain_settings& own = g_chain_settings[n];
    int rc = vout_set_vmode(c.vout, vmode);
    if (rc != 0)
        return rc;
    if (n == 0) {
        if (c.vout_live_mon != nullptr) {
            rc = vout_set_vmode(c.vout_live_mon, lm_mode);
            if (rc != 0)
                return rc;
        }
        rc = vout_set_vpid(c.vout, vmode, sys.color_space, own.lut_mode, own.lut_fixed_mode, own.sdi_range);
        if (rc == 0 && c.vout_live_mon != nullptr)
            rc = vout_set_vpid(c.vout_live_mon, vmode, sys.color_space, own.lut_mode, own.lut_fixed_mode,
                               own.sdi_range);
    } else {
        // Live view through the playback output carries the live chain's curve.
        const chain_settings& src = chain_live_view_on_playback() ? g_chain_settings[0] : own;
        rc = vout_set_vpid(c.vout, vmode, sys.color_space, src.lut_mode, src.lut_fixed_mode, src.sdi_range);
    }
    if (rc != 0)
        return rc;

    rc = vidbuf_set_vmode_fps(c.vidbuf, vmode, fps);
    if (rc == 0)
        rc = vidbuf_set_genlock_offsets(c.vidbuf, vmode, g_system_state.detected_gmode, sys.genlock_offset_v,
                                        sys.genlock_offset_h);
    if (rc == 0)
        rc = vidbuf_set_genlock_active(c.vidbuf, genlock_active() ? 1 : 0);
    if (rc == 0)
        rc = timecode_set_vmode(c.timecode, vmode);
    if (rc != 0)
        return rc;
    // The chains share one audio block; its second argument picks the output: 0 live, 1 playback,
    // 2 live monitor. Only the live monitor may run in a different, interlaced mode.
    if (n == 0) {
        rc = timecode_set_vmode(c.timecode_live_mon, vmode);
        if (rc == 0)
            rc = audio_set_vmode(c.audio, 0, vmode);
        if (rc == 0 && c.vout_live_mon != nullptr)
            rc = audio_set_vmode(c.audio, 2, lm_mode);
    } else {
        rc = audio_set_vmode(c.audio, 1, vmode);
    }
    if (rc == 0)
        rc = isp_set_vmode(c.isp, vmode);
    if (rc == 0)
        rc = chain_wb_measurement(&c, 3, width, height);
    if (rc != 0)
        return rc;
    // Exposure and histogram measurement and defect pixel handling are set up for the live chain
    // alone. The playback chain gets just its ISP settings.
    if (n == 0) {
        rc = chain_exposure_measurement(&g_aexp, 2, width, height);
        if (rc == 0)
            rc = chain_hist_measurement(&g_aexp, 5, width, height);
        if (rc == 0)
            rc = chain_apply_isp_settings(0);
        if (rc == 0)
            rc = isp_dpcc_enable(c.isp, sys.dpc_enable);
        if (rc == 0)
            rc = isp_dpcc_set_median_filter(c.isp, sys.dpc_median);
        if (rc == 0)
            rc = chain_dpcc_load(sys.flip);
    } else {
        rc = chain_apply_isp_settings(1);
    }
    if (rc == 0)
        rc = vidbuf_start(c.vidbuf);
    return rc;
}

// The fps index asked for, not the stored one: the frame-rate command
// stores its index only once the reconfiguration succeeded.
int sensor_settings(uint8_t fps)
{
    system_settings& sys = g_system_settings;
    int rc = isi_access_set_fps(0, fps);
    if (rc == 0)
        rc = isi_access_set_gain(0, sys.gain);
    if (rc != 0)
        return rc;
    uint32_t longest = 0;
    rc = get_max_exposure_from_fps(fps, &longest);
    if (rc != 0)
        return rc;
    // Writes the limit back into the settings. With 30000 stored and a longest value of 16000,
    // 16000 is kept, and going back to a slower rate does not bring 30000 back.
    if (sys.exposure > longest)
        sys.exposure = longest;
    return isi_access_set_exposure(0, sys.exposure);
}

// Polls at most CHAIN_PLL_POLLS times and resets the watchdog on each round so that the wait does
// not trip it. The final check also catches a lock reached during the last delay.
int wait_for_video_pll()
{
    for (uint32_t i = 0; i < CHAIN_PLL_POLLS && !sysctrl_get_pll_locked(); ++i) {
        sys_access_reset_watchdog();
        sys_access_system_delay_ms(CHAIN_PLL_POLL_MS);
    }
    return sysctrl_get_pll_locked() ? 0 : -FW_EFAULT;
}

} // namespace

int chain_init()
{
    // Pulses the reset of the blocks before any of them is initialised.
    write_reg(SYSCTRL_BLOCK_RESET, 0xFFFFFFFFu);
    sys_access_system_delay_ms(10);
    write_reg(SYSCTRL_BLOCK_RESET, 0);

    memset(g_chain, 0, sizeof g_chain);
    for (uint32_t n = 0; n < CHAIN_COUNT; ++n) {
        chain_ctx& c = g_chain[n];
        c.index = static_cast<uint8_t>(n);
        int rc = isp_init(n, CHAIN_ISP_BASE[n], n == 0 ? CHAIN_SENSOR_ITF_BASE : 0, CHAIN_ISP_SECOND_BASE, &c.isp);
        // Interrupts of this ISP are paused before its handlers and its line are registered, so
        // that they do not arrive while the chain is half built.
        if (rc == 0)
            rc = isp_pause_all_active_interrupts(c.isp);
        if (rc == 0)
            rc = mcc_init_drv(n, c.isp, &c.mcc);
        if (rc == 0)
            rc = lut_init(n, CHAIN_ISP_BASE[n], &c.lut);
        if (rc == 0)
            rc = isp_register_irq_handler(c.isp, ISP_EVENT_WB_DONE, chain_awb_done_cb, &c);
        if (rc == 0 && n == 0) {
            // The histogram and exposure callbacks receive g_aexp, so its ISP pointer is set
            // before they are registered.
            g_aexp.isp = c.isp;
            rc = isp_register_irq_handler(c.isp, ISP_EVENT_HIST_DONE, chain_histogram_done_cb, &g_aexp);
            if (rc == 0)
                rc = isp_register_irq_handler(c.isp, ISP_EVENT_EXPOSURE_DONE, chain_exposure_done_cb, &g_aexp);
        }
        if (rc == 0)
            rc = xil_intc_register_interrupt(n == 0 ? IRQ_LINE_ISP0 : IRQ_LINE_ISP1, isp_irq_handler, c.isp,
                                             IRQ_PRIO_ISP, XIL_INTC_LEVEL_HIGH);
        if (rc != 0)
            return rc;
    }
    // A second pass, so that both ISPs are up before buffers, outputs, timecode and audio are
    // added.
    for (uint32_t n = 0; n < CHAIN_COUNT; ++n) {
        chain_ctx& c = g_chain[n];
        c.vidbuf = vidbuf_instance(n);
        c.vout = vout_instance(n);
        c.timecode = timecode_instance(n);
        // Both entries point to the same audio block; it is initialised once, with chain 0.
        c.audio = audio_instance();
        int rc = vidbuf_init(c.vidbuf, CHAIN_VIDBUF_BASE[n], CHAIN_VIDBUF_WIDTH, CHAIN_VIDBUF_HEIGHT);
        if (rc == 0)
            rc = vout_init(c.vout, CHAIN_VOUT_BASE[n]);
        if (rc == 0 && n == 0) {
            // Instance 2 of the outputs and of the timecode blocks serves the live monitor, after
            // 0 and 1 for the two chains.
            c.vout_live_mon = vout_instance(2);
            rc = vout_init(c.vout_live_mon, CHAIN_VOUT_LIVE_MON_BASE);
        }
        if (rc == 0)
            rc = timecode_init(c.timecode, CHAIN_TIMECODE_BASE[n]);
        if (rc == 0)
            rc = xil_intc_register_interrupt(n == 0 ? IRQ_LINE_TIMECODE0 : IRQ_LINE_TIMECODE1, timecode_irq,
                                             c.timecode, IRQ_PRIO_TIMECODE, XIL_INTC_LEVEL_HIGH);
        if (rc == 0 && n == 0) {
            c.timecode_live_mon = timecode_instance(2);
            rc = timecode_init(c.timecode_live_mon, CHAIN_TIMECODE_LIVE_MON_BASE);
            if (rc == 0)
                rc = audio_init(c.audio, CHAIN_AUDIO_BASE, CHAIN_AUDIO_CHANNEL_BASE, 3);
        }
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Reconfigures everything for a mode and frame rate. The order matters: stop, clocks, outputs,
// block reset, sensor, chains, then run. After chain_stop, an error returns at once and leaves the
// rest of the sequence undone. The mode and rate asked for are not stored here; that is up to the
// caller.
int chain_set_vmode_fps(uint8_t vmode, uint8_t fps_index, uint8_t lm_interlaced)
{
    // A camera shut down for heat stays stopped until the guard restarts it.
    if (g_system_state.overtemp)
        return -FW_EBUSY;
    uint16_t width = 0, height = 0;
    // Looked up before anything is stopped, so an unknown mode leaves the running picture alone.
    int rc = get_resolution_from_vmode(vmode, &width, &height);
    if (rc != 0)
        return rc;
    const uint8_t gmode = g_system_settings.genlock_mode;
    const uint8_t lm_mode = live_monitor_mode(vmode, lm_interlaced);

    rc = chain_stop(0);
    if (rc != 0)
        return rc;

    g_system_state.genlock_error = 0;
    // The outputs are told that their clock is going away before it is changed; configure_outputs
    // declares it stable again.
    rc = write_reg(SYSCTRL_OUT_CLK_READY, 0);
    if (rc == 0)
        rc = vout_set_input_clock_stable(g_chain[0].vout, 0);
    if (rc == 0 && g_chain[0].vout_live_mon != nullptr)
        rc = vout_set_input_clock_stable(g_chain[0].vout_live_mon, 0);
    if (rc == 0)
        rc = vout_set_input_clock_stable(g_chain[1].vout, 0);
    // In mode 2, genlock master, the termination setting is ignored and 0 is passed.
    if (rc == 0)
        rc = sys_access_set_vid_clk_termination(gmode == 2 ? 0 : g_system_settings.genlock_term);
    if (rc != 0)
        return rc;
    if (gmode == 1)
        sys_access_rproc_display_text(GENLOCK_TEXT_ID, "Genlock Status:\nWait for Lock");

    // Negative means the call failed. Anything else is a genlock status, which is stored first
    // because the display update and genlock_active read it.
    const int status = sys_access_set_vid_clk(fps_index, vmode, gmode);
    if (status < 0)
        return status;
    g_system_state.genlock_status = static_cast<uint32_t>(status);
    chain_display_update_genlock_status();

    // Codes 6 and 7 are PLL failures, so the outputs are left unconfigured. Other errors still
    // bring them up without genlock: status 4 makes genlock_active false and sets genlock_error,
    // which lets monitor_reference try again later.
    bool outputs = true;
    if (gmode == 1 && status > 1) {
        product_led_genlock_error();
        if (status == static_cast<int>(GENLOCK_GENLOCK_PLL_FAILED) ||
            status == static_cast<int>(GENLOCK_VIDEO_PLL_FAILED))
            outputs = false;
        else
            g_system_state.genlock_error = 1;
    } else {
        uint8_t detected = 0;
        rc = sys_access_get_vid_clk_detected_gmode(&detected);
        if (rc < 0)
            return rc;
        // Kept for configure_chain and as the value monitor_reference compares later detections
        // with. On a genlock error the old value stays.
        g_system_state.detected_gmode = detected;
    }
    if (outputs) {
        rc = set_outputs_genlock(genlock_active() ? 1 : 0);
        if (rc == 0)
            rc = configure_outputs(vmode, lm_mode);
        if (rc != 0)
            return rc;
    }

    // chain_stop left the blocks in reset. The pulse is repeated with the new clocks set, and the
    // settings below have to come after it.
    rc = write_reg(SYSCTRL_BLOCK_RESET, 0xFFFFFFFFu);
    sys_access_system_delay_ms(10);
    if (rc == 0)
        rc = write_reg(SYSCTRL_BLOCK_RESET, 0);
    sys_access_system_delay_ms(100);
    if (rc == 0)
        rc = vidbuf_reset(g_chain[0].vidbuf);
    if (rc == 0)
        rc = vidbuf_reset(g_chain[1].vidbuf);
    if (rc == 0)
        rc = sensor_settings(fps_index);
    if (rc == 0)
        rc = chain_set_flip(g_system_settings.flip);
    // The Linux side learns the buffer layout before configure_chain starts the local frame
    // buffers.
    if (rc == 0) {
        const critical_settings& cr = g_critical_settings;
        rc = sys_access_rproc_set_vidbuf_config(vmode, fps_index, cr.record_buffers, cr.frames_per_buffer);
    }
    for (uint32_t n = 0; rc == 0 && n < CHAIN_COUNT; ++n)
        rc = configure_chain(n, vmode, fps_index, lm_mode, width, height);
    if (rc != 0)
        return rc;

    audio_ctx* audio = g_chain[0].audio;
    rc = audio_set_gain(audio, g_system_settings.audio_gain);
    if (rc == 0)
        rc = audio_enable_micbias(audio, g_system_settings.mic_bias);
    if (rc != 0)
        return rc;
    // The sensor is started before the PLL wait, and the pipeline is let run only after the lock.
    isi_access_start(0);

    rc = wait_for_video_pll();
    if (rc != 0)
        return rc;
    rc = write_reg(SYSCTRL_PIPELINE_RUN, 1);
    if (rc == 0)
        rc = sys_access_rproc_start_vidbuf();
    if (rc != 0)
        return rc;
    // Audio comes last, once the picture path has had 50 ms to run.
    sys_access_system_delay_ms(50);
    return audio_enable(audio, g_system_settings.audio_enable);
}

// Writes the stored picture settings of one chain to its hardware, stopping at the first error.
// The lookup table is only switched on or off here; its contents come from chain_lut_settings.
int chain_apply_isp_settings(int chain)
{
    if (chain < 0 || chain >= static_cast<int>(CHAIN_COUNT))
        return -FW_EINVAL;
    chain_ctx& c = g_chain[chain];
    chain_settings& s = g_chain_settings[chain];
    isp_ctx* isp = c.isp;
    // The colour planes' black and flare values depend on the sensor pattern, which chain_set_flip
    // stores; a new flip therefore has to be set before this runs.
    const int8_t bayer = g_system_settings.bayer;

    int rc = isp_set_filter_level(isp, s.filter_detail, s.filter_denoise);
    if (rc == 0)
        rc = isp_enable_filter(isp, s.filter_enable);
    if (rc == 0)
        rc = isp_set_red_black(isp, bayer, s.black_red);
    if (rc == 0)
        rc = isp_set_green_black(isp, bayer, s.black_green);
    if (rc == 0)
        rc = isp_set_blue_black(isp, bayer, s.black_blue);
    if (rc == 0)
        rc = isp_set_red_flare(isp, bayer, s.flare_red);
    if (rc == 0)
        rc = isp_set_green_flare(isp, bayer, s.flare_green);
    if (rc == 0)
        rc = isp_set_blue_flare(isp, bayer, s.flare_blue);
    if (rc == 0)
        rc = isp_set_wb_gains(isp, s.wb_gain_red, s.wb_gain_green, s.wb_gain_blue);
    if (rc == 0)
        rc = isp_lsc_enable(isp, s.lsc_enable);
    if (rc == 0)
        rc = isp_set_color_conversion_by_range(isp, s.sdi_range, s.sdi_white, s.sdi_black, s.color_conv);
    if (rc == 0)
        rc = isp_set_color_correction(isp, s.ccm);
    // The inverse is recomputed into the settings whenever the matrix is applied, so the stored
    // pair stays matched.
    if (rc == 0)
        rc = isp_invert_color_correction(s.ccm, s.ccm_inverse);
    if (rc == 0)
        rc = isp_set_color_correction_offset(isp, s.ccm_offset);
    if (rc == 0)
        rc = isp_set_rgb_black(isp, s.rgb_black_red, s.rgb_black_green, s.rgb_black_blue);
    if (rc == 0)
        rc = isp_cproc_set_contrast(isp, s.contrast);
    if (rc == 0)
        rc = isp_cproc_set_brightness(isp, s.brightness);
    if (rc == 0)
        rc = isp_cproc_set_saturation(isp, s.saturation);
    if (rc == 0)
        rc = isp_cproc_set_hue(isp, s.hue);
    if (rc == 0)
        rc = vout_sdi_set_ranges(c.vout, s.sdi_range, s.sdi_white, s.sdi_black);
    if (rc == 0 && chain == 0 && c.vout_live_mon != nullptr)
        rc = vout_sdi_set_ranges(c.vout_live_mon, s.sdi_range, s.sdi_white, s.sdi_black);
    if (rc == 0)
        rc = mcc_set_opmode(c.mcc, s.mcc_opmode);
    if (rc == 0) {
        const int segments = mcc_get_no_segments(c.mcc);
        // Limited by the hardware's segment count and by the size of the settings arrays,
        // whichever is smaller; a negative count sets nothing.
        for (int i = 0; rc == 0 && i < segments && i < static_cast<int>(chain_settings::kSegments); ++i)
            rc = mcc_set(c.mcc, static_cast<uint32_t>(i), s.mcc_saturation[i], s.mcc_hue[i]);
    }
    if (rc == 0)
        rc = mcc_enable(c.mcc, s.mcc_enable ? 1 : 0);
    if (rc == 0)
        rc = isp_wdr_set(isp, s.knee_point, s.knee_slope);
    if (rc == 0)
        rc = isp_wdr_enable(isp, s.knee_enable ? 1 : 0);
    if (rc == 0)
        rc = lut_enable(c.lut, s.lut_enable ? 1 : 0);
    return rc;
}

// Loads the curves of the stored preset and builds the table by lut_mode: 0 interpolates the three
// channel curves, 1 computes a fast gamma and 2 a fixed curve. The table is enabled last, only if
// all of that worked.
int chain_lut_settings(int chain)
{
    if (chain < 0 || chain >= static_cast<int>(CHAIN_COUNT))
        return -FW_EINVAL;
    chain_ctx& c = g_chain[chain];
    // The LUT's splines borrow the curves' points where they lie.
    chain_settings& s = g_chain_settings[chain];
    // A stored preset beyond the record's five would read past its half.
    if (s.lut_preset >= chain_settings::kPresets)
        return -FW_EINVAL;
    auto& preset = s.curves[s.lut_preset];
    int rc = lut_init_interpolate(c.lut, 3, &preset[3]);
    // The splines are prepared in all modes, but only mode 0 fills the table from them. The
    // watchdog is reset per channel because the calculation can take a while.
    for (uint32_t k = 0; rc == 0 && k < 3; ++k) {
        sys_access_reset_watchdog();
        rc = lut_init_interpolate(c.lut, k, &preset[k]);
        if (rc == 0 && s.lut_mode == 0)
            rc = lut_interpolate(c.lut, k, 0);
    }
    if (rc != 0)
        return rc;
    if (s.lut_mode == 1) {
        rc = lut_fast_gamma(c.lut, s.lut_mode, s.lut_fast_gamma);
    } else if (s.lut_mode == 2) {
        const system_settings& sys = g_system_settings;
        int32_t parameter = 0;
        // Only fixed curves 1 and 3 take a parameter, and the system value counts only when
        // log_mode matches. Curve 1 with log_mode 2 uses pq_max_brightness and otherwise 10000;
        // curve 3 with log_mode 3 uses slog3_master_gain and otherwise 10.
        if (s.lut_fixed_mode == 1)
            parameter = sys.log_mode == 2 ? sys.pq_max_brightness : 10000;
        else if (s.lut_fixed_mode == 3)
            parameter = sys.log_mode == 3 ? sys.slog3_master_gain : 10;
        rc = lut_fixed(c.lut, 2, s.lut_fixed_mode, parameter);
    }
    if (rc != 0)
        return rc;
    return lut_enable(c.lut, s.lut_enable ? 1 : 0);
}

int chain_set_flip(uint8_t flip)
{
    // Flipping the image shifts which colour comes first in the pattern, so the sensor, buffers
    // and ISPs must change together. Flip 1 selects pattern 2 and flip 2 selects pattern 1.
    static const uint8_t bayer_of_flip[4] = {0, 2, 1, 3};
    if (flip > 3)
        return -FW_EINVAL;
    int rc = isi_access_set_flip(0, flip);
    const uint8_t b = bayer_of_flip[flip];
    if (rc == 0)
        rc = vidbuf_set_bayer_pattern(g_chain[0].vidbuf, b);
    if (rc == 0)
        rc = isp_set_bayer(g_chain[0].isp, b);
    if (rc == 0)
        rc = vidbuf_set_bayer_pattern(g_chain[1].vidbuf, b);
    if (rc == 0)
        rc = isp_set_bayer(g_chain[1].isp, b);
    // Stored only when both chains have taken the pattern, because later black and flare settings
    // rely on it.
    if (rc == 0)
        g_system_settings.bayer = static_cast<int8_t>(b);
    return rc;
}

int chain_stop(int quiet)
{
    int first = 0;
    // Keeps the first error while the steps after it still run.
    auto note = [&first](int rc) {
        if (first == 0 && rc != 0)
            first = rc;
    };
    if (!quiet)
        note(sys_access_rproc_stop_vidbuf());
    // The local half runs whatever Linux answered: sensor and pipeline stop.
    note(isi_access_stop(0));
    note(write_reg(SYSCTRL_PIPELINE_RUN, 0));
    note(vidbuf_stop(g_chain[0].vidbuf));
    note(vidbuf_stop(g_chain[1].vidbuf));
    // The blocks are left in reset; chain_set_vmode_fps releases them on the next start.
    note(write_reg(SYSCTRL_BLOCK_RESET, 0xFFFFFFFFu));
    return first;
}

// Ends recording, switches playback to the test pattern, then stops the chains even if either
// request failed. With quiet set, nothing is sent to Linux. The earliest error is the one
// returned.
int chain_terminate(int quiet)
{
    int first = 0;
    if (!quiet) {
        // Refused with 22 while nothing records: nothing to stop.
        const int rc = sys_access_rproc_set_rec_stop();
        if (rc != 0 && rc != RECORD_STOP_NOT_RECORDING)
            first = rc;
        wire::videobuf_play_params test_pattern{};
        test_pattern.flags = wire::play_flags::make(wire::play_flags::MODE_TEST_PATTERN, 0);
        test_pattern.buffer = -1;
        test_pattern.frame = -1;
        uint8_t bytes[wire::videobuf_play_params::kSize];
        test_pattern.encode(wire::mut_bytes(bytes));
        const int play = sys_access_rproc_set_play(bytes, nullptr);
        if (first == 0)
            first = play;
    }
    const int rc = chain_stop(quiet);
    return first != 0 ? first : rc;
}

int chain_rproc_settings()
{
    uint8_t bytes[wire::videobuf_play_params::kSize];
    g_system_state.play_params.encode(wire::mut_bytes(bytes));
    return sys_access_rproc_set_play(bytes, nullptr);
}

bool chain_live_view_on_playback()
{
    return wire::play_flags::mode_of(g_system_state.play_params.flags) == wire::play_flags::MODE_LIVE;
}

int chain_set_output_vpid(uint32_t n, uint8_t lut_mode, uint8_t fixed_curve, int16_t range)
{
    const uint8_t vmode = g_critical_settings.video_mode;
    const uint8_t space = g_system_settings.color_space;
    const bool live_view = chain_live_view_on_playback();
    // While playback shows the live view, its output carries the live chain's curve, so a change
    // to chain 1 is accepted without touching the hardware. A change to chain 0 then goes to that
    // output as well.
    if (n == 1)
        return live_view ? 0 : vout_set_vpid(g_chain[1].vout, vmode, space, lut_mode, fixed_curve, range);
    int rc = vout_set_vpid(g_chain[0].vout, vmode, space, lut_mode, fixed_curve, range);
    if (rc == 0 && g_chain[0].vout_live_mon != nullptr)
        rc = vout_set_vpid(g_chain[0].vout_live_mon, vmode, space, lut_mode, fixed_curve, range);
    if (rc == 0 && live_view)
        rc = vout_set_vpid(g_chain[1].vout, vmode, space, lut_mode, fixed_curve, range);
    return rc;
}

// Changes the ISP conversion and the output range together, since the two must agree on the
// levels. The values come from the arguments and are not stored; n must be a valid chain index.
int chain_set_output_levels(uint32_t n, int16_t range, int8_t white, int8_t black)
{
    chain_ctx& c = g_chain[n];
    int rc = isp_set_color_conversion_by_range(c.isp, range, white, black, g_chain_settings[n].color_conv);
    if (rc == 0)
        rc = vout_sdi_set_ranges(c.vout, range, white, black);
    if (rc == 0 && n == 0 && c.vout_live_mon != nullptr)
        rc = vout_sdi_set_ranges(c.vout_live_mon, range, white, black);
    return rc;
}

// If the first chain fails, the second is not paused.
int chain_pause_isp_interrupts()
{
    int rc = isp_pause_all_active_interrupts(g_chain[0].isp);
    return rc != 0 ? rc : isp_pause_all_active_interrupts(g_chain[1].isp);
}

int chain_resume_isp_interrupts()
{
    int rc = isp_resume_all_active_interrupts(g_chain[0].isp);
    return rc != 0 ? rc : isp_resume_all_active_interrupts(g_chain[1].isp);
}

int chain_display_update_genlock_status()
{
    static const char* const reasons[] = {
        "OK", "Crosslock Enabled", "No Ref. Signal", "Ref. Unsupported",
        "Ref. Mismatch", "Can not Lock", "Genlock PLL Failed", "Video PLL Failed",
    };
    char text[64];
    const uint32_t status = g_system_state.genlock_status;
    const uint8_t gmode = g_system_settings.genlock_mode;
    // Modes 0 and 2 follow no reference, so the status is ignored there. In mode 1 a code above 7
    // has no entry in the table and gets the fallback text.
    if (gmode == 0)
        snprintf(text, sizeof text, "Genlock Disabled");
    else if (gmode == 2)
        snprintf(text, sizeof text, "Genlock Master");
    else if (status <= GENLOCK_CROSSLOCK)
        snprintf(text, sizeof text, "Genlock Status: %d\n%s", static_cast<int>(status), reasons[status]);
    else
        snprintf(text, sizeof text, "Genlock Error: %d\n%s", static_cast<int>(status),
                 status <= GENLOCK_VIDEO_PLL_FAILED ? reasons[status] : "Unknown Error");
    return sys_access_rproc_display_text(GENLOCK_TEXT_ID, text);
}

namespace {

// Switches the masked colour segments between their own colour and a marker colour once per half
// period. With a blink period of 1000 ms, each state lasts about 500 ms.
int blink_chain(uint32_t n)
{
    chain_state& st = g_chain_state[n];
    if (st.blink_mask == 0)
        return 0;
    const uint32_t half = ms_to_ticks(g_chain_settings[n].mcc_blink_period) / 2;
    if (sys_access_diff_time(st.last_toggle) <= half)
        return 0;
    mcc_ctx* mcc = g_chain[n].mcc;
    const chain_settings& s = g_chain_settings[n];
    const int segments = mcc_get_no_segments(mcc);
    for (int i = 0; i < segments && i < static_cast<int>(chain_settings::kSegments); ++i) {
        const uint32_t bit = 1u << i;
        const bool blinks = (st.blink_mask & bit) != 0;
        // A segment that has left the mask while others still blink is handled once more, which
        // puts its stored colour back.
        if (!blinks && (st.prev_blink_mask & bit) == 0)
            continue;
        int rc;
        if ((st.shown_mask & bit) != 0 || !blinks) {
            rc = mcc_set(mcc, static_cast<uint32_t>(i), s.mcc_saturation[i], s.mcc_hue[i]);
            if (rc == 0)
                st.shown_mask &= ~bit;
        } else {
            // Moves the hue by half the 16-bit range, in unsigned arithmetic so that it wraps:
            // 4096 becomes -28672 and -4096 becomes 28672. Full saturation makes the marker stand
            // out.
            const int16_t hue = static_cast<int16_t>(static_cast<uint16_t>(s.mcc_hue[i]) - 0x8000u);
            rc = mcc_set(mcc, static_cast<uint32_t>(i), 0xFFFF, hue);
            if (rc == 0)
                st.shown_mask |= bit;
        }
        // Leaves before the mask and toggle time are updated, so the next pass tries again without
        // waiting another half period.
        if (rc != 0)
            return rc;
    }
    st.prev_blink_mask = st.blink_mask;
    st.last_toggle = sys_access_clock();
    return 0;
}

void relock()
{
    sys_access_status_led_off(7);
    sys_access_status_led_flash(3);
    sys_access_set_flash_delay(1);
    const critical_settings& cr = g_critical_settings;
    // Taken before the attempt, so the retry pause counts from its start and includes the time the
    // mode change takes.
    time_relock = sys_access_clock();
    const int rc = chain_set_vmode_fps(cr.video_mode, cr.fps_index, cr.lm_interlaced);
    relock_failed = g_system_state.genlock_error;
    if (rc != 0) {
        relock_failed = 1;
        return;
    }
    sys_access_status_led_off(7);
    sys_access_status_led_flash(4);
    sys_access_set_flash_delay(1);
}

// Follows the external reference in three stages: read the detector, wait until its answer has
// held still, then act on it. A stable new reference leads to a relock, a lasting loss to a
// genlock error.
void monitor_reference()
{
    uint8_t detected = 0;
    const int rc = sys_access_get_vid_clk_detected_gmode(&detected);
    if (rc < 0)
        return;
    // Results 0 and 1 are locks, so only values above 1 count as no usable reference.
    const uint8_t valid = rc > 1 ? 0 : 1;
    if (!valid)
        detected = NO_REFERENCE;
    g_system_state.genlock_status = static_cast<uint32_t>(rc);

    // Any change restarts the debounce, so a flickering reference never triggers a relock.
    // Clearing relock_failed lets a new reference be tried as soon as it is stable, without the
    // retry pause.
    if (valid != ref_valid_store || detected != detected_gmode_store) {
        ref_valid_store = valid;
        detected_gmode_store = detected;
        detection_stable = 0;
        time_ref_stable = sys_access_clock();
        relock_failed = 0;
        return;
    }
    if (!detection_stable) {
        // If CHAIN_DEBOUNCE_MS were 500, 499 ms would still wait and 500 ms would pass.
        if (elapsed_ms(time_ref_stable) <= CHAIN_DEBOUNCE_MS - 1)
            return;
        detection_stable = 1;
    }

    if (valid) {
        ref_lost = 0;
        // A mismatch means the outputs were set up for a different reference from the one now
        // present.
        const bool changed = detected != g_system_state.detected_gmode;
        const bool retry_due = !relock_failed || elapsed_ms(time_relock) >= CHAIN_RELOCK_RETRY_MS;
        // A lock that keeps failing on the same reference is retried at
        // its own pace, not on every pass; a new reference resets that.
        if ((changed || g_system_state.genlock_error) && retry_due) {
            relock();
            if (g_system_settings.genlock_mode != 1)
                return;
        }
    } else {
        if (!ref_lost) {
            ref_lost = 1;
            time_ref_lost = sys_access_clock();
        }
        const uint32_t filter = g_system_settings.genlock_lol_filter > CHAIN_MAX_PERIOD_MS
                                    ? CHAIN_MAX_PERIOD_MS
                                    : g_system_settings.genlock_lol_filter;
        // A loss no longer than the filter passes without an error. Once set, genlock_error keeps
        // this branch from repeating and makes monitor_reference relock when the reference
        // returns, even if it is the same one.
        if (elapsed_ms(time_ref_lost) > filter && !g_system_state.genlock_error) {
            g_system_state.genlock_error = 1;
            product_led_genlock_error();
        }
    }
    // The text is sent only when the status has changed, not on each pass.
    if (g_system_state.genlock_status != genlock_status_store) {
        chain_display_update_genlock_status();
        genlock_status_store = g_system_state.genlock_status;
    }
}

} // namespace

// Does one pass of the periodic work and returns 0 regardless. A blink failure is not passed on,
// since blink_chain tries again by itself. A pass can take long when it leads to a relock.
int chain_handle_state()
{
    for (uint32_t n = 0; n < CHAIN_COUNT; ++n)
        blink_chain(n);
    if (g_system_settings.genlock_mode == 1)
        monitor_reference();
    return 0;
}

void chain_reset_state()
{
    // With these zeros the first pass always sees a change, because a lock sets valid to 1 and a
    // missing reference sets the mode to 0xFF. A fresh debounce therefore starts. The blocks in
    // g_chain are not touched.
    ref_valid_store = 0;
    detected_gmode_store = 0;
    detection_stable = 0;
    time_ref_stable = 0;
    ref_lost = 0;
    time_ref_lost = 0;
    genlock_status_store = 0;
    relock_failed = 0;
    time_relock = 0;
    memset(g_chain_state, 0, sizeof g_chain_state);
}
