#pragma once
// The image signal processors of the two chains: one context per ISP, the
// interrupt dispatch to registered callbacks with the measurement result
// records, the fixed geometry, and the per-pixel corrections. Registers are
// reached only through hw_access on the FPGA device.

#include <cstddef>
#include <cstdint>

// ---- register map (offsets from the ISP block address) ----
constexpr uint32_t ISP_CTRL = 0x0400;
constexpr uint32_t ISP_ACQ_PROP = 0x0404;
constexpr uint32_t ISP_ACQ_H_OFFS = 0x0408;
constexpr uint32_t ISP_ACQ_V_OFFS = 0x040c;
constexpr uint32_t ISP_ACQ_H_SIZE = 0x0410;
constexpr uint32_t ISP_ACQ_V_SIZE = 0x0414;
constexpr uint32_t ISP_BLS_OFFSET_R = 0x0420;   // master black offsets R, G, B
constexpr uint32_t ISP_BLS_GAIN_R = 0x042c;     // master black gains R, G, B
constexpr uint32_t ISP_WB_PROP = 0x0510;
constexpr uint32_t ISP_WB_H_OFFS = 0x0514;
constexpr uint32_t ISP_WB_V_OFFS = 0x0518;
constexpr uint32_t ISP_WB_H_SIZE = 0x051c;
constexpr uint32_t ISP_WB_V_SIZE = 0x0520;
constexpr uint32_t ISP_WB_FRAMES = 0x0524;
constexpr uint32_t ISP_WB_REF = 0x0528;
constexpr uint32_t ISP_WB_THRESH = 0x052c;
constexpr uint32_t ISP_WB_GAIN_G = 0x0538;
constexpr uint32_t ISP_WB_GAIN_RB = 0x053c;
constexpr uint32_t ISP_WB_WHITE_CNT = 0x0540;
constexpr uint32_t ISP_WB_MEANS = 0x0544;
constexpr uint32_t ISP_CC_LUMA_OFFSET = 0x056c;
constexpr uint32_t ISP_CC_COEFF0 = 0x0570;      // nine coefficients, rows Y, Cb, Cr
constexpr uint32_t ISP_OUT_H_OFFS = 0x0594;
constexpr uint32_t ISP_OUT_V_OFFS = 0x0598;
constexpr uint32_t ISP_OUT_H_SIZE = 0x059c;
constexpr uint32_t ISP_OUT_V_SIZE = 0x05a0;
constexpr uint32_t ISP_OUT_MODE = 0x05a4;
constexpr uint32_t ISP_IMSC = 0x05bc;           // interrupt mask
constexpr uint32_t ISP_MIS = 0x05c4;            // masked interrupt status
constexpr uint32_t ISP_ICR = 0x05c8;            // interrupt clear
constexpr uint32_t ISP_CT_COEFF0 = 0x05d0;      // correction matrix, nine entries
constexpr uint32_t ISP_CT_OFFSET_R = 0x0648;    // correction offsets R, G, B
constexpr uint32_t ISP_CPROC_CTRL = 0x06b0;
constexpr uint32_t ISP_CPROC_CONTRAST = 0x06b4;
constexpr uint32_t ISP_CPROC_BRIGHTNESS = 0x06b8;
constexpr uint32_t ISP_CPROC_SATURATION = 0x06bc;
constexpr uint32_t ISP_CPROC_HUE = 0x06c0;
constexpr uint32_t ISP_LSC_TABLE = 0x1000;
constexpr uint32_t ISP_LSC_CTRL = 0x1200;
constexpr uint32_t ISP_LSC_XCENTER = 0x1204;
constexpr uint32_t ISP_LSC_YCENTER = 0x1208;
constexpr uint32_t ISP_LSC_XSCALE = 0x120c;
constexpr uint32_t ISP_LSC_YSCALE = 0x1210;
constexpr uint32_t ISP_OUT2_H_OFFS = 0x2308;
constexpr uint32_t ISP_OUT2_V_OFFS = 0x230c;
constexpr uint32_t ISP_OUT2_H_SIZE = 0x2310;
constexpr uint32_t ISP_OUT2_V_SIZE = 0x2314;
constexpr uint32_t ISP_HIST_PROP = 0x2400;
constexpr uint32_t ISP_HIST_BIN0 = 0x2414;      // sixteen bins
constexpr uint32_t ISP_FLT_MODE = 0x2500;
constexpr uint32_t ISP_FLT_THRESH_BL0 = 0x2528;
constexpr uint32_t ISP_FLT_THRESH_BL1 = 0x252c;
constexpr uint32_t ISP_FLT_THRESH_SH0 = 0x2530;
constexpr uint32_t ISP_FLT_THRESH_SH1 = 0x2534;
constexpr uint32_t ISP_FLT_FAC_SH1 = 0x253c;    // five factors f0..f4
constexpr uint32_t ISP_EXP_CTRL = 0x2600;
constexpr uint32_t ISP_EXP_MEAN0 = 0x2614;      // twenty-five block means
constexpr uint32_t ISP_BLC_CTRL = 0x2700;
constexpr uint32_t ISP_BLC_SITE0 = 0x2728;      // black level of sites 0..3
constexpr uint32_t ISP_FLARE_SITE0 = 0x2758;    // flare of sites 0..3

// Sensor interface block (chain 0's gain block): white-balance gains.
constexpr uint32_t ISP_GAIN_BLOCK_RED = 0x70;
constexpr uint32_t ISP_GAIN_BLOCK_GREEN0 = 0x74;
constexpr uint32_t ISP_GAIN_BLOCK_GREEN1 = 0x78;
constexpr uint32_t ISP_GAIN_BLOCK_BLUE = 0x7c;

// ---- interrupt sources ----
constexpr uint32_t ISP_IRQ_SOURCES = 20;
constexpr uint32_t ISP_IRQ_WB_DONE = 4;
constexpr uint32_t ISP_IRQ_HIST_DONE = 15;
constexpr uint32_t ISP_IRQ_EXPOSURE_DONE = 18;

// One type for every source: ordinary sources get a null record; the
// measurement sources get their result record, valid only during the call.
// Callbacks run in interrupt context.
using isp_callback = int (*)(void* user, const void* record, uint32_t status);

struct isp_irq_slot {
    isp_callback callback;
    void* user;
    volatile uint32_t count;   // interrupts of this source since registration
};

struct isp_ctx {
    uint8_t index;
    uint32_t base;            // ISP block address
    uint32_t gain_block;      // sensor interface block for chain 0, else 0
    uint32_t defect_block;    // defect-pixel registers
    // White-balance results still to be discarded: they were taken with
    // gains or a matrix that have changed since.
    volatile uint32_t skip_count;
    isp_irq_slot handlers[ISP_IRQ_SOURCES];
};

// ---- result records (little-endian, as callbacks get them) ----
constexpr uint32_t ISP_WB_LIMITS = 6;

struct isp_wb_result {
    uint32_t white_count;            // 0x0540 bits 0-25
    uint16_t green_mean;             // 0x0544 bits 16-23, << 4
    uint16_t red_mean;               // 0x0544 bits 0-7, << 4
    uint16_t blue_mean;              // 0x0544 bits 8-15, << 4
    uint8_t reserved[2];
    uint16_t limits[ISP_WB_LIMITS];  // as read back from 0x0528/0x052c
    uint8_t type;                    // (0x0510 >> 30) + 1
};

struct isp_hist_result {
    uint32_t bins[16];   // 20 bits each
    uint32_t step;       // 0x2400 bits 3-9
    uint8_t mode;        // 0x2400 bits 0-2
};

struct isp_exposure_result {
    uint32_t means[25];  // 12-bit block means
    uint8_t type;        // (0x2600 >> 31) + 1
};

static_assert(sizeof(isp_wb_result) == 28, "white-balance result record");
static_assert(offsetof(isp_wb_result, green_mean) == 4 && offsetof(isp_wb_result, red_mean) == 6 &&
                  offsetof(isp_wb_result, blue_mean) == 8 && offsetof(isp_wb_result, limits) == 12 &&
                  offsetof(isp_wb_result, type) == 24,
              "white-balance result layout");
static_assert(sizeof(isp_hist_result) == 72 && offsetof(isp_hist_result, step) == 64 &&
                  offsetof(isp_hist_result, mode) == 68,
              "histogram result record");
static_assert(sizeof(isp_exposure_result) == 104 && offsetof(isp_exposure_result, type) == 100,
              "exposure result record");
static_assert(sizeof(void*) != 4 || sizeof(isp_ctx) == 260, "ISP context");

// Limits of the white-balance measurement in its two registers.
void isp_wb_pack_limits(const uint16_t limits[ISP_WB_LIMITS], uint32_t* ref, uint32_t* thresh);
void isp_wb_unpack_limits(uint32_t ref, uint32_t thresh, uint16_t limits[ISP_WB_LIMITS]);

// ---- core ----
int isp_init(uint32_t index, uint32_t base, uint32_t gain_block, uint32_t defect_block, isp_ctx** out);
int isp_release(isp_ctx* ctx);
int isp_register_irq_handler(isp_ctx* ctx, uint32_t source, isp_callback callback, void* user);
int isp_release_irq_handler(isp_ctx* ctx, uint32_t source);
int isp_enable_irq(isp_ctx* ctx, uint32_t source);
int isp_disable_irq(isp_ctx* ctx, uint32_t source);
int isp_pause_all_active_interrupts(isp_ctx* ctx);
int isp_resume_all_active_interrupts(isp_ctx* ctx);
int isp_irq_status(isp_ctx* ctx, uint32_t* out);
// The GIC handler of lines 136 and 137; the argument is the ISP context.
void isp_irq_handler(void* ctx);
int isp_set_bayer(isp_ctx* ctx, uint32_t pattern);
int isp_set_horizontal_flip(isp_ctx* ctx, uint32_t flip);
int isp_set_vmode(isp_ctx* ctx, uint32_t vmode);

// The driver-wide interrupt state shared by both ISPs (tests, console).
bool isp_interrupts_paused();
uint32_t isp_active_interrupts();
// Both contexts and the shared state back to power-on (tests).
void isp_reset_state();

// ---- pixel corrections ----
constexpr int ISP_COLOR_SPACE_BT709 = 0;
constexpr int ISP_COLOR_SPACE_BT2020 = 1;

extern const int16_t color_conv_rec709[9];
extern const int16_t color_conv_rec2020[9];
extern const int32_t rec709_to_rec2020[9];
extern const int32_t rec2020_to_rec709[9];

// Black level (-4096..4095) and flare (0..65535) of one colour's sites
// under a Bayer pattern 0..3.
int isp_set_red_black(isp_ctx* ctx, uint32_t pattern, int32_t level);
int isp_set_green_black(isp_ctx* ctx, uint32_t pattern, int32_t level);
int isp_set_blue_black(isp_ctx* ctx, uint32_t pattern, int32_t level);
int isp_set_red_flare(isp_ctx* ctx, uint32_t pattern, int32_t value);
int isp_set_green_flare(isp_ctx* ctx, uint32_t pattern, int32_t value);
int isp_set_blue_flare(isp_ctx* ctx, uint32_t pattern, int32_t value);
// White-balance gains, 4.8 fixed point, below 4096.
int isp_set_red_gain(isp_ctx* ctx, uint32_t gain);
int isp_set_green_gain(isp_ctx* ctx, uint32_t gain);
int isp_set_blue_gain(isp_ctx* ctx, uint32_t gain);
int isp_set_wb_gains(isp_ctx* ctx, uint16_t red, uint16_t green, uint16_t blue);
// Master black levels, each -2047..2048.
int isp_set_rgb_black(isp_ctx* ctx, int32_t red, int32_t green, int32_t blue);
int isp_enable_filter(isp_ctx* ctx, uint32_t on);
int isp_set_filter_level(isp_ctx* ctx, uint32_t detail, uint32_t denoise);
// The RGB-to-YCbCr matrix of a colour space; -22 for another space.
int isp_get_color_conv_matrix_for_color_space(uint32_t color_space, int16_t* out);
// range 0 legal (white and black trim the codes), 1 full.
int isp_set_color_conversion_by_range(isp_ctx* ctx, int32_t range, int8_t white, int8_t black,
                                      const int16_t* matrix);
int isp_set_color_correction(isp_ctx* ctx, const int32_t* matrix);
int isp_set_color_correction_offset(isp_ctx* ctx, const int16_t* offsets);
// direction 0: BT.709 to BT.2020 primaries, 1: back.
int isp_convert_color_correction_matrix(const int32_t* src, int32_t* dst, uint32_t direction);
int isp_invert_color_correction(const int32_t* matrix, int32_t* out);
int isp_cproc_set_contrast(isp_ctx* ctx, int32_t contrast);
int isp_cproc_set_brightness(isp_ctx* ctx, int32_t brightness);
int isp_cproc_set_saturation(isp_ctx* ctx, int32_t saturation);
int isp_cproc_set_hue(isp_ctx* ctx, int32_t hue);

// ---- measurements and local corrections ----
int isp_lsc_calculate_lut(isp_ctx* ctx, float strength, float offset, float slope);
