// Video-mode, frame-rate and genlock lookups at and just outside their
// ranges, and one timing-generator row per frame family checked by hand.
#include <gtest/gtest.h>

#include <vector>

#include "video/video_modes.h"

// Runs three lookups over the same indices. A refused index must leave the output as it was, which
// is why rate and us are zeroed for each case and expected to stay 0. Width and height are not
// reset, so they are compared only on success.
TEST(VideoModes, VideoModeLookupsCoverThreeToThirteen)
{
    uint16_t rate = 0, w = 0, h = 0;
    uint32_t us = 0;
    struct Case {
        uint32_t index;
        int rc;
        uint16_t rate;
        uint32_t us;
    };
    // The exposure limit is one frame time in microseconds, but the rounding varies: 1000000 / 24
    // is cut to 41666 while 1000000 / 60 is rounded up to 16667. Replacing the lookup with a
    // division would break one or the other. Mode 6 is 23.98 but reports 24, and the largest index
    // catches a wrap when 3 is subtracted.
    const Case cases[] = {
        {2, -22, 0, 0},       {3, 0, 30, 33333},    {5, 0, 24, 41666},    {6, 0, 24, 41666},
        {8, 0, 50, 20000},    {10, 0, 60, 16667},   {13, 0, 60, 16667},   {14, -22, 0, 0},
        {0xffffffff, -22, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        rate = 0;
        us = 0;
        EXPECT_EQ(get_framerate_from_vmode(c.index, &rate), c.rc);
        EXPECT_EQ(get_max_exposure_from_vmode(c.index, &us), c.rc);
        EXPECT_EQ(get_resolution_from_vmode(c.index, &w, &h), c.rc);
        EXPECT_EQ(rate, c.rate);
        EXPECT_EQ(us, c.us);
        if (c.rc == 0) {
            EXPECT_EQ(w, 1920);
            EXPECT_EQ(h, 1080);
        }
    }
    EXPECT_EQ(get_framerate_from_vmode(8, nullptr), -14);
    EXPECT_EQ(get_max_exposure_from_vmode(8, nullptr), -14);
    EXPECT_EQ(get_resolution_from_vmode(8, &w, nullptr), -14);
    // Index 99 is out of range too; -14 instead of -22 shows that the pointer is checked first.
    EXPECT_EQ(get_framerate_from_vmode(99, nullptr), -14);
}

TEST(VideoModes, FrameRateIndexLookupsCoverZeroToThirtySeven)
{
    struct Case {
        uint32_t index;
        int rc;
        uint16_t rate;
        uint32_t us;
        uint16_t size_value;
    };
    // The size value drops from 6 to 5 between index 27 (300 frames a second) and index 28 (336),
    // so both sides of the step are checked.
    const Case cases[] = {
        {0, 0, 24, 41666, 6},  {3, 0, 48, 20833, 6},  {27, 0, 300, 3333, 6},
        {28, 0, 336, 2976, 5}, {37, 0, 500, 2000, 5}, {38, -22, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        uint16_t rate = 0, size = 0;
        uint32_t us = 0;
        EXPECT_EQ(get_framerate_from_fps(c.index, &rate), c.rc);
        EXPECT_EQ(get_max_exposure_from_fps(c.index, &us), c.rc);
        EXPECT_EQ(get_framesize_value_from_fps(c.index, &size), c.rc);
        EXPECT_EQ(rate, c.rate);
        EXPECT_EQ(us, c.us);
        EXPECT_EQ(size, c.size_value);
    }
    EXPECT_EQ(get_framerate_from_fps(0, nullptr), -14);
    EXPECT_EQ(get_max_exposure_from_fps(0, nullptr), -14);
    EXPECT_EQ(get_framesize_value_from_fps(0, nullptr), -14);

    uint8_t index = 99;
    EXPECT_EQ(get_fps_from_framerate(500, &index), 0);
    EXPECT_EQ(index, 37);
    EXPECT_EQ(get_fps_from_framerate(24, &index), 0);
    EXPECT_EQ(index, 0);
    // The reverse lookup needs an exact rate. No row has 31, so the call fails and the preset 99
    // must survive.
    index = 99;
    EXPECT_EQ(get_fps_from_framerate(31, &index), -22);
    EXPECT_EQ(index, 99);
    EXPECT_EQ(get_fps_from_framerate(500, nullptr), -14);
    // Most rows run the sensor at 74.25 MHz.
    unsigned at_7425 = 0;
    for (const video_timing_sensor_itf& r : video_timings_sensor_itf)
        at_7425 += static_cast<uint32_t>(r.rate) * r.frame_length * r.line_length == 74250000u;
    // Indices 0 to 37 make 38 rates and 19 is half of them, so the check asks for a real majority
    // without fixing which rows differ.
    EXPECT_GT(at_7425, 19u);
}

// Sweeps each predicate over 0 to 16 and compares the whole set of hits, so a wrongly added value
// fails as surely as a missing one.
TEST(VideoModes, GenlockAndScanLookups)
{
    std::vector<uint32_t> interlaced, fractional, progressive;
    for (uint32_t g = 0; g <= 16; ++g) {
        if (gmode_is_interlaced(g))
            interlaced.push_back(g);
        if (gmode_is_fractional(g))
            fractional.push_back(g);
        if (vmode_is_progressive(g))
            progressive.push_back(g);
    }
    EXPECT_EQ(interlaced, (std::vector<uint32_t>{0, 2, 11, 12, 13}));
    EXPECT_EQ(fractional, (std::vector<uint32_t>{0, 1, 7, 8, 13, 14}));
    // Only modes 10, 11 and 12 are left out. Numbers that are no video mode, such as 0 or 14, also
    // count as progressive, so callers must check the range themselves.
    EXPECT_EQ(progressive, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 14, 15, 16}));
    // Modes 9, 8 and 13 map to their interlaced partners 10, 11 and 12. Any other number here
    // comes back unchanged, even -1 and 14, so the result is no proof of a valid mode.
    const int interlaced_of[][2] = {{9, 10}, {8, 11}, {13, 12}, {10, 10}, {11, 11}, {12, 12}, {3, 3}, {-1, -1}, {14, 14}};
    for (const auto& c : interlaced_of)
        EXPECT_EQ(get_interlaced_vmode(c[0]), c[1]) << c[0];
}

// Word 0 holds flags: bit 0 for progressive and bit 8 for a fractional rate, so 23.98 progressive
// has 0x0101 and 1080i50 has 0. Word 11 is the line length less the 1920 active pixels, for
// example 2200 - 1920 = 280.
TEST(VideoModes, OneTimingRowPerFamily)
{
    // 1080p30 (family 30/60), by hand.
    const uint16_t p30[27] = {0x0001, 1125, 2200, 88, 132, 1, 6, 88, 88, 42, 1121, 280, 2200, 1, 1121,
                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // 1080i50 (family 25/50).
    const uint16_t i50[27] = {0x0000, 1125, 2640, 528, 572, 1, 6, 528, 528, 21, 560, 720, 2640, 1, 1123,
                              528, 528, 562, 1124, 563, 568, 1848, 1848, 584, 1123, 720, 2640};
    // 1080p23.98 (family 24, fractional).
    const uint16_t p2398[27] = {0x0101, 1125, 2750, 638, 682, 1, 6, 638, 638, 42, 1121, 830, 2750, 1, 1121,
                                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const struct {
        uint32_t index;
        const uint16_t* row;
    } cases[] = {{3, p30}, {11, i50}, {6, p2398}};
    for (const auto& c : cases)
        for (int k = 0; k < 27; ++k)
            EXPECT_EQ(video_timings_video_out.row[c.index - 3][k], c.row[k]) << c.index << " word " << k;
    // 1080i59.94: interlaced and fractional.
    EXPECT_EQ(video_timings_video_out.row[12 - 3][0], 0x0100);
    // In an interlaced row this word is the sync start moved by half a line: 88 plus half of 2200.
    // For 1080i50 the same sum is 528 + 1320 = 1848.
    EXPECT_EQ(video_timings_video_out.row[12 - 3][21], 88 + 1100);
}

// These tables start at mode 3, so an index is the mode less 3. The vertical offsets are single
// constants for all modes, except for black burst, which has one per mode.
TEST(VideoModes, SdiFramingAndGenlockOffsets)
{
    EXPECT_EQ(sdi_timings[4 - 3].vpid, 0x0120C585u);
    EXPECT_EQ(sdi_timings[13 - 3].vpid, 0x0180CA89u);
    EXPECT_EQ(sdi_timings[10 - 3].f0, 1123);
    EXPECT_EQ(sdi_timings[10 - 3].f7, 584);
    EXPECT_EQ(sdi_timings[5 - 3].total_samples, 2750);
    EXPECT_EQ(genlock_offset_horizontal[0], -306);
    EXPECT_EQ(genlock_offset_horizontal[10], -312);
    EXPECT_EQ(genlock_offset_horizontal_crosslock_black_burst[8], 1187);
    EXPECT_EQ(genlock_offset_horizontal_crosslock_int_to_prog[8], -668);
    EXPECT_EQ(genlock_offset_horizontal_crosslock_prog_to_int[5], -751);
    EXPECT_EQ(genlock_offset_vertical_crosslock_black_burst[10], -16);
    EXPECT_EQ(genlock_offset_vertical, -5);
    EXPECT_EQ(genlock_offset_vertical_crosslock_int_to_prog, -3);
    EXPECT_EQ(genlock_offset_vertical_crosslock_prog_to_int, -8);
}
