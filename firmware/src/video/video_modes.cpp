/*
 * Holds the timing tables for the SDI output modes and sensor frame rates, and the lookups that
 * read them. Tables by output mode start at VMODE_FIRST, so their entry is the mode number less
 * that constant; the sensor table is indexed from 0. The generator rows are calculated at compile
 * time from a few line formats, and the other tables are written out. The lookups that fill a
 * pointer return 0 or a negative error code and write their result only on success. The data is
 * constant, so there is no set-up call and no order to keep.
 */
#include "video/video_modes.h"

#include "base/core_arith.h"
#include "base/errors.h"

namespace {

struct vmode_info {
    uint16_t rate;
    uint32_t max_exposure;   // us
};

// The first entry is mode 3. Interlaced modes give fields per second, so mode 11 has 50 and an
// exposure limit of one field. Fractional modes carry the rounded rate: mode 6 has 24.
constexpr vmode_info vmodes[VMODE_COUNT] = {
    {30, 33333}, {25, 40000}, {24, 41666}, {24, 41666}, {30, 33333}, {50, 20000},
    {60, 16667}, {60, 16667}, {50, 20000}, {60, 16667}, {60, 16667},
};

constexpr bool vmode_fractional(uint32_t index)
{
    return index == 6 || index == 7 || index == 12 || index == 13;
}

constexpr bool vmode_interlaced(uint32_t index)
{
    return index == 10 || index == 11 || index == 12;
}

// The timing generator rows follow from three frame families: total
// samples per line, sync start, active start.
struct family {
    uint16_t h;
    uint16_t s;
    uint16_t a;
};

// At 1125 lines the families give one sample rate: 2640 at 25 frames, 2750 at 24 and 2200 at 30
// each make 74250000 samples per second. In each family a equals h - 1920, so the active samples
// end with the line.
constexpr family family_of(uint32_t index)
{
    return index == 4 || index == 8 || index == 11 ? family{2640, 528, 720}
           : index == 5 || index == 6             ? family{2750, 638, 830}
                                                  : family{2200, 88, 280};
}

// Word 0 holds the flags: low byte 1 for progressive, 0x100 for fractional. Words 1 to 14 describe
// the frame or first field, and words 15 to 26 the second field; these stay 0 in progressive rows
// because the table starts zeroed.
constexpr video_out_rows build_video_out()
{
    video_out_rows t{};
    for (uint32_t i = 0; i < VMODE_COUNT; ++i) {
        const uint32_t index = VMODE_FIRST + i;
        const family f = family_of(index);
        const bool interlaced = vmode_interlaced(index);
        uint16_t* r = t.row[i];
        r[0] = static_cast<uint16_t>((interlaced ? 0 : 1) | (vmode_fractional(index) ? 0x100 : 0));
        const uint16_t first[14] = {1125, f.h, f.s, static_cast<uint16_t>(f.s + 44), 1, 6, f.s, f.s,
                                    static_cast<uint16_t>(interlaced ? 21 : 42),
                                    static_cast<uint16_t>(interlaced ? 560 : 1121), f.a, f.h, 1,
                                    static_cast<uint16_t>(interlaced ? 1123 : 1121)};
        for (uint32_t k = 0; k < 14; ++k)
            r[1 + k] = first[k];
        if (interlaced) {
            // The second field is offset by half a line: mode 11 gives 528 + 1320 = 1848.
            const uint16_t half = static_cast<uint16_t>(f.s + f.h / 2);
            const uint16_t second[12] = {f.s, f.s, 562, 1124, 563, 568, half, half, 584, 1123, f.a, f.h};
            for (uint32_t k = 0; k < 12; ++k)
                r[15 + k] = second[k];
        }
    }
    return t;
}

} // namespace

// A row's position is its frame-rate index, so inserting a row renumbers the later ones. The rates
// are unique and rising, from 24 at index 0 to 500 at index 37.
const video_timing_sensor_itf video_timings_sensor_itf[FPS_INDEX_COUNT] = {
    {24, 12, 6, 1250, 2475},  {25, 12, 6, 1200, 2475},  {30, 12, 6, 1250, 1980},
    {48, 12, 6, 1375, 1125},  {50, 12, 6, 1250, 1188},  {60, 12, 6, 1250, 990},
    {72, 12, 6, 1250, 825},   {75, 12, 6, 1200, 825},   {90, 12, 6, 1250, 660},
    {96, 12, 6, 1225, 640},   {100, 12, 6, 1250, 594},  {120, 12, 6, 1250, 495},
    {125, 12, 6, 1200, 495},  {144, 12, 6, 1375, 375},  {150, 12, 6, 1250, 396},
    {168, 12, 6, 1280, 350},  {175, 12, 6, 1280, 336},  {180, 12, 6, 1250, 330},
    {192, 12, 6, 1225, 320},  {200, 12, 6, 1250, 297},  {210, 12, 6, 1280, 280},
    {216, 12, 6, 1250, 275},  {225, 12, 6, 1200, 275},  {240, 12, 6, 1375, 225},
    {250, 12, 6, 1188, 250},  {270, 12, 6, 1250, 220},  {288, 12, 6, 1250, 208},
    {300, 12, 6, 1200, 208},  {336, 10, 5, 1280, 175},  {350, 10, 5, 1280, 168},
    {360, 10, 5, 1250, 165},  {384, 10, 5, 1250, 156},  {400, 10, 5, 1375, 135},
    {420, 10, 5, 1280, 140},  {432, 10, 5, 1300, 132},  {450, 10, 5, 1250, 132},
    {480, 10, 5, 1190, 132},  {500, 10, 5, 1174, 130},
};

// The line and sample totals have to agree with family_of: the genlock phase is calculated from
// this table, while the generator runs from the built rows.
const sdi_timing sdi_timings[VMODE_COUNT] = {
    {1121, 1920, 1125, 2200, 42, 0, 0, 0, 0x0120C785u},
    {1121, 1920, 1125, 2640, 42, 0, 0, 0, 0x0120C585u},
    {1121, 1920, 1125, 2750, 42, 0, 0, 0, 0x0120C385u},
    {1121, 1920, 1125, 2750, 42, 0, 0, 0, 0x0120C285u},
    {1121, 1920, 1125, 2200, 42, 0, 0, 0, 0x0120C685u},
    {1121, 1920, 1125, 2640, 42, 0, 0, 0, 0x0180C989u},
    {1121, 1920, 1125, 2200, 42, 0, 0, 0, 0x0180CB89u},
    {1123, 1920, 1125, 2200, 21, 563, 560, 584, 0x01200785u},
    {1123, 1920, 1125, 2640, 21, 563, 560, 584, 0x01200585u},
    {1123, 1920, 1125, 2200, 21, 563, 560, 584, 0x01200685u},
    {1121, 1920, 1125, 2200, 42, 0, 0, 0, 0x0180CA89u},
};

// Built by the compiler: constant data, no start-up code.
constexpr video_out_rows video_timings_video_out = build_video_out();

const int16_t genlock_offset_horizontal[VMODE_COUNT] = {-306, -747, -856, -857, -306, -750,
                                                       -311, 874,  655,  873,  -312};
const int16_t genlock_offset_horizontal_crosslock_black_burst[VMODE_COUNT] = {0, 0,    0, 0,   0,  367,
                                                                            0, 0, 1187, 887, -234};
// Used for interlaced outputs on a progressive reference, so just modes 10 to 12 have values.
const int16_t genlock_offset_horizontal_crosslock_int_to_prog[VMODE_COUNT] = {0,    0,    0,    0, 0, 0,
                                                                            0, -227, -668, -228, 0};
// Used for progressive outputs on an interlaced reference; modes 8, 9 and 13 have values, and
// modes 3 to 7 get no horizontal correction.
const int16_t genlock_offset_horizontal_crosslock_prog_to_int[VMODE_COUNT] = {0, 0, 0, 0, 0, -751,
                                                                            -313, 0, 0, 0, -313};
const int16_t genlock_offset_vertical_crosslock_black_burst[VMODE_COUNT] = {0, 0,  0,  0,  0, -14,
                                                                          0, 0, -8, -9, -16};
const int16_t genlock_offset_vertical = -5;
const int16_t genlock_offset_vertical_crosslock_int_to_prog = -3;
const int16_t genlock_offset_vertical_crosslock_prog_to_int = -8;

// These stop the build if the first mode number, the flag layout or the word order shifts.
static_assert(video_timings_video_out.row[0][0] == 0x0001, "1080p30: progressive, integer rate");
static_assert(video_timings_video_out.row[9][0] == 0x0100, "1080i59.94: interlaced, fractional");
static_assert(video_timings_video_out.row[8][21] == 528 + 2640 / 2, "1080i50 second-field half line");

namespace {
bool vmode_valid(uint32_t index)
{
    return index >= VMODE_FIRST && index <= VMODE_LAST;
}
} // namespace

int get_framerate_from_vmode(uint32_t index, uint16_t* rate)
{
    if (rate == nullptr)
        return -FW_EFAULT;
    if (!vmode_valid(index))
        return -FW_EINVAL;
    *rate = vmodes[index - VMODE_FIRST].rate;
    return 0;
}

int get_max_exposure_from_vmode(uint32_t index, uint32_t* us)
{
    if (us == nullptr)
        return -FW_EFAULT;
    if (!vmode_valid(index))
        return -FW_EINVAL;
    *us = vmodes[index - VMODE_FIRST].max_exposure;
    return 0;
}

int get_resolution_from_vmode(uint32_t index, uint16_t* width, uint16_t* height)
{
    if (width == nullptr || height == nullptr)
        return -FW_EFAULT;
    if (!vmode_valid(index))
        return -FW_EINVAL;
    *width = 1920;
    *height = 1080;
    return 0;
}

int get_framerate_from_fps(uint32_t index, uint16_t* rate)
{
    if (rate == nullptr)
        return -FW_EFAULT;
    if (index >= FPS_INDEX_COUNT)
        return -FW_EINVAL;
    *rate = video_timings_sensor_itf[index].rate;
    return 0;
}

// The division truncates: 60 frames per second give 16666 us, where the output mode table holds
// 16667.
int get_max_exposure_from_fps(uint32_t index, uint32_t* us)
{
    if (us == nullptr)
        return -FW_EFAULT;
    if (index >= FPS_INDEX_COUNT)
        return -FW_EINVAL;
    *us = div_or_zero(1000000u, static_cast<uint32_t>(video_timings_sensor_itf[index].rate));
    return 0;
}

// Accepts exact rates only: 60 gives index 5, while 59 gives -FW_EINVAL and leaves *index as it
// was.
int get_fps_from_framerate(uint32_t rate, uint8_t* index)
{
    if (index == nullptr)
        return -FW_EFAULT;
    for (uint32_t i = 0; i < FPS_INDEX_COUNT; ++i) {
        if (video_timings_sensor_itf[i].rate == rate) {
            *index = static_cast<uint8_t>(i);
            return 0;
        }
    }
    return -FW_EINVAL;
}

// The value is the sensor-interface word width that vidbuf_set_vmode_fps turns into a code, not a
// picture dimension.
int get_framesize_value_from_fps(uint32_t index, uint16_t* value)
{
    if (value == nullptr)
        return -FW_EFAULT;
    if (index >= FPS_INDEX_COUNT)
        return -FW_EINVAL;
    *value = video_timings_sensor_itf[index].width;
    return 0;
}

// gmodes have their own numbering: 11 to 13 are interlaced here, against 10 to 12 for output
// modes. An unknown gmode gives 0, not an error.
int gmode_is_interlaced(uint32_t gmode)
{
    return gmode == 0 || gmode == 2 || gmode == 11 || gmode == 12 || gmode == 13;
}

int gmode_is_fractional(uint32_t gmode)
{
    return gmode == 0 || gmode == 1 || gmode == 7 || gmode == 8 || gmode == 13 || gmode == 14;
}

// There is no range check, so a number outside the mode list counts as progressive.
int vmode_is_progressive(uint32_t index)
{
    return !vmode_interlaced(index);
}

// Reverses the row choice in vidbuf_set_vmode_fps. A mode without an interlaced form, or one
// already interlaced, comes back unchanged.
int get_interlaced_vmode(int index)
{
    switch (index) {
    case 9: return 10;
    case 8: return 11;
    case 13: return 12;
    default: return index;
    }
}
