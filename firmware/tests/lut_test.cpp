// Look-up table driver on the FPGA model: exact access sequences, whole
// tables against the golden tables of gen_maths_tables.py, refusals with no
// access, failures part-way.

#include "board_fixture.h"
#include "isp_block_fixture.h"

#include <cmath>
#include <limits>

#include "lut/lut.h"

namespace {

// Runs the driver through a chain's context and judges it by its return codes, the logged register
// accesses and the table words read straight from the model. The fixture starts each test with
// chain 0's table on at 128 entries and an empty log. The fills checked here share one path: a
// read and a write of the control word set the size, then entries go up from index 0, into one
// colour's window or into window 3, which feeds all three colours. The size remembered in the
// context lives on between calls, so the order of calls inside a test matters.
constexpr uint32_t ISP0 = 0x80400000u;
constexpr uint32_t ISP1 = 0x80420000u;
constexpr uint32_t LUT0 = ISP0 + 0x10000;
constexpr uint32_t LUT1 = ISP1 + 0x10000;
// The control word sits behind four windows of 0x1000 bytes, each just big enough for 1024 entries
// of 4 bytes: windows 0 to 2 hold one colour each and window 3 writes all of them.
constexpr uint32_t CTRL0 = LUT0 + 0x4000;

class LutTest : public BoardTest {
protected:
    // The device has to exist before lut_init, which already reads and writes the control word.
    // The log is cleared last, so a test that makes no access can expect an empty log without
    // clearing it first.
    void SetUp() override
    {
        BoardTest::SetUp();
        ASSERT_EQ(init_fpga_device(), 0);
        ASSERT_EQ(lut_init(0, ISP0, &lut), 0);
        fpga_model_log(true);
        isp_blocks::clear_log();
    }

    // Table `window` (0 red, 1 green, 2 blue) of chain 0 as the model holds it.
    static std::vector<uint32_t> table(uint32_t window, uint32_t size)
    {
        // Peeks go past the access log, so a test may take a snapshot between clearing the log and
        // checking it. An entry of blue, for example index 3, is read at LUT0 + 0x2000 + 12.
        std::vector<uint32_t> out(size);
        for (uint32_t i = 0; i < size; ++i)
            out[i] = fpga_model_peek(LUT0 + window * 0x1000 + 4 * i);
        return out;
    }

    // The curves the chain settings would hold.
    static lut_sample_curve curve(const std::vector<uint16_t>& x, const std::vector<uint16_t>& y)
    {
        // Points beyond count stay zero. Both vectors need the same length, since y is indexed by
        // the size of x.
        lut_sample_curve c{};
        c.count = static_cast<uint16_t>(x.size());
        for (size_t k = 0; k < x.size(); ++k) {
            c.x[k] = x[k];
            c.y[k] = y[k];
        }
        return c;
    }

    lut_ctx* lut = nullptr;
};

TEST_F(LutTest, InitTurnsTheTableOnWith128EntriesAndTouchesNoEntry)
{
    // The fixture has already initialised the table, so the board is reset to let lut_init meet a
    // control word and an entry chosen here.
    board_models_reset();
    board_layer_reset();
    ASSERT_EQ(init_fpga_device(), 0);
    // Bit 0 (enable) is clear and bit 1 (1024 entries) is set, with a pattern in the upper bits.
    // Init must flip both low bits, ending in 0xF0F0F0F1, and carry the pattern over.
    fpga_model_poke(CTRL0, 0xF0F0F0F2u);
    fpga_model_poke(LUT0 + 4 * 5, 1234);
    isp_blocks::clear_log();
    lut_ctx* ctx = nullptr;
    ASSERT_EQ(lut_init(0, ISP0, &ctx), 0);
    ASSERT_NE(ctx, nullptr);
    // Enable writes the resolution bit of the (new) 128-entry size; the
    // resolution then keeps the enable bit.
    isp_blocks::expect_log({{'r', CTRL0, 0xF0F0F0F2u}, {'w', CTRL0, 0xF0F0F0F1u},
                            {'r', CTRL0, 0xF0F0F0F1u}, {'w', CTRL0, 0xF0F0F0F1u}});
    uint16_t size = 0;
    EXPECT_EQ(lut_get_size(ctx, &size), 0);
    EXPECT_EQ(size, 128);
    // A null size pointer is accepted here, unlike in the enable and resolution getters, which
    // answer -22.
    EXPECT_EQ(lut_get_size(ctx, nullptr), 0);
    EXPECT_EQ(fpga_model_peek(LUT0 + 4 * 5), 1234u);

    lut_ctx* other = nullptr;
    ASSERT_EQ(lut_init(1, ISP1, &other), 0);
    EXPECT_NE(other, ctx);
    // A control word of 1 means table on with 128 entries; chain 1 gets its own context and its
    // own registers.
    EXPECT_EQ(fpga_model_peek(LUT1 + 0x4000), 1u);
    EXPECT_EQ(lut_init(2, ISP0, &other), -22);
    EXPECT_EQ(lut_init(0, ISP0, nullptr), -22);
}

TEST_F(LutTest, NullAndUninitialisedContexts)
{
    // A zeroed context stands for one that lut_init has not filled. It has its own error code,
    // -141, apart from -14 for a null pointer.
    lut_ctx blank{};
    uint8_t b = 0;
    uint16_t s = 0;
    uint32_t w[16] = {};
    lut_sample_curve c{};
    // Lambdas without captures convert to plain function pointers, so calls with different
    // arguments fit one signature and each picks out what it needs. The arguments besides the
    // context are in range, which leaves the context as the reason for the refusal.
    struct Case {
        const char* what;
        int (*call)(lut_ctx*, uint8_t*, uint16_t*, uint32_t*, lut_sample_curve*);
    } cases[] = {
        {"enable", [](lut_ctx* x, uint8_t*, uint16_t*, uint32_t*, lut_sample_curve*) { return lut_enable(x, 1); }},
        {"get_enable", [](lut_ctx* x, uint8_t* b, uint16_t*, uint32_t*, lut_sample_curve*) { return lut_get_enable(x, b); }},
        {"high_res", [](lut_ctx* x, uint8_t*, uint16_t*, uint32_t*, lut_sample_curve*) { return lut_high_resolution(x, 1); }},
        {"get_high_res", [](lut_ctx* x, uint8_t* b, uint16_t*, uint32_t*, lut_sample_curve*) { return lut_get_high_resolution(x, b); }},
        {"get_size", [](lut_ctx* x, uint8_t*, uint16_t* s, uint32_t*, lut_sample_curve*) { return lut_get_size(x, s); }},
        {"read", [](lut_ctx* x, uint8_t*, uint16_t*, uint32_t* w, lut_sample_curve*) { return lut_read_values(x, 0, 0, w, 16); }},
        {"write", [](lut_ctx* x, uint8_t*, uint16_t*, uint32_t* w, lut_sample_curve*) { return lut_write_values(x, 3, 0, w, 16); }},
        {"init_interpolate", [](lut_ctx* x, uint8_t*, uint16_t*, uint32_t*, lut_sample_curve* c) { return lut_init_interpolate(x, 0, c); }},
        {"interpolate", [](lut_ctx* x, uint8_t*, uint16_t*, uint32_t*, lut_sample_curve*) { return lut_interpolate(x, 0, 0); }},
        {"fast_gamma", [](lut_ctx* x, uint8_t*, uint16_t*, uint32_t*, lut_sample_curve*) { return lut_fast_gamma(x, 1, 2.2f); }},
        {"fixed", [](lut_ctx* x, uint8_t*, uint16_t*, uint32_t*, lut_sample_curve*) { return lut_fixed(x, 2, 0, 0); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(k.call(nullptr, &b, &s, w, &c), -14);
        EXPECT_EQ(k.call(&blank, &b, &s, w, &c), -141);
    }
    EXPECT_EQ(lut_release(nullptr), -14);
    isp_blocks::expect_log({});
}

TEST_F(LutTest, NodePositionsMatchTheSegmentTables)
{
    for (uint16_t size : {uint16_t{128}, uint16_t{1024}}) {
        SCOPED_TRACE(size);
        const auto golden = isp_blocks::golden("lut_nodes_" + std::to_string(size));
        // The loop below indexes the golden table up to size, so a shorter one has to stop the
        // test here.
        ASSERT_EQ(golden.size(), size);
        for (uint32_t i = 0; i < size; ++i) {
            uint32_t p = 0;
            ASSERT_EQ(lut_node_position(size, i, &p), 0);
            EXPECT_EQ(p, golden[i]) << "entry " << i;
        }
        // The 7 is a marker: a refused index must leave the caller's variable as it was. The first
        // index refused is size itself.
        uint32_t p = 7;
        EXPECT_EQ(lut_node_position(size, size, &p), -22);
        EXPECT_EQ(p, 7u);
    }
    // Every segment's first and last index of both tables.
    struct Node {
        uint16_t size;
        uint32_t index;
        uint32_t position;
    } nodes[] = {
        {128, 0, 0},       {128, 15, 960},     {128, 16, 1024},   {128, 31, 2944},
        {128, 32, 3072},   {128, 51, 7936},    {128, 52, 8192},   {128, 89, 27136},
        {128, 90, 27648},  {128, 127, 65535},  {1024, 0, 0},      {1024, 127, 1016},
        {1024, 128, 1024}, {1024, 255, 3056},  {1024, 256, 3072}, {1024, 415, 8160},
        {1024, 416, 8192}, {1024, 733, 28480}, {1024, 734, 28544}, {1024, 1023, 65535},
    };
    // The step doubles from segment to segment. With 128 entries it runs 64, 128, 256, 512, 1024;
    // with 1024 entries it runs 8, 16, 32, 64, 128. The last entry would land one too high, 27648
    // + 37 * 1024 = 65536, and is held at 65535 to fit 16 bits.
    for (const Node& n : nodes) {
        uint32_t p = 0;
        ASSERT_EQ(lut_node_position(n.size, n.index, &p), 0);
        EXPECT_EQ(p, n.position) << n.size << " entry " << n.index;
    }
}

TEST_F(LutTest, EnableAndResolutionLeaveEachOtherAlone)
{
    struct Case {
        const char* what;
        uint32_t before;
        int (*call)(lut_ctx*);
        uint32_t after;
        uint16_t size;
    } cases[] = {
        {"enable off at 128", 0xA5A5A5A7u, [](lut_ctx* l) { return lut_enable(l, 0); }, 0xA5A5A5A4u, 128},
        {"high resolution on", 0xA5A5A5A4u, [](lut_ctx* l) { return lut_high_resolution(l, 1); }, 0xA5A5A5A6u, 1024},
        {"enable on at 1024", 0xA5A5A5A4u, [](lut_ctx* l) { return lut_enable(l, 7); }, 0xA5A5A5A7u, 1024},
        {"high resolution off", 0x00000003u, [](lut_ctx* l) { return lut_high_resolution(l, 0); }, 0x00000001u, 128},
        {"enable writes the size's bit", 0x00000002u, [](lut_ctx* l) { return lut_enable(l, 1); }, 0x00000001u, 128},
    };
    // The rows depend on their order. The control word is poked anew for each, but the size in the
    // context carries over: "enable on at 1024" gets bit 1 in 0xA5A5A5A7 from the row before it,
    // as its own starting word has that bit clear. The 7 passed there shows that a nonzero
    // argument counts as on.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fpga_model_poke(CTRL0, c.before);
        isp_blocks::clear_log();
        ASSERT_EQ(c.call(lut), 0);
        // Checked before the getters run, so that their reads cannot mix with the expected pair.
        isp_blocks::expect_log({{'r', CTRL0, c.before}, {'w', CTRL0, c.after}});
        uint16_t size = 0;
        lut_get_size(lut, &size);
        EXPECT_EQ(size, c.size);
        // 9 is neither answer, so a getter that returned 0 without storing anything would be
        // noticed.
        uint8_t on = 9, high = 9;
        ASSERT_EQ(lut_get_enable(lut, &on), 0);
        ASSERT_EQ(lut_get_high_resolution(lut, &high), 0);
        EXPECT_EQ(on, c.after & 1);
        EXPECT_EQ(high, (c.after >> 1) & 1);
    }
    EXPECT_EQ(lut_get_enable(lut, nullptr), -22);
    EXPECT_EQ(lut_get_high_resolution(lut, nullptr), -22);
}

TEST_F(LutTest, ReadAndWriteStayInsideTheTable)
{
    // The limits below are those of 1024 entries; at 128 a start of 1008 would already be outside.
    ASSERT_EQ(lut_high_resolution(lut, 1), 0);
    uint32_t words[16];
    for (uint32_t k = 0; k < 16; ++k)
        words[k] = 0x10000 + k;
    isp_blocks::clear_log();
    struct Case {
        uint32_t component;
        uint32_t start;
        uint32_t count;
        int write_rc;
        int read_rc;
    } cases[] = {
        {0, 1020, 16, -12, -12},             // past the end
        {0, 16, 0xFFFFFFF8u, -12, -12},      // start + count wraps
        {0, 0xFFFFFFF0u, 32, -12, -12},
        {0, 1024, 0, -12, -12},              // start must be inside
        {3, 0, 16, 0, -22},                  // all colours: write only
        {4, 0, 16, -22, -22},
    };
    // The buffer holds 16 words while some counts are huge, so the range check has to come before
    // the buffer is used. In the wrapping row 16 + 0xFFFFFFF8 gives 8 in 32 bits, which a plain
    // comparison of the sum with the size would let through. A start of 1024 is refused even with
    // a count of 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.component) + "/" + std::to_string(c.start) + "/" + std::to_string(c.count));
        // The row for component 3 has a valid write, which would fill the log that must stay
        // empty; that write is tested at the end instead.
        if (c.write_rc != 0) {
            EXPECT_EQ(lut_write_values(lut, c.component, c.start, words, c.count), c.write_rc);
        }
        EXPECT_EQ(lut_read_values(lut, c.component, c.start, words, c.count), c.read_rc);
    }
    EXPECT_EQ(lut_write_values(lut, 0, 0, nullptr, 1), -22);
    EXPECT_EQ(lut_read_values(lut, 0, 0, nullptr, 1), -22);
    isp_blocks::expect_log({});

    // The last run of the table, into the green window, read back.
    ASSERT_EQ(lut_write_values(lut, 1, 1008, words, 16), 0);
    // 1008 + 16 is exactly 1024, the largest range that still fits. Entries are 4 bytes apart and
    // written in rising order, from offset 0x1FC0 to 0x1FFC.
    std::vector<isp_blocks::access> want;
    for (uint32_t k = 0; k < 16; ++k)
        want.push_back({'w', LUT0 + 0x1000 + 4 * (1008 + k), 0x10000 + k});
    isp_blocks::expect_log(want);
    uint32_t back[16] = {};
    ASSERT_EQ(lut_read_values(lut, 1, 1008, back, 16), 0);
    EXPECT_EQ(std::vector<uint32_t>(back, back + 16), std::vector<uint32_t>(words, words + 16));

    // The all-colours window reaches the three tables and reads 0 itself.
    ASSERT_EQ(lut_write_values(lut, 3, 0, words, 16), 0);
    for (uint32_t w = 0; w < 3; ++w)
        EXPECT_EQ(table(w, 16), std::vector<uint32_t>(words, words + 16)) << "window " << w;
    EXPECT_EQ(fpga_model_peek(LUT0 + 0x3000), 0u);
}

// One fill combines two curves, the master and one colour's own; golden names the table expected
// from the pair.
struct SampleCase {
    const char* golden;
    std::vector<uint16_t> master_x, master_y, colour_x, colour_y;
};

// Two points make the identity line, which leaves the other curve of the pair to shape the result.
const std::vector<uint16_t> kLine = {0, 65535};
const std::vector<uint16_t> kMasterX = {0,     496,   1008,  1184,  1520,  2032,  2544,  3056,
                                        4080,  5104,  6128,  7152,  9200,  11248, 13296, 15344,
                                        19440, 23536, 27632, 31728, 40176, 48624, 57072, 65535};

// Only the y values are taken. They are matched by index with kMasterX, so both have to keep 24
// points in the same order.
std::vector<uint16_t> factory_master_y()
{
    lut_sample_curve c{};
    lut_init_gamma(&c, 18, 4500, 0, 1099, 450, -99);
    return std::vector<uint16_t>(c.y, c.y + 24);
}

// The points run downwards on purpose, from 65535 to 3935 in steps of 2800 and then to 1000, so
// that preparing the curve has to sort them. No x occurs twice, which the spline would refuse.
std::vector<uint16_t> curve24_x()
{
    std::vector<uint16_t> x;
    for (int k = 0; k < 23; ++k)
        x.push_back(static_cast<uint16_t>(65535 - 2800 * k));
    x.push_back(1000);
    return x;
}

// Rises to 63404 at k = 22 and wraps at k = 23: 529 * 131 = 69299 becomes 3763. That value belongs
// to x = 1000, so a sort that moved x without its y would give a different table.
std::vector<uint16_t> curve24_y()
{
    std::vector<uint16_t> y;
    for (uint32_t k = 0; k < 24; ++k)
        y.push_back(static_cast<uint16_t>(std::min<uint32_t>(65535, (k * k * 131) % 65536)));
    return y;
}

TEST_F(LutTest, SampleCurvesFillOneColourWith1024EntriesInRunsOf16)
{
    const SampleCase cases[] = {
        {"lut_samples_lines", kLine, kLine, kLine, kLine},
        {"lut_samples_factory", kMasterX, factory_master_y(), kLine, kLine},
        {"lut_samples_24", kLine, kLine, curve24_x(), curve24_y()},
        {"lut_samples_factory_24", kMasterX, factory_master_y(), curve24_x(), curve24_y()},
    };
    for (const SampleCase& c : cases) {
        for (uint32_t component = 0; component < 3; ++component) {
            SCOPED_TRACE(std::string(c.golden) + " component " + std::to_string(component));
            // Built anew for each component, because preparing a curve sorts the caller's record
            // in place.
            lut_sample_curve master = curve(c.master_x, c.master_y);
            lut_sample_curve colour = curve(c.colour_x, c.colour_y);
            // Selector 3 prepares the master curve and 0 to 2 a colour's own. Both must be ready
            // before lut_interpolate, which refuses otherwise.
            ASSERT_EQ(lut_init_interpolate(lut, 3, &master), 0);
            ASSERT_EQ(lut_init_interpolate(lut, component, &colour), 0);
            // Puts the register back to 128 entries after the previous round, so the switch to
            // 1024 is a visible change from 1 to 3.
            fpga_model_poke(CTRL0, 1);
            isp_blocks::clear_log();
            // The next colour in turn serves as the untouched one; for blue, (2 + 1) % 3 is red.
            const std::vector<uint32_t> before_other = table((component + 1) % 3, 1024);
            ASSERT_EQ(lut_interpolate(lut, component, 0), 0);
            EXPECT_EQ(table(component, 1024), isp_blocks::golden(c.golden));
            EXPECT_EQ(table((component + 1) % 3, 1024), before_other) << "only one colour";
            const auto log = isp_blocks::accesses();
            // One read and one write of the control word, then one write per entry.
            ASSERT_EQ(log.size(), 2u + 1024u);
            EXPECT_EQ(log[1].value, 3u) << "table on with 1024 entries";
            for (uint32_t i = 0; i < 1024; ++i)
                ASSERT_EQ(log[2 + i].address, LUT0 + component * 0x1000 + 4 * i);
        }
    }
    // Straight lines give every entry its node position.
    EXPECT_EQ(isp_blocks::golden("lut_samples_lines"), isp_blocks::golden("lut_nodes_1024"));
}

TEST_F(LutTest, SampleCurvesSortTheRecordInPlaceAndSkipChangesNothing)
{
    lut_sample_curve master = curve({65535, 0}, {65535, 0});
    lut_sample_curve colour = curve({30000, 65535, 0}, {20000, 65535, 0});
    ASSERT_EQ(lut_init_interpolate(lut, 3, &master), 0);
    ASSERT_EQ(lut_init_interpolate(lut, 2, &colour), 0);
    // The record is now (0, 0), (30000, 20000), (65535, 65535): each y has moved with its x.
    EXPECT_EQ(colour.x[0], 0);
    EXPECT_EQ(colour.x[1], 30000);
    EXPECT_EQ(colour.y[1], 20000);
    isp_blocks::clear_log();
    // The last argument asks to skip: success is returned with no access. The line after it shows
    // that the master curve is no fill target, although selector 3 is valid when preparing.
    EXPECT_EQ(lut_interpolate(lut, 2, 1), 0);
    EXPECT_EQ(lut_interpolate(lut, 3, 0), -22);
    isp_blocks::expect_log({});
    uint16_t size = 0;
    lut_get_size(lut, &size);
    EXPECT_EQ(size, 128);

    // Records the spline refuses.
    lut_sample_curve one = curve({100}, {100});
    // Two points at the same x leave an interval of width zero, over which no slope can be formed.
    lut_sample_curve flat = curve({100, 100}, {0, 10});
    EXPECT_EQ(lut_init_interpolate(lut, 0, &one), -22);
    EXPECT_EQ(lut_init_interpolate(lut, 1, &flat), -22);
    // The master record was accepted above, so the refusal is down to selector 4.
    EXPECT_EQ(lut_init_interpolate(lut, 4, &master), -22);
    EXPECT_EQ(lut_init_interpolate(lut, 0, nullptr), -22);
    isp_blocks::expect_log({});
}

// A colour curve that could not be prepared must not switch the table to
// 1024 entries: the old 128-entry table would be shown with half its range.
TEST_F(LutTest, InterpolateNeedsBothCurvesPreparedBeforeTheSizeChanges)
{
    lut_sample_curve master = curve(kLine, kLine);
    lut_sample_curve flat = curve({100, 100}, {0, 10});
    lut_sample_curve line = curve(kLine, kLine);
    struct Case {
        const char* what;
        lut_sample_curve* master;
        lut_sample_curve* colour;
    } cases[] = {
        {"no master", nullptr, &line},
        {"colour refused", &master, &flat},
        {"nothing prepared", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a new initialisation, so a colour curve prepared for "no master"
        // cannot stand in for the refused one in the next case.
        ASSERT_EQ(lut_init(0, ISP0, &lut), 0);
        if (c.master != nullptr) {
            ASSERT_EQ(lut_init_interpolate(lut, 3, c.master), 0);
        }
        // The result is not asserted because it differs by case: the line is accepted, the flat
        // curve refused.
        if (c.colour != nullptr)
            lut_init_interpolate(lut, 0, c.colour);
        isp_blocks::clear_log();
        EXPECT_EQ(lut_interpolate(lut, 0, 0), -22);
        isp_blocks::expect_log({});
        // The control word still says on with 128 entries.
        EXPECT_EQ(fpga_model_peek(CTRL0), 1u);
    }
}

TEST_F(LutTest, FastGammaFillsAllColoursWith128Entries)
{
    const struct {
        float gamma;
        const char* golden;
    } cases[] = {{1.1f, "lut_fast_gamma_1_1"}, {2.222f, "lut_fast_gamma_2_222"}, {3.0f, "lut_fast_gamma_3_0"}};
    // Starts at 1024 entries, so the first fill has to bring the table back to 128 itself.
    ASSERT_EQ(lut_high_resolution(lut, 1), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        isp_blocks::clear_log();
        ASSERT_EQ(lut_fast_gamma(lut, 1, c.gamma), 0);
        const auto want = isp_blocks::golden(c.golden);
        for (uint32_t w = 0; w < 3; ++w)
            EXPECT_EQ(table(w, 128), want) << "window " << w;
        const auto log = isp_blocks::accesses();
        // A single pass of 128 writes through window 3 fills the three colours; written one by one
        // they would take 384.
        ASSERT_EQ(log.size(), 2u + 128u);
        EXPECT_EQ(log[1].value & 2u, 0u);
        EXPECT_EQ(log[2].address, LUT0 + 0x3000);
        EXPECT_EQ(log.back().address, LUT0 + 0x3000 + 4 * 127);
    }
}

// Gamma 1 divides by zero and fills the table from infinities; the stored
// value comes from the settings file unchecked.
TEST_F(LutTest, FastGammaOutsideItsRangeOrInAnotherModeWritesNothing)
{
    // Every ordered comparison with NaN is false, so a check of the form "below the minimum or
    // above the maximum" would accept it.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        uint8_t mode;
        float gamma;
        int rc;
    } cases[] = {
        {1, 1.0f, -22}, {1, nan, -22}, {1, 1.09f, -22}, {1, 3.01f, -22},
        {1, -2.2f, -22}, {1, std::numeric_limits<float>::infinity(), -22},
        {0, 2.2f, 0},   {2, 2.2f, 0},  {0, nan, 0},
    };
    // Gamma is judged in mode 1 alone; modes 0 and 2 return 0 even for a NaN. The range includes
    // its ends: 1.1 and 3.0 are filled in the test before, while 1.09 and 3.01 are refused here.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.gamma));
        EXPECT_EQ(lut_fast_gamma(lut, c.mode, c.gamma), c.rc);
    }
    isp_blocks::expect_log({});
}

TEST_F(LutTest, FixedCurvesAtTheirParameterEnds)
{
    const struct {
        uint8_t curve;
        int32_t parameter;
        const char* golden;
        uint32_t size;
    } cases[] = {
        {0, 0, "lut_fixed_bt709", 128},     {1, 0, "lut_fixed_pq_0", 1024},
        {1, 10000, "lut_fixed_pq_10000", 1024}, {2, 12345, "lut_fixed_hlg", 1024},
        {3, -6, "lut_fixed_slog3_-6", 1024}, {3, 12, "lut_fixed_slog3_12", 1024},
    };
    // The BT.709 curve uses 128 entries, the others 1024. Parameters at the ends, 0 and 10000 for
    // PQ, -6 and 12 for S-Log3, must still be accepted. HLG takes 12345, above the PQ limit,
    // without complaint.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        isp_blocks::clear_log();
        ASSERT_EQ(lut_fixed(lut, 2, c.curve, c.parameter), 0);
        const auto want = isp_blocks::golden(c.golden);
        for (uint32_t w = 0; w < 3; ++w)
            EXPECT_EQ(table(w, c.size), want) << "window " << w;
        uint16_t size = 0;
        lut_get_size(lut, &size);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(isp_blocks::accesses().size(), 2u + c.size);
    }
    // The factory BT.709 curve is fast gamma 2.222's neighbour, not its copy.
    EXPECT_NE(isp_blocks::golden("lut_fixed_bt709"), isp_blocks::golden("lut_fast_gamma_2_222"));
}

// A refused PQ brightness or S-Log3 gain (stored values) must leave the
// table at its size with its contents, not switch it and then fail.
TEST_F(LutTest, FixedCurveRefusalsLeaveControlAndTableUntouched)
{
    // Leaves the table at 128 entries, while the refused PQ and S-Log3 curves need 1024, so a
    // switch made too early would show in the control word.
    ASSERT_EQ(lut_fixed(lut, 2, 0, 0), 0);
    const auto before = table(0, 128);
    const uint32_t control = fpga_model_peek(CTRL0);
    isp_blocks::clear_log();
    struct Case {
        uint8_t mode;
        uint8_t curve;
        int32_t parameter;
        int rc;
    } cases[] = {
        {2, 1, 10001, -22}, {2, 3, -7, -22}, {2, 3, 13, -22}, {2, 4, 0, -22},
        {1, 4, 0, -22},     {1, 1, 10001, 0}, {0, 2, 0, 0},   {1, 0, 0, 0},
    };
    // Mode 1 tells two checks apart: an unknown curve number, 4, is refused there too, but a PQ
    // parameter of 10001 passes because the parameter is judged in mode 2 only.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.curve) + "/" + std::to_string(c.parameter));
        EXPECT_EQ(lut_fixed(lut, c.mode, c.curve, c.parameter), c.rc);
    }
    // The log also catches a write that puts back the same value, which the two comparisons after
    // it would miss.
    isp_blocks::expect_log({});
    EXPECT_EQ(fpga_model_peek(CTRL0), control);
    EXPECT_EQ(table(0, 128), before);
}

TEST_F(LutTest, ARegisterFailureStopsTheFillAndKeepsEarlierRuns)
{
    // Both curves of this test use 1024 entries, so after the failure old and new values can be
    // told apart entry by entry.
    ASSERT_EQ(lut_fixed(lut, 2, 2, 0), 0);   // HLG everywhere
    const auto hlg = table(0, 1024);
    // The run of entries 32..47 fails.
    isp_blocks::fault_device fault;
    // The fault sits on the window 3 address of entry 32, the first word of the third run of 16,
    // and its code -5 must come back from lut_fixed unchanged.
    fault.fail('w', LUT0 + 0x3000 + 4 * 32, 1, -5);
    fault.install();
    EXPECT_EQ(lut_fixed(lut, 2, 1, 1000), -5);
    // Has to be taken before the repeated fill below overwrites the half-finished table.
    const auto now = table(0, 1024);
    fault.remove();
    // With the fault gone the same call completes, and its result is the reference for the entries
    // written before the failure.
    ASSERT_EQ(lut_fixed(lut, 2, 1, 1000), 0);
    const auto pq1000 = table(0, 1024);
    // Two whole runs, entries 0 to 31, hold the new curve; from 32 on the old HLG values remain,
    // those after the failed run included.
    for (uint32_t i = 0; i < 1024; ++i)
        ASSERT_EQ(now[i], i < 32 ? pq1000[i] : hlg[i]) << "entry " << i;

    // A failing control read ends a sample fill before any entry.
    lut_sample_curve line = curve(kLine, kLine);
    lut_sample_curve master = curve(kLine, kLine);
    ASSERT_EQ(lut_init_interpolate(lut, 3, &master), 0);
    ASSERT_EQ(lut_init_interpolate(lut, 0, &line), 0);
    // Both curves are prepared before this, so the refusal can only come from the register. The
    // empty log shows that neither a control write nor an entry followed the failed read.
    fault.fail('r', CTRL0, 1, -16);
    fault.install();
    isp_blocks::clear_log();
    EXPECT_EQ(lut_interpolate(lut, 0, 0), -16);
    EXPECT_TRUE(isp_blocks::accesses().empty());
    fault.remove();
}

} // namespace
