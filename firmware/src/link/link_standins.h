#pragma once
// What the link needs from modules that arrive later: the product's orderly
// stop, saving the critical settings record and the video-mode and sensor
// frame-rate lookups. Each has a weak default in link_standins.cpp that the
// owning module replaces by defining the same function.

#include <cstdint>

// Stops the camera and ends the firmware; does not return.
[[noreturn]] void product_exit();
int save_critical_settings();

// Output frame rate of a video mode (3..13): 0, -14 for a null out, -22
// outside the range.
int get_framerate_from_vmode(uint32_t index, uint16_t* rate);
// Sensor frame rate of an fps index (0..37): 0, -14 for a null out, -22
// above 37.
int get_framerate_from_fps(uint32_t index, uint16_t* rate);
// The frame-size value of an fps index (6 for the 12-bit rates, 5 for the
// 10-bit ones); multiplied by 263296 it gives the bytes of one frame.
int get_framesize_value_from_fps(uint32_t index, uint16_t* value);

// Calls of the default save_critical_settings so far (tests).
uint32_t standin_save_critical_settings_calls();
