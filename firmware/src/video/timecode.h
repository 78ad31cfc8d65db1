#pragma once
// Timecode of the three SDI outputs: the firmware counts the time in BCD on
// each block's frame interrupt and writes it back for insertion.

#include <cstdint>

struct timecode_ctx {
    uint32_t base;       // 0 until initialised
    uint8_t frames;      // BCD; frames..hours form the time word
    uint8_t seconds;
    uint8_t minutes;
    uint8_t hours;
    uint16_t rate;
    uint8_t interlaced;
    uint8_t drop_frame;
    uint8_t toggle;
    uint32_t flags;      // field-mark bits OR-ed into the time word
    uint8_t hold;        // 1: the time word is not written
};

constexpr uint32_t TIMECODE_LIVE_BASE = 0x80560000u;
constexpr uint32_t TIMECODE_RUN = 0x04;
constexpr uint32_t TIMECODE_STATUS = 0x0C;
constexpr uint32_t TIMECODE_ACK = 0x10;
constexpr uint32_t TIMECODE_MODE = 0x18;
constexpr uint32_t TIMECODE_CONST = 0x20;
constexpr uint32_t TIMECODE_WORD = 0x24;

timecode_ctx* timecode_instance(uint32_t output);   // 0, 1 the chains, 2 live monitor
timecode_ctx* timecode_get_live_mon_ctx();

int timecode_init(timecode_ctx* tc, uint32_t base);
int timecode_set_time(timecode_ctx* tc, uint8_t hours, uint8_t minutes, uint8_t seconds);
int timecode_get_time(timecode_ctx* tc, uint8_t* hours, uint8_t* minutes, uint8_t* seconds);
int timecode_set_vmode(timecode_ctx* tc, uint8_t vmode);
int timecode_set_hold(timecode_ctx* tc, uint8_t hold);
int timecode_get_hold(timecode_ctx* tc);
int timecode_inc(timecode_ctx* tc);
// Interrupt handler of lines 140 and 141; the argument is the record.
void timecode_irq(void* tc);
// The time word as written to the block, without the flags.
uint32_t timecode_word(const timecode_ctx* tc);
