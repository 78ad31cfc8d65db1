#pragma once
// The two processing chains (0 live, 1 playback): their runtime records and
// the chain calls the settings use. The drivers behind the pointers are
// their own modules.

#include <cstdint>

struct isp_ctx;
struct lut_ctx;
struct mcc_ctx;
struct vidbuf_ctx;
struct vout_ctx;
struct timecode_ctx;
struct audio_ctx;

struct chain_ctx {
    uint8_t index;
    isp_ctx* isp;
    lut_ctx* lut;
    mcc_ctx* mcc;
    vidbuf_ctx* vidbuf;
    vout_ctx* vout;
    vout_ctx* vout_live_mon;        // chain 0 only
    timecode_ctx* timecode;
    timecode_ctx* timecode_live_mon; // chain 0 only
    audio_ctx* audio;
    uint32_t wb_meas[7];
    uint8_t awb_enable;
    uint8_t awb_started;            // the white-balance low-pass buffers are filled
    uint16_t raw_red;
    uint16_t raw_green;
    uint16_t raw_blue;
    uint16_t awb_gain_red;          // 256 = 1.0
    uint16_t awb_gain_green;
    uint16_t awb_gain_blue;
};

// Colour-segment blink state of one chain.
struct chain_state {
    uint32_t blink_mask;
    uint32_t shown_mask;
    uint32_t last_toggle;           // ticks
    uint32_t prev_blink_mask;
};

constexpr uint32_t CHAIN_COUNT = 2;

extern chain_ctx g_chain[CHAIN_COUNT];
extern chain_state g_chain_state[CHAIN_COUNT];
// The chain that chain commands act on (0 live, 1 playback).
extern uint32_t g_chain_index;

int chain_set_vmode_fps(uint8_t vmode, uint8_t fps_index, uint8_t lm_interlaced);
int chain_apply_isp_settings(int chain);
int chain_lut_settings(int chain);
int chain_rproc_settings();
// Live view through the playback output: chain 1's output shows chain 0.
bool chain_live_view_on_playback();
// The SDI payload identifiers of every output that shows chain n's picture
// (its own, chain 0's live monitor, and the playback output in live view),
// with the LUT mode, fixed curve and range they carry.
int chain_set_output_vpid(uint32_t n, uint8_t lut_mode, uint8_t fixed_curve, int16_t range);
// The conversion into YCbCr and the clip levels of chain n's output (and of
// the live monitor on chain 0) with one range, white and black.
int chain_set_output_levels(uint32_t n, int16_t range, int8_t white, int8_t black);

// FPGA blocks of the chains.
constexpr uint32_t CHAIN_ISP_BASE[CHAIN_COUNT] = {0x80400000u, 0x80420000u};
constexpr uint32_t CHAIN_SENSOR_ITF_BASE = 0x80500000u;
constexpr uint32_t CHAIN_ISP_SECOND_BASE = 0x80520000u;
constexpr uint32_t CHAIN_VIDBUF_BASE[CHAIN_COUNT] = {0x80580000u, 0x805e0000u};
constexpr uint32_t CHAIN_VOUT_BASE[CHAIN_COUNT] = {0x80540000u, 0x805a0000u};
constexpr uint32_t CHAIN_VOUT_LIVE_MON_BASE = 0x80600000u;
constexpr uint32_t CHAIN_TIMECODE_BASE[CHAIN_COUNT] = {0x80560000u, 0x805c0000u};
constexpr uint32_t CHAIN_TIMECODE_LIVE_MON_BASE = 0x80620000u;
constexpr uint32_t CHAIN_AUDIO_BASE = 0x804c0000u;
constexpr uint32_t CHAIN_AUDIO_CHANNEL_BASE[3] = {0x80460000u, 0x80480000u, 0x804a0000u};
constexpr uint32_t CHAIN_VIDBUF_WIDTH = 1936;
constexpr uint32_t CHAIN_VIDBUF_HEIGHT = 1088;

// System-control registers.
constexpr uint32_t SYSCTRL_BLOCK_RESET = 0x804e0008u;   // all ones: pipeline blocks held in reset
constexpr uint32_t SYSCTRL_OUT_CLK_READY = 0x804e00fcu;
constexpr uint32_t SYSCTRL_PIPELINE_RUN = 0x804e010cu;
// Genlock enable of an SDI output, at its block base.
constexpr uint32_t VOUT_GENLOCK_ENABLE = 0x13cu;

// ISP events the chains take.
constexpr uint32_t ISP_EVENT_WB_DONE = 4;
constexpr uint32_t ISP_EVENT_HIST_DONE = 15;
constexpr uint32_t ISP_EVENT_EXPOSURE_DONE = 18;

// Waits of the reconfiguration.
constexpr uint32_t CHAIN_PLL_POLL_MS = 100;
constexpr uint32_t CHAIN_PLL_POLLS = 50;
// A re-lock that left the genlock error set is not retried sooner.
constexpr uint32_t CHAIN_RELOCK_RETRY_MS = 1000;
constexpr uint32_t CHAIN_DEBOUNCE_MS = 100;
// Longest period the u32 tick clock can measure.
constexpr uint32_t CHAIN_MAX_PERIOD_MS = 42949;

constexpr uint32_t GENLOCK_TEXT_ID = 30;

int chain_init();
int chain_set_flip(uint8_t flip);
int chain_stop(int quiet);
int chain_terminate(int quiet);
int chain_handle_state();
int chain_display_update_genlock_status();
int chain_pause_isp_interrupts();
int chain_resume_isp_interrupts();
// Back to the state of a fresh start (tests).
void chain_reset_state();
