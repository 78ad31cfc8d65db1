#pragma once
// Auto exposure against a scene: a fake sensor that keeps the gain and
// time it was handed, and a frame step that renders the scene with the
// settings the sensor had `delay` frames earlier and delivers the zone
// means and the histogram to the interrupt callbacks as the ISP would.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ae/ae.h"
#include "board_fixture.h"
#include "chain/chain_blocks.h"
#include "host/scene_model.h"
#include "isp/isp.h"
#include "sensor/isi_access.h"
#include "settings/settings.h"

namespace ae_test {

struct sensor_pair {
    uint32_t gain;
    uint32_t time;
};

class AeTest : public BoardTest {
protected:
    fake_device sensor;
    isi_itf_device sensor_record{};
    std::vector<sensor_pair> sent;          // every pair the sensor got
    sensor_pair current{1000, 10000};
    std::vector<sensor_pair> history;       // in effect per frame
    scene_spec scene = scene_uniform(1000);
    uint32_t delay = 1;
    int sensor_result = 0;

    void SetUp() override
    {
        BoardTest::SetUp();
        aexp_reset_state();
        sensor.on_ioctl = [this](uint32_t code, void* arg, uint32_t length) {
            if (code == ISI_IOCTL_SET_GAIN_EXPOSURE && length == 8 && sensor_result == 0) {
                uint32_t pair[2];
                memcpy(pair, arg, sizeof pair);
                current = {pair[0], pair[1]};
                sent.push_back(current);
            }
            return sensor_result;
        };
        sensor_record.dev = &sensor.dev;
        isi_access_forget_device();
        ASSERT_EQ(isi_access_register_device(0, &sensor_record), 0);
        g_system_settings = system_settings{};
        g_system_settings.exposure = 10000;
        g_system_settings.gain = 1000;
        g_system_settings.aperture = 1000;
        g_critical_settings = critical_settings{};
        g_critical_settings.fps_index = 4;   // 50 frames per second
        g_critical_settings.video_mode = 8;
        defaults(&g_aexp);
    }

    void TearDown() override
    {
        isi_access_forget_device();
        memset(&g_aexp, 0, sizeof g_aexp);
        aexp_reset_state();
        g_system_settings = system_settings{};
        g_critical_settings = critical_settings{};
        BoardTest::TearDown();
    }

    // The settings defaults of auto exposure.
    static void defaults(aexp_ctx* a)
    {
        memset(a, 0, sizeof *a);
        a->mode = 1;
        a->interval = 3;
        a->setpoint = 1000;
        for (uint8_t& w : a->zone_weight)
            w = 1;
        a->min_exposure = 5;
        a->gain_limit = 20000;
        a->tolerance = 50;
        a->gain_weight = 8000;
        a->time_weight = 250;
        a->iris_weight = 0;
        a->max_time = 10000;
        a->lowpass_len = 30;
    }

    static isp_hist_result hist_record(const isp_model_results& r)
    {
        isp_hist_result h{};
        memcpy(h.bins, r.hist_bins, sizeof h.bins);
        h.mode = 5;
        return h;
    }
    static isp_exposure_result exposure_record(const isp_model_results& r)
    {
        isp_exposure_result e{};
        for (uint32_t z = 0; z < 25; ++z)
            e.means[z] = r.exposure_means[z] << 4;
        e.type = 2;
        return e;
    }

    // Zone means and histogram straight to the callbacks.
    void deliver(const isp_model_results& r)
    {
        const isp_exposure_result e = exposure_record(r);
        const isp_hist_result h = hist_record(r);
        chain_exposure_done_cb(&g_aexp, &e, 0);
        chain_histogram_done_cb(&g_aexp, &h, 0);
    }

    // One frame of the scene lit through `aperture` (x1000) with the
    // sensor's settings of `delay` frames ago, to the callbacks; returns
    // those settings.
    sensor_pair light_frame(uint32_t aperture = scene_exposure{}.aperture)
    {
        history.push_back(current);
        const size_t n = history.size();
        const sensor_pair p = history[n > delay ? n - 1 - delay : 0];
        scene_exposure e;
        e.gain = p.gain;
        e.time = p.time;
        e.aperture = aperture;
        isp_model_results r;
        scene_render(scene, e, &r);
        deliver(r);
        return p;
    }

    // One frame of the scene with the sensor's settings of `delay` frames ago.
    void frame()
    {
        const sensor_pair p = light_frame();
        if (getenv("AE_TRACE") != nullptr)
            printf("frame %zu: sensor %u/%u seen %u/%u mean %u target %u O %u loop %u avg %u applied %u\n",
                   history.size(), current.gain, current.time, p.gain, p.time, g_aexp.mean, g_aexp.target,
                   g_aexp.hist_level, g_aexp.loop_exposure, g_aexp.exposure_target, g_aexp.applied_exposure);
    }

    // Measured brightness of the zone means against the target, per mille.
    static uint32_t deviation()
    {
        const uint32_t t = g_aexp.target == 0 ? 1 : g_aexp.target;
        const uint32_t m = g_aexp.mean;
        return (m > t ? m - t : t - m) * 1000 / t;
    }
};

}  // namespace ae_test
