#pragma once
// The auto-exposure context of the live chain.

#include <cstdint>

struct isp_ctx;

struct aexp_ctx {
    uint32_t mode;                  // 0 off, 1 on, 2 on with an iris calibration next
    uint8_t custom_weights;
    uint32_t interval;
    uint32_t top_avg;
    uint32_t bottom_avg;
    uint32_t left_avg;
    uint32_t right_avg;
    uint32_t centre_avg;
    uint32_t mean;
    uint32_t lower_avg;
    uint32_t contrast;
    uint32_t backlight_weight;
    uint32_t setpoint;
    uint32_t target;
    uint8_t zone_weight[25];
    uint32_t levels[48];
    uint32_t predicted[48];
    uint32_t bin_count;
    uint32_t bin_sum;
    uint32_t hist_level;
    uint32_t applied_exposure;
    uint32_t exposure_target;
    uint32_t loop_exposure;
    uint32_t min_exposure;
    uint32_t max_exposure_product;
    uint32_t mid_exposure_product;
    uint32_t gain_limit;
    uint32_t deviation;
    uint32_t tolerance;
    uint32_t applied_gain;
    uint32_t applied_time;
    uint32_t max_time;              // us, 5000..20000
    uint32_t aperture;
    uint32_t gain_weight;
    uint32_t time_weight;
    uint32_t iris_weight;
    float iris_speed[5];
    uint32_t fstop[9];
    uint16_t frame_rate;
    uint32_t frame_max_exposure;
    uint32_t lowpass_len;
    uint32_t histogram[18];
    uint32_t zone_means[26];
    isp_ctx* isp;
    uint16_t stored_iris_speed;     // the lens's own iris speed, given back when AE lets go
};

extern aexp_ctx g_aexp;

// Iris support of auto exposure.
int prepare_fstop_table(aexp_ctx* ctx);
int chain_iris_calibration(aexp_ctx* ctx);
