// The ISP's per-pixel corrections on the FPGA model: each call's whole
// register sequence, typed from the register tables with values worked out
// by hand from the formulas and tables; refusals touch no register; a
// register failure stops the call there and keeps the earlier writes.
#include "isp_fixture.h"

namespace {

using namespace isp_test;

// These are offsets, added to ISP0 or ISP1 to address one chain's copy. BLACK0 and FLARE0 are the
// first of four words, one per Bayer site, so site s sits at offset + 4 * s.
constexpr uint32_t BLC_CTRL = 0x2700, BLACK0 = 0x2728, FLARE0 = 0x2758;
// GAIN_RB packs red in the upper 16 bits and blue in the lower 16, while GAIN_G holds the green
// gain twice. That decides which gain setters have to read before they write.
constexpr uint32_t GAIN_G = 0x0538, GAIN_RB = 0x053c;
constexpr uint32_t FLT_MODE = 0x2500, CPROC = 0x06b0, CTRL = 0x0400;

// An empty subclass gives these tests their own suite name. GoogleTest builds a new fixture object
// per test, so changes to its members don't carry over from one test to the next.
class IspPixel : public IspTest {};

// ---- black level and flare ----

struct site_case {
    uint32_t pattern;
    char colour;
    // The order matters as well as the content, because the expected log lists the writes in this
    // order and green has two.
    std::vector<uint32_t> sites;
};
// The rows follow site = s ^ pattern, with s being 0 for red, 1 then 2 for green and 3 for blue.
// Pattern 3 therefore gives red 3, green 2 then 1, and blue 0. Swapping the two green sites in a
// row would fail the comparison, although the same registers would be written.
const site_case SITES[] = {
    {0, 'r', {0}}, {0, 'g', {1, 2}}, {0, 'b', {3}},   {1, 'r', {1}}, {1, 'g', {0, 3}}, {1, 'b', {2}},
    {2, 'r', {2}}, {2, 'g', {3, 0}}, {2, 'b', {1}},   {3, 'r', {3}}, {3, 'g', {2, 1}}, {3, 'b', {0}},
};

// Picks the setter from a letter so that one table can drive all three. A letter other than 'r' or
// 'g' falls through to blue, so a typing slip in a table would not be caught here.
int black(isp_ctx* c, char colour, uint32_t p, int32_t v)
{
    return colour == 'r' ? isp_set_red_black(c, p, v)
           : colour == 'g' ? isp_set_green_black(c, p, v)
                           : isp_set_blue_black(c, p, v);
}

int flare(isp_ctx* c, char colour, uint32_t p, int32_t v)
{
    return colour == 'r' ? isp_set_red_flare(c, p, v)
           : colour == 'g' ? isp_set_green_flare(c, p, v)
                           : isp_set_blue_flare(c, p, v);
}

TEST_F(IspPixel, BlackLevelAndFlareGoToTheSitesOfTheirColour)
{
    for (const site_case& c : SITES) {
        // Bit 4 is set and bit 0 clear beforehand. The expected 0x11 shows that the black call
        // turns on bit 0 and leaves bit 4, the one the flare call sets, as it was.
        fpga_model_poke(ISP1 + BLC_CTRL, 0x10);
        start_log();
        ASSERT_EQ(black(isp1, c.colour, c.pattern, -1), 0);
        accesses want{R(ISP1 + BLC_CTRL, 0x10), W(ISP1 + BLC_CTRL, 0x11)};
        // Both green sites get the same word. -1 is the test value because its sign has to be cut
        // to 13 bits, giving 0x1fff rather than 0xffffffff.
        for (uint32_t s : c.sites)
            want.push_back(W(ISP1 + BLACK0 + 4 * s, 0x1fff));
        EXPECT_TRUE(same_accesses(want)) << "black, pattern " << c.pattern << " " << c.colour;

        // The mirror case: bit 0 is already on, and the flare call must add bit 4 without dropping
        // it. Writing a plain 0x10 would switch the black level off.
        fpga_model_poke(ISP1 + BLC_CTRL, 0x01);
        start_log();
        ASSERT_EQ(flare(isp1, c.colour, c.pattern, 65535), 0);
        want = {R(ISP1 + BLC_CTRL, 0x01), W(ISP1 + BLC_CTRL, 0x11)};
        for (uint32_t s : c.sites)
            want.push_back(W(ISP1 + FLARE0 + 4 * s, 0xffff));
        EXPECT_TRUE(same_accesses(want)) << "flare, pattern " << c.pattern << " " << c.colour;
    }
}

TEST_F(IspPixel, BlackLevelIsThirteenBitTwosComplement)
{
    const struct {
        int32_t level;
        uint32_t word;
    } cases[] = {{100, 100}, {-1, 0x1fff}, {-4096, 0x1000}, {4095, 0x0fff}, {0, 0}};
    // With the enable bit already set, the call still reads the control word and writes it back
    // unchanged, so the value stays 1 for all the cases without another poke.
    fpga_model_poke(ISP0 + BLC_CTRL, 1);
    for (const auto& c : cases) {
        start_log();
        // Red of pattern 2 lies at site 2, hence BLACK0 + 8. A negative level is stored as 8192 +
        // level, so -4096 becomes 4096, or 0x1000.
        ASSERT_EQ(isp_set_red_black(isp0, 2, c.level), 0);
        EXPECT_TRUE(same_accesses({R(ISP0 + BLC_CTRL, 1), W(ISP0 + BLC_CTRL, 1), W(ISP0 + BLACK0 + 8, c.word)}))
            << c.level;
    }
}

// A Bayer pattern past 3 (a stored settings byte) would name registers
// beyond the four sites.
TEST_F(IspPixel, BlackAndFlareRefuseBadValuesAndPatternsBeforeAnyAccess)
{
    for (char colour : {'r', 'g', 'b'}) {
        EXPECT_EQ(black(isp0, colour, 4, 0), -22);
        EXPECT_EQ(black(isp0, colour, 0xffffffffu, 0), -22);
        // 4096 and -4097 lie one step outside the signed 13-bit range on either side. Masked
        // instead of refused, 4096 would become 0x1000, which reads back as -4096.
        EXPECT_EQ(black(isp0, colour, 0, 4096), -22);
        EXPECT_EQ(black(isp0, colour, 0, -4097), -22);
        EXPECT_EQ(flare(isp0, colour, 4, 0), -22);
        // Flare is unsigned and 16 bits wide, so its limits differ from those of black: 65535 is
        // accepted above, while 65536 and -1 are refused.
        EXPECT_EQ(flare(isp0, colour, 0, 65536), -22);
        EXPECT_EQ(flare(isp0, colour, 0, -1), -22);
        // A null context has its own error, -14, distinct from the -22 for a bad value. The other
        // arguments are valid here, so the pointer alone causes the refusal.
        EXPECT_EQ(black(nullptr, colour, 0, 0), -14);
        EXPECT_EQ(flare(nullptr, colour, 0, 0), -14);
    }
    EXPECT_TRUE(same_accesses({}));
}

// ---- white-balance gains ----

TEST_F(IspPixel, GainsOfChainZeroGoToTheSensorInterface)
{
    isp0->skip_count = 0;
    // The arguments run red, green, blue, but the writes go red, blue, then green to two
    // registers. Distinct values for the three colours expose a mix-up between argument order and
    // register order.
    ASSERT_EQ(isp_set_wb_gains(isp0, 300, 256, 4095), 0);
    // A gain change sets the count of measurements to discard to 2, since statistics gathered
    // around the change may still reflect the old gains.
    EXPECT_EQ(isp0->skip_count, 2u);
    ASSERT_EQ(isp_set_red_gain(isp0, 1), 0);
    ASSERT_EQ(isp_set_green_gain(isp0, 2), 0);
    ASSERT_EQ(isp_set_blue_gain(isp0, 3), 0);
    EXPECT_TRUE(same_accesses({W(SENSOR_ITF + 0x70, 300), W(SENSOR_ITF + 0x7c, 4095), W(SENSOR_ITF + 0x74, 256),
                               W(SENSOR_ITF + 0x78, 256), W(SENSOR_ITF + 0x70, 1), W(SENSOR_ITF + 0x74, 2),
                               W(SENSOR_ITF + 0x78, 2), W(SENSOR_ITF + 0x7c, 3)}));
}

TEST_F(IspPixel, GainsOfChainOneGoToItsOwnIspHalves)
{
    // Setting all three gains needs no read, because both words are replaced whole. Red 300 is
    // 0x12c and blue 4095 is 0xfff, which pack to 0x012c0fff; green 256 is repeated as 0x01000100.
    ASSERT_EQ(isp_set_wb_gains(isp1, 300, 256, 4095), 0);
    EXPECT_TRUE(same_accesses({W(ISP1 + GAIN_RB, 0x012c0fffu), W(ISP1 + GAIN_G, 0x01000100u)}));

    // The seed has different halves, so a lost neighbour would show. Setting red to 300 must keep
    // the low half 0x1234, and setting blue to 7 must then keep the new red 0x012c. Green fills
    // both of its halves with one value and so needs no read.
    fpga_model_poke(ISP1 + GAIN_RB, 0xabcd1234u);
    start_log();
    isp1->skip_count = 0;
    ASSERT_EQ(isp_set_red_gain(isp1, 300), 0);
    EXPECT_EQ(isp1->skip_count, 2u);
    ASSERT_EQ(isp_set_blue_gain(isp1, 7), 0);
    ASSERT_EQ(isp_set_green_gain(isp1, 0x80), 0);
    EXPECT_TRUE(same_accesses({R(ISP1 + GAIN_RB, 0xabcd1234u), W(ISP1 + GAIN_RB, 0x012c1234u),
                               R(ISP1 + GAIN_RB, 0x012c1234u), W(ISP1 + GAIN_RB, 0x012c0007u),
                               W(ISP1 + GAIN_G, 0x00800080u)}));
}

TEST_F(IspPixel, GainsOf4096AreRefusedBeforeAnyAccess)
{
    isp0->skip_count = 0;
    // One value at a time is too large, in a different position each time, so a check that missed
    // one argument would show up. 4095 is the largest gain accepted.
    EXPECT_EQ(isp_set_wb_gains(isp0, 4096, 0, 0), -22);
    EXPECT_EQ(isp_set_wb_gains(isp1, 0, 4096, 0), -22);
    EXPECT_EQ(isp_set_wb_gains(isp1, 0, 0, 4096), -22);
    EXPECT_EQ(isp_set_red_gain(isp1, 4096), -22);
    EXPECT_EQ(isp_set_green_gain(isp0, 4096), -22);
    EXPECT_EQ(isp_set_blue_gain(isp1, 0xffffffffu), -22);
    EXPECT_EQ(isp_set_wb_gains(nullptr, 0, 0, 0), -14);
    EXPECT_TRUE(same_accesses({}));
    EXPECT_EQ(isp0->skip_count, 0u) << "nothing changed, nothing to discard";
}

// The gains may have changed partly: stop at the failing write with its
// error, and discard the next two measurements all the same.
TEST_F(IspPixel, AFailingGainWriteStopsThereAndStillRestartsTheSkipCount)
{
    fault_device fault;
    fault.install();
    // Blue is the second register written, so red has already gone out when the error comes and
    // the two green writes must not follow. The failed write itself does not appear in the log.
    fault.fail('w', SENSOR_ITF + 0x7c, 1, -5);
    isp0->skip_count = 0;
    start_log();
    EXPECT_EQ(isp_set_wb_gains(isp0, 10, 20, 30), -5);
    EXPECT_TRUE(same_accesses({W(SENSOR_ITF + 0x70, 10)}));
    EXPECT_EQ(isp0->skip_count, 2u);

    // Here the first write of the call fails, so the log stays empty, yet the count still goes to
    // 2. The rule does not depend on how many writes succeeded.
    fault.fail('w', ISP1 + GAIN_RB, 1, -16);
    isp1->skip_count = 0;
    start_log();
    EXPECT_EQ(isp_set_wb_gains(isp1, 10, 20, 30), -16);
    EXPECT_TRUE(same_accesses({}));
    EXPECT_EQ(isp1->skip_count, 2u);

    // The failure is in the read half of the read-modify-write. No gain has been written at this
    // point, but the skip count is restarted in this case too.
    fault.fail('r', ISP1 + GAIN_RB, 1, -5);
    isp1->skip_count = 0;
    EXPECT_EQ(isp_set_blue_gain(isp1, 1), -5);
    EXPECT_EQ(isp1->skip_count, 2u);
}

// ---- master black ----

TEST_F(IspPixel, MasterBlackAtTheEndsOfItsRange)
{
    // Each colour gets an offset and then a gain. The offset is the negated level in 12 bits, so
    // 2048 becomes 0x800 and -2047 becomes 0x7ff. The gains match 4096 * 4095 / (4095 - level),
    // cut to an integer: 16773120 / 2047 is 8194 and 16773120 / 6142 is 2730.
    ASSERT_EQ(isp_set_rgb_black(isp1, 0, 2048, -2047), 0);
    EXPECT_TRUE(same_accesses({W(ISP1 + 0x0420, 0), W(ISP1 + 0x042c, 4096), W(ISP1 + 0x0424, 0x800),
                               W(ISP1 + 0x0430, 8194), W(ISP1 + 0x0428, 0x7ff), W(ISP1 + 0x0434, 2730)}));
    start_log();
    // The range is lopsided because the level is stored negated: 2048 fits as -2048 in signed 12
    // bits, but -2048 would need +2048, which does not.
    EXPECT_EQ(isp_set_rgb_black(isp1, -2048, 0, 0), -22);
    EXPECT_EQ(isp_set_rgb_black(isp1, 0, 2049, 0), -22);
    EXPECT_EQ(isp_set_rgb_black(isp1, 0, 0, -2048), -22);
    EXPECT_EQ(isp_set_rgb_black(nullptr, 0, 0, 0), -14);
    EXPECT_TRUE(same_accesses({}));
}

TEST_F(IspPixel, AFailureMidCallKeepsTheEarlierWrites)
{
    fault_device fault;
    fault.install();
    // This is the green gain, the fourth write of the call. Green is thus left with its new offset
    // and its old gain, which the two peeks below confirm.
    fault.fail('w', ISP1 + 0x0430, 1, -5);
    start_log();
    EXPECT_EQ(isp_set_rgb_black(isp1, 1, 2, 3), -5);
    EXPECT_TRUE(same_accesses({W(ISP1 + 0x0420, 0xfff), W(ISP1 + 0x042c, 4097), W(ISP1 + 0x0424, 0xffe)}));
    EXPECT_EQ(fpga_model_peek(ISP1 + 0x0424), 0xffeu);
    EXPECT_EQ(fpga_model_peek(ISP1 + 0x0430), 0u);
}

// ---- filter ----

TEST_F(IspPixel, FilterEnableKeepsTheModeFieldsAndSetsBitOne)
{
    // Enabling gives 0xff3, setting bits 0 and 1. Disabling clears bit 0 alone and gives 0xff2, so
    // bit 1 stays set. The refused value 2 adds no access to the log.
    fpga_model_poke(ISP0 + FLT_MODE, 0xff0);
    ASSERT_EQ(isp_enable_filter(isp0, 1), 0);
    ASSERT_EQ(isp_enable_filter(isp0, 0), 0);
    EXPECT_EQ(isp_enable_filter(isp0, 2), -22);
    EXPECT_TRUE(same_accesses({R(ISP0 + FLT_MODE, 0xff0), W(ISP0 + FLT_MODE, 0xff3), R(ISP0 + FLT_MODE, 0xff3),
                               W(ISP0 + FLT_MODE, 0xff2)}));
}

// One row of expected results for a pair of levels. The thresholds follow the denoise level alone;
// the factors follow detail, with the last two also reduced by high denoise levels; the mode
// fields can depend on both.
struct filter_case {
    uint32_t detail, denoise;
    // The entries are in write order, which is not address order. The test keeps a matching list
    // of offsets, and the two must be changed together.
    uint32_t thresholds[4];   // 0x2534, 0x2530, 0x2528, 0x252c
    uint32_t factors[5];      // 0x253c .. 0x254c
    // The top four of these bits, 8 to 11, hold the g named in the table: 0x1f0 is g 1 and 0x2f0
    // is g 2. At denoise 60, going from detail 18 to 19 raises g from 0 to 1.
    uint32_t fields;          // mode bits 4-11
};
// Group boundaries of the denoise table, every branch of g, and of the
// reduction of f3 and f4.
const filter_case FILTERS[] = {
    {0, 0, {0, 0, 0, 0}, {4, 4, 4, 2, 0}, 0x610},
    {1, 5, {0, 0, 0, 0}, {4, 4, 4, 2, 0}, 0x610},
    {2, 6, {33, 18, 8, 2}, {4, 5, 4, 2, 0}, 0x6f0},
    {11, 11, {33, 18, 8, 2}, {11, 9, 6, 2, 0}, 0x6f0},
    {12, 12, {44, 26, 13, 5}, {12, 10, 8, 4, 0}, 0x4f0},
    {43, 42, {150, 120, 80, 51}, {39, 31, 23, 16, 8}, 0x2f0},   // n = 42: factors stay
    {43, 43, {150, 120, 80, 51}, {39, 31, 23, 8, 2}, 0x2f0},    // d > 42: halved, quartered
    {42, 43, {150, 120, 80, 51}, {38, 30, 23, 12, 4}, 0x2f0},   // 25..42: three quarters, half
    {25, 47, {150, 120, 80, 51}, {22, 16, 12, 6, 2}, 0x2f0},
    {24, 47, {150, 120, 80, 51}, {22, 16, 12, 8, 4}, 0x2f0},    // d <= 24: stay
    {18, 53, {200, 170, 140, 100}, {16, 12, 10, 6, 2}, 0x2f0},
    {18, 54, {300, 250, 180, 150}, {16, 12, 10, 6, 2}, 0x1f0},  // g 1
    {19, 59, {300, 250, 180, 150}, {17, 12, 10, 6, 2}, 0x2f0},  // g 2
    {18, 60, {1023, 1023, 1023, 1023}, {16, 12, 10, 6, 2}, 0x0f0},
    {19, 60, {1023, 1023, 1023, 1023}, {17, 12, 10, 6, 2}, 0x1f0},
    {30, 65, {1023, 1023, 1023, 1023}, {27, 20, 16, 7, 2}, 0x1f0},
    {31, 65, {1023, 1023, 1023, 1023}, {27, 21, 16, 7, 2}, 0x2f0},
    {65, 65, {1023, 1023, 1023, 1023}, {63, 48, 40, 18, 8}, 0x2f0},
};

TEST_F(IspPixel, FilterLevelsFromTheirTables)
{
    for (const filter_case& c : FILTERS) {
        // The seed is put back for each row so that fields from the previous row can't leak in.
        // Its bits 0, 2, 3 and 12 to 15 must survive, while bit 1 starts clear and must come out
        // set.
        fpga_model_poke(ISP1 + FLT_MODE, 0xf00d);
        start_log();
        ASSERT_EQ(isp_set_filter_level(isp1, c.detail, c.denoise), 0);
        accesses want{R(ISP1 + FLT_MODE, 0xf00d)};
        const uint32_t thresholds[4] = {0x2534, 0x2530, 0x2528, 0x252c};
        for (int i = 0; i < 4; ++i)
            want.push_back(W(ISP1 + thresholds[i], c.thresholds[i]));
        for (uint32_t i = 0; i < 5; ++i)
            want.push_back(W(ISP1 + 0x253c + 4 * i, c.factors[i]));
        // The mode word is read before the nine level writes but written after them. For the first
        // row it becomes 0xf00f | 0x610 = 0xf61f.
        want.push_back(W(ISP1 + FLT_MODE, 0xf00f | c.fields));
        EXPECT_TRUE(same_accesses(want)) << "detail " << c.detail << " denoise " << c.denoise;
    }
    start_log();
    // 65 is the top level for both arguments and appears in the table above, so 66 tests the first
    // value past it.
    EXPECT_EQ(isp_set_filter_level(isp1, 66, 0), -22);
    EXPECT_EQ(isp_set_filter_level(isp1, 0, 66), -22);
    EXPECT_EQ(isp_set_filter_level(nullptr, 0, 0), -14);
    EXPECT_TRUE(same_accesses({}));
}

// ---- colour conversion ----

const int16_t REC709[9] = {871, 2929, 296, -468, -1578, 2048, 2048, -1859, -187};

// Builds the writes shared by the conversion tests: nine coefficients row by row, then the lowest
// luma code. Callers append the control accesses, which must come after these.
accesses conversion(uint32_t base, const uint32_t coeffs[9], uint32_t bottom)
{
    accesses out;
    for (uint32_t i = 0; i < 9; ++i)
        out.push_back(W(base + 0x0570 + 4 * i, coeffs[i]));
    out.push_back(W(base + 0x056c, bottom));
    return out;
}

TEST_F(IspPixel, ColourConversionInLegalRange)
{
    // Luma rows scaled by 877 (64..940), chroma rows by 897, toward zero.
    const uint32_t legal[9] = {0x2e9, 0x9cc, 0xfd, 0x3e67, 0x3a9a, 0x702, 0x702, 0x39a4, 0x3f5d};
    // Both words are seeded with the full-range bits on. A legal-range call has to clear bits 13
    // and 14 of CTRL and bits 1 to 3 of CPROC and keep the rest, including the CPROC on bit.
    fpga_model_poke(ISP0 + CTRL, 0x6697);
    fpga_model_poke(ISP0 + CPROC, 0xf);
    // Each coefficient is multiplied by its span and divided by 1024, then stored in 14 bits. 871
    // * 877 / 1024 is 745, or 0x2e9. -468 * 897 / 1024 is -409, or 0x3e67; rounding down would
    // give -410 and 0x3e66.
    ASSERT_EQ(isp_set_color_conversion_by_range(isp0, 0, 0, 0, REC709), 0);
    accesses want = conversion(ISP0, legal, 64);
    for (const reg_access& a : {R(ISP0 + CTRL, 0x6697), W(ISP0 + CTRL, 0x0697), R(ISP0 + CPROC, 0xf), W(ISP0 + CPROC, 0x1)})
        want.push_back(a);
    EXPECT_TRUE(same_accesses(want));

    // White -80 and black 60: codes 124..860, span 737 for luma.
    const uint32_t trimmed[9] = {0x272, 0x83c, 0xd5, 0x3e67, 0x3a9a, 0x702, 0x702, 0x39a4, 0x3f5d};
    start_log();
    // The settings shift the ends of the luma range: 940 - 80 = 860 and 64 + 60 = 124. The first
    // coefficient becomes 871 * 737 / 1024 = 626, or 0x272. The six chroma words are the same as
    // before, since they don't use these settings.
    ASSERT_EQ(isp_set_color_conversion_by_range(isp0, 0, -80, 60, REC709), 0);
    want = conversion(ISP0, trimmed, 124);
    for (const reg_access& a : {R(ISP0 + CTRL, 0x0697), W(ISP0 + CTRL, 0x0697), R(ISP0 + CPROC, 0x1), W(ISP0 + CPROC, 0x1)})
        want.push_back(a);
    EXPECT_TRUE(same_accesses(want));

    // White 79 and black -60, the settings' ends: codes 4..1019, luma span
    // 1016 as in full range, chroma still 897.
    const uint32_t widest[9] = {0x360, 0xb5a, 0x125, 0x3e67, 0x3a9a, 0x702, 0x702, 0x39a4, 0x3f5d};
    start_log();
    ASSERT_EQ(isp_set_color_conversion_by_range(isp0, 0, 79, -60, REC709), 0);
    want = conversion(ISP0, widest, 4);
    for (const reg_access& a : {R(ISP0 + CTRL, 0x0697), W(ISP0 + CTRL, 0x0697), R(ISP0 + CPROC, 0x1), W(ISP0 + CPROC, 0x1)})
        want.push_back(a);
    EXPECT_TRUE(same_accesses(want));
}

TEST_F(IspPixel, ColourConversionInFullRange)
{
    // Codes 4..1019 for every row; white and black play no part.
    const uint32_t full[9] = {0x360, 0xb5a, 0x125, 0x3e30, 0x39e3, 0x7f0, 0x7f0, 0x38cc, 0x3f47};
    // The chroma rows now use the span of 1016 as well: 2048 * 1016 / 1024 is 2032, or 0x7f0,
    // where legal range gave 0x702. White 100 and black -100 would move the codes if they were
    // used.
    ASSERT_EQ(isp_set_color_conversion_by_range(isp1, 1, 100, -100, REC709), 0);
    accesses want = conversion(ISP1, full, 4);
    // Starting from zero shows which bits full range turns on: 13 and 14 in CTRL, and 1 to 3 in
    // CPROC. CPROC bit 0 stays off, so a conversion does not enable colour processing by itself.
    for (const reg_access& a : {R(ISP1 + CTRL, 0), W(ISP1 + CTRL, 0x6000), R(ISP1 + CPROC, 0), W(ISP1 + CPROC, 0xe)})
        want.push_back(a);
    EXPECT_TRUE(same_accesses(want));
}

TEST_F(IspPixel, ColourConversionRefusals)
{
    // The first two entries are the limits of a signed 14-bit coefficient, and this call must
    // succeed, so the refusals that follow come from going one step past them.
    int16_t m[9] = {8191, -8192, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(isp_set_color_conversion_by_range(isp1, 1, 0, 0, m), 0);
    start_log();
    m[0] = 8192;
    EXPECT_EQ(isp_set_color_conversion_by_range(isp1, 1, 0, 0, m), -22);
    // The first entry is made valid again so that the last one is the sole reason for the next
    // refusal. This shows that the whole matrix is checked before the first write.
    m[0] = 0;
    m[8] = -8193;
    EXPECT_EQ(isp_set_color_conversion_by_range(isp1, 0, 0, 0, m), -22);
    EXPECT_EQ(isp_set_color_conversion_by_range(isp1, 2, 0, 0, REC709), -22);
    EXPECT_EQ(isp_set_color_conversion_by_range(isp1, -1, 0, 0, REC709), -22);
    EXPECT_EQ(isp_set_color_conversion_by_range(isp1, 0, 0, 0, nullptr), -22);
    EXPECT_EQ(isp_set_color_conversion_by_range(nullptr, 0, 0, 0, REC709), -14);
    EXPECT_TRUE(same_accesses({}));
}

TEST_F(IspPixel, ConversionMatricesOfTheColourSpaces)
{
    int16_t m[9];
    ASSERT_EQ(isp_get_color_conv_matrix_for_color_space(1, m), 0);
    // Coefficients use 4096 for 1.0. The luma row adds up to exactly that, 1076 + 2777 + 243, and
    // each chroma row adds up to 2, so grey gets almost no colour. A retyped table can be checked
    // the same way.
    EXPECT_EQ(std::vector<int16_t>(m, m + 9),
              (std::vector<int16_t>{1076, 2777, 243, -571, -1475, 2048, 2048, -1882, -164}));
    EXPECT_EQ(isp_get_color_conv_matrix_for_color_space(2, m), -22);
}

// ---- colour correction ----

TEST_F(IspPixel, CorrectionMatrixAndOffsetsAtTheirLimits)
{
    // The first two entries are the ends of the signed 16-bit range. The caller's type is wider
    // than the register, so values outside it can be passed in and must be refused rather than
    // cut.
    const int32_t m[9] = {32767, -32768, -1, 0, 4096, 1, 2, 3, 4};
    isp1->skip_count = 0;
    ASSERT_EQ(isp_set_color_correction(isp1, m), 0);
    EXPECT_EQ(isp1->skip_count, 2u);
    // Offsets are signed 12-bit values held in 16-bit integers, so they need a range check as
    // well. -1 is stored as 0xfff, without the upper sign bits.
    const int16_t o[3] = {2047, -2048, -1};
    isp1->skip_count = 0;
    ASSERT_EQ(isp_set_color_correction_offset(isp1, o), 0);
    EXPECT_EQ(isp1->skip_count, 2u);
    EXPECT_TRUE(same_accesses({W(ISP1 + 0x05d0, 0x7fff), W(ISP1 + 0x05d4, 0x8000), W(ISP1 + 0x05d8, 0xffff),
                               W(ISP1 + 0x05dc, 0), W(ISP1 + 0x05e0, 0x1000), W(ISP1 + 0x05e4, 1),
                               W(ISP1 + 0x05e8, 2), W(ISP1 + 0x05ec, 3), W(ISP1 + 0x05f0, 4),
                               W(ISP1 + 0x0648, 0x7ff), W(ISP1 + 0x064c, 0x800), W(ISP1 + 0x0650, 0xfff)}));

    start_log();
    // Cleared after the successful calls, which left it at 2. It must still be 0 at the end,
    // because a refused call changes no colours and gives no reason to discard measurements.
    isp1->skip_count = 0;
    int32_t past[9] = {32768, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(isp_set_color_correction(isp1, past), -22);
    past[0] = 0;
    past[8] = -32769;
    EXPECT_EQ(isp_set_color_correction(isp1, past), -22);
    EXPECT_EQ(isp_set_color_correction(isp1, nullptr), -22);
    const int16_t big[3] = {0, 2048, 0};
    const int16_t small[3] = {0, 0, -2049};
    EXPECT_EQ(isp_set_color_correction_offset(isp1, big), -22);
    EXPECT_EQ(isp_set_color_correction_offset(isp1, small), -22);
    EXPECT_EQ(isp_set_color_correction_offset(isp1, nullptr), -22);
    EXPECT_EQ(isp_set_color_correction(nullptr, m), -14);
    EXPECT_TRUE(same_accesses({}));
    EXPECT_EQ(isp1->skip_count, 0u);
}

TEST_F(IspPixel, InverseOfIdentityAndOfLargeEntries)
{
    const int32_t identity[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    int32_t out[9];
    ASSERT_EQ(isp_invert_color_correction(identity, out), 0);
    EXPECT_EQ(std::vector<int32_t>(out, out + 9), std::vector<int32_t>(identity, identity + 9));

    // Eight times the identity: the determinant passes 32 bits.
    const int32_t eight[9] = {32767, 0, 0, 0, 32767, 0, 0, 0, 32767};
    // Each diagonal entry becomes 4096 * 4096 / 32767, a little over 512, and is stored as 512, or
    // one eighth.
    ASSERT_EQ(isp_invert_color_correction(eight, out), 0);
    EXPECT_EQ(std::vector<int32_t>(out, out + 9), (std::vector<int32_t>{512, 0, 0, 0, 512, 0, 0, 0, 512}));
}

TEST_F(IspPixel, InverseOfAGeneralMatrixTimesItIsTheIdentity)
{
    // The entries are all non-zero and asymmetric, so a swapped index or a wrong cofactor sign
    // would show, which the symmetric matrices in the other tests could hide.
    const int32_t m[9] = {6295, -1848, -351, -762, 5423, -565, 162, -1406, 5340};
    int32_t inv[9];
    ASSERT_EQ(isp_invert_color_correction(m, inv), 0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            int64_t sum = 0;
            for (int k = 0; k < 3; ++k)
                sum += static_cast<int64_t>(m[3 * i + k]) * inv[3 * k + j];
            const double product = static_cast<double>(sum) / 4096.0;
            // Inverse entries are rounded to whole steps. With an error of one step each, the
            // first row could be off by (6295 + 1848 + 351) / 4096, about 2 steps, so 8 leaves
            // room without accepting a wrong inverse.
            EXPECT_NEAR(product, i == j ? 4096.0 : 0.0, 8.0) << i << "," << j;
        }
}

// A mirrored matrix has a negative determinant; its inverse keeps the
// signs (dividing by the magnitude would negate it).
TEST_F(IspPixel, InverseOfAMatrixWithANegativeDeterminant)
{
    const int32_t m[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, -4096};
    int32_t out[9];
    ASSERT_EQ(isp_invert_color_correction(m, out), 0);
    EXPECT_EQ(std::vector<int32_t>(out, out + 9), std::vector<int32_t>(m, m + 9));
    // Exchanging two channels also gives determinant -1, but with the ones off the diagonal. Like
    // the mirrored matrix it is its own inverse, so the input serves as the expected result.
    const int32_t swap[9] = {0, 4096, 0, 4096, 0, 0, 0, 0, 4096};
    ASSERT_EQ(isp_invert_color_correction(swap, out), 0);
    EXPECT_EQ(std::vector<int32_t>(out, out + 9), std::vector<int32_t>(swap, swap + 9));
}

TEST_F(IspPixel, InverseRefusals)
{
    // Two equal rows make the determinant exactly zero. The next matrix is invertible on paper,
    // but its determinant is 2^-18 while one step is 2^-12, so it is refused as well.
    const int32_t singular[9] = {4096, 4096, 0, 4096, 4096, 0, 0, 0, 4096};
    const int32_t tiny[9] = {64, 0, 0, 0, 64, 0, 0, 0, 64};   // determinant below one step
    const int32_t wide[9] = {32768, 0, 0, 0, 4096, 0, 0, 0, 4096};
    int32_t out[9];
    EXPECT_EQ(isp_invert_color_correction(singular, out), -22);
    EXPECT_EQ(isp_invert_color_correction(tiny, out), -22);
    EXPECT_EQ(isp_invert_color_correction(wide, out), -22);
    EXPECT_EQ(isp_invert_color_correction(nullptr, out), -22);
    EXPECT_EQ(isp_invert_color_correction(singular, nullptr), -22);
}

TEST_F(IspPixel, PrimariesConversionBothWays)
{
    const int32_t identity[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    int32_t out[9];
    // Converting the identity returns the built-in matrix for direction 0 itself. Each of its rows
    // adds up to 4096, so grey stays grey.
    ASSERT_EQ(isp_convert_color_correction_matrix(identity, out, 0), 0);
    EXPECT_EQ(std::vector<int32_t>(out, out + 9),
              (std::vector<int32_t>{2631, 1320, 145, 255, 3836, 5, 26, 290, 3780}));

    // Columns halved, halved, doubled; each product shifted on its own,
    // rounding down (-331 * 2048 >> 12 is -166).
    const int32_t s[9] = {2048, 0, 0, 0, 2048, 0, 0, 0, 8192};
    // Scaling columns rather than rows shows that the built-in matrix stands on the left of the
    // product. The first row 6597, -2252, -249 becomes 3298, -1126, -498; with the operands
    // swapped, its last entry would be halved instead of doubled.
    ASSERT_EQ(isp_convert_color_correction_matrix(s, out, 1), 0);
    EXPECT_EQ(std::vector<int32_t>(out, out + 9),
              (std::vector<int32_t>{3298, -1126, -498, -219, 2261, 22, -6, -166, 8878}));
    ASSERT_EQ(isp_convert_color_correction_matrix(s, out, 0), 0);
    EXPECT_EQ(std::vector<int32_t>(out, out + 9),
              (std::vector<int32_t>{1315, 660, 290, 127, 1918, 10, 13, 145, 7560}));

    // In place: the source is read whole before the result is stored.
    int32_t in_place[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    ASSERT_EQ(isp_convert_color_correction_matrix(in_place, in_place, 1), 0);
    EXPECT_EQ(std::vector<int32_t>(in_place, in_place + 9),
              (std::vector<int32_t>{6597, -2252, -249, -438, 4523, 11, -12, -331, 4439}));
}

TEST_F(IspPixel, PrimariesConversionRefusals)
{
    const int32_t big[9] = {32767, 0, 0, 0, 4096, 0, 0, 0, 4096};   // 6597 * 32767 >> 12 = 52774
    int32_t out[9] = {};
    // The input is within range but the product is not, so the error differs from the -22 for bad
    // arguments. The result has to be checked before storing, or the caller would be left with a
    // partly written matrix.
    EXPECT_EQ(isp_convert_color_correction_matrix(big, out, 1), -139);
    EXPECT_EQ(std::vector<int32_t>(out, out + 9), std::vector<int32_t>(9, 0)) << "nothing stored";
    const int32_t wide[9] = {0, 0, 0, 0, -32769, 0, 0, 0, 0};
    EXPECT_EQ(isp_convert_color_correction_matrix(wide, out, 0), -22);
    // Direction 0 would accept this matrix, as 2631 * 32767 >> 12 is 21047, so the -22 here comes
    // from the direction value 2.
    EXPECT_EQ(isp_convert_color_correction_matrix(big, out, 2), -22);
    EXPECT_EQ(isp_convert_color_correction_matrix(nullptr, out, 0), -22);
}

// ---- colour processing ----

TEST_F(IspPixel, ColourProcessingValuesAfterItsOnBit)
{
    // Bits 1 to 3 are set and the on bit is clear. The first setter must give 0xf, keeping the
    // range bits a colour conversion may have set; the later ones write the same word back.
    fpga_model_poke(ISP0 + CPROC, 0xe);
    ASSERT_EQ(isp_cproc_set_contrast(isp0, 255), 0);
    // Brightness and hue are signed and stored in eight bits, so -128 becomes 0x80 and -1 becomes
    // 0xff. Contrast and saturation are unsigned, from 0 to 255.
    ASSERT_EQ(isp_cproc_set_brightness(isp0, -128), 0);
    ASSERT_EQ(isp_cproc_set_saturation(isp0, 0), 0);
    ASSERT_EQ(isp_cproc_set_hue(isp0, -1), 0);
    ASSERT_EQ(isp_cproc_set_brightness(isp0, 127), 0);
    EXPECT_TRUE(same_accesses({R(ISP0 + CPROC, 0xe), W(ISP0 + CPROC, 0xf), W(ISP0 + 0x06b4, 255),
                               R(ISP0 + CPROC, 0xf), W(ISP0 + CPROC, 0xf), W(ISP0 + 0x06b8, 0x80),
                               R(ISP0 + CPROC, 0xf), W(ISP0 + CPROC, 0xf), W(ISP0 + 0x06bc, 0),
                               R(ISP0 + CPROC, 0xf), W(ISP0 + CPROC, 0xf), W(ISP0 + 0x06c0, 0xff),
                               R(ISP0 + CPROC, 0xf), W(ISP0 + CPROC, 0xf), W(ISP0 + 0x06b8, 0x7f)}));
    start_log();
    EXPECT_EQ(isp_cproc_set_contrast(isp0, 256), -22);
    EXPECT_EQ(isp_cproc_set_contrast(isp0, -1), -22);
    EXPECT_EQ(isp_cproc_set_brightness(isp0, 128), -22);
    EXPECT_EQ(isp_cproc_set_saturation(isp0, 256), -22);
    EXPECT_EQ(isp_cproc_set_hue(isp0, -129), -22);
    EXPECT_EQ(isp_cproc_set_hue(nullptr, 0), -14);
    EXPECT_TRUE(same_accesses({}));
}

} // namespace
