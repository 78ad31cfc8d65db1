#pragma once
// SDI output blocks (live, playback, live monitor): timing generator, SDI
// framing with the payload identifier, clip levels and test pattern.

#include <cstdint>

struct vout_ctx {
    uint32_t base;
};

constexpr uint32_t VOUT_CONTROL = 0x100;
constexpr uint32_t VOUT_PAYLOAD_ID = 0x0A0;

vout_ctx* vout_instance(uint32_t output);   // 0, 1 the chains, 2 live monitor

int vout_init(vout_ctx* out, uint32_t base);
int vout_set_config(vout_ctx* out, uint8_t vmode);
int vout_set_input_clock_stable(vout_ctx* out, uint8_t on);
int vout_set_vmode(vout_ctx* out, uint8_t vmode);
int vout_set_vpid(vout_ctx* out, uint8_t vmode, uint8_t color_space, uint8_t lut_mode, uint8_t fixed_curve,
                  int16_t sdi_range);
int vout_sdi_set_ranges(vout_ctx* out, int16_t full_range, int8_t white, int8_t black);
int vout_set_test_pattern(vout_ctx* out, uint8_t pattern);
int vout_set_tpg_start(vout_ctx* out, uint8_t start);
