// Iris positions beyond the lens's range, as auto exposure maps them in the
// ISP interrupt (its own frames and calls made as the handler would):
// nothing goes to Linux from the interrupt, and the main loop sends at most
// one log line a second for what was counted there.
#include "camera_fixture.h"

#include "board/board_standins.h"
#include "platform.h"

namespace camera_test {
namespace {

class IrisReport : public CameraTest {
protected:
    lens_driver_state saved_{};

    void SetUp() override
    {
        CameraTest::SetUp();
        saved_ = g_lens_driver_state;
        // A table stored before positions were limited to 100.
        const uint16_t f[9] = {160, 110, 0, 0, 0, 0, 0, 0, 0};
        const uint16_t p[9] = {150, 120, 0, 0, 0, 0, 0, 0, 0};
        memcpy(g_lens_driver_state.iris_fnumbers, f, sizeof f);
        memcpy(g_lens_driver_state.iris_positions, p, sizeof p);
        g_lens_driver_state.iris_table_first = 0;
        g_lens_driver_state.iris_table_last = 1;
        g_lens_driver_state.fine_iris = 1;   // positions in tenths
        ASSERT_EQ(prepare_fstop_table(&g_aexp), 0);
    }
    void TearDown() override
    {
        g_lens_driver_state = saved_;
        prepare_fstop_table(&g_aexp);
        CameraTest::TearDown();
    }

    // The mapping as the ISP interrupt handler makes it.
    static uint32_t map_in_interrupt()
    {
        plat_handler_enter();
        const uint32_t position = aperture_to_position(g_aexp.fstop, g_aexp.fstop[0]);
        plat_handler_leave();
        return position;
    }

    std::vector<std::string> log_lines()
    {
        std::vector<std::string> out;
        for (const linkpeer::Record& r : sent())
            if (r.id == wire::RPMSG_LOG)
                out.emplace_back(r.bytes.begin() + wire::kHeaderSize, r.bytes.end());
        return out;
    }
};

TEST_F(IrisReport, PositionsBeyondTheRangeAreReportedFromTheMainLoopOnceASecond)
{
    // Let the heartbeat's second begin now.
    advance_ms(1000);
    mark();
    for (int k = 0; k < 50; ++k)
        EXPECT_EQ(map_in_interrupt(), 1500u);
    EXPECT_EQ(log_lines(), std::vector<std::string>{}) << "logged from the interrupt";

    // A mapping every frame for three and a half seconds.
    std::vector<uint64_t> reported_at;
    size_t seen = 0;
    for (int frame = 0; frame < 175; ++frame) {
        map_in_interrupt();
        advance_ms(20);
        const std::vector<std::string> lines = log_lines();
        for (; seen < lines.size(); ++seen)
            reported_at.push_back(now_ms());
    }
    const std::vector<std::string> lines = log_lines();
    ASSERT_GE(lines.size(), 3u);
    ASSERT_LE(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("ERROR aperture_to_position pos too largs 1500 (", 0), 0u) << lines[0];
    for (size_t i = 1; i < reported_at.size(); ++i)
        EXPECT_GE(reported_at[i] - reported_at[i - 1], 1000u) << "report " << i;

    // Auto exposure maps in every frame's interrupt too: without frames,
    // once the last count is reported, nothing new and nothing sent.
    frame_clock(false);
    advance_ms(1100);
    mark();
    advance_ms(2500);
    EXPECT_EQ(log_lines(), std::vector<std::string>{});
}

} // namespace
} // namespace camera_test
