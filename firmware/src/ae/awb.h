#pragma once
// Auto white balance of both processing chains: the ISP's white-balance
// result turned into smoothed gains, the measurement set-up, and the XYZ
// conversion the hidden queries print.

#include <cstdint>

struct chain_ctx;

constexpr uint32_t AWB_RING = 16;
constexpr uint16_t AWB_GAIN_MIN = 4;
constexpr uint16_t AWB_GAIN_MAX = 4095;

extern const int32_t rgb709_to_xyz[9];
extern const int32_t rgb2020_to_xyz[9];

// Copies the chain's running gains out; -22 for a null pointer.
int chain_awb(chain_ctx* chain, uint16_t* red, uint16_t* green, uint16_t* blue);
// The conversion matrix of the system's colour space (0 BT.709, 1 BT.2020).
const int32_t* awb_xyz_matrix();
// X, Y, Z of the chain's last good sensor-side means.
void awb_xyz(const chain_ctx* chain, int32_t* x, int32_t* y, int32_t* z);
// Forget the low-pass rings (tests).
void awb_reset_rings();
