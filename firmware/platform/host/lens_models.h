#pragma once
// Host models of the two lenses: a B4 lens on UART port 2 and the
// motor-drive controller on PL I2C bus 0 at 0x22.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// ---- light through the iris ----
// In the scene's aperture units (x1000): 1000 at f/5.66 (the marked f/5.6,
// three whole stops wider than f/16, which lets 125 through).
constexpr uint32_t LENS_MODEL_NO_IRIS_LIGHT = 1000;
uint32_t lens_model_light(double fnumber_x10);   // f-number x10; 0 or less: no iris

// One point of an iris characteristic: where the iris stands (x, growing
// towards the widest aperture) and its f-number x10 there.
struct lens_iris_point {
    double x;
    double fnumber_x10;
};
// The f-number at x over points from the narrowest to the widest: evenly
// in stops between points, the widest beyond the last, closing on at the
// first step's rate short of the first. 0 without points.
double lens_model_fnumber(const lens_iris_point* points, size_t count, double x);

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
// The light its iris lets through now. The lens's iris value runs from 0
// (closed) to 0xFFFF (open); the lens passes f/16 at 32750 and opens to
// f/1.6 at 59605 (its iris table in the lens's own values).
uint32_t b4_lens_model_light();
// The iris value of the lens standing at f/5.6.
constexpr uint16_t B4_LENS_MODEL_IRIS_F56 = 44540;

// ---- motor-drive controller (PL I2C bus 0, 0x22) ----
struct md_lens_faults {
    int32_t nak_reg = -1;            // transfers naming this register are not acknowledged
    int32_t ready_stuck = -1;        // chip id then always reads this (0x0000 or 0xFFFF)
    bool homing_stuck = false;       // homing reads 1 for ever
    bool homing_fails = false;       // homing ends with 3
    bool abort_ignored = false;      // writing 0 to a homing register changes nothing
    uint8_t never_stops = 0;         // motor number whose moving bit stays set
};

struct md_write_entry {
    uint64_t ticks;
    uint16_t reg;
    uint16_t value;
};

void md_lens_model_attach();
void md_lens_model_detach();
uint16_t md_lens_model_reg(uint16_t reg);
void md_lens_model_set_reg(uint16_t reg, uint16_t value);
void md_lens_model_set_homing_ms(uint32_t ms);
// Reads of the chip id that answer 0x0000 after each write.
void md_lens_model_set_busy_reads(uint32_t reads);
md_lens_faults& md_lens_model_faults();
const std::vector<md_write_entry>& md_lens_model_writes();
void md_lens_model_clear_writes();
uint32_t md_lens_model_reads(uint16_t reg);
// The in-memory EEPROM image.
uint16_t md_lens_model_eeprom(uint16_t reg);
void md_lens_model_log(FILE* out);
// The light through the iris motor (the axis map's iris nibble) as it
// stands now, moving evenly from where it was to a new position over the
// move's time: its raw position over the raw range (inverted when the iris
// invert bit is set) gives 0..100, and the controller's iris table (f-number
// and position registers) the f-number. LENS_MODEL_NO_IRIS_LIGHT without an
// iris motor, a raw range or a table.
uint32_t md_lens_model_light();
