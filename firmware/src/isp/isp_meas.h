#pragma once
// The ISP blocks that measure the picture for exposure and white balance
// (histogram, exposure means, white-balance window), the corrections that
// depend on position or level (lens shading, WDR knee), the defect-pixel
// block with its table and hardware search, and the colour calibration.
// Set-ups run in the main loop; results arrive through the ISP interrupt.

#include <cstdint>

struct isp_ctx;

// ---- register offsets (from the ISP block) ----
constexpr uint32_t ISP_HIST_PROPERTIES = 0x2400;
constexpr uint32_t ISP_HIST_H_OFFSET = 0x2404;
constexpr uint32_t ISP_HIST_V_OFFSET = 0x2408;
constexpr uint32_t ISP_HIST_CELL_WIDTH = 0x240c;
constexpr uint32_t ISP_HIST_CELL_HEIGHT = 0x2410;
constexpr uint32_t ISP_HIST_BINS = 0x2414;           // sixteen, 20 bits each
constexpr uint32_t ISP_HIST_WEIGHTS = 0x2454;        // six words of four, then weight 24
constexpr uint32_t ISP_HIST_WEIGHT_24 = 0x246c;
constexpr uint32_t ISP_EXP_CONTROL = 0x2600;
constexpr uint32_t ISP_EXP_H_OFFSET = 0x2604;
constexpr uint32_t ISP_EXP_V_OFFSET = 0x2608;
constexpr uint32_t ISP_EXP_CELL_WIDTH = 0x260c;
constexpr uint32_t ISP_EXP_CELL_HEIGHT = 0x2610;
constexpr uint32_t ISP_EXP_MEANS = 0x2614;           // twenty-five, 8 bits each
constexpr uint32_t ISP_WB_PROPERTIES = 0x0510;
constexpr uint32_t ISP_WB_WINDOW = 0x0514;           // h offset, v offset, width, height, frames
constexpr uint32_t ISP_LSC_GAINS = 0x1000;           // 128 gains, 16384 = 1.0
constexpr uint32_t ISP_LSC_CONTROL = 0x1200;
constexpr uint32_t ISP_WDR_GAINS = 0x8000;           // 1024 gains, 16384 = 1.0
constexpr uint32_t ISP_WDR_CONTROL = 0xc000;
constexpr uint32_t ISP_CCAL_CONTROL = 0x2c00;
constexpr uint32_t ISP_CCAL_CBAR = 0x2c04;
constexpr uint32_t ISP_CCAL_DATA = 0x2c08;           // three results, 16 bits each
// Defect-pixel registers, from the context's defect block.
constexpr uint32_t ISP_DPC_MODE = 0x2900;
constexpr uint32_t ISP_DPC_THRESHOLD = 0x2918;
constexpr uint32_t ISP_DPC_MEDIAN = 0x291c;
constexpr uint32_t ISP_DPC_CONTROL = 0x295c;
constexpr uint32_t ISP_DPC_INDEX = 0x2964;
constexpr uint32_t ISP_DPC_ENTRY = 0x2968;
constexpr uint32_t ISP_DPC_FOUND = 0x296c;

constexpr uint32_t ISP_HIST_WEIGHT_COUNT = 25;
constexpr uint32_t ISP_EXP_MEAN_COUNT = 25;
constexpr uint32_t ISP_HIST_BIN_COUNT = 16;
constexpr uint32_t ISP_LSC_ENTRIES = 128;
constexpr uint32_t ISP_WDR_ENTRIES = 1024;
constexpr uint32_t ISP_DPC_ENTRIES = 2048;
constexpr uint32_t ISP_GAIN_LIMIT = 0x3ffff;         // 18-bit gain tables
// The entry that ends the ISP's defect table: 511, 2047, flags 15.
constexpr uint32_t ISP_DPC_END_MARK = 0x07FF1FFFu;

// The six limit values of the white-balance measurement.
struct isp_wb_meas_limits {
    uint16_t value[6];
};

// Count and means of the white-balance measurement as the interrupt reads them.
struct isp_wb_meas {
    uint32_t white_count;
    uint16_t red_mean;
    uint16_t green_mean;
    uint16_t blue_mean;
};

int isp_hist_measurement(isp_ctx* ctx, uint8_t mode, uint16_t h_offset, uint16_t v_offset, uint16_t width,
                         uint16_t height, const uint16_t* weights);
int isp_hist_get_bins(isp_ctx* ctx, uint32_t* bins);
int isp_hist_get_sample_rate(isp_ctx* ctx, int16_t* out);
int isp_exp_set_meas_window(isp_ctx* ctx, uint16_t h_offset, uint16_t v_offset, uint16_t width, uint16_t height);
int isp_exp_measurement(isp_ctx* ctx, uint8_t type, uint16_t h_offset, uint16_t v_offset, uint16_t width,
                        uint16_t height);
int isp_exp_get_means(isp_ctx* ctx, uint32_t* means);
int isp_wb_set_meas_window(isp_ctx* ctx, uint16_t h_offset, uint16_t v_offset, uint16_t width, uint16_t height,
                           uint8_t frames);
int isp_wb_set_meas_body(isp_ctx* ctx, const isp_wb_meas_limits* limits);
int isp_wb_measurement(isp_ctx* ctx, uint8_t type, uint16_t h_offset, uint16_t v_offset, uint16_t width,
                       uint16_t height, uint8_t frames, const isp_wb_meas_limits* limits);
int isp_wb_get_meas(isp_ctx* ctx, isp_wb_meas* out);
int isp_wb_get_meas_body(isp_ctx* ctx, isp_wb_meas_limits* out);

int isp_lsc_enable(isp_ctx* ctx, uint8_t on);
int isp_lsc_calculate_lut(isp_ctx* ctx, float strength, float offset, float slope);
int isp_wdr_enable(isp_ctx* ctx, uint8_t on);
int isp_wdr_set(isp_ctx* ctx, uint8_t point, uint8_t slope);
int isp_wdr_get(isp_ctx* ctx, uint32_t index, uint32_t* out);

int isp_dpcc_enable(isp_ctx* ctx, uint8_t on);
int isp_dpcc_set_threshold(isp_ctx* ctx, uint32_t first, uint32_t second);
int isp_dpcc_set_median_filter(isp_ctx* ctx, uint32_t value);
// index below 2048; a negative index keeps the one the block holds.
int isp_dpcc_get_bad_pixel(isp_ctx* ctx, int32_t index, uint32_t* first, uint32_t* second, uint32_t* flags);
int isp_dpcc_set_bad_pixel(isp_ctx* ctx, int32_t index, uint32_t first, uint32_t second, uint32_t flags);
int isp_dpcc_set_test_mode(isp_ctx* ctx, uint8_t mode);
// The hardware search: fills the table and gives the number found, end mark included.
int isp_dpcc_do_auto_load(isp_ctx* ctx, uint32_t* count);

int isp_ccal_enable(isp_ctx* ctx, uint8_t on);
int isp_ccal_get_data(isp_ctx* ctx, uint16_t* a, uint16_t* b, uint16_t* c);
int isp_ccal_cbar_enable(isp_ctx* ctx, uint8_t on);
int isp_ccal_cbar_ref_enable(isp_ctx* ctx, uint8_t on);
