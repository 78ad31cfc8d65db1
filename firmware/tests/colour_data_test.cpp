// Constant colour data of the factory defaults: the sensor's colour
// profiles, the default LUT curves and the RGB-to-YCbCr matrices.
#include <gtest/gtest.h>

#include <cstring>

#include "isp/isp.h"
#include "lut/lut_curves.h"
#include "maths/maths.h"
#include "sensor/imx_profiles.h"
#include "settings/settings.h"

// Pins the constant colour tables, and the integer arithmetic built on them, to exact known
// values. Profiles are reached through imx_get_profile, which follows the calibration byte in the
// global g_core_settings, and also directly as arrays. The curve and matrix tests let the
// functions fill caller-owned buffers and compare the contents. Correction matrices are fixed
// point with 4096 as 1.0, and bad arguments must return -22.
TEST(ColourProfiles, CalibrationSelectsTheTableAndOtherBytesMeanZero)
{
    EXPECT_EQ(imx_get_num_calibration(), 2);
    EXPECT_EQ(imx_get_num_profiles(), 10);
    EXPECT_EQ(imx_get_default_profile(), 6);
    const struct {
        uint8_t calibration;
        uint16_t d65_red_gain;
        int32_t d65_m0;
    } cases[] = {{0, 430, 6295}, {1, 527, 6477}, {2, 430, 6295}, {5, 430, 6295}, {255, 430, 6295}};
    for (const auto& c : cases) {
        g_core_settings.calibration_profile = c.calibration;
        const color_profile* p = nullptr;
        ASSERT_EQ(imx_get_profile(6, &p), 0);
        EXPECT_STREQ(p->name, "D65");
        EXPECT_EQ(p->gains[0], c.d65_red_gain) << int(c.calibration);
        EXPECT_EQ(p->matrix[0], c.d65_m0) << int(c.calibration);
    }
    // The setting is global, so the last case's 255 would otherwise stay in force for later tests.
    g_core_settings.calibration_profile = 0;
    const color_profile* p = nullptr;
    // Valid indices run from 0 to 9, so 10 is the first one past the end.
    EXPECT_EQ(imx_get_profile(10, &p), -22);
    EXPECT_EQ(imx_get_profile(-1, &p), -22);
    EXPECT_EQ(imx_get_profile(0, nullptr), -22);
    // The failed calls must leave the caller's pointer as it was.
    EXPECT_EQ(p, nullptr);
}

TEST(ColourProfiles, EveryMatrixRowSumsToOne)
{
    for (const color_profile* table : {IMX421_profiles_filter_0, IMX421_profiles_filter_1})
        for (int i = 0; i < IMX_NUM_PROFILES; ++i) {
            EXPECT_EQ(table[i].id, i);
            // A row sum of 4096 keeps neutral colours neutral: an input of (v, v, v) comes out as
            // v * 4096 / 4096 = v in each channel.
            for (int r = 0; r < 3; ++r)
                EXPECT_EQ(table[i].matrix[3 * r] + table[i].matrix[3 * r + 1] + table[i].matrix[3 * r + 2], 4096)
                    << table[i].name << " row " << r;
            char name[20];
            memcpy(name, table[i].name, sizeof name);
            for (size_t k = strlen(name); k < sizeof name; ++k)
                EXPECT_EQ(name[k], 0);   // filled with NUL
        }
    EXPECT_EQ(IMX421_profiles_filter_1[0].temperature, 2800);
    EXPECT_EQ(IMX421_profiles_filter_1[9].white_ref[2], 404);
}

namespace {
void scribble(lut_sample_curve& c)
{
    // A nonzero pattern in every field exposes any field the init function forgets to write.
    c.count = c.reserved = 0x5a5a;
    for (int i = 0; i < 24; ++i)
        c.x[i] = c.y[i] = 0x5a5a;
}
} // namespace

TEST(LutCurves, GammaAndLinearSampleCurves)
{
    lut_sample_curve c;
    scribble(c);
    ASSERT_EQ(lut_init_linear(&c), 0);
    EXPECT_EQ(c.count, 2);
    EXPECT_EQ(c.reserved, 0);
    EXPECT_EQ(c.x[1], 65535);
    EXPECT_EQ(c.y[1], 65535);
    for (int i = 2; i < 24; ++i)
        EXPECT_EQ(c.x[i] | c.y[i], 0);
    EXPECT_EQ(c.x[0] | c.y[0], 0);

    scribble(c);
    ASSERT_EQ(lut_init_gamma(&c, 18, 4500, 0, 1099, 450, -99), 0);
    EXPECT_EQ(c.count, 24);
    EXPECT_EQ(c.reserved, 0);
    EXPECT_EQ(c.x[1], 496);
    EXPECT_EQ(c.x[23], 65535);
    // Each output must equal sm_gamma at the curve's own x, so the sample points can be spaced
    // unevenly without changing this check.
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(c.y[i], sm_gamma(c.x[i], 18, 4500, 0, 1099, 450, -99, 1000, 16, 16)) << i;
    EXPECT_EQ(c.y[0], 0);
    EXPECT_GT(c.y[23], 65000);

    EXPECT_EQ(lut_init_gamma(nullptr, 18, 4500, 0, 1099, 450, -99), -22);
    EXPECT_EQ(lut_init_linear(nullptr), -22);
}

TEST(ColourConversion, StandardMatrixOfEachColourSpace)
{
    int16_t m[9] = {};
    ASSERT_EQ(isp_get_color_conv_matrix_for_color_space(0, m), 0);
    // The luma row 871 + 2929 + 296 adds up to 4096, so full white gives full luma.
    const int16_t bt709[9] = {871, 2929, 296, -468, -1578, 2048, 2048, -1859, -187};
    EXPECT_EQ(memcmp(m, bt709, sizeof m), 0);
    ASSERT_EQ(isp_get_color_conv_matrix_for_color_space(1, m), 0);
    const int16_t bt2020[9] = {1076, 2777, 243, -571, -1475, 2048, 2048, -1882, -164};
    EXPECT_EQ(memcmp(m, bt2020, sizeof m), 0);
    EXPECT_EQ(isp_get_color_conv_matrix_for_color_space(2, m), -22);
    EXPECT_EQ(isp_get_color_conv_matrix_for_color_space(0, nullptr), -22);
}

TEST(ColourConversion, CorrectionMatrixArithmetic)
{
    const int32_t identity[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    int32_t out[9];
    ASSERT_EQ(isp_invert_color_correction(identity, out), 0);
    EXPECT_EQ(memcmp(out, identity, sizeof out), 0);
    // An all-zero matrix has determinant 0 and therefore no inverse.
    const int32_t singular[9] = {};
    EXPECT_EQ(isp_invert_color_correction(singular, out), -22);
    // Converting the identity gives the conversion table itself.
    ASSERT_EQ(isp_convert_color_correction_matrix(identity, out, 0), 0);
    // Each row again sums to 4096, for example 2631 + 1320 + 145, so white survives the change of
    // colour space.
    const int32_t to2020[9] = {2631, 1320, 145, 255, 3836, 5, 26, 290, 3780};
    EXPECT_EQ(memcmp(out, to2020, sizeof out), 0);
    EXPECT_EQ(isp_convert_color_correction_matrix(identity, out, 2), -22);
    // 32767 is just under 8.0 at this scale; such entries must fail with -139, distinct from the
    // -22 for an unknown colour space.
    const int32_t big[9] = {32767, 32767, 32767, 0, 4096, 0, 0, 0, 4096};
    EXPECT_EQ(isp_convert_color_correction_matrix(big, out, 1), -139);
}
