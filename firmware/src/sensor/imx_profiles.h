#pragma once
// Colour profiles of the IMX421: two calibrations (colour filters) of ten
// profiles each, chosen by the calibration byte of the core settings.

#include <cstdint>

struct color_profile {
    uint16_t id;
    uint16_t temperature;           // kelvin
    char name[20];
    uint16_t white_ref[3];          // red, green, blue
    uint16_t gains[3];              // preset white-balance gains, 256 = 1.0
    int32_t matrix[9];              // Q12, row-major, rows sum to 4096
    int16_t offsets[3];
};

constexpr int IMX_NUM_CALIBRATIONS = 2;
constexpr int IMX_NUM_PROFILES = 10;
constexpr int IMX_DEFAULT_PROFILE = 6;  // D65

extern const color_profile IMX421_profiles_filter_0[IMX_NUM_PROFILES];
extern const color_profile IMX421_profiles_filter_1[IMX_NUM_PROFILES];

int imx_get_num_calibration();
int imx_get_num_profiles();
int imx_get_default_profile();
// -22 for an index not below the number of profiles or a null output.
int imx_get_profile(int index, const color_profile** out);
