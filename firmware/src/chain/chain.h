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
