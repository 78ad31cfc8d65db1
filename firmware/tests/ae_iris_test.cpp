// F-stop table and iris position mapping of auto exposure.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ae/ae.h"
#include "board/board_standins.h"

namespace {

// Checks the conversion from a lens's f-numbers to light values, and the interpolation between
// light values and iris positions, using only global state and no lens device. The first table
// entry is given the light value 125 and each whole stop wider doubles it. The two mapping
// functions then search that table between the first and last index held in the lens state, so a
// test sets the table before it calls them.
class AeIris : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(&g_lens_driver_state, 0, sizeof g_lens_driver_state);
        memset(&g_aexp, 0, sizeof g_aexp);
    }
    void TearDown() override { memset(&g_lens_driver_state, 0, sizeof g_lens_driver_state); }

    static void set_table(const std::vector<uint16_t>& fnumbers, const std::vector<uint16_t>& positions,
                          uint16_t first, uint16_t last)
    {
        // Entries beyond the supplied lists become zero, which marks them as unused and removes
        // values left by an earlier table.
        for (size_t i = 0; i < 9; ++i) {
            g_lens_driver_state.iris_fnumbers[i] = i < fnumbers.size() ? fnumbers[i] : 0;
            g_lens_driver_state.iris_positions[i] = i < positions.size() ? positions[i] : 0;
        }
        g_lens_driver_state.iris_table_first = first;
        g_lens_driver_state.iris_table_last = last;
    }
};

TEST_F(AeIris, OneStopWiderRoundsToTheTablePrecision)
{
    // The rounding is not plainly to the nearest step: 220 / 1.414 is 155.6 and gives 150, while
    // 110 / 1.414 is 77.8 and gives 80.
    struct Case {
        uint32_t in, out;
    } cases[] = {{1, 1}, {2, 1}, {14, 10}, {20, 14}, {99, 70}, {100, 70}, {160, 110}, {220, 150}, {1414, 1000},
                 // every marked stop from f/16 to f/1.4 is one step; with x / 1.4142136
                 // instead of the table's 1 / 1414 factor f/5.6 would give 39
                 {110, 80}, {80, 56}, {56, 40}, {40, 28}, {28, 20}};
    for (const Case& c : cases)
        EXPECT_EQ(fstop_next_stop(c.in), c.out) << c.in;
}

TEST_F(AeIris, FstopTableFromTheLensIrisTable)
{
    // A part stop adds light in proportion: from 220 the next whole stop is 150, so 160 covers
    // 60/70 of it and 125 x (1 + 60/70) gives 232. From 160 to 110 is one whole stop, which
    // doubles that to 464. The next stop of 1 is 1 again, so a walk that reaches it can get no
    // further; from 10 it takes five doublings, 125 x 32 = 4000.
    struct Case {
        std::vector<uint16_t> fnumbers;
        std::vector<uint32_t> fstop;
    } cases[] = {
        // whole and part stops
        {{220, 160, 110, 80, 56, 40, 28, 20, 14}, {125, 232, 464, 928, 1856, 3712, 7424, 14848, 29696}},
        {{220, 150, 100, 73, 50, 35, 25, 18, 12}, {125, 250, 666, 1265, 2866, 5732, 11464, 22928, 57320}},
        // unused entries repeat the last light value
        {{160, 110, 80}, {125, 250, 500, 500, 500, 500, 500, 500, 500}},
        // a corrupt record with f-numbers of 1 ends the walk
        {{200, 1, 1, 1, 1, 1, 1, 1, 1}, {125, 2048000, 2048000, 2048000, 2048000, 2048000, 2048000, 2048000, 2048000}},
        {{10, 1}, {125, 4000, 4000, 4000, 4000, 4000, 4000, 4000, 4000}},
    };
    for (const Case& c : cases) {
        set_table(c.fnumbers, {}, 0, 8);
        ASSERT_EQ(prepare_fstop_table(&g_aexp), 0);
        EXPECT_EQ(std::vector<uint32_t>(g_aexp.fstop, g_aexp.fstop + 9), c.fstop) << c.fnumbers[1];
    }
    EXPECT_EQ(prepare_fstop_table(nullptr), -22);
}

TEST_F(AeIris, LightDoublingSaturates)
{
    // 40 whole stops from 65535 down would pass 32 bits.
    set_table({65535, 2}, {}, 0, 1);
    // 125 doubled 25 times is 4194304000, which still fits; one more doubling passes 32 bits and
    // has to stick at the maximum.
    ASSERT_EQ(prepare_fstop_table(&g_aexp), 0);
    EXPECT_EQ(g_aexp.fstop[1], 0xFFFFFFFFu);
}

TEST_F(AeIris, ApertureAndPositionMapBothWays)
{
    const uint32_t fstop[9] = {125, 232, 464, 928, 1856, 1856, 1856, 1856, 1856};
    set_table({}, {900, 700, 500, 300, 100}, 0, 4);
    // Positions fall as light rises. 348 lies midway between 232 and 464, so it maps midway
    // between 700 and 500, and 100 is below the table and takes the first position.
    struct Case {
        uint32_t aperture, position;
    } to_pos[] = {{100, 900}, {125, 900}, {232, 700}, {348, 600}, {696, 400}, {1856, 100}, {1392, 200}};
    for (const Case& c : to_pos)
        EXPECT_EQ(aperture_to_position(fstop, c.aperture), c.position) << c.aperture;
    struct Back {
        uint32_t position, aperture;
    } to_ap[] = {{1000, 125}, {900, 125}, {700, 232}, {600, 348}, {400, 696}, {100, 1856}, {200, 1392}};
    for (const Back& c : to_ap)
        EXPECT_EQ(position_to_aperture(fstop, c.position), c.aperture) << c.position;
    // the board layer's hook reads the context's table
    memcpy(g_aexp.fstop, fstop, sizeof fstop);
    EXPECT_EQ(lens_iris_position_to_aperture(600), 348u);
}

TEST_F(AeIris, FineIrisCountsTenths)
{
    const uint32_t fstop[9] = {125, 232, 464, 928, 1856, 1856, 1856, 1856, 1856};
    set_table({}, {900, 700, 500, 300, 100}, 0, 4);
    g_lens_driver_state.fine_iris = 1;
    EXPECT_EQ(aperture_to_position(fstop, 348), 6000u);
    // 300 is 68/232 of the way from 232 to 464; 68 x 2000 / 232 is 586, and 7000 - 586 gives 6414.
    EXPECT_EQ(aperture_to_position(fstop, 300), 6414u);
    EXPECT_EQ(position_to_aperture(fstop, 6000), 348u);
}

TEST_F(AeIris, EmptyOrOutOfRangeTableGivesTheFirstEntry)
{
    const uint32_t fstop[9] = {125, 232, 464, 928, 1856, 1856, 1856, 1856, 1856};
    set_table({}, {900, 700, 500, 300, 100}, 2, 2);
    EXPECT_EQ(aperture_to_position(fstop, 900), 500u);
    EXPECT_EQ(position_to_aperture(fstop, 100), 464u);
    // With first above last there is no segment to interpolate in, so entry 3 is used whatever the
    // aperture.
    set_table({}, {900, 700, 500, 300, 100}, 3, 1);
    EXPECT_EQ(aperture_to_position(fstop, 900), 300u);
    // Both indices lie past the nine entries and must not be used to read the arrays; 1856 is the
    // value held by entries 4 to 8.
    set_table({}, {900, 700, 500, 300, 100}, 200, 300);
    EXPECT_EQ(position_to_aperture(fstop, 100), 1856u);
}

TEST_F(AeIris, PositionBeyondTheRangeIsStillReturned)
{
    const uint32_t fstop[9] = {125, 232, 464, 928, 1856, 1856, 1856, 1856, 1856};
    set_table({}, {1100, 700}, 0, 1);
    // An aperture below the first light value returns the first position as stored, without
    // limiting it to 1000.
    EXPECT_EQ(aperture_to_position(fstop, 100), 1100u);
}

}  // namespace
