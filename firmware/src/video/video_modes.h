#pragma once
// Video modes (output formats 3..13), sensor frame-rate indexes (0..37) and
// genlock reference modes (0..14): their constant tables and lookups.

#include <cstdint>

constexpr uint32_t VMODE_FIRST = 3;
constexpr uint32_t VMODE_LAST = 13;
constexpr uint32_t VMODE_COUNT = VMODE_LAST - VMODE_FIRST + 1;
constexpr uint32_t FPS_INDEX_COUNT = 38;
constexpr uint32_t VIDEO_OUT_WORDS = 27;

// One sensor frame rate: written to the sensor and its interface.
struct video_timing_sensor_itf {
    uint16_t rate;          // frames per second
    uint16_t bits;          // pixel bit depth
    uint16_t width;         // interface word width; also the frame-size value
    uint16_t frame_length;
    uint16_t line_length;
};

// SDI framing of one video mode.
struct sdi_timing {
    uint16_t f0;
    uint16_t active_samples;
    uint16_t total_lines;
    uint16_t total_samples;
    uint16_t f4;
    uint16_t f5;
    uint16_t f6;
    uint16_t f7;
    uint32_t vpid;          // SMPTE ST 352 bytes, byte 1 in bits 0-7
};

// Output timing generator rows of the video modes 3..13.
struct video_out_rows {
    uint16_t row[VMODE_COUNT][VIDEO_OUT_WORDS];
};

extern const video_timing_sensor_itf video_timings_sensor_itf[FPS_INDEX_COUNT];
extern const sdi_timing sdi_timings[VMODE_COUNT];
extern const video_out_rows video_timings_video_out;

extern const int16_t genlock_offset_horizontal[VMODE_COUNT];
extern const int16_t genlock_offset_horizontal_crosslock_black_burst[VMODE_COUNT];
extern const int16_t genlock_offset_horizontal_crosslock_int_to_prog[VMODE_COUNT];
extern const int16_t genlock_offset_horizontal_crosslock_prog_to_int[VMODE_COUNT];
extern const int16_t genlock_offset_vertical_crosslock_black_burst[VMODE_COUNT];
extern const int16_t genlock_offset_vertical;
extern const int16_t genlock_offset_vertical_crosslock_int_to_prog;
extern const int16_t genlock_offset_vertical_crosslock_prog_to_int;

// 0 or -14 for a null output, -22 for an index outside the table.
int get_framerate_from_vmode(uint32_t index, uint16_t* rate);
int get_max_exposure_from_vmode(uint32_t index, uint32_t* us);
int get_resolution_from_vmode(uint32_t index, uint16_t* width, uint16_t* height);
int get_framerate_from_fps(uint32_t index, uint16_t* rate);
int get_max_exposure_from_fps(uint32_t index, uint32_t* us);
// The first fps index of a frame rate; -22 when no index has it.
int get_fps_from_framerate(uint32_t rate, uint8_t* index);
// The frame-size value of an fps index (the interface word width);
// multiplied by 263296 it gives the bytes of one frame.
int get_framesize_value_from_fps(uint32_t index, uint16_t* value);

int gmode_is_interlaced(uint32_t gmode);
int gmode_is_fractional(uint32_t gmode);
int vmode_is_progressive(uint32_t index);
int get_interlaced_vmode(int index);
