#pragma once
// SDI output calls of the settings.

#include <cstdint>

struct vout_ctx;

int vout_set_vpid(vout_ctx* out, uint8_t vmode, uint8_t color_space, uint8_t lut_mode,
                  uint8_t fixed_curve, int16_t sdi_range);
