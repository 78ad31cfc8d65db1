// Auto exposure driving a motor-drive iris, and the iris calibration.
#include "ae_fixture.h"
#include "iris_fixture.h"

#include "board/board.h"
#include "board/board_standins.h"

using namespace ae_test;
using namespace iris_test;

namespace {

// Closes the exposure loop around a fake lens and checks both normal iris control and the
// calibration that times the iris. Each iris_frame turns the lens position into an aperture,
// lights the scene with it, lets auto exposure react and then advances the clock, so a move made
// in one frame changes the light of later ones. Mode 2 requests a calibration, which runs inside a
// single frame; it ends in mode 1 on success and mode 0 on a lens error.
class AeIrisTest : public AeTest {
protected:
    iris_lens lens;
    watchdog_spy watchdog;

    void SetUp() override
    {
        AeTest::SetUp();
        ASSERT_EQ(init_cpu_device(), 0);
        ASSERT_EQ(sys_access_register_device(SYS_DEV_LENS_DRIVER, &lens.dev), 0);
        ASSERT_EQ(sys_access_register_device(SYS_DEV_RPROC, &watchdog.dev), 0);
        lens_driver_state& s = g_lens_driver_state;
        s.iris_motor = IRIS_MOTOR;
        s.iris_features = 0x3;
        s.iris.speed = 50;
        const uint16_t f[9] = {220, 160, 110, 80, 56, 0, 0, 0, 0};
        const uint16_t p[9] = {900, 700, 500, 300, 100, 0, 0, 0, 0};
        memcpy(s.iris_fnumbers, f, sizeof f);
        memcpy(s.iris_positions, p, sizeof p);
        s.iris_table_first = 0;
        s.iris_table_last = 4;
        // The fake lens keeps its own settings record, so it has to be filled after the iris table
        // and speed are set.
        lens.record = s;
        // Derives the light values from the f-numbers just stored, so it must come after them;
        // this table gives 125, 232, 464, 928 and 1856.
        ASSERT_EQ(prepare_fstop_table(&g_aexp), 0);
        g_aexp.iris_weight = 1000;
        g_aexp.interval = 1;
        g_aexp.lowpass_len = 8;
        for (float& v : g_aexp.iris_speed)
            v = 0.005f;
        aexp_set_iris_move_limit_ms(LENS_MOVE_LIMIT_MS);
    }
    void TearDown() override
    {
        // The move limit outlives the fixture, and some tests shorten it, so it is put back for
        // whichever test runs next.
        aexp_set_iris_move_limit_ms(LENS_MOVE_LIMIT_MS);
        AeTest::TearDown();
    }

    // A frame of the scene through the iris as it stands now.
    void iris_frame()
    {
        light_frame(position_to_aperture(g_aexp.fstop, lens.where()));
        advance_ms(20);   // 50 frames per second
    }
};

TEST_F(AeIrisTest, BrightSceneClosesTheIrisWithinTheTable)
{
    scene = scene_uniform(4000);
    lens.position = 1000;   // wide open (fine positions)
    for (int k = 0; k < 300; ++k)
        iris_frame();
    ASSERT_FALSE(lens.moves.empty());
    for (uint16_t m : lens.moves) {
        // Moves are in tenths of a position here, so 1000 to 9000 is the table's span of 100 to
        // 900.
        EXPECT_GE(m, 1000u);
        EXPECT_LE(m, 9000u);
    }
    // A repeated target would be a pointless lens command, so consecutive moves have to differ.
    for (size_t k = 1; k < lens.moves.size(); ++k)
        EXPECT_NE(lens.moves[k], lens.moves[k - 1]) << k;
    // closed down from wide open, aperture inside the table
    EXPECT_GT(lens.where(), 1000u);
    EXPECT_GE(g_aexp.aperture, g_aexp.fstop[0]);
    EXPECT_LE(g_aexp.aperture, g_aexp.fstop[4]);
    for (const sensor_pair& p : sent) {
        EXPECT_GE(p.gain, AE_GAIN_MIN);
        EXPECT_LE(p.gain, g_aexp.gain_limit);
    }
}

TEST_F(AeIrisTest, ModeTwoMeasuresTheIrisSpeedsAndReturnsToModeOne)
{
    g_aexp.mode = 2;
    lens.position = 500;
    const uint64_t start = host_clock_ticks();
    // This one frame contains the whole calibration, so the clock advances by far more than the
    // frame's own 20 ms.
    iris_frame();
    EXPECT_EQ(g_aexp.mode, 1u);
    // speed s moves s x 10 positions a second: 200 positions in 20 / s seconds
    const float expected[5] = {0.001f, 0.002f, 0.003f, 0.004f, 0.005f};
    // The tolerance is 6 % of each expected value: the first entry must be 0.002 within 0.00012.
    for (int k = 0; k < 5; ++k)
        EXPECT_NEAR(g_aexp.iris_speed[k], expected[k] * 2, expected[k] * 2 * 0.06f) << k;
    // The calibration blocks for many seconds, so it has to keep serving the watchdog while it
    // waits for the lens.
    EXPECT_LT(watchdog.longest_gap_ms(start, host_clock_ticks()), 5000u);
}

TEST_F(AeIrisTest, CalibrationGivesTheLensItsSpeedAndPositionBack)
{
    lens_set_stored_position(LENS_STORED_IRIS, 4200);
    lens.position = 950;
    g_aexp.mode = 1;
    EXPECT_EQ(chain_iris_calibration(&g_aexp), 0);
    EXPECT_EQ(g_aexp.mode, 1u);
    EXPECT_EQ(lens.record.iris.speed, 50);
    EXPECT_EQ(lens.record.fine_iris, 1);   // kept: the iris is under auto exposure
    // Five measuring moves, one for each speed entry, and then one move back to the stored
    // position, not to the 950 it started from.
    ASSERT_EQ(lens.moves.size(), 6u);
    EXPECT_EQ(lens.moves[0], 750u);   // 950 + 200 passes the top: down instead
    EXPECT_EQ(lens.moves[1], 550u);
    EXPECT_EQ(lens.moves.back(), 4200u);
    EXPECT_EQ(lens_stored_position(LENS_STORED_IRIS), 4200u);
}

TEST_F(AeIrisTest, LensThatNeverStopsEndsTheCalibration)
{
    lens.never_stops = true;
    aexp_set_iris_move_limit_ms(2000);
    g_aexp.mode = 2;
    const uint64_t start = host_clock_ticks();
    EXPECT_EQ(chain_iris_calibration(&g_aexp), -5);
    EXPECT_EQ(g_aexp.mode, 0u);
    EXPECT_GE(lens.stops, 2u);   // before the first move, and the one that never ended
    // The clock runs at 100000 ticks a millisecond, so this allows 3000 ms in all against the 2000
    // ms limit for one move.
    EXPECT_LT((host_clock_ticks() - start) / 100000, 3000u);
    EXPECT_LT(watchdog.longest_gap_ms(start, host_clock_ticks()), 5000u);
}

TEST_F(AeIrisTest, LensStoppedAtOnceKeepsTheLastSpeeds)
{
    // A move that ends at once gives no usable time, so the earlier speeds must survive and the
    // calibration still counts as successful.
    lens.stops_at_once = true;
    for (float& v : g_aexp.iris_speed)
        v = 0.25f;
    g_aexp.mode = 1;
    EXPECT_EQ(chain_iris_calibration(&g_aexp), 0);
    EXPECT_EQ(g_aexp.mode, 1u);
    for (float v : g_aexp.iris_speed)
        EXPECT_EQ(v, 0.25f);
}

TEST_F(AeIrisTest, BusyLensSkipsTheIrisStep)
{
    scene = scene_uniform(3000);
    for (int k = 0; k < 10; ++k)
        iris_frame();
    const size_t moves = lens.moves.size();
    const size_t pairs = sent.size();
    lens.busy = true;
    for (int k = 0; k < 10; ++k)
        iris_frame();
    EXPECT_EQ(lens.moves.size(), moves);
    EXPECT_GT(sent.size(), pairs);   // gain and time still go out
    // a lens error in the calibration leaves auto exposure off
    lens.busy = false;
    aexp_set_iris_move_limit_ms(100);
    lens.never_stops = true;
    g_aexp.mode = 2;
    iris_frame();
    EXPECT_EQ(g_aexp.mode, 0u);
}

TEST_F(AeIrisTest, NoIrisMeansNoCalibration)
{
    g_lens_driver_state.iris_motor = 0;
    g_aexp.mode = 1;
    EXPECT_EQ(chain_iris_calibration(&g_aexp), 0);
    EXPECT_EQ(g_aexp.mode, 1u);
    EXPECT_TRUE(lens.moves.empty());
}

}  // namespace
