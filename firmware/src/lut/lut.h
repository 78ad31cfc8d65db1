#pragma once
// RGB look-up tables behind each chain's ISP: one table per colour with 128
// or 1024 entries at non-uniform input positions (fine in the shadows),
// filled from sample curves, a fast gamma or a fixed transfer curve.
// Main loop only.

#include <cstddef>
#include <cstdint>

#include "lut/lut_curves.h"
#include "maths/maths.h"

// The sample-curve record as the chain settings hold it: the splines borrow
// its x and y where they lie.
static_assert(sizeof(lut_sample_curve) == 100, "sample curve record is 100 bytes");
static_assert(offsetof(lut_sample_curve, x) == 4 && offsetof(lut_sample_curve, y) == 52,
              "sample curve layout");

// Offsets in the LUT block (chain's ISP block + 0x10000).
constexpr uint32_t LUT_BLOCK_OFFSET = 0x10000;
constexpr uint32_t LUT_WINDOW_SIZE = 0x1000;   // red, green, blue, all colours
constexpr uint32_t LUT_CONTROL = 0x4000;
constexpr uint32_t LUT_CONTROL_ENABLE = 1u << 0;
constexpr uint32_t LUT_CONTROL_HIGH_RES = 1u << 1;
constexpr uint16_t LUT_SIZE_NORMAL = 128;
constexpr uint16_t LUT_SIZE_HIGH = 1024;
constexpr uint32_t LUT_COMPONENT_ALL = 3;      // write only
constexpr uint32_t LUT_COMPONENT_MASTER = 3;   // spline index of the master curve
constexpr uint32_t LUT_RUN = 16;                // entries per register run

struct lut_ctx {
    uint32_t base;
    uint8_t initialised;
    uint16_t size;
    sm_cubic_spline spline[4];   // 0 red, 1 green, 2 blue, 3 master
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(lut_ctx) == 824, "LUT context is 824 bytes on the core");
#endif

// Input positions of the entries of one resolution (constant data).
struct lut_segments {
    uint32_t count;
    uint32_t first_position[5];
    uint32_t last_position[5];
    uint16_t spacing[5];
    uint16_t first_index[5];
    uint32_t full_scale;
};
static_assert(sizeof(lut_segments) == 68, "segment table is 68 bytes");
static_assert(offsetof(lut_segments, last_position) == 24, "segment table layout");
static_assert(offsetof(lut_segments, spacing) == 44, "segment table layout");
static_assert(offsetof(lut_segments, first_index) == 54, "segment table layout");
static_assert(offsetof(lut_segments, full_scale) == 64, "segment table layout");

extern const lut_segments lut_segments_normal_resolution;
extern const lut_segments lut_segments_high_resolution;

int lut_init(uint32_t index, uint32_t isp_block, lut_ctx** out);
int lut_release(lut_ctx* ctx);
int lut_enable(lut_ctx* ctx, uint8_t on);
int lut_get_enable(lut_ctx* ctx, uint8_t* out);
int lut_high_resolution(lut_ctx* ctx, uint8_t on);
int lut_get_high_resolution(lut_ctx* ctx, uint8_t* out);
int lut_get_size(lut_ctx* ctx, uint16_t* out);
int lut_read_values(lut_ctx* ctx, uint32_t component, uint32_t start, uint32_t* values, uint32_t count);
int lut_write_values(lut_ctx* ctx, uint32_t component, uint32_t start, const uint32_t* values,
                     uint32_t count);
// Input position of entry i of a table of `size` entries; -22 for i >= size.
int lut_node_position(uint16_t size, uint32_t i, uint32_t* out);

// The spline borrows the record's x and y (sorted in place): the record must
// stay where it is and unchanged while the table is built from it.
int lut_init_interpolate(lut_ctx* ctx, uint32_t component, lut_sample_curve* curve);
// Builds colour `component` from the master and colour splines (1024
// entries); a non-zero skip changes nothing.
int lut_interpolate(lut_ctx* ctx, uint32_t component, uint8_t skip);
// Mode 1 only: BT.709-style curve of gamma 1.1..3.0 with a linear toe, 128 entries.
int lut_fast_gamma(lut_ctx* ctx, uint8_t mode, float gamma);
// Mode 2 only: 0 BT.709 (128 entries), 1 PQ (parameter: peak cd/m2, at most
// 10000), 2 HLG, 3 S-Log3 (parameter: master gain dB, -6..12), 1024 entries.
int lut_fixed(lut_ctx* ctx, uint8_t mode, uint8_t curve, int32_t parameter);
