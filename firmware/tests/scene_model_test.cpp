// The closed-loop scene on the board models: what it reads from the
// registers the firmware programmed, and when its frames come.

#include "board_fixture.h"

#include "host/board_models.h"
#include "host/isp_block_models.h"
#include "host/scene_model.h"

namespace {

constexpr uint32_t SITF = 0x80500000u;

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

}  // namespace
