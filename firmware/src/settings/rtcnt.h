#pragma once
// The runtime counter ("runtime", persistent) and the buffer-count record
// ("rbuf_count", persistent).

#include <cstdint>

constexpr uint32_t RTCNT_SAVE_INTERVAL_S = 60;
constexpr uint32_t RBUF_DEFAULT_FRAMES = 30000;

// Saves the record when forced or a minute after the last save: 0 when
// nothing was due, -16 while another call holds the lock, else the write's
// result.
int rtcnt_run(int force);
// Loads (or with reset, clears) the record, sets the runtime counter and
// saves at once; returns the save's result.
int rtcnt_init(int reset);
int rbuf_reset(uint32_t frames);
uint32_t rbuf_load();

// Back to the state of a fresh start (tests).
void rtcnt_reset_state();
