// The closed-loop scene on the board models: what it reads from the
// registers the firmware programmed, and when its frames come.

#include "board_fixture.h"

#include <cstring>

#include "host/board_models.h"
#include "host/isp_block_models.h"
#include "host/scene_model.h"

namespace {

constexpr uint32_t SITF = 0x80500000u;
constexpr uint32_t ISP_BASE[2] = {0x80400000u, 0x80420000u};

// The 8-bit white-balance means of a result: red, green, blue.
void means_of(const isp_model_results& r, uint32_t out[3])
{
    out[0] = r.wb_means & 0xFF;
    out[1] = r.wb_means >> 16 & 0xFF;
    out[2] = r.wb_means >> 8 & 0xFF;
}

class SceneModelTest : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        scene_model_attach(scene_uniform(1000), 1, 20000, nullptr);
        isp_frame_clock_set_period(20 * TICKS_PER_MS);
    }
    void TearDown() override
    {
        scene_model_detach();
        BoardTest::TearDown();
    }
    static void set_timing(uint32_t frame_length, uint32_t line_length)
    {
        fpga_model_poke(SITF + 0x010, frame_length);
        fpga_model_poke(SITF + 0x014, line_length);
    }
    // Frames over one second, after a frame that picked up the timing.
    static uint64_t frames_in_a_second()
    {
        const uint64_t first = isp_frame_clock_frames();
        while (isp_frame_clock_frames() == first)
            advance_ms(1);
        const uint64_t start = isp_frame_clock_frames();
        advance_ms(1000);
        return isp_frame_clock_frames() - start;
    }
};

TEST_F(SceneModelTest, FramesComeAtTheSensorInterfacesFrameRate)
{
    struct row {
        uint32_t frame_length, line_length;
        uint64_t frames;
        const char* what;
    };
    const row rows[] = {
        {1250, 2475, 24, "24 fps"},
        {1250, 1188, 50, "50 fps"},
        {1250, 594, 100, "100 fps"},
        {1174, 130, 500, "500 fps"},
        {1250, 1000, 50, "no known timing: the period given at attach"},
        {0, 0, 50, "nothing programmed"},
    };
    for (const row& r : rows) {
        set_timing(r.frame_length, r.line_length);
        const uint64_t n = frames_in_a_second();
        // A frame may fall on either edge of the window.
        EXPECT_GE(n + 1, r.frames) << r.what;
        EXPECT_LE(n, r.frames + 1) << r.what;
    }
}

TEST_F(SceneModelTest, ModeChangeChangesTheFrameRateAndTheFrameTime)
{
    set_timing(1250, 2475);   // 24 fps
    const uint64_t slow = frames_in_a_second();
    set_timing(1250, 495);    // 120 fps
    const uint64_t fast = frames_in_a_second();
    EXPECT_NEAR(static_cast<double>(slow), 24.0, 1.0);
    EXPECT_NEAR(static_cast<double>(fast), 120.0, 1.0);
    // The integration time is read against the same frame: a vertical start
    // of 0 leaves all but the 21 margin lines of the 120 fps frame (plus the
    // sensor's 5 us minimum), not of a 24 fps or 50 fps one.
    fpga_model_poke(SITF + 0x020, 0);
    const scene_exposure e = scene_hardware_exposure(0, 20000);
    EXPECT_EQ(e.time, 8333u * (1250 - 21) / 1250 + 5);
}

TEST(SceneRender, WhiteBalanceMeansPassTheColourCorrection)
{
    // A white of 1600 per channel (100 in the 8-bit means) before the
    // correction; the scene's colour and gains fixed.
    const scene_spec white = scene_uniform(1600);
    struct row {
        int32_t ccm[9];
        int32_t offset[3];
        uint32_t r, g, b;
        const char* what;
    };
    const row rows[] = {
        {{4096, 0, 0, 0, 4096, 0, 0, 0, 4096}, {0, 0, 0}, 100, 100, 100, "identity"},
        {{0, 0, 4096, 0, 4096, 0, 4096, 0, 0}, {0, 0, 0}, 100, 100, 100, "swap of a neutral white"},
        {{8192, 0, 0, 0, 2048, 0, 0, 0, 4096}, {0, 0, 0}, 200, 50, 100, "channel gains in the matrix"},
        {{6144, -2048, 0, 0, 4096, 0, -1024, -1024, 6144}, {0, 0, 0}, 100, 100, 100, "rows summing to one"},
        {{4096, 0, 0, 0, 4096, 0, 0, 0, 4096}, {160, -320, 0}, 110, 80, 100, "offsets in 12-bit codes"},
        {{-4096, 0, 0, 0, 4096, 0, 0, 0, 4096}, {0, 0, 0}, 0, 100, 100, "negative result clips at 0"},
        {{4096, 0, 0, 0, 16384, 0, 0, 0, 4096}, {0, 0, 2047}, 100, 255, 227, "full scale clips"},
    };
    for (const row& r : rows) {
        scene_exposure e;
        memcpy(e.ccm, r.ccm, sizeof e.ccm);
        memcpy(e.offset, r.offset, sizeof e.offset);
        isp_model_results out;
        scene_render(white, e, &out);
        uint32_t m[3];
        means_of(out, m);
        EXPECT_EQ(m[0], r.r) << r.what;
        EXPECT_EQ(m[1], r.g) << r.what;
        EXPECT_EQ(m[2], r.b) << r.what;
    }
    // The gains come before the matrix: a red gain of 2 moved into green by
    // the matrix shows in green.
    scene_exposure e;
    e.wb[0] = 512;
    const int32_t to_green[9] = {4096, 0, 0, 4096, 0, 0, 0, 0, 4096};
    memcpy(e.ccm, to_green, sizeof e.ccm);
    isp_model_results out;
    scene_render(white, e, &out);
    uint32_t m[3];
    means_of(out, m);
    EXPECT_EQ(m[1], 200u);
}

TEST_F(SceneModelTest, ColourCorrectionComesFromEachChainsIsp)
{
    // Never written: identity and no offsets.
    for (uint32_t isp : {0u, 1u}) {
        const scene_exposure e = scene_hardware_exposure(isp, 20000);
        const int32_t identity[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(e.ccm[i], identity[i]) << isp << " " << i;
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(e.offset[c], 0) << isp << " " << c;
    }
    // 16-bit and 12-bit two's complement, each chain its own.
    const uint32_t regs[9] = {0x1400, 0xFC00, 0, 0, 0x1000, 0, 0x8000, 0, 0x7FFF};
    for (int i = 0; i < 9; ++i)
        fpga_model_poke(ISP_BASE[1] + 0x05d0 + 4 * i, regs[i]);
    fpga_model_poke(ISP_BASE[1] + 0x0648, 0x7FF);
    fpga_model_poke(ISP_BASE[1] + 0x064c, 0x800);
    fpga_model_poke(ISP_BASE[1] + 0x0650, 0xFF0);
    const scene_exposure e1 = scene_hardware_exposure(1, 20000);
    const int32_t want[9] = {5120, -1024, 0, 0, 4096, 0, -32768, 0, 32767};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(e1.ccm[i], want[i]) << i;
    EXPECT_EQ(e1.offset[0], 2047);
    EXPECT_EQ(e1.offset[1], -2048);
    EXPECT_EQ(e1.offset[2], -16);
    const scene_exposure e0 = scene_hardware_exposure(0, 20000);
    EXPECT_EQ(e0.ccm[0], 4096) << "chain 0 keeps its own matrix";
    EXPECT_EQ(e0.offset[0], 0);
}

}  // namespace
