// Auto exposure: the stages on chosen inputs, and the closed loop against
// the scene model.
#include "ae_fixture.h"

#include <algorithm>

#include "video/video_modes.h"

using namespace ae_test;

namespace {

void set_zones(std::initializer_list<std::pair<std::vector<uint32_t>, uint32_t>> groups, uint32_t rest)
{
    for (uint32_t z = 0; z < 25; ++z)
        g_aexp.zone_means[z] = rest;
    for (const auto& g : groups)
        for (uint32_t z : g.first)
            g_aexp.zone_means[z] = g.second;
}

const std::vector<uint32_t> TOP = {0, 1, 2, 3, 4};
const std::vector<uint32_t> ALL = {};

TEST_F(AeTest, SceneEvaluationWeighsBackLight)
{
    struct Case {
        const char* what;
        uint32_t top, rest;
        int8_t log_mode;
        uint32_t contrast, backlight, target;
    } cases[] = {
        {"uniform", 1000, 1000, 0, 0, 0, 1000},
        {"uniform, log mode halves the setpoint", 1000, 1000, 1, 0, 0, 500},
        {"sky", 3000, 500, 0, 2500, 1000, 1619},
        {"some sky", 1000, 500, 0, 500, 236, 1047},
        {"black below", 1000, 0, 0, 1000, 583, 2804},
    };
    for (const Case& c : cases) {
        set_zones({{TOP, c.top}}, c.rest);
        g_system_settings.log_mode = c.log_mode;
        ASSERT_EQ(chain_sem(&g_aexp), 0);
        EXPECT_EQ(g_aexp.contrast, c.contrast) << c.what;
        EXPECT_EQ(g_aexp.backlight_weight, c.backlight) << c.what;
        EXPECT_EQ(g_aexp.target, c.target) << c.what;
    }
}

TEST_F(AeTest, CustomEvaluationFollowsTheWeights)
{
    set_zones({}, 1000);
    ASSERT_EQ(chain_sem_custom(&g_aexp), 0);
    EXPECT_EQ(g_aexp.target, 1000u);
    // a dark centre weighted 25
    g_aexp.zone_means[12] = 200;
    g_aexp.zone_weight[12] = 25;
    ASSERT_EQ(chain_sem_custom(&g_aexp), 0);
    EXPECT_EQ(g_aexp.mean, 968u);
    EXPECT_EQ(g_aexp.target, 1637u);
    g_system_settings.log_mode = 1;
    ASSERT_EQ(chain_sem_custom(&g_aexp), 0);
    EXPECT_EQ(g_aexp.target, 818u);
    // no weights: no division, target 0
    memset(g_aexp.zone_weight, 0, sizeof g_aexp.zone_weight);
    ASSERT_EQ(chain_sem_custom(&g_aexp), 0);
    EXPECT_EQ(g_aexp.target, 0u);
}

TEST_F(AeTest, ClippedTopBinIsSpread)
{
    g_aexp.mean = 500;
    g_aexp.target = 1000;
    g_aexp.histogram[0] = 50;
    g_aexp.histogram[14] = 10;
    g_aexp.histogram[15] = 100;
    chain_clm(&g_aexp);
    ASSERT_EQ(g_aexp.bin_count, 35u);
    EXPECT_EQ(g_aexp.levels[15], 9u);
    EXPECT_EQ(g_aexp.levels[34], 1u);
    for (uint32_t k = 16; k < 35; ++k)
        EXPECT_LE(g_aexp.levels[k], g_aexp.levels[k - 1]) << k;
    uint32_t sum = 0;
    for (uint32_t k = 0; k < 35; ++k)
        sum += g_aexp.levels[k];
    EXPECT_EQ(g_aexp.bin_sum, sum);

    // a top bin of 2^20 over a bin 14 of 1 spreads over the most bins there are
    memset(g_aexp.histogram, 0, sizeof g_aexp.histogram);
    g_aexp.histogram[14] = 1;
    g_aexp.histogram[15] = 0xFFFFF;
    chain_clm(&g_aexp);
    EXPECT_EQ(g_aexp.bin_count, 46u);
}

TEST_F(AeTest, WithinToleranceNothingChanges)
{
    g_aexp.mean = 1020;
    g_aexp.target = 1000;
    g_aexp.applied_exposure = 12345;
    g_aexp.histogram[3] = 1000;
    ASSERT_EQ(chain_clm(&g_aexp), 0);
    EXPECT_EQ(g_aexp.deviation, 20u);
    EXPECT_EQ(g_aexp.loop_exposure, 12345u);
}

TEST_F(AeTest, ExposureLimitsFollowTheFrameRateAndWeights)
{
    struct Case {
        const char* what;
        uint8_t fps_index;
        uint32_t time_weight, gain_weight;
        uint32_t frame_max, max_product, mid_product;
    } cases[] = {
        {"50 fps: twice max_time", 4, 250, 8000, 20000, 400000, 320000},
        {"60 fps: max_time", 5, 250, 8000, 16666, 200000, 160000},
        {"24 fps: four times", 0, 250, 8000, 41666, 800000, 640000},
        {"500 fps: the frame", 37, 250, 8000, 2000, 40000, 32000},
        {"fixed time and gain", 4, 0, 0, 20000, 10000, 80000},
        {"index outside the table", 200, 250, 8000, 10000, 200000, 160000},
    };
    g_system_settings.exposure = 5000;
    g_system_settings.gain = 2000;
    for (const Case& c : cases) {
        g_critical_settings.fps_index = c.fps_index;
        g_aexp.time_weight = c.time_weight;
        g_aexp.gain_weight = c.gain_weight;
        ASSERT_EQ(chain_clm_calc_max_exposure(&g_aexp), 0);
        EXPECT_EQ(g_aexp.frame_max_exposure, c.frame_max) << c.what;
        EXPECT_EQ(g_aexp.max_exposure_product, c.max_product) << c.what;
        EXPECT_EQ(g_aexp.mid_exposure_product, c.mid_product) << c.what;
    }
    g_critical_settings.video_mode = 99;
    chain_clm_calc_max_exposure(&g_aexp);
    EXPECT_EQ(g_aexp.frame_rate, 60);
}

TEST_F(AeTest, ModeZeroLeavesTheSensorAloneAndSwitchingOnEvaluatesAtOnce)
{
    g_aexp.mode = 0;
    for (int k = 0; k < 5; ++k)
        frame();
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(g_aexp.target, 0u);
    g_aexp.mode = 1;
    frame();
    EXPECT_EQ(g_aexp.target, 1000u);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(AeTest, IntervalThreeAppliesOnEveryInterruptAndEvaluatesEveryThird)
{
    scene = scene_uniform(500);
    // from start: the third interrupt evaluates; nothing is applied before
    // there is a split
    frame();
    frame();
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(g_aexp.hist_level, 0u);
    frame();
    EXPECT_NE(g_aexp.hist_level, 0u);
    EXPECT_EQ(sent.size(), 1u);
    g_aexp.hist_level = 0;
    frame();
    frame();
    EXPECT_EQ(g_aexp.hist_level, 0u);   // not evaluated
    EXPECT_EQ(sent.size(), 3u);          // but applied
    frame();
    EXPECT_NE(g_aexp.hist_level, 0u);
    EXPECT_EQ(sent.size(), 4u);
}

TEST_F(AeTest, SensorErrorEndsTheApplyAndTheNextInterruptTriesAgain)
{
    g_aexp.interval = 1;
    sensor_result = -5;
    frame();
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(g_aexp.applied_exposure, 0u);
    sensor_result = 0;
    frame();
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_NE(g_aexp.applied_exposure, 0u);
}

// ---- decided faults ----

TEST_F(AeTest, MovingAverageLengthNeverPassesTheBuffer)
{
    // a settings file may carry any length
    g_system_settings.ae_speed = 1000;
    g_system_settings.ae_max_time = 10000;
    execute_ae_settings();
    ASSERT_EQ(g_aexp.lowpass_len, 1000u);
    g_aexp.loop_exposure = 10000;
    for (int k = 0; k < 600; ++k) {
        ASSERT_EQ(calc_ecm(&g_aexp), 0);
        ASSERT_LT(aexp_exposure_buffer_index(), AE_EXPOSURE_BUFFER);
    }
    EXPECT_EQ(g_aexp.exposure_target, 10000u);

    // lowered at run time: the index beyond the new end wraps at once
    g_aexp.lowpass_len = 30;
    for (int k = 0; k < 25; ++k)
        calc_ecm(&g_aexp);
    g_aexp.lowpass_len = 5;
    for (int k = 0; k < 12; ++k) {
        calc_ecm(&g_aexp);
        EXPECT_LT(aexp_exposure_buffer_index(), 5u);
    }
    EXPECT_EQ(g_aexp.exposure_target, 10000u);
    // 0 keeps the average 0
    g_aexp.lowpass_len = 0;
    calc_ecm(&g_aexp);
    EXPECT_EQ(g_aexp.exposure_target, 0u);
}

TEST_F(AeTest, EmptyCostRangesCountNothing)
{
    // gain limit x1, time fixed to the sensor's minimum: both ranges empty
    g_aexp.gain_limit = 1000;
    g_aexp.time_weight = 0;
    g_system_settings.exposure = AE_SENSOR_MIN_EXPOSURE;
    g_aexp.lowpass_len = 1;
    g_aexp.loop_exposure = 20000;
    chain_clm_calc_max_exposure(&g_aexp);
    ASSERT_EQ(calc_ecm(&g_aexp), 0);
    EXPECT_EQ(g_aexp.applied_time, AE_SENSOR_MIN_EXPOSURE);
    EXPECT_EQ(g_aexp.applied_gain, 1000u);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().gain, 1000u);
    EXPECT_EQ(sent.back().time, AE_SENSOR_MIN_EXPOSURE);
}

// ---- closed loop ----

TEST_F(AeTest, ConvergesFromTooDarkAndTooBright)
{
    // Settled on a grey scene, the light then changes by several stops. The
    // loop predicts the needed exposure from the histogram in one
    // evaluation; the moving average then needs lowpass_len evaluations to
    // take it, one interval of frames each, plus the measurement delay:
    // interval x (lowpass_len + 2) + delay frames. Two cases take up to
    // twice the average's length: a clipped frame tells the loop only that
    // the light is at least full scale (each prediction gets about halfway),
    // and with interval 1 the loop's starting point is the exposure applied
    // now, not the one the delayed measurement saw, so it overshoots once.
    struct Case {
        const char* what;
        uint32_t level;          // zone level at the settled settings
        uint32_t lowpass_len, interval, delay;
        uint32_t bound;          // frames until the mean stays in the band
    } cases[] = {
        {"three stops dark", 125, 8, 3, 1, 3 * (8 + 2) + 1},
        {"two stops bright", 4000, 8, 3, 1, 3 * (8 + 2) + 1},
        {"dark, delay 2", 125, 8, 3, 2, 3 * (8 + 2) + 2},
        {"bright, long average", 3600, 30, 3, 1, 3 * (30 + 2) + 1},
        {"clipped, three stops", 8000, 8, 3, 1, 3 * (2 * 8 + 4) + 1},
        {"dark, interval 1", 125, 8, 1, 1, 1 * (2 * 8 + 4) + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        aexp_reset_state();
        defaults(&g_aexp);
        g_aexp.lowpass_len = c.lowpass_len;
        g_aexp.interval = c.interval;
        delay = c.delay;
        current = {1000, 10000};
        history.clear();
        scene = scene_uniform(1000);
        for (uint32_t k = 0; k < 2 * c.bound; ++k)
            frame();
        ASSERT_LE(deviation(), g_aexp.tolerance);
        scene = scene_uniform(c.level);
        // the last frame out of the band, over the bound and a long hold after it
        uint32_t last_out = 0;
        for (uint32_t k = 1; k <= c.bound + 90; ++k) {
            frame();
            if (deviation() > g_aexp.tolerance)
                last_out = k;
        }
        EXPECT_LT(last_out, c.bound);
    }
}

TEST_F(AeTest, StartsFromEmptyFiltersWithinTheirLength)
{
    // Fresh filters hold zeros: the first lowpass_len evaluations fill them.
    g_aexp.lowpass_len = 8;
    scene = scene_uniform(125);
    for (int k = 0; k < 3 * 16; ++k)
        frame();
    for (int k = 0; k < 60; ++k) {
        frame();
        EXPECT_LE(deviation(), g_aexp.tolerance) << k;
    }
}

TEST_F(AeTest, SteadySceneHoldsWithoutAlternation)
{
    // 490..510 need about twice max_time: the cost search's switch between
    // one and two max_time
    for (uint32_t level : {300u, 490u, 500u, 510u, 1000u, 2500u}) {
        SCOPED_TRACE(level);
        aexp_reset_state();
        defaults(&g_aexp);
        g_aexp.lowpass_len = 8;
        current = {1000, 10000};
        history.clear();
        scene = scene_uniform(level);
        for (int k = 0; k < 60; ++k)
            frame();
        sent.clear();
        for (int k = 0; k < 200; ++k) {
            frame();
            EXPECT_LE(deviation(), g_aexp.tolerance);
        }
        // no A-B-A-B of the pair: at most rare single steps
        uint32_t changes = 0;
        for (size_t k = 1; k < sent.size(); ++k)
            if (sent[k].gain != sent[k - 1].gain || sent[k].time != sent[k - 1].time)
                ++changes;
        EXPECT_LE(changes, 4u);
    }
}

TEST_F(AeTest, SensorSettingsStayInsideTheirLimits)
{
    struct Case {
        const char* what;
        uint32_t level;
        uint8_t fps_index;
    } cases[] = {
        {"very dark", 2, 4},
        {"very bright", 60000, 4},
        {"dark at 500 fps (frame shorter than max_time)", 2, 37},
        {"bright at 500 fps", 60000, 37},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        aexp_reset_state();
        defaults(&g_aexp);
        g_aexp.lowpass_len = 8;
        g_critical_settings.fps_index = c.fps_index;
        current = {1000, 10000};
        history.clear();
        sent.clear();
        scene = scene_uniform(c.level);
        for (int k = 0; k < 120; ++k)
            frame();
        uint16_t rate = 0;
        ASSERT_EQ(get_framerate_from_fps(c.fps_index, &rate), 0);
        const uint32_t frame_time = 1000000 / rate;
        for (const sensor_pair& p : sent) {
            EXPECT_GE(p.gain, AE_GAIN_MIN);
            EXPECT_LE(p.gain, g_aexp.gain_limit);
            EXPECT_GE(p.time, AE_SENSOR_MIN_EXPOSURE);
            EXPECT_LE(p.time, frame_time);
        }
        ASSERT_FALSE(sent.empty());
        if (c.level < 100)
            EXPECT_EQ(sent.back().gain, g_aexp.gain_limit);
        else
            EXPECT_EQ(sent.back().gain, AE_GAIN_MIN);
    }
}

TEST_F(AeTest, BrightnessStepReconverges)
{
    g_aexp.lowpass_len = 8;
    scene = scene_uniform(1000);
    for (int k = 0; k < 40; ++k)
        frame();
    EXPECT_LE(deviation(), g_aexp.tolerance);
    for (uint32_t level : {4000u, 250u, 1000u}) {
        scene = scene_uniform(level);
        int k = 0;
        frame();
        while (k < 60 && deviation() > g_aexp.tolerance) {
            frame();
            ++k;
        }
        EXPECT_LT(k, 60) << level;
    }
}

}  // namespace
