// ISP measurements, lens shading, WDR, defect-pixel block, colour
// calibration and multi-colour correction on the FPGA model: whole access
// sequences typed from the register tables, gain tables against the golden
// tables, refusals with no access, failures part-way.

#include "board_fixture.h"
#include "isp_block_fixture.h"

#include <cmath>
#include <limits>

#include "host/isp_block_models.h"
#include "isp/isp.h"
#include "isp/isp_meas.h"
#include "isp/mcc.h"

namespace {

using isp_blocks::access;

// Register offsets below are added to these two bases: the measurement, shading, WDR, colour
// calibration and multi-colour registers to ISP0, the defect-pixel registers to DPC. isp_init gets
// the same two addresses, so a typed address in an expected log must match what the driver
// computes from its context.
constexpr uint32_t ISP0 = 0x80400000u;
constexpr uint32_t DPC = 0x80520000u;
constexpr uint64_t MS = TICKS_PER_MS;

// Fixture for tests at register level: chain 0 alone, with no interrupt controller. Tests preset
// registers with fpga_model_poke, call one driver function and compare the logged accesses.
// Handler counts and skip_count are set by hand here, since no interrupt changes them.
class IspMeasTest : public BoardTest {
protected:
    void SetUp() override
    {
        // The order matters: the board models come up first, then the ISP state is reset, then the
        // devices are registered that isp_init and the later calls go through. The log is cleared
        // last, so that a test's expected sequence starts with its own first access.
        BoardTest::SetUp();
        isp_reset_state();
        ASSERT_EQ(init_fpga_device(), 0);
        ASSERT_EQ(init_cpu_device(), 0);   // the search's wait
        ASSERT_EQ(isp_init(0, ISP0, 0x80500000u, DPC, &isp), 0);
        isp_blocks::clear_log();
    }
    void TearDown() override
    {
        // ISP state goes before the board beneath it, the reverse of SetUp.
        isp_reset_state();
        BoardTest::TearDown();
    }

    // Reads a run of 32-bit registers by peek, which leaves no entry in the log. The table tests
    // depend on that: they fetch 128 or 1024 words this way and afterwards still expect exactly as
    // many logged accesses as the driver made.
    std::vector<uint32_t> words(uint32_t address, uint32_t count)
    {
        std::vector<uint32_t> out(count);
        for (uint32_t i = 0; i < count; ++i)
            out[i] = fpga_model_peek(address + 4 * i);
        return out;
    }

    // Set by isp_init in SetUp and used as the context for the calls under test. Tests also reach
    // into its handlers and skip_count directly.
    isp_ctx* isp = nullptr;
};

// ---- histogram ----

TEST_F(IspMeasTest, HistogramStepKeepsTheWeightedBinsFromOverflowing)
{
    // The steps agree with r = (width/5) * (height/5) * sum of weights, times 3 in mode 1, divided
    // by the 20-bit bin size, and the smallest step from 3 up whose square reaches r. Mode 1: 384
    // * 216 * 775 * 3 is 192844800, r is 183, and 13 * 13 = 169 is too small while 14 * 14 = 196
    // is enough. For 20000 x 20000 the product is 12.4e9, which needs 64 bits; r 11825 gives 109.
    // The largest window would need about 357, and the expected fallback is 120, not 126.
    struct Case {
        const char* what;
        uint8_t mode;
        uint16_t width, height, weight;
        uint32_t step;
    } cases[] = {
        {"mode 5, weights 1: r 1", 5, 1920, 1080, 1, 3},
        {"mode 1 triples: r 183", 1, 1920, 1080, 31, 14},
        {"r 11825 past 32 bits before the division", 5, 20000, 20000, 31, 109},
        {"no step in 3..126 is large enough", 2, 65535, 65535, 31, 120},
        {"zero weights", 3, 1920, 1080, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint16_t> w(25, c.weight);
        // All ones beforehand show which control bits the driver replaces: bits 0 to 2 take the
        // mode, bits 3 to 9 the step, and bits 10 and up must come back unchanged, hence
        // 0xFFFFFC00 in the last write.
        fpga_model_poke(ISP0 + 0x2400, 0xFFFFFFFFu);
        isp_blocks::clear_log();
        ASSERT_EQ(isp_hist_measurement(isp, c.mode, 2, 3, c.width, c.height, w.data()), 0);
        // Multiplying by 0x01010101 copies the 5-bit weight into all four bytes, so 31 becomes
        // 0x1f1f1f1f. The 25 weights fill six such words, and the last one stands alone in a
        // seventh.
        const uint32_t packed = (c.weight & 0x1fu) * 0x01010101u;
        std::vector<access> want = {
            {'r', ISP0 + 0x2400, 0xFFFFFFFFu},
            {'w', ISP0 + 0x2404, 2},
            {'w', ISP0 + 0x2408, 3},
            {'w', ISP0 + 0x240c, (c.width / 5u) & 0x7ffu},
            {'w', ISP0 + 0x2410, (c.height / 5u) & 0x7ffu},
        };
        // Window and weights precede the control write, so the mode is set only when the rest is
        // in place. The zone size is cut to 11 bits in the register, 4000 becoming 1952 for the
        // 20000 case, while the step is worked out from the uncut 4000.
        for (uint32_t k = 0; k < 6; ++k)
            want.push_back({'w', ISP0 + 0x2454 + 4 * k, packed});
        want.push_back({'w', ISP0 + 0x246c, c.weight & 0x1fu});
        want.push_back({'w', ISP0 + 0x2400, 0xFFFFFC00u | c.mode | (c.step << 3)});
        isp_blocks::expect_log(want);
    }
}

TEST_F(IspMeasTest, HistogramWeightsPackFiveBitsEach)
{
    std::vector<uint16_t> w(25);
    for (uint16_t k = 0; k < 25; ++k)
        w[k] = static_cast<uint16_t>(0xffe0 | k);   // bits above 4 must not leak
    // The horizontal offset 0x3fff has one bit more than the register's 13 and must arrive as
    // 0x1fff. Weights go in lowest byte first: word 0 holds 0 to 3 as 0x03020100, and word 5 at
    // 0x2468 holds 20 to 23 as 0x17161514.
    ASSERT_EQ(isp_hist_measurement(isp, 4, 0x3fff, 0, 100, 100, w.data()), 0);
    EXPECT_EQ(fpga_model_peek(ISP0 + 0x2404), 0x1fffu);
    EXPECT_EQ(fpga_model_peek(ISP0 + 0x2454), 0x03020100u);
    EXPECT_EQ(fpga_model_peek(ISP0 + 0x2458), 0x07060504u);
    EXPECT_EQ(fpga_model_peek(ISP0 + 0x2468), 0x17161514u);
    EXPECT_EQ(fpga_model_peek(ISP0 + 0x246c), 24u);
}

TEST_F(IspMeasTest, HistogramModeZeroClearsTheModeBitsOnly)
{
    fpga_model_poke(ISP0 + 0x2400, 0x12345fffu);
    isp->handlers[ISP_IRQ_HIST_DONE].count = 7;
    // Mode 0 takes the short path: one read, one write, no window or weights. The temporary vector
    // lives until the call has returned, so its pointer is valid throughout.
    ASSERT_EQ(isp_hist_measurement(isp, 0, 1, 1, 1920, 1080, std::vector<uint16_t>(25, 1).data()), 0);
    isp_blocks::expect_log({{'r', ISP0 + 0x2400, 0x12345fffu}, {'w', ISP0 + 0x2400, 0x12345ff8u}});
    EXPECT_EQ(isp->handlers[ISP_IRQ_HIST_DONE].count, 0u);
    int16_t rate = 0;
    // The step survives switching off. 0x12345ff8 has bits 3 to 9 all set, so the rate reads back
    // as 0x7f.
    ASSERT_EQ(isp_hist_get_sample_rate(isp, &rate), 0);
    EXPECT_EQ(rate, 0x7f);
}

// A refused set-up must leave the running measurement's count alone.
TEST_F(IspMeasTest, MeasurementRefusalsTouchNeitherCountNorRegister)
{
    const std::vector<uint16_t> w(25, 1);
    const isp_wb_meas_limits limits{{1, 2, 3, 4, 5, 6}};
    // A count of 9 is a marker: a successful set-up sets the count to 0, so a driver that cleared
    // it before checking its arguments would show up here.
    for (uint32_t s : {ISP_IRQ_WB_DONE, ISP_IRQ_HIST_DONE, ISP_IRQ_EXPOSURE_DONE})
        isp->handlers[s].count = 9;
    // Each call breaks one rule: weights present, histogram mode 0 to 5, exposure type 0 to 2,
    // white balance type 0 to 3, rate 1 to 8, limits present. Bad arguments give -22, but a null
    // context gives -14.
    EXPECT_EQ(isp_hist_measurement(isp, 5, 0, 0, 1920, 1080, nullptr), -22);
    EXPECT_EQ(isp_hist_measurement(isp, 6, 0, 0, 1920, 1080, w.data()), -22);
    EXPECT_EQ(isp_exp_measurement(isp, 3, 0, 0, 1920, 1080), -22);
    EXPECT_EQ(isp_wb_measurement(isp, 4, 0, 0, 1920, 1080, 8, &limits), -22);
    EXPECT_EQ(isp_wb_measurement(isp, 1, 0, 0, 1920, 1080, 0, &limits), -22);
    EXPECT_EQ(isp_wb_measurement(isp, 2, 0, 0, 1920, 1080, 9, &limits), -22);
    EXPECT_EQ(isp_wb_measurement(isp, 3, 0, 0, 1920, 1080, 8, nullptr), -22);
    EXPECT_EQ(isp_hist_measurement(nullptr, 5, 0, 0, 1920, 1080, w.data()), -14);
    isp_blocks::expect_log({});
    for (uint32_t s : {ISP_IRQ_WB_DONE, ISP_IRQ_HIST_DONE, ISP_IRQ_EXPOSURE_DONE})
        EXPECT_EQ(isp->handlers[s].count, 9u) << "source " << s;
}

TEST_F(IspMeasTest, HistogramBinsAreMaskedTo20Bits)
{
    // The top 12 bits are junk the driver must drop. The pattern k * 0x11111 peaks at 0xFFFFF for
    // k = 15, exactly 20 bits, so each bin keeps its full pattern and a mask that is too narrow
    // fails as well.
    for (uint32_t k = 0; k < 16; ++k)
        fpga_model_poke(ISP0 + 0x2414 + 4 * k, 0xFFF00000u | (k * 0x11111u));
    uint32_t bins[16] = {};
    ASSERT_EQ(isp_hist_get_bins(isp, bins), 0);
    for (uint32_t k = 0; k < 16; ++k)
        EXPECT_EQ(bins[k], (k * 0x11111u) & 0xFFFFFu);
    EXPECT_EQ(isp_hist_get_bins(isp, nullptr), -22);
}

// ---- exposure ----

TEST_F(IspMeasTest, ExposureControlFormsAndIspControlBits)
{
    // Type 0 clears bit 0 and sets bit 1; types 1 and 2 do the opposite and also choose bit 31,
    // clear for 1 and set for 2. Type 0 leaves bit 31 alone, as the first row shows. The last row
    // proves that bits 2 to 30 survive.
    struct Case {
        uint8_t type;
        uint32_t before;
        uint32_t after;
        bool window;
    } cases[] = {
        {0, 0x80000001u, 0x80000002u, false},
        {1, 0x80000002u, 0x00000001u, true},
        {2, 0x00000002u, 0x80000001u, true},
        {1, 0x7ffffffcu, 0x7ffffffdu, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        fpga_model_poke(ISP0 + 0x2600, c.before);
        fpga_model_poke(ISP0 + 0x0400, 0x00000101u);
        isp->handlers[ISP_IRQ_EXPOSURE_DONE].count = 4;
        isp_blocks::clear_log();
        ASSERT_EQ(isp_exp_measurement(isp, c.type, 0x2002, 2, 1920, 1080), 0);
        std::vector<access> want = {{'r', ISP0 + 0x2600, c.before}};
        // Offset 0x2002 loses its bit 13 and becomes 2. The sizes are not plain fifths: 1920 / 5 =
        // 384 is written as 383, one less, and 1080 / 5 = 216 as 214, two less. Type 0 writes no
        // window at all.
        if (c.window) {
            want.push_back({'w', ISP0 + 0x2604, 2});
            want.push_back({'w', ISP0 + 0x2608, 2});
            want.push_back({'w', ISP0 + 0x260c, 383});
            want.push_back({'w', ISP0 + 0x2610, 214});
        }
        want.push_back({'w', ISP0 + 0x2600, c.after});
        // The general ISP control register follows in each case, even for type 0: bits 9 and 10
        // are set and the others kept, so 0x101 becomes 0x701.
        want.push_back({'r', ISP0 + 0x0400, 0x00000101u});
        want.push_back({'w', ISP0 + 0x0400, 0x00000701u});
        isp_blocks::expect_log(want);
        EXPECT_EQ(isp->handlers[ISP_IRQ_EXPOSURE_DONE].count, 0u);
    }
}

TEST_F(IspMeasTest, ExposureMeansAreTwelveBitsFromEightBitRegisters)
{
    // The values run from 0 to 240 in the low byte under 24 junk bits. The driver keeps the byte
    // and shifts it left by 4, so 240 is returned as 3840.
    for (uint32_t k = 0; k < 25; ++k)
        fpga_model_poke(ISP0 + 0x2614 + 4 * k, 0xFFFFFF00u | (k * 10));
    uint32_t means[25] = {};
    ASSERT_EQ(isp_exp_get_means(isp, means), 0);
    for (uint32_t k = 0; k < 25; ++k)
        EXPECT_EQ(means[k], (k * 10) << 4);
    EXPECT_EQ(isp_exp_get_means(isp, nullptr), -22);
}

// ---- white balance ----

TEST_F(IspMeasTest, WhiteBalanceWindowAndLimits)
{
    // Rates outside 1 to 8 and null limits are refused before any register is touched; the empty
    // log proves it for both helper calls.
    EXPECT_EQ(isp_wb_set_meas_window(isp, 2, 2, 1916, 1076, 0), -22);
    EXPECT_EQ(isp_wb_set_meas_window(isp, 2, 2, 1916, 1076, 9), -22);
    EXPECT_EQ(isp_wb_set_meas_body(isp, nullptr), -22);
    isp_blocks::expect_log({});

    // Bit 8 is set in each limit, so a driver that forgot the 8-bit cut would spill into the
    // neighbouring byte of the packed words.
    const isp_wb_meas_limits limits{{0x110, 0x111, 0x112, 0x113, 0x114, 0x115}};
    fpga_model_poke(ISP0 + 0x0510, 0xC0000001u);
    isp->handlers[ISP_IRQ_WB_DONE].count = 3;
    isp->skip_count = 0;
    // Offset 0xE002 and width 0xC77C carry bits above the 13-bit field and must arrive as 2 and
    // 0x077C, which is 1916. Rate 8 is stored as 7, one less. Control comes last: type 2 puts type
    // - 1 = 1 in bits 30 and 31 and the value 2 in the low two bits, turning 0xC0000001 into
    // 0x40000002.
    ASSERT_EQ(isp_wb_measurement(isp, 2, 0xE002, 2, 0xC77C, 1076, 8, &limits), 0);
    // Limits keep their low 8 bits: value 1, 3 in the reference; 0, 2, 4, 5 in the thresholds.
    isp_blocks::expect_log({
        {'r', ISP0 + 0x0510, 0xC0000001u},
        {'w', ISP0 + 0x0514, 2},
        {'w', ISP0 + 0x0518, 2},
        {'w', ISP0 + 0x051c, 0x077C},
        {'w', ISP0 + 0x0520, 1076},
        {'w', ISP0 + 0x0524, 7},
        {'w', ISP0 + 0x0528, 0x1113},
        {'w', ISP0 + 0x052c, 0x10121415},
        {'w', ISP0 + 0x0510, 0x40000002u},
    });
    EXPECT_EQ(isp->handlers[ISP_IRQ_WB_DONE].count, 0u);
    // A new set-up asks for the next two results to be discarded; the FrameClock test below shows
    // the effect on the callback.
    EXPECT_EQ(isp->skip_count, 2u);

    isp_wb_meas_limits back{};
    ASSERT_EQ(isp_wb_get_meas_body(isp, &back), 0);
    const uint16_t want[6] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15};
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(back.value[k], want[k]) << k;
}

TEST_F(IspMeasTest, WhiteBalanceTypesAndOff)
{
    const isp_wb_meas_limits limits{{1, 2, 3, 4, 5, 6}};
    // The preset has bits 30 and 31 clear and the low bits at 1, so both fields have to change:
    // the low two bits become 2 and the top two become 0, 1 or 2 for types 1, 2 and 3.
    for (uint8_t type = 1; type <= 3; ++type) {
        fpga_model_poke(ISP0 + 0x0510, 0x3ffffffdu);
        ASSERT_EQ(isp_wb_measurement(isp, type, 0, 0, 100, 100, 1, &limits), 0);
        EXPECT_EQ(fpga_model_peek(ISP0 + 0x0510), 0x3ffffffeu | (uint32_t{type - 1u} << 30)) << int(type);
    }
    isp->skip_count = 0;
    isp_blocks::clear_log();
    // Type 0 accepts rate 0 and null limits that the other types refuse. It clears the low two
    // bits of what type 3 left behind, keeps the type bits, and does not ask for results to be
    // skipped.
    ASSERT_EQ(isp_wb_measurement(isp, 0, 0, 0, 0, 0, 0, nullptr), 0);
    isp_blocks::expect_log({{'r', ISP0 + 0x0510, 0xbffffffeu}, {'w', ISP0 + 0x0510, 0xbffffffcu}});
    EXPECT_EQ(isp->skip_count, 0u);
}

TEST_F(IspMeasTest, WhiteBalanceCountAndMeans)
{
    // The white count is 26 bits wide, so the 0xFC on top disappears. The means are packed one per
    // byte, red lowest, then blue, then green, and each is shifted left by 4: 0x11 becomes 0x110.
    // The top byte 0xAA is ignored.
    fpga_model_poke(ISP0 + 0x0540, 0xFC123456u);
    fpga_model_poke(ISP0 + 0x0544, 0xAA332211u);
    isp_wb_meas m{};
    ASSERT_EQ(isp_wb_get_meas(isp, &m), 0);
    EXPECT_EQ(m.white_count, 0x00123456u);
    EXPECT_EQ(m.red_mean, 0x110);
    EXPECT_EQ(m.blue_mean, 0x220);
    EXPECT_EQ(m.green_mean, 0x330);
}

// ---- lens shading and WDR ----

TEST_F(IspMeasTest, LensShadingTablesMatchTheReference)
{
    struct Case {
        const char* golden;
        float k, offset, slope;
    } cases[] = {
        {"lsc_unity", 0.0f, 0.0f, 0.0f},    {"lsc_k2", 2.0f, 0.0f, 0.0f},
        {"lsc_slope2", 0.0f, 0.0f, 2.0f},   {"lsc_offset_high", 1.0f, 0.99f, 2.0f},
        {"lsc_mid", 0.5f, 0.25f, 1.0f},     {"lsc_capped", 2.0f, 0.5f, 2.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        isp_blocks::clear_log();
        // The end values 2.0 for k and slope are accepted, and so is an offset of 0.99; the
        // refusal test below covers what lies just beyond.
        ASSERT_EQ(isp_lsc_calculate_lut(isp, c.k, c.offset, c.slope), 0);
        EXPECT_EQ(words(ISP0 + 0x1000, 128), isp_blocks::golden(c.golden));
        const auto log = isp_blocks::log();
        ASSERT_EQ(log.size(), 128u);
        // Comparing the table contents alone would not show the order of writing. Entries must go
        // out one by one in ascending address, which the mid-table failure test relies on.
        for (uint32_t j = 0; j < 128; ++j)
            ASSERT_EQ(log[j].address, ISP0 + 0x1000 + 4 * j);
    }
    EXPECT_EQ(words(ISP0 + 0x1000, 128), isp_blocks::golden("lsc_capped"));
    // Checks the golden data itself: with all three parameters 0 the gain is 16384 in each entry,
    // the value the failure test uses for untouched entries.
    const auto unity = isp_blocks::golden("lsc_unity");
    EXPECT_EQ(unity, std::vector<uint32_t>(128, 16384));
}

TEST_F(IspMeasTest, LensShadingRefusesOutOfRangeAndNaN)
{
    // A comparison with NaN is false, so a check written as "below the minimum or above the
    // maximum" would let it pass; each parameter is tried with it. An offset of exactly 1.0 is out
    // of range, although k and slope may equal their maximum of 2.0.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float cases[][3] = {
        {0, 1.0f, 0}, {nan, 0, 0}, {0, nan, 0}, {0, 0, nan}, {2.01f, 0, 0},
        {-0.01f, 0, 0}, {0, -0.01f, 0}, {0, 0, 2.01f}, {0, 0, -0.5f},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isp_lsc_calculate_lut(isp, c[0], c[1], c[2]), -22) << c[0] << " " << c[1] << " " << c[2];
    isp_blocks::expect_log({});
}

TEST_F(IspMeasTest, WdrTablesMatchTheReference)
{
    const struct {
        uint8_t point, slope;
    } cases[] = {{0, 45}, {100, 30}, {50, 0}, {50, 30}, {0, 60}, {70, 89}, {20, 90}, {100, 90}, {0, 0}};
    for (const auto& c : cases) {
        // std::to_string takes the 8-bit values as integers, so this gives names such as
        // wdr_100_30, not characters.
        const std::string name = "wdr_" + std::to_string(c.point) + "_" + std::to_string(c.slope);
        SCOPED_TRACE(name);
        isp_blocks::clear_log();
        ASSERT_EQ(isp_wdr_set(isp, c.point, c.slope), 0);
        EXPECT_EQ(words(ISP0 + 0x8000, 1024), isp_blocks::golden(name));
        EXPECT_EQ(isp_blocks::log().size(), 1024u);
    }
    // From point 0 a slope of 45 degrees is the identity curve, so all 1024 gains are 16384.
    EXPECT_EQ(isp_blocks::golden("wdr_0_45"), std::vector<uint32_t>(1024, 16384));
    // Slope 90 is the 18-bit limit above the knee.
    const auto steep = isp_blocks::golden("wdr_20_90");
    EXPECT_EQ(steep.back(), 0x3ffffu);
    uint32_t v = 0;
    // The hardware still holds the table of the last case in the list, point 0 and slope 0. Adding
    // a case after it means changing the golden name here.
    ASSERT_EQ(isp_wdr_get(isp, 1023, &v), 0);
    EXPECT_EQ(v, isp_blocks::golden("wdr_0_0")[1023]);
    isp_blocks::clear_log();
    EXPECT_EQ(isp_wdr_get(isp, 1024, &v), -22);
    EXPECT_EQ(isp_wdr_get(isp, 0, nullptr), -22);
    EXPECT_EQ(isp_wdr_set(isp, 101, 30), -22);
    EXPECT_EQ(isp_wdr_set(isp, 50, 91), -22);
    isp_blocks::expect_log({});
}

TEST_F(IspMeasTest, ARegisterFailureMidTableKeepsEarlierEntries)
{
    // A flat table goes in first, so that entries the failed call never reached can be told from
    // those it wrote.
    ASSERT_EQ(isp_lsc_calculate_lut(isp, 0, 0, 0), 0);
    isp_blocks::fault_device fault;
    fault.fail('w', ISP0 + 0x1000 + 4 * 40, 1, -5);
    fault.install();
    // The write of entry 40 fails and its error is returned unchanged. There is no rollback:
    // entries 0 to 39 hold the new curve and 40 to 127 the old one, so a caller must treat the
    // table as mixed after an error.
    EXPECT_EQ(isp_lsc_calculate_lut(isp, 2, 0, 0), -5);
    fault.remove();
    const auto k2 = isp_blocks::golden("lsc_k2");
    const auto now = words(ISP0 + 0x1000, 128);
    for (uint32_t j = 0; j < 128; ++j)
        EXPECT_EQ(now[j], j < 40 ? k2[j] : 16384u) << j;

    // A different error code shows that the driver passes on what it got instead of a fixed value.
    // Entries 0 to 6 reach the model, the failing one does not, and the driver stops there: 7
    // accesses.
    fault.fail('w', ISP0 + 0x8000 + 4 * 7, 1, -16);
    fault.install();
    isp_blocks::clear_log();
    EXPECT_EQ(isp_wdr_set(isp, 0, 0), -16);
    EXPECT_EQ(isp_blocks::log().size(), 7u);
    fault.remove();
}

TEST_F(IspMeasTest, EnableBitsAreReadModifyWrite)
{
    struct Case {
        const char* what;
        int (*call)(isp_ctx*, uint8_t);
        uint32_t address;
        uint32_t bit;
    } cases[] = {
        {"lens shading", isp_lsc_enable, ISP0 + 0x1200, 1},
        {"wdr", isp_wdr_enable, ISP0 + 0xc000, 1},
        {"colour calibration", isp_ccal_enable, ISP0 + 0x2c00, 1},
        {"colour bar", isp_ccal_cbar_enable, ISP0 + 0x2c04, 1},
        {"colour bar reference", isp_ccal_cbar_ref_enable, ISP0 + 0x2c04, 2},
        {"mcc", isp_mcc_enable, ISP0 + 0x2f80, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fpga_model_poke(c.address, 0xA5A5A5A5u & ~c.bit);
        isp_blocks::clear_log();
        ASSERT_EQ(c.call(isp, 1), 0);
        ASSERT_EQ(c.call(isp, 0), 0);
        const uint32_t off = 0xA5A5A5A5u & ~c.bit;
        isp_blocks::expect_log({{'r', c.address, off}, {'w', c.address, off | c.bit},
                                {'r', c.address, off | c.bit}, {'w', c.address, off}});
        EXPECT_EQ(c.call(nullptr, 1), -14);
    }
    // Each component is the low 16 bits of its own register; the first two presets carry higher
    // bits that must not reach the caller.
    fpga_model_poke(ISP0 + 0x2c08, 0xFFFF1234u);
    fpga_model_poke(ISP0 + 0x2c0c, 0x00015678u);
    fpga_model_poke(ISP0 + 0x2c10, 0x9abcu);
    uint16_t a = 0, b = 0, c = 0;
    ASSERT_EQ(isp_ccal_get_data(isp, &a, &b, &c), 0);
    EXPECT_EQ(a, 0x1234);
    EXPECT_EQ(b, 0x5678);
    EXPECT_EQ(c, 0x9abc);
}

// ---- defect-pixel block ----

TEST_F(IspMeasTest, DefectEntryFieldsAtAndPastTheirWidths)
{
    // An entry holds the flags in bits 0 to 3, the first coordinate in bits 4 to 12 and the second
    // in bits 16 to 26. For 0x100, 0x400 and 8 that is 0x1000 | 0x04000000 | 8 = 0x04001008.
    // Values past a field's width are cut, not refused: 512, 2048 and 16 all become 0.
    struct Case {
        uint32_t first, second, flags;
        uint32_t word;
    } cases[] = {
        {511, 2047, 15, 0x07FF1FFFu}, {512, 2048, 16, 0},   {0x3ff, 0xfff, 0x1f, 0x07FF1FFFu},
        {1, 1, 1, 0x00010011u},       {0x100, 0x400, 8, 0x04001008u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        isp_blocks::clear_log();
        ASSERT_EQ(isp_dpcc_set_bad_pixel(isp, 5, c.first, c.second, c.flags), 0);
        isp_blocks::expect_log({{'w', DPC + 0x2964, 5}, {'w', DPC + 0x2968, c.word}});
        EXPECT_EQ(defect_model_entry(5), c.word);
        uint32_t f = 9, s = 9, fl = 9;
        ASSERT_EQ(isp_dpcc_get_bad_pixel(isp, 5, &f, &s, &fl), 0);
        EXPECT_EQ(f, c.word >> 4 & 0x1ff);
        EXPECT_EQ(s, c.word >> 16 & 0x7ff);
        EXPECT_EQ(fl, c.word & 0xf);
    }
}

TEST_F(IspMeasTest, DefectIndexMinusOneKeepsItAnd2048IsRefused)
{
    defect_model_set_entry(2047, 0x07FF1FFFu);
    uint32_t f = 0, s = 0, fl = 0;
    // This read leaves 2047 in the index register. Index -1 then means "keep it": the following
    // calls access the data register without writing the index first, and still reach entry 2047.
    ASSERT_EQ(isp_dpcc_get_bad_pixel(isp, 2047, &f, &s, &fl), 0);
    isp_blocks::clear_log();
    ASSERT_EQ(isp_dpcc_get_bad_pixel(isp, -1, &f, &s, &fl), 0);
    isp_blocks::expect_log({{'r', DPC + 0x2968, 0x07FF1FFFu}});
    EXPECT_EQ(f, 511u);
    EXPECT_EQ(s, 2047u);
    EXPECT_EQ(fl, 15u);
    isp_blocks::clear_log();
    ASSERT_EQ(isp_dpcc_set_bad_pixel(isp, -1, 3, 4, 5), 0);
    // 4 << 16 | 3 << 4 | 5 is 0x00040035.
    isp_blocks::expect_log({{'w', DPC + 0x2968, 0x00040035u}});
    EXPECT_EQ(defect_model_entry(2047), 0x00040035u);

    isp_blocks::clear_log();
    EXPECT_EQ(isp_dpcc_get_bad_pixel(isp, 2048, &f, &s, &fl), -22);
    EXPECT_EQ(isp_dpcc_get_bad_pixel(isp, 0, nullptr, &s, &fl), -22);
    EXPECT_EQ(isp_dpcc_set_bad_pixel(isp, 2048, 1, 1, 1), -22);
    EXPECT_EQ(isp_dpcc_set_test_mode(isp, 3), -22);
    isp_blocks::expect_log({});
}

TEST_F(IspMeasTest, DefectModeControlThresholdAndMedian)
{
    fpga_model_poke(DPC + 0x2900, 0xF0u);
    fpga_model_poke(DPC + 0x295c, 0xF1u);
    // Enabling touches two registers, bit 0 of the mode and then bit 1 of the control, each by
    // read-modify-write.
    ASSERT_EQ(isp_dpcc_enable(isp, 1), 0);
    isp_blocks::expect_log({{'r', DPC + 0x2900, 0xF0u}, {'w', DPC + 0x2900, 0xF1u},
                            {'r', DPC + 0x295c, 0xF1u}, {'w', DPC + 0x295c, 0xF3u}});
    isp_blocks::clear_log();
    // The threshold takes the first argument in the low byte and the second in the next, while the
    // median value is written to both bytes. Test mode 2 leaves 0xF1 as it is but still writes it
    // back; mode 1 clears bit 4.
    ASSERT_EQ(isp_dpcc_set_threshold(isp, 7, 9), 0);
    ASSERT_EQ(isp_dpcc_set_median_filter(isp, 0x21), 0);
    ASSERT_EQ(isp_dpcc_set_test_mode(isp, 2), 0);
    ASSERT_EQ(isp_dpcc_set_test_mode(isp, 1), 0);
    isp_blocks::expect_log({{'w', DPC + 0x2918, 7 + 9 * 256}, {'w', DPC + 0x291c, 0x2121},
                            {'r', DPC + 0x2900, 0xF1u}, {'w', DPC + 0x2900, 0xF1u},
                            {'r', DPC + 0x2900, 0xF1u}, {'w', DPC + 0x2900, 0xE1u}});
}

// Builds n distinct entries in the register format. The first coordinate stays below 500 and the
// flags below 15, so none can equal the end mark 0x07FF1FFF. Strength is passed through to the
// model's pixel.
std::vector<defect_model_pixel> defects(uint32_t n, uint8_t strength)
{
    std::vector<defect_model_pixel> out;
    for (uint32_t i = 0; i < n; ++i)
        out.push_back({((i % 500) << 4) | ((i % 2000) << 16) | (i % 15), strength});
    return out;
}

TEST_F(IspMeasTest, AutoLoadWaitsForTheSearchAndPutsControlAndModeBack)
{
    defect_model_set_pixels(defects(3, 10));
    fpga_model_poke(DPC + 0x295c, 0x6u);
    fpga_model_poke(DPC + 0x2900, 0x11u);
    isp_blocks::clear_log();
    uint32_t count = 0;
    ASSERT_EQ(isp_dpcc_do_auto_load(isp, &count), 0) << isp_test::describe(isp_blocks::log());
    EXPECT_EQ(count, 4u);   // three and the end mark
    // The whole sequence: save control and swap its bits 1 and 0 (6 to 5), save mode and start
    // with bit 5 (0x11 to 0x31), read the count 4, select entry 4 - 1 = 3, check that it is the
    // end mark, then restore control before mode.
    isp_blocks::expect_log({
        {'r', DPC + 0x295c, 0x6u}, {'w', DPC + 0x295c, 0x5u}, {'r', DPC + 0x2900, 0x11u},
        {'w', DPC + 0x2900, 0x31u}, {'r', DPC + 0x296c, 4}, {'w', DPC + 0x2964, 3},
        {'r', DPC + 0x2968, 0x07FF1FFFu}, {'w', DPC + 0x295c, 0x6u}, {'w', DPC + 0x2900, 0x11u},
    });
    const auto log = isp_blocks::accesses();
    // Entry 3 is the write that starts the search and entry 4 the read of the count. At least 100
    // ms of model time must lie between them, which is why SetUp brings up the CPU device.
    EXPECT_GE(log[4].ticks - log[3].ticks, 100 * MS) << "the count is read after the search time";
    EXPECT_EQ(defect_model_searches(), 1u);
    EXPECT_EQ(defect_model_entry(0), defects(3, 10)[0].entry);
    EXPECT_EQ(isp_dpcc_do_auto_load(isp, nullptr), -22);
}

TEST_F(IspMeasTest, AutoLoadFailuresPutControlAndModeBack)
{
    struct Case {
        const char* what;
        uint32_t defects;
        uint32_t found_poke;   // 0xFFFFFFFF: the model's own result
        uint32_t last_entry;
        int rc;
        uint32_t count;
    } cases[] = {
        {"nothing found", 0, 0, 0, -12, 0},
        {"no end mark", 0, 5, 0x00010001u, -12, 0},
        {"more than the table: no entry read", 3000, 0xFFFFFFFFu, 0, 0, 3001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from fresh board models, so both devices have to be registered again.
        // The ISP state is not reset, and isp from SetUp stays in use.
        board_models_reset();
        board_layer_reset();
        ASSERT_EQ(init_fpga_device(), 0);
        ASSERT_EQ(init_cpu_device(), 0);
        defect_model_set_pixels(defects(c.defects, 200));
        if (c.found_poke != 0xFFFFFFFFu) {
            // A search that has not finished by the driver's read.
            defect_model_set_search_ticks(1000 * MS);
            fpga_model_poke(DPC + 0x296c, c.found_poke);
            // Skips a count of 0, where found_poke - 1 would wrap round to 0xFFFFFFFF.
            if (c.found_poke > 0)
                defect_model_set_entry(c.found_poke - 1, c.last_entry);
        }
        fpga_model_poke(DPC + 0x295c, 0x2u);
        fpga_model_poke(DPC + 0x2900, 0x1u);
        isp_blocks::clear_log();
        // The marker 77 must survive a failed call: the count is stored only on success.
        uint32_t count = 77;
        EXPECT_EQ(isp_dpcc_do_auto_load(isp, &count), c.rc);
        EXPECT_EQ(count, c.rc == 0 ? c.count : 77u);
        EXPECT_EQ(fpga_model_peek(DPC + 0x295c), 0x2u);
        EXPECT_EQ(fpga_model_peek(DPC + 0x2900), 0x1u);
        const auto log = isp_blocks::log();
        ASSERT_GE(log.size(), 2u);
        // The last two accesses are the restores, control first and then mode, on the failure
        // paths too. Without them the block would be left in search mode.
        EXPECT_EQ(log[log.size() - 2].address, DPC + 0x295c);
        EXPECT_EQ(log.back().address, DPC + 0x2900);
        if (c.defects > 2048) {
            for (const access& a : log)
                EXPECT_NE(a.address, DPC + 0x2968u) << "no entry read";
            // The table is full of real defects: the last slot holds number 2048, so the end mark
            // had no place in it.
            EXPECT_EQ(defect_model_entry(2047), defects(2048, 0)[2047].entry);
        }
    }
}

// ---- multi-colour correction ----

TEST_F(IspMeasTest, MccSegmentsPerModeAndRefusalsBeforeAccess)
{
    // The mode field is the low three bits: 0xFFFFFFFA gives 2, hence 24 segments. mcc_init_drv
    // takes the mode from the hardware, so the segment limit is right before any mcc_set_opmode.
    fpga_model_poke(ISP0 + 0x2f84, 0xFFFFFFFAu);   // reads back as mode 2
    mcc_ctx* mcc = nullptr;
    ASSERT_EQ(mcc_init_drv(0, isp, &mcc), 0);
    EXPECT_EQ(mcc_get_no_segments(mcc), 24);
    const int counts[4] = {12, 16, 24, 32};
    for (uint8_t mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE(int(mode));
        isp_blocks::clear_log();
        ASSERT_EQ(mcc_set_opmode(mcc, mode), 0);
        EXPECT_EQ(mcc_get_no_segments(mcc), counts[mode]);
        const uint32_t last = static_cast<uint32_t>(counts[mode] - 1);
        // Saturation goes in the upper half and hue in the lower, so -1 becomes 0xffff. The mcc
        // calls limit the index by the current mode: in mode 0 index 11 is the last, and 12 is
        // refused without an access.
        ASSERT_EQ(mcc_set(mcc, last, 0x4000, -1), 0);
        EXPECT_EQ(mcc_set(mcc, last + 1, 0x4000, 0), -22);
        uint32_t sat = 0;
        int32_t hue = 0;
        EXPECT_EQ(mcc_get(mcc, last + 1, &sat, &hue), -22);
        isp_blocks::expect_log({{'w', ISP0 + 0x2f84, mode}, {'w', ISP0 + 0x2f00 + 4 * last, 0x4000ffffu}});
    }
    isp_blocks::clear_log();
    EXPECT_EQ(mcc_set_opmode(mcc, 4), -22);
    EXPECT_EQ(isp_mcc_set_opmode(isp, 4), -22);
    // The isp_mcc calls know no mode and allow up to 32 segments. Saturation must fit 16 unsigned
    // bits and hue 16 signed bits; here values outside are refused, not cut.
    EXPECT_EQ(isp_mcc_set(isp, 32, 0, 0), -22);
    EXPECT_EQ(isp_mcc_set(isp, 0, 0x10000, 0), -22);
    EXPECT_EQ(isp_mcc_set(isp, 0, 0, 32768), -22);
    EXPECT_EQ(isp_mcc_set(isp, 0, 0, -32769), -22);
    uint32_t sat = 0;
    int32_t hue = 0;
    EXPECT_EQ(isp_mcc_get(isp, 32, &sat, &hue), -22);
    EXPECT_EQ(mcc_get(mcc, 0, nullptr, &hue), -22);
    EXPECT_EQ(mcc_init_drv(2, isp, &mcc), -22);
    EXPECT_EQ(mcc_set(nullptr, 0, 0, 0), -14);
    isp_blocks::expect_log({});
}

TEST_F(IspMeasTest, MccHueIsSignExtendedAndTheModeCacheFollowsTheHardware)
{
    mcc_ctx* mcc = nullptr;
    ASSERT_EQ(mcc_init_drv(1, isp, &mcc), 0);
    // Mode 3 has to come first, because index 31 exists only with 32 segments.
    ASSERT_EQ(mcc_set_opmode(mcc, 3), 0);
    ASSERT_EQ(mcc_set(mcc, 31, 0xffff, 0x7fff), 0);
    EXPECT_EQ(fpga_model_peek(ISP0 + 0x2f00 + 4 * 31), 0xffff7fffu);
    uint32_t sat = 0;
    int32_t hue = 0;
    ASSERT_EQ(mcc_get(mcc, 31, &sat, &hue), 0);
    EXPECT_EQ(sat, 0xffffu);
    EXPECT_EQ(hue, 32767);
    // The lower half 0x8000 must come back as -32768; without sign extension it would be 32768.
    fpga_model_poke(ISP0 + 0x2f00 + 4 * 3, 0x12348000u);
    ASSERT_EQ(isp_mcc_get(isp, 3, &sat, &hue), 0);
    EXPECT_EQ(sat, 0x1234u);
    EXPECT_EQ(hue, -32768);

    // A get takes the hardware's mode; a mode above 3 is refused and the cache stays.
    fpga_model_poke(ISP0 + 0x2f84, 1);
    uint8_t mode = 9;
    ASSERT_EQ(mcc_get_opmode(mcc, &mode), 0);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(mcc_get_no_segments(mcc), 16);
    // The low three bits of 0xFFFFFFF5 are 5, which is no mode. The call fails with -14, and
    // neither the caller's variable nor the cached segment count changes.
    fpga_model_poke(ISP0 + 0x2f84, 0xFFFFFFF5u);
    mode = 9;
    EXPECT_EQ(mcc_get_opmode(mcc, &mode), -14);
    EXPECT_EQ(mode, 9);
    EXPECT_EQ(mcc_get_no_segments(mcc), 16);
    EXPECT_EQ(mcc_get_opmode(mcc, nullptr), -22);
}

} // namespace

namespace {

// The simulated camera's frame clock: armed measurements deliver through
// the real interrupt path at the frame rate.
class FrameClock : public isp_test::IspTest {
protected:
    void SetUp() override
    {
        // The base set-up provides both contexts and the interrupt controller; the interrupt lines
        // are then connected before any source is enabled. Each source gets its own recorder,
        // passed as the callback's user pointer.
        IspTest::SetUp();
        ASSERT_EQ(init_cpu_device(), 0);
        connect_interrupts();
        for (uint32_t s : {ISP_IRQ_WB_DONE, ISP_IRQ_HIST_DONE, ISP_IRQ_EXPOSURE_DONE}) {
            ASSERT_EQ(isp_register_irq_handler(isp0, s, isp_test::recorder::callback, rec(s)), 0);
            ASSERT_EQ(isp_enable_irq(isp0, s), 0);
        }
    }
    isp_test::recorder* rec(uint32_t s)
    {
        // Sources other than white balance and histogram fall through to the exposure recorder, so
        // a new source needs its own case here.
        return s == ISP_IRQ_WB_DONE ? &wb : s == ISP_IRQ_HIST_DONE ? &hist : &exposure;
    }
    static void run_ms(uint32_t ms)
    {
        for (uint32_t i = 0; i < ms; ++i)
            host_clock_advance(TICKS_PER_MS);
    }
    // The callback copies this many bytes from the record, so each size must match the record type
    // that its source delivers.
    isp_test::recorder wb{sizeof(isp_wb_result)};
    isp_test::recorder hist{sizeof(isp_hist_result)};
    isp_test::recorder exposure{sizeof(isp_exposure_result)};
};

TEST_F(FrameClock, ArmedBlocksDeliverAtTheFrameRate)
{
    const isp_wb_meas_limits limits{{0x111, 0x22, 0x33, 0x44, 0x55, 0x166}};
    const std::vector<uint16_t> weights(25, 1);
    // All three blocks are armed while no period is set, so the first 500 ms must bring no frames.
    ASSERT_EQ(isp_wb_measurement(isp0, 3, 2, 2, 1916, 1076, 3, &limits), 0);
    ASSERT_EQ(isp_hist_measurement(isp0, 5, 2, 2, 1916, 1076, weights.data()), 0);
    ASSERT_EQ(isp_exp_measurement(isp0, 1, 2, 2, 1916, 1076), 0);
    run_ms(500);
    EXPECT_TRUE(hist.calls.empty() && exposure.calls.empty()) << "no frames without a period";

    isp_frame_clock_set_period(20 * TICKS_PER_MS);
    run_ms(200);   // ten frames
    EXPECT_EQ(hist.calls.size(), 10u);
    EXPECT_EQ(exposure.calls.size(), 10u);
    // White balance every third frame: frames 3, 6, 9; the first two are
    // discarded after a new set-up.
    EXPECT_EQ(wb.calls.size(), 1u);
    // The count includes the results that were discarded: three interrupts, but just one call to
    // the callback.
    EXPECT_EQ(isp0->handlers[ISP_IRQ_WB_DONE].count, 3u);
    // The recorders are indexed next, so an empty list has to end the test here.
    ASSERT_FALSE(exposure.calls.empty());
    EXPECT_EQ(isp_test::le32(exposure.calls[0].record, 0), 0x80u << 4) << "the mid-grey scene";
    ASSERT_FALSE(wb.calls.empty());
    EXPECT_EQ(isp_test::le32(wb.calls[0].record, 0), 100000u);
    // The limits come back through the interrupt's record in their 8 bits,
    // with the measurement type.
    const uint16_t back[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    // The limits start at byte 12 of the record, two bytes each, so the sixth lies at 22 and the
    // type follows at byte 24. Limit 0x166 returns as 0x66.
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(isp_test::le16(wb.calls[0].record, 12 + 2 * k), back[k]) << "limit " << k;
    EXPECT_EQ(wb.calls[0].record[24], 3);

    // Disarmed blocks stop; the others go on.
    ASSERT_EQ(isp_hist_measurement(isp0, 0, 0, 0, 0, 0, weights.data()), 0);
    ASSERT_EQ(isp_exp_measurement(isp0, 0, 0, 0, 0, 0), 0);
    // Frames 11 to 20. White balance fires on 12, 15 and 18 with nothing left to skip, which takes
    // its calls from 1 to 4.
    run_ms(200);
    EXPECT_EQ(hist.calls.size(), 10u);
    EXPECT_EQ(exposure.calls.size(), 10u);
    EXPECT_EQ(wb.calls.size(), 4u);
    EXPECT_EQ(isp_frame_clock_frames(), 20u);

    // A scene of its own: a bright top-left zone.
    isp_model_results scene = isp_model_default_scene();
    // Only the first zone changes: 0xF0 << 4 is 0xF00, while the second keeps the default 0x80 and
    // gives 0x800. One 20 ms frame is enough for the eleventh exposure call.
    scene.exposure_means[0] = 0xF0;
    isp_model_set_scene(0, scene);
    ASSERT_EQ(isp_exp_measurement(isp0, 2, 2, 2, 1916, 1076), 0);
    run_ms(20);
    ASSERT_EQ(exposure.calls.size(), 11u);
    EXPECT_EQ(isp_test::le32(exposure.calls.back().record, 0), 0xF00u);
    EXPECT_EQ(isp_test::le32(exposure.calls.back().record, 4), 0x800u);
    // Chain 1 measured nothing: it was never armed.
    EXPECT_EQ(isp1->handlers[ISP_IRQ_HIST_DONE].count, 0u);
}

} // namespace
