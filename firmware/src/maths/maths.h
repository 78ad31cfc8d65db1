#pragma once
// Tone-curve maths: the natural cubic spline of the sample curves, the
// transfer curves (BT.709-style gamma, PQ, HLG, S-Log3), the WDR knee, fast
// bit-pattern log/pow, parabola sine/cosine and integer square roots.
//
// Everything is single-precision float except the few steps that are
// explicitly double; float-to-integer conversions go through core_arith.h so
// that the native, 32-bit ARM and bare-metal builds give the same codes bit
// for bit. No function keeps state beyond the caller's spline record.
//
// Curve functions take an integer code with in_bits fraction bits (x =
// code / 2^in_bits) and return an out_bits code by the output rule:
// r = truncate(0.5 + 2^out_bits * v), clamped to 0 .. 2^out_bits - 1.
// Bit counts above 31 give unspecified (but well-defined) results.

#include <cstdint>

constexpr uint16_t SM_SPLINE_MAX_SAMPLES = 24;

enum : uint8_t {
    SM_SPLINE_RESET = 1,
    SM_SPLINE_SAMPLES_SET = 2,
    SM_SPLINE_PREPARED = 3,
};

// Owned by the caller. x and y are borrowed: the spline sorts them in place
// and reads them again on every evaluation, so they must stay alive and
// unchanged from preparation to the last evaluation. Arrays used with
// add_samples need room for SM_SPLINE_MAX_SAMPLES pairs.
struct sm_cubic_spline {
    float m[SM_SPLINE_MAX_SAMPLES];   // second derivatives (natural: ends 0)
    int32_t h[SM_SPLINE_MAX_SAMPLES]; // interval widths x[i+1] - x[i]
    uint16_t *x;
    uint16_t *y;
    uint16_t count;
    uint8_t state;
    uint8_t pad;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(sm_cubic_spline) == 204, "spline record is 204 bytes on the core");
#endif

struct sm_knee_param {
    float a;
    float b;
    float c;       // the c' coefficient of the curve
    float point;   // knee point as linear light, 0..1
    uint8_t slope; // degrees, 0..90
};

// Spline. Errors: -FW_EFAULT for a null record, -FW_ENOTRECOVERABLE when the
// record is not in the state the call needs, -FW_EINVAL for bad arguments.
int sm_cubic_spline_interpolation_reset(sm_cubic_spline *state);
int sm_cubic_spline_interpolation_set_samples(sm_cubic_spline *state, uint16_t x[], uint16_t y[],
                                              unsigned n);
// Appends to the arrays already held (state 2 or 3 only); does not sort.
int sm_cubic_spline_interpolation_add_samples(sm_cubic_spline *state, const uint16_t x[],
                                              const uint16_t y[], unsigned n);
// -FW_EINVAL (state stays 2) for fewer than two samples or an interval of
// zero width.
int sm_cubic_spline_interpolation_calc_init(sm_cubic_spline *state);
int sm_cubic_spline_interpolation_calc(const sm_cubic_spline *state, unsigned x, uint16_t *out);

// taps 1..256; the delay line starts at zero on every call; sums wrap.
int sm_fir_filter(const int32_t coeff[], int taps, const int32_t in[], int len, int32_t out[]);

float sin_f(float x);
float cos_f(float x);
float tan_f(float x);
float min_f(float a, float b);
float max_f(float a, float b);

float fastlog2(float x);
float fastlog(float x);
float fastln(float x);
float fastpow2(float p);
float fastpow(float x, float p);

uint32_t sm_gamma(uint32_t code, int threshold, int lin_contrast, int lin_brightness, int contrast,
                  int exponent, int brightness, int scale, uint8_t in_bits, uint8_t out_bits);
uint32_t sm_degamma(uint32_t code, int threshold, int lin_contrast, int lin_brightness,
                    int contrast, int exponent, int brightness, int scale, uint8_t in_bits,
                    uint8_t out_bits);
uint32_t sm_gamma_float(uint32_t code, uint8_t in_bits, uint8_t out_bits, float threshold,
                        float lin_slope, float lin_offset, float gain, float gamma, float offset);
uint32_t sm_pq(uint32_t code, uint8_t in_bits, uint8_t out_bits, int max_brightness);
uint32_t sm_hlg(uint32_t code, uint8_t in_bits, uint8_t out_bits);
uint32_t sm_slog3(uint32_t code, uint8_t in_bits, uint8_t out_bits, int master_gain);

// point in percent of the BT.709 signal (0..100), slope in degrees (0..90).
int sm_init_knee_function(sm_knee_param *k, unsigned point, unsigned slope);
// out = the gain as a code with out_bits fraction bits (1.0 is 2^out_bits).
int sm_knee_gain_function(const sm_knee_param *k, uint32_t code, uint32_t *out, uint8_t in_bits,
                          uint8_t out_bits);

uint32_t sm_linear(uint32_t code, int gain, int offset, int divisor, uint8_t in_bits,
                   uint8_t out_bits);

uint32_t sqrt_u32(uint32_t a);
uint16_t sqrt_u16(uint32_t a); // meant for a < 65536
