/*
 * Holds the sensor's colour profiles, one table per calibration, and answers the queries that the
 * sensor's isi_device record points to. A lookup first picks the table from the calibration byte
 * in the core settings and then the row by index. The tables are constant, so callers share them
 * and get pointers instead of copies.
 */
#include "sensor/imx_profiles.h"

#include "base/errors.h"
#include "settings/settings.h"

// Until the sensor's calibration data exist, every profile of a calibration
// uses that calibration's D65 matrix; names, temperatures, white references
// and gains are the calibrated ones.
#define D65_FILTER_0 {6295, -2657, 458, -657, 5312, -559, 904, -2817, 6009}
#define D65_FILTER_1 {6477, -2727, 346, -555, 5246, -595, 857, -2871, 6110}

// Rows are picked by position, so each row's leading number must equal its place in the table.
// They run from the warmest light, 2800, to the coldest, 10000.
const color_profile IMX421_profiles_filter_0[IMX_NUM_PROFILES] = {
    {0, 2800, "Tungsten 2800", {943, 727, 210}, {256, 270, 1023}, D65_FILTER_0, {0, 0, 0}},
    {1, 3200, "Tungsten 3200", {793, 662, 208}, {256, 256, 912}, D65_FILTER_0, {0, 0, 0}},
    {2, 4200, "TL84", {740, 749, 294}, {317, 256, 626}, D65_FILTER_0, {0, 0, 0}},
    {3, 5000, "Flash", {695, 807, 363}, {362, 256, 528}, D65_FILTER_0, {0, 0, 0}},
    {4, 5500, "D55", {649, 832, 409}, {402, 256, 471}, D65_FILTER_0, {0, 0, 0}},
    {5, 6000, "D60", {639, 844, 430}, {417, 256, 448}, D65_FILTER_0, {0, 0, 0}},
    {6, 6500, "D65", {623, 848, 451}, {430, 256, 436}, D65_FILTER_0, {0, 0, 0}},
    {7, 7500, "Shady", {617, 870, 491}, {451, 256, 407}, D65_FILTER_0, {0, 0, 0}},
    {8, 8500, "Cloudy", {581, 857, 516}, {476, 256, 385}, D65_FILTER_0, {0, 0, 0}},
    {9, 10000, "Blue Sky", {559, 877, 573}, {509, 256, 357}, D65_FILTER_0, {0, 0, 0}},
};

// Keeps the same lights in the same order as the other table, so an index means the same light
// under either calibration.
const color_profile IMX421_profiles_filter_1[IMX_NUM_PROFILES] = {
    {0, 2800, "Tungsten 2800", {391, 430, 101}, {300, 256, 918}, D65_FILTER_1, {0, 0, 0}},
    {1, 3200, "Tungsten 3200", {323, 388, 99}, {316, 256, 853}, D65_FILTER_1, {0, 0, 0}},
    {2, 4200, "TL84", {318, 475, 182}, {391, 256, 602}, D65_FILTER_1, {0, 0, 0}},
    {3, 5000, "Flash", {296, 514, 240}, {453, 256, 510}, D65_FILTER_1, {0, 0, 0}},
    {4, 5500, "D55", {275, 535, 277}, {495, 256, 465}, D65_FILTER_1, {0, 0, 0}},
    {5, 6000, "D60", {276, 557, 300}, {518, 256, 442}, D65_FILTER_1, {0, 0, 0}},
    {6, 6500, "D65", {267, 553, 313}, {527, 256, 427}, D65_FILTER_1, {0, 0, 0}},
    {7, 7500, "Shady", {264, 572, 347}, {555, 256, 402}, D65_FILTER_1, {0, 0, 0}},
    {8, 8500, "Cloudy", {249, 567, 365}, {582, 256, 380}, D65_FILTER_1, {0, 0, 0}},
    {9, 10000, "Blue Sky", {236, 578, 404}, {625, 256, 353}, D65_FILTER_1, {0, 0, 0}},
};

namespace {
// A stored calibration byte other than 0 or 1 would index past the two
// tables: it selects calibration 0 (the stored byte stays as it is).
const color_profile* selected_profiles()
{
    // The setting is read on each call, so a new calibration counts from the next lookup. A
    // pointer handed out earlier still refers to the old table.
    return g_core_settings.calibration_profile == 1 ? IMX421_profiles_filter_1 : IMX421_profiles_filter_0;
}
} // namespace

int imx_get_num_calibration()
{
    return IMX_NUM_CALIBRATIONS;
}

int imx_get_num_profiles()
{
    return IMX_NUM_PROFILES;
}

int imx_get_default_profile()
{
    return IMX_DEFAULT_PROFILE;
}

// Hands out a pointer into a constant table, valid for the whole run and not to be freed. Index 6
// under calibration 1 gives the D65 row starting with white reference 267. On an error out is not
// written.
int imx_get_profile(int index, const color_profile** out)
{
    if (out == nullptr || index < 0 || index >= IMX_NUM_PROFILES)
        return -FW_EINVAL;
    *out = &selected_profiles()[index];
    return 0;
}
