#pragma once
// Host models of the two lenses: a B4 lens on UART port 2 and the
// motor-drive controller on PL I2C bus 0 at 0x22.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// ---- B4 lens ----
struct b4_lens_faults {
    bool silent = false;               // unplugged: nothing heard, nothing said
    uint32_t wrong_checksum = 0;       // the next n replies
    uint32_t wrong_code = 0;
    uint32_t cut = 0;                  // the next n replies lose their last byte
    uint32_t overannounce = 0;         // the next n replies announce 2 more bytes than they carry
    uint32_t duplicate = 0;            // the next n replies come twice
    uint64_t late_us = 0;              // the next reply comes this much later
    std::vector<uint8_t> stray;        // bytes sent before the next reply
    std::vector<uint8_t> setup_reply;  // multi set-ups answer these codes instead
};

struct b4_frame_entry {
    uint64_t ticks;       // virtual clock
    bool from_lens;
    std::vector<uint8_t> bytes;
};

void b4_lens_model_attach();
void b4_lens_model_detach();
void b4_lens_model_forget();   // after a platform reset
void b4_lens_model_set_turnaround_us(uint64_t us);
void b4_lens_model_set_rate(uint32_t units_per_ms);
// 0x10 maker, 0x11/0x12 lens name parts, 0x17 serial (up to 15 bytes).
void b4_lens_model_set_string(uint8_t code, const std::string& text);
// 0x13..0x16 focal values; 0x31 zoom, 0x32 focus, 0x33 iris positions.
void b4_lens_model_set_value(uint8_t code, uint16_t value);
uint16_t b4_lens_model_value(uint8_t code);
uint16_t b4_lens_model_target(int axis);   // 0 zoom, 1 focus, 2 iris
uint16_t b4_lens_model_zoom_speed();
void b4_lens_model_set_switch(uint32_t index, uint8_t value);
uint8_t b4_lens_model_switch(uint32_t index);
b4_lens_faults& b4_lens_model_faults();
const std::vector<b4_frame_entry>& b4_lens_model_frames();
void b4_lens_model_clear_frames();
// Prints each frame on out (null stops).
void b4_lens_model_log(FILE* out);
