#pragma once
// Records the board facades hand to devices, with their sizes and offsets
// checked in every build: other modules and the settings files rely on them.

#include <cstddef>
#include <cstdint>

// One lens axis of lens_driver_state.
struct lens_axis {
    uint16_t speed;       // 0..100
    uint16_t step_mode;   // 0..100
    uint16_t torque;      // 0..100
    uint8_t invert;       // nonzero: motor direction reversed
};

// The lens record both lens devices exchange (94 bytes, natural alignment).
struct lens_driver_state {
    uint16_t chip_id;
    uint16_t version;
    uint16_t lens_features;   // bit n-1: motor n exists
    uint8_t focus_motor;      // motor number 1..4, 0 = axis absent
    uint8_t zoom_motor;
    uint8_t iris_motor;
    uint8_t filter_motor;
    uint16_t focus_features;  // bit 0 position, 1 speed, 2 step mode, 3 torque
    uint16_t zoom_features;
    uint16_t iris_features;
    uint16_t filter_features;
    uint8_t fine_focus;
    uint8_t fine_iris;
    uint8_t auto_torque;
    lens_axis iris;
    lens_axis zoom;
    lens_axis focus;
    lens_axis filter;
    uint16_t iris_table_first;
    uint16_t iris_table_last;
    uint16_t iris_fnumbers[9];
    uint16_t iris_positions[9];
};

static_assert(sizeof(lens_axis) == 8, "lens axis layout");
static_assert(offsetof(lens_driver_state, focus_features) == 10, "lens record layout");
static_assert(offsetof(lens_driver_state, auto_torque) == 20, "lens record layout");
static_assert(offsetof(lens_driver_state, iris) == 22, "lens record layout");
static_assert(offsetof(lens_driver_state, filter) == 46, "lens record layout");
static_assert(offsetof(lens_driver_state, iris_table_first) == 54, "lens record layout");
static_assert(offsetof(lens_driver_state, iris_fnumbers) == 58, "lens record layout");
static_assert(offsetof(lens_driver_state, iris_positions) == 76, "lens record layout");
static_assert(sizeof(lens_driver_state) == 94, "lens record is 94 bytes");

constexpr uint16_t LENS_FEATURE_SPEED = 0x2;

// What a B4 lens says about itself (request 414): strings zero-filled, as
// the lens sent them.
struct b4_info {
    char maker[16];
    char lens[32];     // lens name part 1 directly followed by part 2
    char serial[16];
    uint8_t sw[5];     // switch values 0..4
};
static_assert(sizeof(b4_info) == 69, "b4 info is 69 bytes");
static_assert(offsetof(b4_info, lens) == 16 && offsetof(b4_info, serial) == 48 && offsetof(b4_info, sw) == 64,
              "b4 info layout");

// Status LED request: the first three words of the cluster context.
struct led_request {
    uint32_t steady_on;
    uint32_t flash;
    uint32_t countdown;
};
static_assert(sizeof(led_request) == 12, "LED record is 12 bytes");

// Video clock request: fps index, video mode, genlock mode.
struct vid_clk_request {
    uint8_t fps_index;
    uint8_t video_mode;
    uint8_t genlock_mode;
};
static_assert(sizeof(vid_clk_request) == 3, "video clock request is 3 bytes");

// Lens direction request.
struct lens_direction_request {
    uint8_t motor;
    uint8_t reserved;
    int16_t speed;
};
static_assert(sizeof(lens_direction_request) == 4, "direction request is 4 bytes");
static_assert(offsetof(lens_direction_request, speed) == 2, "direction request layout");
