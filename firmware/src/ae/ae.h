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

// Relative light of a lens aperture (x1000 per f-stop table entry) and the
// iris position that gives it, over the lens record's iris table. Positions
// are in the lens's units: tenths when the fine-iris flag is set.
uint32_t aperture_to_position(const uint32_t* fstop, uint32_t aperture);
uint32_t position_to_aperture(const uint32_t* fstop, uint32_t position);
// Mapped positions beyond the iris's range are counted (the mapping runs in
// the interrupt); the main loop sends one log line for those counted since
// its last report.
void aexp_report_position_overruns();
// The f-number one stop wider (x / sqrt 2), rounded to the table's
// precision.
uint32_t fstop_next_stop(uint32_t fnumber);

// ---- auto exposure stages (run in chain 0's ISP interrupt) ----
constexpr uint32_t AE_EXPOSURE_BUFFER = 270;
constexpr uint32_t AE_LOWPASS_TAPS = 31;
constexpr uint32_t AE_LOOP_PASSES = 101;
constexpr uint32_t AE_GAIN_MIN = 1000;          // the sensor's x1
constexpr uint32_t AE_GAIN_MID = 16000;         // the sensor's intermediate gain limit
constexpr uint32_t AE_SENSOR_MIN_EXPOSURE = 5;  // us
constexpr uint32_t AE_SENSOR = 0;               // sensor interface id

int chain_sem(aexp_ctx* ctx);
int chain_sem_custom(aexp_ctx* ctx);
int chain_clm(aexp_ctx* ctx);
int chain_clm_calc_max_exposure(aexp_ctx* ctx);
int calc_ecm(aexp_ctx* ctx);
int do_ecm(aexp_ctx* ctx);

// Whether the iris takes part: fitted and under auto exposure.
bool aexp_iris_active();
bool aexp_iris_controlled(const aexp_ctx* ctx);
// The filters and remembered choices back to a fresh start (tests).
void aexp_reset_state();
// The moving-average index (tests).
uint32_t aexp_exposure_buffer_index();
// Work of the last evaluation: control-loop passes and cost candidates
// weighed by the split (benchmarks, tests).
uint32_t aexp_last_loop_passes();
uint32_t aexp_last_cost_candidates();
// How long the calibration waits for one iris move (tests shorten it).
void aexp_set_iris_move_limit_ms(uint32_t ms);
