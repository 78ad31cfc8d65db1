#pragma once
// Host models of the video clock chips on PS I2C bus 0 (the genlock PLL at
// 0x68, the clock generator at 0x70), of the audio codec (0x18) and of the
// genlock reference input as the FPGA's detector word shows it. Each chip
// keeps an ordered log of its accesses on the virtual clock, its register
// file and the number of times it was programmed; tests script when it
// calibrates and locks, and which access it refuses.

#include <cstdint>
#include <cstdio>
#include <vector>

constexpr uint64_t CLOCK_MODEL_NEVER = UINT64_MAX;
constexpr uint64_t CLOCK_MODEL_TICKS_PER_MS = 100000;

struct clock_access {
    uint64_t ticks;   // virtual clock
    uint8_t page;
    uint8_t reg;
    uint8_t value;    // written, or answered
    bool write;
};

// ---- genlock PLL ----
// Times count from the postamble's last write; NEVER: not in this life.
struct genlock_pll_script {
    uint64_t calibrate_ticks = 20 * CLOCK_MODEL_TICKS_PER_MS;
    uint64_t lock_ticks = 200 * CLOCK_MODEL_TICKS_PER_MS;      // reference list, reference present
    uint64_t holdover_ticks = 50 * CLOCK_MODEL_TICKS_PER_MS;   // otherwise
    bool holdover_when_locked = false;                         // a locked PLL also shows holdover
};
void genlock_pll_model_attach();
void genlock_pll_model_detach();
genlock_pll_script& genlock_pll_model_script();
// The n-th transfer from now (1: the next) is not acknowledged; 0: none.
void genlock_pll_model_nak_at(uint32_t n);
const std::vector<clock_access>& genlock_pll_model_log();
void genlock_pll_model_clear_log();
uint8_t genlock_pll_model_reg(uint8_t page, uint8_t reg);
uint32_t genlock_pll_model_programmings();

// ---- clock generator ----
struct video_pll_script {
    uint64_t input_clock_ticks = 0;                        // after 230 = 0x10
    uint64_t lock_ticks = 5 * CLOCK_MODEL_TICKS_PER_MS;    // after the soft reset 246 = 0x02
};
void video_pll_model_attach();
void video_pll_model_detach();
video_pll_script& video_pll_model_script();
void video_pll_model_nak_at(uint32_t n);
const std::vector<clock_access>& video_pll_model_log();
void video_pll_model_clear_log();
uint8_t video_pll_model_reg(uint8_t page, uint8_t reg);
// The register file at power-on.
uint8_t video_pll_model_initial(uint8_t page, uint8_t reg);
uint32_t video_pll_model_programmings();

// ---- audio codec ----
struct codec_write {
    uint64_t ticks;
    uint8_t reg;
    uint8_t value;
};
void codec_model_attach();
void codec_model_detach();
// The n-th write from now (1: the next) is not acknowledged; 0: none.
void codec_model_nak_at(uint32_t n);
const std::vector<codec_write>& codec_model_writes();
void codec_model_clear_writes();
uint8_t codec_model_reg(uint8_t reg);

// ---- reference input (the detector word in the FPGA window) ----
constexpr int GENLOCK_REF_NONE = -1;
// Encodes a reference the detector can report (-1 none); -22 for a gmode
// the detector never reports.
int genlock_ref_model_set(int gmode);
void genlock_ref_model_set_word(uint32_t word);
uint32_t genlock_ref_model_word();
// "none", a reference name such as "1080i50" or "1080p59.94", or 0xWORD.
int genlock_ref_model_parse(const char* text, uint32_t* word);

// One line per chip programming on out (null: quiet).
void clock_models_log(FILE* out);
void clock_models_reset();

// ---- output timing (the timecode blocks' frame interrupts) ----
// While a timecode block runs (0x04 = 1) its status 0x0C turns nonzero once
// per frame, or per field in an interlaced mode, at the rate of the mode code
// in its SDI output's register 0x100. The live and playback blocks hold
// lines 140 and 141 while their status is nonzero; writing 1 to 0x10 clears
// it. The live monitor's block has a status and no line.
void output_timing_model_attach();
void output_timing_model_detach();
// Frame events the block has had so far (0 live, 1 playback, 2 live monitor).
uint32_t output_timing_model_events(uint32_t block);
