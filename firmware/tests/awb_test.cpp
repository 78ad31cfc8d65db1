// Auto white balance on the ISP models: the callback's gains, smoothing
// window, refusals, and the measurement set-up.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ae/awb.h"
#include "board/board.h"
#include "chain/chain.h"
#include "chain/chain_blocks.h"
#include "host/isp_block_models.h"
#include "host/scene_model.h"
#include "isp_fixture.h"
#include "settings/settings.h"

using namespace isp_test;

namespace {

constexpr int32_t UNITY_INVERSE = 4096;   // raw = mean x 4096 / gain >> 4 = mean at gain 256

class Awb : public IspTest {
protected:
    chain_ctx* c0 = &g_chain[0];
    chain_ctx* c1 = &g_chain[1];

    void SetUp() override
    {
        IspTest::SetUp();
        fresh();
    }

    // Chains, settings halves and rings as after loading settings with
    // unity gains and an identity colour correction.
    void fresh()
    {
        awb_reset_rings();
        for (uint32_t n = 0; n < CHAIN_COUNT; ++n) {
            memset(&g_chain[n], 0, sizeof g_chain[n]);
            g_chain[n].index = static_cast<uint8_t>(n);
            g_chain[n].isp = n == 0 ? isp0 : isp1;
            chain_settings& s = g_chain_settings[n];
            s.wb_gain_red = s.wb_gain_green = s.wb_gain_blue = 256;
            memset(s.ccm_inverse, 0, sizeof s.ccm_inverse);
            s.ccm_inverse[0] = s.ccm_inverse[4] = s.ccm_inverse[8] = UNITY_INVERSE;
            memset(s.ccm_offset, 0, sizeof s.ccm_offset);
            s.awb_enable = 0;
            s.awb_speed = 2;
        }
    }
    void TearDown() override
    {
        for (uint32_t n = 0; n < CHAIN_COUNT; ++n)
            memset(&g_chain[n], 0, sizeof g_chain[n]);
        g_chain_settings[0] = chain_settings{};
        g_chain_settings[1] = chain_settings{};
        g_system_settings.color_space = 0;
        IspTest::TearDown();
    }

    static isp_wb_result result(uint16_t r, uint16_t g, uint16_t b)
    {
        isp_wb_result res{};
        res.white_count = 1000;
        res.red_mean = r;
        res.green_mean = g;
        res.blue_mean = b;
        res.type = 4;
        return res;
    }
    static int deliver(chain_ctx* c, uint16_t r, uint16_t g, uint16_t b)
    {
        const isp_wb_result res = result(r, g, b);
        return chain_awb_done_cb(c, &res, 0);
    }
    static void expect_gains(const chain_ctx* c, uint16_t r, uint16_t g, uint16_t b)
    {
        EXPECT_EQ(c->awb_gain_red, r);
        EXPECT_EQ(c->awb_gain_green, g);
        EXPECT_EQ(c->awb_gain_blue, b);
    }
};

TEST_F(Awb, GainsMakeTheMeasuredWhiteNeutral)
{
    struct Case {
        uint16_t r, g, b;        // sensor-side means (identity inverse, gains 256)
        uint16_t gr, gg, gb;     // gains after a full window
    } cases[] = {
        {1000, 1000, 1000, 256, 256, 256},
        {100, 200, 100, 512, 256, 512},
        {300, 200, 100, 256, 385, 771},
        // nR = 1: the red gain saturates instead of wrapping to a small value
        {1, 255, 1, 4095, 256, 4095},
    };
    for (const Case& c : cases) {
        fresh();
        for (int k = 0; k < 4; ++k)
            ASSERT_EQ(deliver(c1, c.r, c.g, c.b), 0) << c.r;
        expect_gains(c1, c.gr, c.gg, c.gb);
        EXPECT_EQ(c1->raw_red, c.r);
        EXPECT_EQ(c1->raw_green, c.g);
        EXPECT_EQ(c1->raw_blue, c.b);
        // white balance off: neither the ISP nor the settings moved
        EXPECT_EQ(g_chain_settings[1].wb_gain_red, 256);
        EXPECT_EQ(fpga_model_peek(ISP1 + ISP_WB_GAIN_RB), 0u);
    }
}

TEST_F(Awb, SpeedSetsHowManyGoodMeasurementsAChangeTakes)
{
    struct Case {
        uint8_t speed;
        int window;
    } cases[] = {{0, 16}, {1, 8}, {2, 4}, {7, 16}};   // a stored speed above 2 smooths as 0
    for (const Case& c : cases) {
        fresh();
        g_chain_settings[1].awb_speed = c.speed;
        for (int k = 0; k < c.window - 1; ++k)
            ASSERT_EQ(deliver(c1, 100, 200, 100), 0);
        EXPECT_LT(c1->awb_gain_red, 512) << int(c.speed);
        ASSERT_EQ(deliver(c1, 100, 200, 100), 0);
        expect_gains(c1, 512, 256, 512);
    }
}

TEST_F(Awb, SpeedRaisedMidWindowStaysInsideTheRing)
{
    g_chain_settings[1].awb_speed = 0;
    for (int k = 0; k < 10; ++k)
        ASSERT_EQ(deliver(c1, 300, 200, 100), 0);
    g_chain_settings[1].awb_speed = 2;
    for (int k = 0; k < 4; ++k)
        ASSERT_EQ(deliver(c1, 100, 200, 100), 0);
    expect_gains(c1, 512, 256, 512);
}

// The ISP's means are the sensor's colour times the gains in use: feeding
// them back closes the loop the way the camera does.
TEST_F(Awb, TungstenSettlesNeutralOnTheIspWithAutoWhiteBalanceOn)
{
    const uint32_t sensor[3] = {1800, 1000, 450};
    for (chain_ctx* c : {c0, c1}) {
        c->awb_enable = 1;
        c->awb_gain_red = c->awb_gain_green = c->awb_gain_blue = 256;
    }
    for (int k = 0; k < 40; ++k) {
        for (chain_ctx* c : {c0, c1}) {
            const uint16_t r = static_cast<uint16_t>(sensor[0] * c->awb_gain_red / 256);
            const uint16_t g = static_cast<uint16_t>(sensor[1] * c->awb_gain_green / 256);
            const uint16_t b = static_cast<uint16_t>(sensor[2] * c->awb_gain_blue / 256);
            ASSERT_EQ(deliver(c, r, g, b), 0) << k;
        }
    }
    for (chain_ctx* c : {c0, c1}) {
        const uint32_t r = sensor[0] * c->awb_gain_red / 256;
        const uint32_t g = sensor[1] * c->awb_gain_green / 256;
        const uint32_t b = sensor[2] * c->awb_gain_blue / 256;
        // within two codes of the 8-bit means (16 units each here)
        EXPECT_NEAR(r, g, 32);
        EXPECT_NEAR(b, g, 32);
        EXPECT_EQ(g_chain_settings[c->index].wb_gain_red, c->awb_gain_red);
        EXPECT_EQ(g_chain_settings[c->index].wb_gain_blue, c->awb_gain_blue);
    }
    // chain 1's gains in its ISP, chain 0's in the sensor interface
    EXPECT_EQ(fpga_model_peek(ISP1 + ISP_WB_GAIN_RB), uint32_t{c1->awb_gain_red} * 65536u + c1->awb_gain_blue);
    EXPECT_EQ(fpga_model_peek(ISP1 + ISP_WB_GAIN_G), c1->awb_gain_green * 65537u);
    uint32_t red_written = 0;
    uint32_t blue_written = 0;
    for (const reg_access& a : logged()) {
        if (a.op == 'w' && a.address == SENSOR_ITF + ISP_GAIN_BLOCK_RED)
            red_written = a.value;
        if (a.op == 'w' && a.address == SENSOR_ITF + ISP_GAIN_BLOCK_BLUE)
            blue_written = a.value;
    }
    EXPECT_EQ(red_written, c0->awb_gain_red);
    EXPECT_EQ(blue_written, c0->awb_gain_blue);
}

TEST_F(Awb, TungstenThroughTheColourCorrectionSettlesNeutral)
{
    // The chain's ISP mixes the channels and adds offsets after the gains;
    // the callback takes the means back through the inverse and the
    // offsets, so the scene's means must carry both for the white to end
    // neutral on the sensor side.
    const int32_t m[9] = {5000, -600, -304, -500, 4900, -304, -200, -700, 4996};
    const int16_t off[3] = {64, -32, 48};
    ASSERT_EQ(isp_set_color_correction(isp0, m), 0);
    ASSERT_EQ(isp_set_color_correction_offset(isp0, off), 0);
    chain_settings& s = g_chain_settings[0];
    memcpy(s.ccm, m, sizeof s.ccm);
    ASSERT_EQ(isp_invert_color_correction(m, s.ccm_inverse), 0);
    memcpy(s.ccm_offset, off, sizeof s.ccm_offset);
    c0->awb_enable = 1;
    c0->awb_gain_red = c0->awb_gain_green = c0->awb_gain_blue = 256;

    scene_spec tungsten{};
    ASSERT_TRUE(scene_by_name("tungsten", &tungsten));
    tungsten = scene_scaled(tungsten, 1, 4);   // no channel clips at any gain it reaches
    uint32_t means[3] = {};
    for (int k = 0; k < 40; ++k) {
        isp_model_results r;
        scene_render(tungsten, scene_hardware_exposure(0, 20000), &r);
        means[0] = r.wb_means & 0xFF;
        means[1] = r.wb_means >> 16 & 0xFF;
        means[2] = r.wb_means >> 8 & 0xFF;
        ASSERT_EQ(deliver(c0, static_cast<uint16_t>(means[0] << 4), static_cast<uint16_t>(means[1] << 4),
                          static_cast<uint16_t>(means[2] << 4)),
                  0)
            << k;
    }
    // Neutral within two codes once the offsets (4, -2 and 3 codes) are taken off.
    const int32_t r = static_cast<int32_t>(means[0]) - 4;
    const int32_t g = static_cast<int32_t>(means[1]) + 2;
    const int32_t b = static_cast<int32_t>(means[2]) - 3;
    EXPECT_NEAR(r, g, 2);
    EXPECT_NEAR(b, g, 2);
    // The gains the sensor interface holds undo the tungsten colour.
    const scene_exposure e = scene_hardware_exposure(0, 20000);
    EXPECT_NEAR(1800.0 * e.wb[0], 1000.0 * e.wb[1], 1000.0 * e.wb[1] * 0.03);
    EXPECT_NEAR(450.0 * e.wb[2], 1000.0 * e.wb[1], 1000.0 * e.wb[1] * 0.03);
}

// The camera's own path: the scene model on the frame clock renders chain
// 0's tungsten white with the gains the sensor interface holds, the ISP
// model raises line 136, and the driver's handler drops the two results
// after every gain write before the callback sees one.
class AwbOnTheFrameClock : public Awb {
protected:
    struct call {
        uint32_t skipped;   // results dropped since the previous call
        int rc;
        uint32_t r, g, b;   // the 8-bit means measured
    };
    std::vector<call> calls;
    uint32_t next_count = 0;

    static int spy(void* user, const void* record, uint32_t status)
    {
        AwbOnTheFrameClock* self = static_cast<AwbOnTheFrameClock*>(user);
        // The slot counts every result, after its callback.
        const uint32_t count = self->isp0->handlers[ISP_IRQ_WB_DONE].count;
        isp_wb_result res;
        memcpy(&res, record, sizeof res);
        const int rc = chain_awb_done_cb(&g_chain[0], record, status);
        self->calls.push_back({count - self->next_count, rc, uint32_t{res.red_mean} >> 4,
                               uint32_t{res.green_mean} >> 4, uint32_t{res.blue_mean} >> 4});
        self->next_count = count + 1;
        return rc;
    }

    void SetUp() override
    {
        Awb::SetUp();
        ASSERT_EQ(init_cpu_device(), 0);
        connect_interrupts();
        ASSERT_EQ(isp_register_irq_handler(isp0, ISP_IRQ_WB_DONE, spy, this), 0);
    }
    void TearDown() override
    {
        scene_model_detach();
        Awb::TearDown();
    }
    size_t good() const
    {
        size_t n = 0;
        for (const call& c : calls)
            n += c.rc == 0;
        return n;
    }
};

TEST_F(AwbOnTheFrameClock, TungstenEndsNeutralAfterOneWindowOfGoodMeasurements)
{
    scene_spec tungsten{};
    ASSERT_TRUE(scene_by_name("tungsten", &tungsten));
    // No channel clips at any gain it reaches.
    scene_model_attach(scene_scaled(tungsten, 1, 4), 1, 20000, nullptr);
    isp_frame_clock_set_period(20 * TICKS_PER_MS);
    g_chain_settings[0].awb_speed = 2;   // a window of four
    c0->awb_enable = 1;
    c0->awb_gain_red = c0->awb_gain_green = c0->awb_gain_blue = 256;
    ASSERT_EQ(chain_wb_measurement(c0, 3, 1920, 1080), 0);   // a result every 8 frames

    for (uint32_t frame = 0; frame < 400 && good() < 5; ++frame)
        advance_ms(20);
    ASSERT_EQ(good(), 5u);
    ASSERT_EQ(calls.size(), 5u) << "no result refused";
    // Two results dropped after the set-up and after each of the four gain
    // writes that came before the next good result.
    for (size_t k = 0; k < calls.size(); ++k)
        EXPECT_EQ(calls[k].skipped, 2u) << k;
    // The first four measure the warm white through gains still on their
    // way; the fifth, after one window, is neutral within two codes.
    EXPECT_GT(calls[3].g - calls[3].b, 2u);
    EXPECT_NEAR(calls[4].r, calls[4].g, 2);
    EXPECT_NEAR(calls[4].b, calls[4].g, 2);
    EXPECT_GT(calls[4].g, 50u) << "a real white, not a black one";
    // The gains it wrote sit in the sensor interface and the settings.
    const scene_exposure e = scene_hardware_exposure(0, 20000);
    EXPECT_EQ(e.wb[0], g_chain_settings[0].wb_gain_red);
    EXPECT_EQ(e.wb[1], g_chain_settings[0].wb_gain_green);
    EXPECT_EQ(e.wb[2], g_chain_settings[0].wb_gain_blue);
    EXPECT_EQ(e.wb[0], c0->awb_gain_red);
}

TEST_F(Awb, ChainsKeepTheirOwnRings)
{
    for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(deliver(c0, 100, 200, 100), 0);
        ASSERT_EQ(deliver(c1, 300, 200, 100), 0);
    }
    expect_gains(c0, 512, 256, 512);
    expect_gains(c1, 256, 385, 771);
}

TEST_F(Awb, UnusableMeasurementsChangeOnlyTheResultCopy)
{
    struct Case {
        const char* what;
        uint16_t r, g, b;
        uint16_t gain;           // settings gains
        int16_t offset_green;
    } cases[] = {
        {"zero reference gain", 1000, 1000, 1000, 0, 0},
        {"black", 0, 0, 0, 256, 0},
        {"strongly tinted", 1000, 1, 1, 256, 0},
        {"offset above the mean", 1000, 1000, 1000, 256, 2000},
        {"quotient above 16 bits", 4080, 4080, 4080, 1, 0},
        {"sum of squares past 32 bits", 160, 160, 160, 1, 0},
    };
    for (const Case& c : cases) {
        fresh();
        // a good measurement first, with the ISP written
        c1->awb_enable = 1;
        c1->awb_gain_red = c1->awb_gain_green = c1->awb_gain_blue = 256;
        ASSERT_EQ(deliver(c1, 500, 500, 500), 0);
        const uint32_t isp_rb = fpga_model_peek(ISP1 + ISP_WB_GAIN_RB);
        const chain_ctx before = *c1;
        c1->awb_gain_red = c1->awb_gain_green = c1->awb_gain_blue = c.gain;
        g_chain_settings[1].wb_gain_red = g_chain_settings[1].wb_gain_green = g_chain_settings[1].wb_gain_blue =
            c.gain;
        g_chain_settings[1].ccm_offset[1] = c.offset_green;
        const isp_wb_result res = result(c.r, c.g, c.b);
        EXPECT_EQ(chain_awb_done_cb(c1, &res, 0), -22) << c.what;
        EXPECT_EQ(memcmp(c1->wb_meas, &res, sizeof c1->wb_meas), 0) << c.what;
        EXPECT_EQ(c1->raw_red, before.raw_red) << c.what;
        EXPECT_EQ(c1->awb_gain_red, c.gain) << c.what;
        EXPECT_EQ(g_chain_settings[1].wb_gain_red, c.gain) << c.what;
        EXPECT_EQ(fpga_model_peek(ISP1 + ISP_WB_GAIN_RB), isp_rb) << c.what;
    }
}

TEST_F(Awb, NullChainOrResultDoesNothing)
{
    const isp_wb_result res = result(1, 2, 3);
    EXPECT_EQ(chain_awb_done_cb(nullptr, &res, 0), 0);
    EXPECT_EQ(chain_awb_done_cb(c1, nullptr, 0), 0);
    EXPECT_EQ(c1->wb_meas[0], 0u);
}

TEST_F(Awb, FailedIspWriteLeavesSettingsAndRunningGains)
{
    fault_device fault;
    fault.install();
    fault.fail('w', ISP1 + ISP_WB_GAIN_RB);
    c1->awb_enable = 1;
    c1->awb_gain_red = c1->awb_gain_green = c1->awb_gain_blue = 256;
    EXPECT_EQ(deliver(c1, 100, 200, 100), -5);
    expect_gains(c1, 256, 256, 256);
    EXPECT_EQ(g_chain_settings[1].wb_gain_red, 256);
    EXPECT_EQ(c1->raw_red, 0);
}

TEST_F(Awb, MeasurementSetUp)
{
    ASSERT_EQ(chain_wb_measurement(c0, 3, 1920, 1080), 0);
    EXPECT_EQ(fpga_model_peek(ISP0 + 0x0514), 2u);
    EXPECT_EQ(fpga_model_peek(ISP0 + 0x0518), 2u);
    EXPECT_EQ(fpga_model_peek(ISP0 + 0x051c), 1916u);
    EXPECT_EQ(fpga_model_peek(ISP0 + 0x0520), 1076u);
    EXPECT_EQ(fpga_model_peek(ISP0 + 0x0524), 7u);   // 8 frames
    isp_wb_meas_limits limits{};
    ASSERT_EQ(isp_wb_get_meas_body(isp0, &limits), 0);
    const uint16_t all[6] = {0, 255, 255, 255, 0, 0};
    EXPECT_EQ(memcmp(limits.value, all, sizeof all), 0);
    EXPECT_EQ(fpga_model_peek(ISP0 + 0x0510) >> 30, 2u);
    EXPECT_NE(fpga_model_peek(ISP0 + ISP_IMSC) & (1u << ISP_IRQ_WB_DONE), 0u);

    ASSERT_EQ(chain_wb_measurement(c0, 1, 1920, 1080), 0);
    ASSERT_EQ(isp_wb_get_meas_body(isp0, &limits), 0);
    const uint16_t near_white[6] = {233, 128, 192, 128, 16, 16};
    EXPECT_EQ(memcmp(limits.value, near_white, sizeof near_white), 0);

    ASSERT_EQ(chain_wb_measurement(c0, 0, 1920, 1080), 0);
    EXPECT_EQ(fpga_model_peek(ISP0 + ISP_IMSC) & (1u << ISP_IRQ_WB_DONE), 0u);

    start_log();
    EXPECT_EQ(chain_wb_measurement(c0, 4, 1920, 1080), -22);
    EXPECT_EQ(chain_wb_measurement(nullptr, 3, 1920, 1080), -22);
    EXPECT_TRUE(same_accesses({}));
}

TEST_F(Awb, XyzOfTheRawMeans)
{
    c0->raw_red = 1000;
    c0->raw_green = 2000;
    c0->raw_blue = 500;
    int32_t x, y, z;
    awb_xyz(c0, &x, &y, &z);
    EXPECT_EQ(x, (34936 * 1000 + 127847 * 2000 - 87349 * 500) / 65536);
    EXPECT_EQ(y, (-80383 * 1000 + 241030 * 2000 - 125801 * 500) / 65536);
    EXPECT_EQ(z, (-34413 * 1000 - 80822 * 2000 + 226787 * 500) / 65536);
    g_system_settings.color_space = 1;
    EXPECT_EQ(awb_xyz_matrix(), rgb2020_to_xyz);
    c0->raw_red = c0->raw_green = c0->raw_blue = 0;
    awb_xyz(c0, &x, &y, &z);
    EXPECT_EQ(x | y | z, 0);
}

} // namespace
