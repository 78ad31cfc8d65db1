// The auto-exposure and white-balance stages against golden values from an
// independent model of their formulas (gen_aexp_golden.py).
#include "ae_fixture.h"

#include "ae/awb.h"
#include "aexp_golden.h"
#include "board/board_standins.h"
#include "chain/chain.h"

using namespace ae_test;

namespace {

// Runs each exposure stage and the white-balance callback on tabulated inputs and demands exact
// equality with precomputed outputs. A case writes its inputs straight into the shared context,
// calls one stage, and compares the fields that stage left behind, so the stages are checked
// separately and not as a chain. Since the context carries over between cases, each loop must set
// every input that its table varies.
TEST_F(AeTest, FstopTablesMatchTheModel)
{
    for (const fstop_case& c : FSTOP_CASES) {
        memcpy(g_lens_driver_state.iris_fnumbers, c.f, sizeof c.f);
        ASSERT_EQ(prepare_fstop_table(&g_aexp), 0);
        for (int k = 0; k < 9; ++k)
            EXPECT_EQ(g_aexp.fstop[k], c.light[k]) << c.f[0] << " " << c.f[1] << " entry " << k;
    }
}

TEST_F(AeTest, SceneEvaluationMatchesTheModel)
{
    int index = 0;
    for (const sem_case& c : SEM_CASES) {
        memcpy(g_aexp.zone_means, c.zone, sizeof c.zone);
        g_aexp.setpoint = c.setpoint;
        g_system_settings.log_mode = c.log_mode;
        ASSERT_EQ(chain_sem(&g_aexp), 0);
        // The order here must follow the order of out[] in the golden table, because the
        // comparison is by index alone.
        const uint32_t got[5] = {g_aexp.mean, g_aexp.lower_avg, g_aexp.contrast, g_aexp.backlight_weight,
                                 g_aexp.target};
        for (int k = 0; k < 5; ++k)
            EXPECT_EQ(got[k], c.out[k]) << "case " << index << " field " << k;
        ++index;
    }
}

TEST_F(AeTest, ControlLoopMatchesTheModel)
{
    int index = 0;
    for (const clm_case& c : CLM_CASES) {
        // Clears the whole histogram first, so no counts from the previous case survive wherever
        // the case's own data is shorter.
        memset(g_aexp.histogram, 0, sizeof g_aexp.histogram);
        memcpy(g_aexp.histogram, c.hist, sizeof c.hist);
        g_aexp.mean = c.mean;
        g_aexp.target = c.target;
        g_aexp.applied_exposure = c.applied;
        g_aexp.tolerance = c.tolerance;
        const int rc = chain_clm(&g_aexp);
        EXPECT_EQ(g_aexp.max_exposure_product, 400000u);
        EXPECT_EQ(g_aexp.deviation, c.out[0]) << "case " << index;
        EXPECT_EQ(g_aexp.loop_exposure, c.out[4]) << "case " << index;
        EXPECT_EQ(rc, c.rc) << "case " << index;
        // A zero bin count in the golden row means there are no histogram results to compare, so
        // the three bin fields are left unchecked.
        if (c.out[1] != 0) {
            EXPECT_EQ(g_aexp.bin_count, c.out[1]) << "case " << index;
            EXPECT_EQ(g_aexp.bin_sum, c.out[2]) << "case " << index;
            EXPECT_EQ(g_aexp.hist_level, c.out[3]) << "case " << index;
        }
        ++index;
    }
}

TEST_F(AeTest, WhiteBalanceCallbackMatchesTheModel)
{
    chain_ctx& c = g_chain[1];
    int index = 0;
    for (const awb_case& k : AWB_CASES) {
        // The smoothing history lives outside chain_ctx, so clearing the context alone would let
        // the previous case leak into the averages.
        awb_reset_rings();
        c = chain_ctx{};
        c.index = 1;
        chain_settings& s = g_chain_settings[1];
        s = chain_settings{};
        s.wb_gain_red = s.wb_gain_green = s.wb_gain_blue = 256;
        s.ccm_inverse[0] = s.ccm_inverse[4] = s.ccm_inverse[8] = 4096;
        s.awb_speed = 2;
        isp_wb_result r{};
        r.red_mean = k.mean[0];
        r.green_mean = k.mean[1];
        r.blue_mean = k.mean[2];
        int rc = 0;
        // Speed 2 averages four measurements, so four identical results fill the window and the
        // gains no longer depend on start-up values.
        for (int n = 0; n < 4; ++n)
            rc = chain_awb_done_cb(&c, &r, 0);
        if (!k.usable) {
            EXPECT_EQ(rc, -22) << "case " << index;
        } else {
            EXPECT_EQ(rc, 0) << "case " << index;
            const uint32_t got[6] = {c.raw_red, c.raw_green, c.raw_blue, c.awb_gain_red, c.awb_gain_green,
                                     c.awb_gain_blue};
            for (int f = 0; f < 6; ++f)
                EXPECT_EQ(got[f], k.out[f]) << "case " << index << " field " << f;
        }
        ++index;
    }
    c = chain_ctx{};
    g_chain_settings[1] = chain_settings{};
}

}  // namespace
