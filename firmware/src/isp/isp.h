#pragma once
// ISP calls of the colour settings. The ISP driver's context is its own.

#include <cstdint>

struct isp_ctx;

constexpr int ISP_COLOR_SPACE_BT709 = 0;
constexpr int ISP_COLOR_SPACE_BT2020 = 1;

extern const int16_t color_conv_rec709[9];
extern const int16_t color_conv_rec2020[9];

// The RGB-to-YCbCr matrix of a colour space; -22 for another space.
int isp_get_color_conv_matrix_for_color_space(uint32_t color_space, int16_t* out);

int isp_set_wb_gains(isp_ctx* ctx, uint16_t red, uint16_t green, uint16_t blue);
int isp_set_color_correction(isp_ctx* ctx, const int32_t* matrix);
int isp_set_color_correction_offset(isp_ctx* ctx, const int16_t* offsets);
// direction 0: BT.709 to BT.2020 primaries, 1: back.
int isp_convert_color_correction_matrix(const int32_t* src, int32_t* dst, uint32_t direction);
int isp_invert_color_correction(const int32_t* matrix, int32_t* out);
int isp_lsc_calculate_lut(isp_ctx* ctx, float strength, float offset, float slope);
