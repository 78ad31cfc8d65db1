// ISP console commands on the whole camera: each line's exact reply, the
// registers the FPGA model saw written, and the settings bytes afterwards.
// Expected register values come from the ISP and SDI output register maps.
#include "camera_fixture.h"
#include "command_rows.h"

#include <functional>
#include <sstream>

#include "isp/isp_meas.h"

namespace camera_test {
namespace {

// Runs ISP console lines and compares four things for each: the reply, the register writes in
// order, the settings records and the absence of records to Linux. Expected writes are built by
// helpers that read the model's registers beforehand, so they must be evaluated before the line
// runs. check() does this comparison for accepted and refused lines, and refused() is the short
// form for a line that must change nothing. Chain 0 is the live chain and chain 1 the playback
// chain; with linked chains one line acts on both, the selected chain first.
constexpr uint32_t ISP0 = 0x80400000u;
constexpr uint32_t ISP1 = 0x80420000u;
// Indexed by chain number, so a test that loops over both chains can pick the register block with
// the same n it passes to select_chain().
constexpr uint32_t ISP_BASE[2] = {ISP0, ISP1};
constexpr uint32_t GAIN_BLOCK = 0x80500000u;
constexpr uint32_t VOUT0 = 0x80540000u;
constexpr uint32_t VOUT1 = 0x805a0000u;
constexpr uint32_t VOUT_LIVE_MON = 0x80600000u;
// Payload identifier of the factory video mode (1080p50) in legal range.
constexpr uint32_t VPID_1080P50 = 0x0180C989u;

// Register offsets inside an ISP block.
constexpr uint32_t BLC_CTRL = 0x2700, BLC_SITE0 = 0x2728, FLARE_SITE0 = 0x2758;
// The green register holds the gain twice, in its upper and lower 16 bits. The other register is
// shared: red sits in the upper half and blue in the lower, so a write for one colour has to keep
// the other half.
constexpr uint32_t WB_GAIN_G = 0x0538, WB_GAIN_RB = 0x053c;
constexpr uint32_t BLS_OFFSET_R = 0x0420, BLS_GAIN_R = 0x042c;
constexpr uint32_t FLT_MODE = 0x2500;
constexpr uint32_t ACQ_PROP = 0x0404;
constexpr uint32_t CT_COEFF0 = 0x05d0, CT_OFFSET_R = 0x0648;
constexpr uint32_t CC_LUMA_OFFSET = 0x056c, CC_COEFF0 = 0x0570, CTRL = 0x0400;
constexpr uint32_t CPROC_CTRL = 0x06b0, CPROC_CONTRAST = 0x06b4, CPROC_BRIGHTNESS = 0x06b8,
                   CPROC_SATURATION = 0x06bc, CPROC_HUE = 0x06c0;
constexpr uint32_t LSC_TABLE = 0x1000, LSC_CTRL = 0x1200;
constexpr uint32_t CCAL_CTRL = 0x2c00, CCAL_CBAR = 0x2c04, CCAL_DATA = 0x2c08;

constexpr int16_t BT709[9] = {871, 2929, 296, -468, -1578, 2048, 2048, -1859, -187};

// LF replies as they leave the wire.
std::string crlf(const std::string& text)
{
    std::string out;
    for (char c : text) {
        // Adds a carriage return before each line feed, so the table entry "\nOK\n" becomes the
        // "\r\nOK\r\n" that run() returns.
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// What the settings records must hold after a line.
struct expected_settings {
    chain_settings half[2];
    system_settings sys;
};

using change_fn = std::function<void(expected_settings&)>;

// One console line with all it may do. A refused line has an empty write list and a null change,
// which makes check() demand that registers and settings stay as they are.
struct line_case {
    std::string line;
    std::string reply;    // LF form
    accesses writes;      // every register write, in order
    change_fn change;     // null: no setting changes
};

// Colour conversion writes as the register map gives them for a range,
// white, black and matrix, from the control registers' values before.
accesses conversion_writes(uint32_t isp, int range, int white, int black, const int16_t* m)
{
    // Legal range runs from 64 + black to 940 + white, full range from 4 to 1019 whatever white
    // and black are. The span counts both ends: 940 - 64 + 1 = 877 codes in legal range with both
    // levels 0, and 1019 - 4 + 1 = 1016 in full range.
    const int32_t top = range ? 1019 : 940 + white;
    const int32_t bottom = range ? 4 : 64 + black;
    const int32_t span = top - bottom + 1;
    accesses out;
    for (uint32_t i = 0; i < 9; ++i) {
        // In legal range the six chroma coefficients use the fixed span 960 - 64 + 1 = 897, so
        // white and black move just the first row. In full range all nine use the same span.
        const int32_t scale = range == 0 && i >= 3 ? 897 : span;
        // The division drops the fraction toward zero and the result is kept as 14-bit two's
        // complement. With the legal spans, 1000 gives 1000 * 877 / 1024 = 856, and -500 gives
        // -500 * 897 / 1024 = -437, written as 16384 - 437 = 15947.
        out.push_back(W(isp + CC_COEFF0 + 4 * i, static_cast<uint32_t>(m[i] * scale / 1024) & 0x3fffu));
    }
    out.push_back(W(isp + CC_LUMA_OFFSET, static_cast<uint32_t>(bottom)));
    // Both control words are read from the model now, so the function has to be called before the
    // line under test runs. Just the range bits are replaced; the other bits must come through
    // unchanged.
    const uint32_t ctrl = fpga_model_peek(isp + CTRL);
    out.push_back(W(isp + CTRL, (ctrl & ~0x6000u) | (range ? 0x6000u : 0)));
    const uint32_t cproc = fpga_model_peek(isp + CPROC_CTRL);
    out.push_back(W(isp + CPROC_CTRL, (cproc & ~0xeu) | (range ? 0xeu : 0)));
    return out;
}

// Clip levels of one SDI output.
accesses range_writes(uint32_t vout, int range, int white, int black)
{
    // These limits fill the last four registers and depend on the range alone. White and black
    // move just the first two.
    const uint32_t lo = range ? 4 : 64, hi = range ? 1019 : 960;
    return {W(vout + 0x108, range ? 4u : static_cast<uint32_t>(64 + black)),
            W(vout + 0x10c, range ? 1019u : static_cast<uint32_t>(940 + white)),
            W(vout + 0x110, lo),
            W(vout + 0x114, hi),
            W(vout + 0x118, lo),
            W(vout + 0x11c, hi)};
}

// Joins the write lists of several blocks in the order the line must produce them. The left list
// is taken by value, so the caller's list is not changed.
accesses operator+(accesses a, const accesses& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A control register's read-modify-write that sets (or clears) bits.
reg_access with_bits(uint32_t address, uint32_t bits, bool on = true)
{
    // Reads the register when the expectation is built, not when the line runs. A list holding
    // several of these for one register works because each sets the same bit, so a repeated write
    // has the same value.
    const uint32_t v = fpga_model_peek(address);
    return W(address, on ? (v | bits) : (v & ~bits));
}

// Covers the live ISP's 0x20000 bytes up to the start of the playback ISP, and the 64 KB blocks of
// the sensor gains and both live outputs. Masking with 0xffff0000 leaves the block's base for the
// comparison.
bool chain0_address(uint32_t a)
{
    return (a >= ISP0 && a < ISP1) || (a & 0xffff0000u) == GAIN_BLOCK || (a & 0xffff0000u) == VOUT0 ||
           (a & 0xffff0000u) == VOUT_LIVE_MON;
}

bool chain1_address(uint32_t a)
{
    return (a >= ISP1 && a < ISP1 + 0x20000u) || (a & 0xffff0000u) == VOUT1;
}

class IspCommandsTest : public CameraTest {
protected:
    // Returns copies, so a test can apply its expected change to the result without touching the
    // settings in force.
    expected_settings now() const { return expected_settings{{g_chain_settings[0], g_chain_settings[1]}, g_system_settings}; }

    static settings_bytes bytes_of(const expected_settings& e)
    {
        // Starts from the current records and overwrites the system part and both chain halves
        // with the expected values, the second half kSize bytes after the first. The remaining
        // bytes are as settings_now() gives them.
        settings_bytes s = settings_now();
        e.sys.encode(wire::mut_bytes(s.system.data(), s.system.size()));
        e.half[0].encode(wire::mut_bytes(s.chain.data(), chain_settings::kSize));
        e.half[1].encode(wire::mut_bytes(s.chain.data() + chain_settings::kSize, chain_settings::kSize));
        return s;
    }

    // One line: its reply, its register writes, the settings it leaves and
    // nothing sent to Linux.
    void check(const line_case& c)
    {
        SCOPED_TRACE("line '" + c.line + "' on chain " + std::to_string(g_chain_index));
        // The expectation is the state before the line plus the case's change. A setting the line
        // alters by accident therefore shows up as a difference, even if the case doesn't mention
        // it.
        expected_settings want = now();
        if (c.change)
            c.change(want);
        // The stored files are copied before the run, because an accepted line changes the
        // settings in memory and must leave the saved files alone until a save is asked for.
        const auto files = stored_files();
        clear_log();
        mark();
        EXPECT_EQ(run(c.line), crlf(c.reply));
        EXPECT_EQ(written(), c.writes) << "written:\n" << describe(written()) << "expected:\n" << describe(c.writes);
        const settings_bytes got = settings();
        const settings_bytes expected = bytes_of(want);
        EXPECT_TRUE(got == expected) << settings_difference(expected, got);
        EXPECT_TRUE(sent_names().empty()) << ::testing::PrintToString(sent_names());
        EXPECT_TRUE(stored_files() == files);
    }

    void refused(const std::string& line)
    {
        std::string reply;
        // no_effect() runs the line itself, so the reply is taken from it; a second run() here
        // would execute the line twice.
        EXPECT_TRUE(no_effect(line, &reply));
        EXPECT_EQ(reply, "\r\nFAIL\r\n") << line;
    }

    // The query of a row and its value line.
    std::string query(const std::string& name) { return run(name); }
};

// ---- the rows ----

using row = handled_row;

// The gain rows use the second set, without the chain-linked flag, because a gain applies to the
// selected chain even when the chains are linked.
constexpr uint16_t QNSL = CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING | CMD_FLAG_CHAIN_LINKED;
constexpr uint16_t QNS = CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING;

const row ISP_ROWS[] = {
    {"black_red", 2, 2, QNSL, 0, "<offset> - set red black level\n"},
    {"black_green", 2, 2, QNSL, 0, "<offset> - set green black level\n"},
    {"black_blue", 2, 2, QNSL, 0, "<offset> - set blue black level\n"},
    {"flare", 4, 2, QNSL, 0, "<red> <green> <blue> - set flare compensation\n"},
    {"black_master", 4, 2, QNSL, 0, "<black-level> - set master black-level\n"},
    {"gain_red", 2, 2, QNS, 0, "<gain> - set red gain\n"},
    {"gain_green", 2, 2, QNS, 0, "<gain> - set green gain\n"},
    {"gain_blue", 2, 2, QNS, 0, "<gain> - set blue gain\n"},
    {"filter_enable", 2, 2, QNSL, 0, "<flag> - enable filter\n"},
    {"filter_detail", 2, 2, QNSL, 0, "<detail-level> - set detail enhance level\n"},
    {"filter_denoise", 2, 2, QNSL, 0, "<denoise-level> - set denoise level\n"},
    {"bayer", 2, 2, QNSL, 0, "<mode> - set bayer mode\n"},
    {"color_cross", 10, 10, QNSL, 0, "<n1>..<n9> - set color correction matrix\n"},
    {"color_cross_offset", 4, 4, QNSL, 0, "<n1>..<n3> - set color correction offsets\n"},
    {"color_conv", 10, 10, QNSL, 0, "<n1>..<n9> - set color conversion matrix\n"},
    {"sdi_range", 2, 2, QNSL, 0, "<flag> - set sdi range [0: legal, 1: full range]\n"},
    {"sdi_white", 2, 2, QNSL, 0, "<level> - set sdi white level\n"},
    {"sdi_black", 2, 2, QNSL, 0, "<level> - set sdi black level\n"},
    {"post_cont", 2, 2, QNSL, 0, "<factor> - set contrast factor\n"},
    {"post_bright", 2, 2, QNSL, 0, "<offset> - set brightness offset\n"},
    {"post_sat", 2, 2, QNSL, 0, "<factor> - set saturation factor\n"},
    {"post_hue", 2, 2, QNSL, 0, "<offset> - set hue offset\n"},
    {"lsc", 5, 2, QNSL, 0, "<enable> <k> <offset> <slope> - setup lsc\n"},
    {"ccal_cbar", 2, 2, CMD_FLAG_HIDDEN, 0, "<enable> - enable or disable color calibration color bar\n"},
    {"ccal_cbar_ref", 2, 2, CMD_FLAG_HIDDEN, 0,
     "<enable> - enable or disable color calibration color bar reference\n"},
    {"ccal", 1, 1, CMD_FLAG_HIDDEN, 0, "- run color calibration\n"},
};

TEST(IspCommandRows, EveryRowIsInTheLinkedTableAsWritten)
{
    expect_rows(std::begin(ISP_ROWS), std::end(ISP_ROWS));
}

// ---- levels and gains ----

TEST_F(IspCommandsTest, BlackLevelsFollowTheBayerPatternOnTheSelectedChain)
{
    for (uint32_t n = 0; n < 2; ++n) {
        select_chain(n);
        const uint32_t isp = ISP_BASE[n];
        // Set directly in the record, so no register is written for it. It decides which site
        // registers a colour's level goes to, each site lying 4 bytes after the one before.
        g_system_settings.bayer = 2;   // red at site 2, green at 3 and 0, blue at 1
        // A level is written as 13-bit two's complement: -1 is 0x1fff and -4096 is 0x1000. Green
        // owns two sites and so gets two writes, after a single write of the control register.
        const std::vector<line_case> cases = {
            {"black_red 100", "\nOK\n", {with_bits(isp + BLC_CTRL, 1), W(isp + BLC_SITE0 + 8, 100)},
             [n](expected_settings& e) { e.half[n].black_red = 100; }},
            {"black_green -1", "\nOK\n",
             {with_bits(isp + BLC_CTRL, 1), W(isp + BLC_SITE0 + 12, 0x1fff), W(isp + BLC_SITE0, 0x1fff)},
             [n](expected_settings& e) { e.half[n].black_green = -1; }},
            {"black_blue -4096", "\nOK\n", {with_bits(isp + BLC_CTRL, 1), W(isp + BLC_SITE0 + 4, 0x1000)},
             [n](expected_settings& e) { e.half[n].black_blue = -4096; }},
            // Cut to signed 16 bits before the driver sees it: 65636 is 100.
            {"black_blue 65636", "\nOK\n", {with_bits(isp + BLC_CTRL, 1), W(isp + BLC_SITE0 + 4, 100)},
             [n](expected_settings& e) { e.half[n].black_blue = 100; }},
            {"black_red 4096", "\nFAIL\n", {}, nullptr},
            {"black_green -4097", "\nFAIL\n", {}, nullptr},
            {"black_red 69632", "\nFAIL\n", {}, nullptr},   // 4096 after the cut
        };
        for (const line_case& c : cases)
            check(c);
        EXPECT_EQ(query("black_red"), "\r\nblack_red 100\r\nOK\r\n");
        EXPECT_EQ(query("black_green ?"), "\r\nblack_green -1\r\nOK\r\n");
        EXPECT_EQ(query("black_blue"), "\r\nblack_blue 100\r\nOK\r\n");
    }
}

TEST_F(IspCommandsTest, FlareTakesOneValueForAllOrThreeColours)
{
    const uint32_t isp = ISP0;   // Bayer pattern 0: red site 0, green 1 and 2, blue 3
    g_system_settings.bayer = 0;
    // Each colour is a step of its own that writes the control register first and then its sites.
    // Green has two sites, which makes seven writes in all.
    auto flare = [&](uint32_t r, uint32_t g, uint32_t b) {
        return accesses{with_bits(isp + BLC_CTRL, 0x10), W(isp + FLARE_SITE0, r),
                        with_bits(isp + BLC_CTRL, 0x10), W(isp + FLARE_SITE0 + 4, g), W(isp + FLARE_SITE0 + 8, g),
                        with_bits(isp + BLC_CTRL, 0x10), W(isp + FLARE_SITE0 + 12, b)};
    };
    auto stores = [](uint16_t r, uint16_t g, uint16_t b) {
        return [=](expected_settings& e) {
            e.half[0].flare_red = r;
            e.half[0].flare_green = g;
            e.half[0].flare_blue = b;
        };
    };
    // Two values count as one: "flare 100 200" applies 100 to the three colours and ignores the
    // 200. The accepted values end at 65535, and this last accepted case is what the query below
    // must still show.
    const std::vector<line_case> cases = {
        {"flare 100 200", "\nOK\n", flare(100, 100, 100), stores(100, 100, 100)},
        {"flare 1 2 3", "\nOK\n", flare(1, 2, 3), stores(1, 2, 3)},
        {"flare 65535", "\nOK\n", flare(65535, 65535, 65535), stores(65535, 65535, 65535)},
        {"flare 65536", "\nFAIL\n", {}, nullptr},
        {"flare -1", "\nFAIL\n", {}, nullptr},
    };
    for (const line_case& c : cases)
        check(c);
    // A blue value the driver refuses: red and green stay in the hardware,
    // nothing is stored.
    accesses partial = flare(4, 5, 0);
    // Drops the last two writes, blue's control write and its site write, since the driver refuses
    // 70000 before touching a register. Five writes remain: two for red and three for green.
    partial.resize(partial.size() - 2);
    check({"flare 4 5 70000", "\nFAIL\n", partial, nullptr});
    EXPECT_EQ(query("flare"), "\r\nflare 65535 65535 65535\r\nOK\r\n");
}

TEST_F(IspCommandsTest, MasterBlackTakesOneOrThreeLevels)
{
    select_chain(1);
    const uint32_t isp = ISP1;
    // The offset is the negated level in 12 bits, and the gain stretches the rest of the scale
    // back to full: 16773120 is 4096 * 4095, so level 0 gives 4096, which is unity. Level -20
    // gives offset 20 and gain 16773120 / 4115 = 4076.
    auto master = [&](int r, int g, int b) {
        accesses out;
        const int l[3] = {r, g, b};
        for (uint32_t k = 0; k < 3; ++k) {
            out.push_back(W(isp + BLS_OFFSET_R + 4 * k, static_cast<uint32_t>(-l[k]) & 0xfffu));
            out.push_back(W(isp + BLS_GAIN_R + 4 * k, static_cast<uint32_t>(16773120 / (4095 - l[k]))));
        }
        return out;
    };
    auto stores = [](int16_t r, int16_t g, int16_t b) {
        return [=](expected_settings& e) {
            e.half[1].rgb_black_red = r;
            e.half[1].rgb_black_green = g;
            e.half[1].rgb_black_blue = b;
        };
    };
    // The first case spells out its numbers, so the formula in master() is not the sole source of
    // the expectation: -2048 in 12 bits is 0x800 and 16773120 / 2047 is 8194. The range is not
    // symmetric, as 2048 is accepted and -2048 refused. Two levels are refused, unlike in the
    // flare line.
    const std::vector<line_case> cases = {
        {"black_master 2048", "\nOK\n",
         {W(isp + 0x420, 0x800), W(isp + 0x42c, 8194), W(isp + 0x424, 0x800), W(isp + 0x430, 8194),
          W(isp + 0x428, 0x800), W(isp + 0x434, 8194)},
         stores(2048, 2048, 2048)},
        {"black_master 0", "\nOK\n", master(0, 0, 0), stores(0, 0, 0)},
        {"black_master 10 -20 30", "\nOK\n", master(10, -20, 30), stores(10, -20, 30)},
        {"black_master 100 200", "\nFAIL\n", {}, nullptr},
        {"black_master -2048", "\nFAIL\n", {}, nullptr},
        {"black_master 1 2 2049", "\nFAIL\n", {}, nullptr},
    };
    for (const line_case& c : cases)
        check(c);
    EXPECT_EQ(query("black_master"), "\r\nblack_master 10 -20 30\r\nOK\r\n");
}

TEST_F(IspCommandsTest, LiveGainsGoToTheSensorInterfaceCutTo16Bits)
{
    g_chain[0].awb_enable = 0;   // the query shows the stored gain
    // The value is cut to 16 bits before the range check, so 65836 acts as 65836 - 65536 = 300,
    // while 5000 and 4096 exceed the limit of 4095. Green is written to two registers.
    const std::vector<line_case> cases = {
        {"gain_red 300", "\nOK\n", {W(GAIN_BLOCK + 0x70, 300)},
         [](expected_settings& e) { e.half[0].wb_gain_red = 300; }},
        {"gain_green 256", "\nOK\n", {W(GAIN_BLOCK + 0x74, 256), W(GAIN_BLOCK + 0x78, 256)},
         [](expected_settings& e) { e.half[0].wb_gain_green = 256; }},
        {"gain_blue 65836", "\nOK\n", {W(GAIN_BLOCK + 0x7c, 300)},
         [](expected_settings& e) { e.half[0].wb_gain_blue = 300; }},
        {"gain_blue 4095", "\nOK\n", {W(GAIN_BLOCK + 0x7c, 4095)},
         [](expected_settings& e) { e.half[0].wb_gain_blue = 4095; }},
        {"gain_red 5000", "\nFAIL\n", {}, nullptr},
        {"gain_green 4096", "\nFAIL\n", {}, nullptr},
    };
    for (const line_case& c : cases)
        check(c);
    EXPECT_EQ(query("gain_red"), "\r\ngain_red 300\r\nOK\r\n");
    // While the white balance runs, the query shows its current gain.
    g_chain[0].awb_enable = 1;
    // Differs from the stored 300 on purpose, so the reply shows which of the two gains the query
    // picked.
    g_chain[0].awb_gain_red = 333;
    EXPECT_EQ(query("gain_red"), "\r\ngain_red 333\r\nOK\r\n");
}

TEST_F(IspCommandsTest, PlaybackGainsAreRelativeToTheRecordedGains)
{
    select_chain(1);
    g_chain[1].awb_enable = 0;
    g_system_state.rec_wb_red = 512;
    g_system_state.rec_wb_green = 256;
    g_system_state.rec_wb_blue = 0;   // counts as unity
    const uint32_t rb = fpga_model_peek(ISP1 + WB_GAIN_RB);
    // The gain applied and stored is the typed value relative to the recorded one: 256 * 256 / 512
    // = 128. The query turns it back, 128 * 512 / 256 = 256, so the user sees the number typed.
    check({"gain_red 256", "\nOK\n", {W(ISP1 + WB_GAIN_RB, (rb & 0xffffu) | (128u << 16))},
           [](expected_settings& e) { e.half[1].wb_gain_red = 128; }});
    EXPECT_EQ(query("gain_red"), "\r\ngain_red 256\r\nOK\r\n");

    // With a recorded gain of 256 the factor is one, so 5000 stays 5000 and is clamped to 4095
    // instead of refused as on the live chain. The clamped value is what the query returns.
    check({"gain_green 5000", "\nOK\n", {W(ISP1 + WB_GAIN_G, 4095u * 65536u + 4095u)},
           [](expected_settings& e) { e.half[1].wb_gain_green = 4095; }});
    EXPECT_EQ(query("gain_green"), "\r\ngain_green 4095\r\nOK\r\n");

    // With no recorded gain the value is the gain, and the query shows it
    // back.
    const uint32_t rb2 = fpga_model_peek(ISP1 + WB_GAIN_RB);
    // Uses a new reading of the shared register, because the red line above changed its upper half
    // and that value must survive the blue write.
    check({"gain_blue 300", "\nOK\n", {W(ISP1 + WB_GAIN_RB, (rb2 & 0xffff0000u) | 300u)},
           [](expected_settings& e) { e.half[1].wb_gain_blue = 300; }});
    EXPECT_EQ(query("gain_blue"), "\r\ngain_blue 300\r\nOK\r\n");
}

// Nothing played yet: the recorded gains are 0 and count as unity, so
// unity typed on the playback chain is unity in the ISP.
TEST_F(IspCommandsTest, PlaybackUnityGainWithNothingRecordedIsUnity)
{
    ASSERT_EQ(g_system_state.rec_wb_red, 0);
    ASSERT_EQ(g_system_state.rec_wb_green, 0);
    ASSERT_EQ(g_system_state.rec_wb_blue, 0);
    // Makes the playback chain the target of the gain lines below, which is why the results are
    // looked for in the playback ISP and in the second settings half.
    EXPECT_EQ(run("out 2"), "\r\nOK\r\n");
    g_chain[1].awb_enable = 0;
    struct Case {
        const char* name;
        uint32_t address;
        // Where the gain sits in its register: red in the upper 16 bits, blue in the lower. Green
        // is in both halves, and the lower one is looked at here.
        uint32_t shift;
    } cases[] = {{"gain_red", ISP1 + WB_GAIN_RB, 16}, {"gain_green", ISP1 + WB_GAIN_G, 0},
                 {"gain_blue", ISP1 + WB_GAIN_RB, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(std::string(c.name) + " 256"), "\r\nOK\r\n");
        EXPECT_EQ((fpga_model_peek(c.address) >> c.shift) & 0xffffu, 256u);
        EXPECT_EQ(query(c.name), std::string("\r\n") + c.name + " 256\r\nOK\r\n");
    }
    EXPECT_EQ(g_chain_settings[1].wb_gain_red, 256);
    EXPECT_EQ(g_chain_settings[1].wb_gain_green, 256);
    EXPECT_EQ(g_chain_settings[1].wb_gain_blue, 256);
}

// The value times 65536 passes 32 bits: 65536 * 65536 wraps to 0 there, so
// a 32-bit product would apply gain 0 where the clamp gives 4095.
TEST_F(IspCommandsTest, PlaybackGainClampHoldsPast32Bits)
{
    select_chain(1);
    g_system_state.rec_wb_red = 0;
    // The smallest nonzero recorded gain gives the largest quotient. For blue, 131072 * 65536 is 2
    // to the 33rd, which would also wrap to 0 in 32 bits, so both ways into the clamp are covered.
    g_system_state.rec_wb_blue = 1;
    const uint32_t rb = fpga_model_peek(ISP1 + WB_GAIN_RB);
    check({"gain_red 65536", "\nOK\n", {W(ISP1 + WB_GAIN_RB, (rb & 0xffffu) | (4095u << 16))},
           [](expected_settings& e) { e.half[1].wb_gain_red = 4095; }});
    const uint32_t rb2 = fpga_model_peek(ISP1 + WB_GAIN_RB);
    check({"gain_blue 131072", "\nOK\n", {W(ISP1 + WB_GAIN_RB, (rb2 & 0xffff0000u) | 4095u)},
           [](expected_settings& e) { e.half[1].wb_gain_blue = 4095; }});
}

// ---- filter and Bayer pattern ----

TEST_F(IspCommandsTest, FilterLevelsProgramTheTablesOfTheStoredOtherLevel)
{
    const uint32_t isp = ISP0;
    // The thresholds and modes expected below belong to denoise level 12, so the test stops here
    // if the factory level is another one.
    ASSERT_EQ(g_chain_settings[0].filter_denoise, 12);
    // Read once and used for the three lines: they replace bits 4 to 11 and set bit 1, and the
    // remaining bits, the enable bit 0 among them, must stay as found here.
    const uint32_t mode = fpga_model_peek(isp + FLT_MODE);
    // Detail 300 acts as 44 (low 8 bits); denoise 12's row: thresholds 44,
    // 26, 13, 5 and modes 4, 3, 3.
    check({"filter_detail 300", "\nOK\n",
           {W(isp + 0x2534, 44), W(isp + 0x2530, 26), W(isp + 0x2528, 13), W(isp + 0x252c, 5), W(isp + 0x253c, 40),
            W(isp + 0x2540, 32), W(isp + 0x2544, 24), W(isp + 0x2548, 17), W(isp + 0x254c, 9),
            W(isp + FLT_MODE, (mode & ~0xff0u) | (3u << 4) | (3u << 6) | (4u << 8) | 2u)},
           [](expected_settings& e) { e.half[0].filter_detail = 44; }});
    // One detail step lower reduces each of the five factors by one, 40 to 39 and 17 to 16 for
    // example, while thresholds and modes stay, because they follow the denoise level.
    check({"filter_detail 43", "\nOK\n",
           {W(isp + 0x2534, 44), W(isp + 0x2530, 26), W(isp + 0x2528, 13), W(isp + 0x252c, 5), W(isp + 0x253c, 39),
            W(isp + 0x2540, 31), W(isp + 0x2544, 23), W(isp + 0x2548, 16), W(isp + 0x254c, 8),
            W(isp + FLT_MODE, (mode & ~0xff0u) | (3u << 4) | (3u << 6) | (4u << 8) | 2u)},
           [](expected_settings& e) { e.half[0].filter_detail = 43; }});
    // Denoise 43 above 42 with detail 43: the last two factors drop to 8 and 2.
    check({"filter_denoise 43", "\nOK\n",
           {W(isp + 0x2534, 150), W(isp + 0x2530, 120), W(isp + 0x2528, 80), W(isp + 0x252c, 51),
            W(isp + 0x253c, 39), W(isp + 0x2540, 31), W(isp + 0x2544, 23), W(isp + 0x2548, 8), W(isp + 0x254c, 2),
            W(isp + FLT_MODE, (mode & ~0xff0u) | (3u << 4) | (3u << 6) | (2u << 8) | 2u)},
           [](expected_settings& e) { e.half[0].filter_denoise = 43; }});
    refused("filter_detail 66");
    refused("filter_denoise 322");   // 66 after the cut
    EXPECT_EQ(query("filter_detail"), "\r\nfilter_detail 43\r\nOK\r\n");
    EXPECT_EQ(query("filter_denoise"), "\r\nfilter_denoise 43\r\nOK\r\n");
}

TEST_F(IspCommandsTest, FilterEnableAndBayerPattern)
{
    select_chain(1);
    const uint32_t isp = ISP1;
    const uint32_t mode = fpga_model_peek(isp + FLT_MODE);
    // Bit 0 is the enable and bit 1 is written as 1 either way. A nonzero flag such as 7 counts as
    // on and is stored as 1, so the query answers 1.
    check({"filter_enable 0", "\nOK\n", {W(isp + FLT_MODE, (mode & ~1u) | 2u)},
           [](expected_settings& e) { e.half[1].filter_enable = 0; }});
    check({"filter_enable 7", "\nOK\n", {W(isp + FLT_MODE, mode | 3u)},
           [](expected_settings& e) { e.half[1].filter_enable = 1; }});
    EXPECT_EQ(query("filter_enable"), "\r\nfilter_enable 1\r\nOK\r\n");

    // The pattern occupies bits 3 and 4. The same reading serves both lines, since each of them
    // replaces these two bits and keeps the rest.
    const uint32_t acq = fpga_model_peek(isp + ACQ_PROP);
    check({"bayer 3", "\nOK\n", {W(isp + ACQ_PROP, (acq & ~0x18u) | (3u << 3))},
           [](expected_settings& e) { e.sys.bayer = 3; }});
    // Signed 8 bits: 258 is 2.
    check({"bayer 258", "\nOK\n", {W(isp + ACQ_PROP, (acq & ~0x18u) | (2u << 3))},
           [](expected_settings& e) { e.sys.bayer = 2; }});
    refused("bayer 4");
    refused("bayer -1");
    EXPECT_EQ(query("bayer"), "\r\nbayer 2\r\nOK\r\n");
}

// ---- matrices ----

TEST_F(IspCommandsTest, CorrectionMatrixNeedsAnInverse)
{
    const uint32_t isp = ISP0;
    accesses unity;
    for (uint32_t i = 0; i < 9; ++i)
        unity.push_back(W(isp + CT_COEFF0 + 4 * i, i % 4 == 0 ? 4096u : 0u));
    // 4096 is 1.0 in Q12. An accepted matrix also stores its inverse, here the same unity matrix,
    // and sets the colour profile to -1, so three members change with one line.
    check({"color_cross 4096 0 0 0 4096 0 0 0 4096", "\nOK\n", unity, [](expected_settings& e) {
               for (int i = 0; i < 9; ++i)
                   e.half[0].ccm[i] = e.half[0].ccm_inverse[i] = i % 4 == 0 ? 4096 : 0;
               e.half[0].color_profile = -1;
           }});
    EXPECT_EQ(query("color_cross"), "\r\ncolor_cross 4096 0 0 0 4096 0 0 0 4096 \r\nOK\r\n");

    // Entries outside 16 bits and singular matrices never reach the hardware.
    refused("color_cross 0 0 0 0 0 0 0 0 0");
    refused("color_cross 40000 0 0 0 4096 0 0 0 4096");
    // The first two rows are equal, so the determinant is 0 and no inverse exists, although each
    // entry alone is in range.
    refused("color_cross 4096 4096 0 4096 4096 0 0 0 4096");

    // A negative entry is written as its low 16 bits; the inverse of a
    // diagonal matrix in Q12 is the diagonal of reciprocals.
    accesses diag;
    const int32_t m[9] = {8192, 0, 0, 0, 4096, 0, 0, 0, -4096};
    for (uint32_t i = 0; i < 9; ++i)
        diag.push_back(W(isp + CT_COEFF0 + 4 * i, static_cast<uint32_t>(m[i]) & 0xffffu));
    check({"color_cross 8192 0 0 0 4096 0 0 0 -4096", "\nOK\n", diag, [&m](expected_settings& e) {
               // In Q12, 8192 is 2.0 and its reciprocal 0.5 is 2048; 4096 and -4096 stand for 1
               // and -1 and are their own reciprocals.
               const int32_t inv[9] = {2048, 0, 0, 0, 4096, 0, 0, 0, -4096};
               for (int i = 0; i < 9; ++i) {
                   e.half[0].ccm[i] = m[i];
                   e.half[0].ccm_inverse[i] = inv[i];
               }
               e.half[0].color_profile = -1;
           }});
}

TEST_F(IspCommandsTest, CorrectionOffsetsAndConversionMatrix)
{
    select_chain(1);
    const uint32_t isp = ISP1;
    // Offsets are written as 12-bit two's complement, so -2 becomes 0xffe and 2047 becomes 0x7ff.
    // The refused values below, 2048 and -2049, are the first that don't fit 12 signed bits.
    check({"color_cross_offset 1 -2 2047", "\nOK\n",
           {W(isp + CT_OFFSET_R, 1), W(isp + CT_OFFSET_R + 4, 0xffe), W(isp + CT_OFFSET_R + 8, 0x7ff)},
           [](expected_settings& e) {
               e.half[1].ccm_offset[0] = 1;
               e.half[1].ccm_offset[1] = -2;
               e.half[1].ccm_offset[2] = 2047;
           }});
    refused("color_cross_offset 0 0 2048");
    refused("color_cross_offset -2049 0 0");
    EXPECT_EQ(query("color_cross_offset"), "\r\ncolor_cross_offset 1 -2 2047 \r\nOK\r\n");

    // Legal range, white and black 0: luma rows over 877 codes, chroma over 897.
    const int16_t m[9] = {1000, 2000, 1096, -500, -1500, 2000, 2000, -1800, -200};
    check({"color_conv 1000 2000 1096 -500 -1500 2000 2000 -1800 -200", "\nOK\n",
           conversion_writes(isp, 0, 0, 0, m), [&m](expected_settings& e) {
               for (int i = 0; i < 9; ++i)
                   e.half[1].color_conv[i] = m[i];
           }});
    // Entries must fit 14 signed bits, the width of the coefficient registers: 8192 is one above
    // the range and -8193 one below.
    refused("color_conv 8192 0 0 0 0 0 0 0 0");
    refused("color_conv 0 0 0 0 0 0 0 0 -8193");
    EXPECT_EQ(query("color_conv"), "\r\ncolor_conv 1000 2000 1096 -500 -1500 2000 2000 -1800 -200 \r\nOK\r\n");
}

// ---- SDI ----

TEST_F(IspCommandsTest, SdiWhiteAndBlackReachConversionAndOutputs)
{
    // Later expectations include writes to the live monitor output, which depend on this pointer
    // being set for the live chain.
    ASSERT_NE(g_chain[0].vout_live_mon, nullptr);
    const chain_settings& s0 = g_chain_settings[0];
    // White 79 raises the top to 1019, so the luma span becomes 1019 - 64 + 1 = 956. The
    // conversion is written first, then the output, then the monitor.
    check({"sdi_white 79", "\nOK\n",
           conversion_writes(ISP0, 0, 79, 0, s0.color_conv) + range_writes(VOUT0, 0, 79, 0) +
               range_writes(VOUT_LIVE_MON, 0, 79, 0),
           [](expected_settings& e) { e.half[0].sdi_white = 79; }});
    // The white level of 79 is still in force and is part of the expectation. Black -60 lowers the
    // bottom to 4, which widens the luma span to 1016, while the chroma rows keep 897.
    check({"sdi_black -60", "\nOK\n",
           conversion_writes(ISP0, 0, 79, -60, s0.color_conv) + range_writes(VOUT0, 0, 79, -60) +
               range_writes(VOUT_LIVE_MON, 0, 79, -60),
           [](expected_settings& e) { e.half[0].sdi_black = -60; }});
    refused("sdi_white -81");
    refused("sdi_white 80");
    refused("sdi_black 61");
    refused("sdi_black -61");
    EXPECT_EQ(query("sdi_white"), "\r\nsdi_white 79\r\nOK\r\n");
    EXPECT_EQ(query("sdi_black"), "\r\nsdi_black -60\r\nOK\r\n");

    // The playback chain has no live monitor.
    select_chain(1);
    const chain_settings& s1 = g_chain_settings[1];
    // White -80 is the lowest accepted level and puts the top at 860. The black level is 0 here,
    // because the -60 typed before went to the live half.
    check({"sdi_white -80", "\nOK\n", conversion_writes(ISP1, 0, -80, 0, s1.color_conv) + range_writes(VOUT1, 0, -80, 0),
           [](expected_settings& e) { e.half[1].sdi_white = -80; }});
}

TEST_F(IspCommandsTest, SdiRangeSetsConversionOutputsAndPayloadIdentifiers)
{
    ASSERT_EQ(g_critical_settings.video_mode, 8);
    // The source shown on the playback output decides which chain's range its payload identifier
    // carries, so the test makes sure it starts from live view.
    ASSERT_EQ(g_system_state.play_params.flags & 0xfu, 1u) << "live view on the playback output";
    const int16_t* conv0 = g_chain_settings[0].color_conv;
    // Full range clears bit 24 of the identifier, 0x0180C989 becoming 0x0080C989. Legal range
    // leaves it set.
    const uint32_t full = VPID_1080P50 & ~0x1000000u;
    // Chain 0 during live view: its outputs and the playback output carry
    // the live chain's range.
    check({"sdi_range 1", "\nOK\n",
           conversion_writes(ISP0, 1, 0, 0, conv0) + range_writes(VOUT0, 1, 0, 0) +
               range_writes(VOUT_LIVE_MON, 1, 0, 0) +
               accesses{W(VOUT0 + 0xa0, full), W(VOUT_LIVE_MON + 0xa0, full), W(VOUT1 + 0xa0, full)},
           [](expected_settings& e) { e.half[0].sdi_range = 1; }});
    EXPECT_EQ(query("sdi_range"), "\r\nsdi_range 1\r\nOK\r\n");

    // Chain 1 during live view: no identifier changes.
    select_chain(1);
    const int16_t* conv1 = g_chain_settings[1].color_conv;
    check({"sdi_range 1", "\nOK\n", conversion_writes(ISP1, 1, 0, 0, conv1) + range_writes(VOUT1, 1, 0, 0),
           [](expected_settings& e) { e.half[1].sdi_range = 1; }});
    // Playing back: the playback output carries chain 1's own range.
    g_system_state.play_params.flags = wire::play_flags::MODE_PLAYING;
    // The chain was left in full range by the line before, so this one really changes it back, and
    // the identifier written has bit 24 set again.
    check({"sdi_range 0", "\nOK\n",
           conversion_writes(ISP1, 0, 0, 0, conv1) + range_writes(VOUT1, 0, 0, 0) +
               accesses{W(VOUT1 + 0xa0, VPID_1080P50)},
           [](expected_settings& e) { e.half[1].sdi_range = 0; }});
    // And chain 0 no longer writes the playback output's identifier.
    select_chain(0);
    // Compared with the first line of this test the write to the playback output is gone, while
    // the chain's own two outputs still get their identifiers.
    check({"sdi_range 0", "\nOK\n",
           conversion_writes(ISP0, 0, 0, 0, conv0) + range_writes(VOUT0, 0, 0, 0) +
               range_writes(VOUT_LIVE_MON, 0, 0, 0) +
               accesses{W(VOUT0 + 0xa0, VPID_1080P50), W(VOUT_LIVE_MON + 0xa0, VPID_1080P50)},
           [](expected_settings& e) { e.half[0].sdi_range = 0; }});

    refused("sdi_range 2");
    refused("sdi_range -1");   // 255 after the cut
    // S-Log3 holds full range.
    g_system_settings.log_mode = 3;
    refused("sdi_range 1");
}

// A range beyond 8 bits programs the hardware with its low 8 bits; storing
// the typed 257 would fail every later reconfiguration and send the next
// start-up down the reset path.
TEST_F(IspCommandsTest, SdiRangeStoresTheLow8BitsTheDriversAccepted)
{
    // A marker that differs from the factory value. If the restart fell back to factory settings,
    // the saturation would be lost, and the check for 200 after the restart would fail.
    EXPECT_EQ(run("post_sat 200"), "\r\nOK\r\n");
    // 257 is 0x101, and its low 8 bits are 1, so hardware and record must both match those of
    // "sdi_range 1".
    check({"sdi_range 257", "\nOK\n",
           conversion_writes(ISP0, 1, 0, 0, g_chain_settings[0].color_conv) + range_writes(VOUT0, 1, 0, 0) +
               range_writes(VOUT_LIVE_MON, 1, 0, 0) +
               accesses{W(VOUT0 + 0xa0, VPID_1080P50 & ~0x1000000u), W(VOUT_LIVE_MON + 0xa0, VPID_1080P50 & ~0x1000000u),
                        W(VOUT1 + 0xa0, VPID_1080P50 & ~0x1000000u)},
           [](expected_settings& e) { e.half[0].sdi_range = 1; }});
    EXPECT_EQ(query("sdi_range"), "\r\nsdi_range 1\r\nOK\r\n");
    EXPECT_EQ(run("save_settings"), "\r\nOK\r\n");
    restart();
    EXPECT_EQ(g_chain_settings[0].sdi_range, 1);
    EXPECT_EQ(g_chain_settings[0].saturation, 200) << "the start-up kept the settings";
    // Reads the register as well as the record, which shows that the start-up also wrote the kept
    // saturation into the ISP.
    EXPECT_EQ(reg(ISP0 + CPROC_SATURATION), 200u);
}

// ---- colour processing ----

TEST_F(IspCommandsTest, ColourProcessingValuesAndRanges)
{
    for (uint32_t n = 0; n < 2; ++n) {
        select_chain(n);
        const uint32_t isp = ISP_BASE[n];
        // Read once per chain with bit 0 set, because each of the four lines switches the block on
        // before it writes its value. Accepted lines therefore all write this same control word.
        const uint32_t cproc = fpga_model_peek(isp + CPROC_CTRL) | 1u;
        // Contrast and saturation are unsigned 8-bit values. Brightness and hue are signed and
        // written as two's complement, so -128 becomes 0x80 and -5 becomes 0xfb. 4294967296 must
        // be refused, although it would be 0 if it were cut to 32 bits.
        const std::vector<line_case> cases = {
            {"post_cont 255", "\nOK\n", {W(isp + CPROC_CTRL, cproc), W(isp + CPROC_CONTRAST, 255)},
             [n](expected_settings& e) { e.half[n].contrast = 255; }},
            {"post_bright -128", "\nOK\n", {W(isp + CPROC_CTRL, cproc), W(isp + CPROC_BRIGHTNESS, 0x80)},
             [n](expected_settings& e) { e.half[n].brightness = -128; }},
            {"post_sat 0", "\nOK\n", {W(isp + CPROC_CTRL, cproc), W(isp + CPROC_SATURATION, 0)},
             [n](expected_settings& e) { e.half[n].saturation = 0; }},
            {"post_hue -5", "\nOK\n", {W(isp + CPROC_CTRL, cproc), W(isp + CPROC_HUE, 0xfb)},
             [n](expected_settings& e) { e.half[n].hue = -5; }},
            {"post_cont 256", "\nFAIL\n", {}, nullptr},
            {"post_cont -1", "\nFAIL\n", {}, nullptr},
            {"post_bright 128", "\nFAIL\n", {}, nullptr},
            {"post_sat 4294967296", "\nFAIL\n", {}, nullptr},
            {"post_hue -129", "\nFAIL\n", {}, nullptr},
        };
        for (const line_case& c : cases)
            check(c);
        EXPECT_EQ(query("post_cont"), "\r\npost_cont 255\r\nOK\r\n");
        EXPECT_EQ(query("post_bright"), "\r\npost_bright -128\r\nOK\r\n");
        EXPECT_EQ(query("post_sat"), "\r\npost_sat 0\r\nOK\r\n");
        EXPECT_EQ(query("post_hue"), "\r\npost_hue -5\r\nOK\r\n");
    }
}

// ---- lens shading and colour calibration ----

TEST_F(IspCommandsTest, LensShadingComputesTheTableFromConsoleUnits)
{
    const uint32_t isp = ISP0;
    accesses flat{with_bits(isp + LSC_CTRL, 1)};
    // With strength 0 each of the 128 entries holds the same 16384. The enable write comes first
    // in the list, so switching on makes 129 writes, the number checked again further down.
    for (uint32_t j = 0; j < 128; ++j)
        flat.push_back(W(isp + LSC_TABLE + 4 * j, 16384));
    check({"lsc 1 0 0 0", "\nOK\n", flat, [](expected_settings& e) { e.half[0].lsc_enable = 1; }});

    // Offset 2^30 is 1.0, kept below one.
    clear_log();
    EXPECT_EQ(run("lsc 1 1073741824 1073741824 0"), "\r\nOK\r\n");
    EXPECT_EQ(written().size(), 129u);
    // Console units are divided by 2 to the 30th, so 1073741824 is a strength of 1.0. The same
    // number as an offset is held at 0.999 instead.
    EXPECT_EQ(g_chain_settings[0].lsc_strength, 1.0f);
    EXPECT_EQ(g_chain_settings[0].lsc_offset, 0.999f);
    EXPECT_EQ(g_chain_settings[0].lsc_slope, 0.0f);
    // The query scales the stored floats back: 0.999 as a float is
    // 1072668096 units.
    EXPECT_EQ(query("lsc"), "\r\nlsc 1 1073741824 1072668096 0\r\nOK\r\n");

    // Off: only the switch; the values given are kept for the next time.
    check({"lsc 0 536870912 268435456 2147483648", "\nOK\n", {with_bits(isp + LSC_CTRL, 1, false)},
           [](expected_settings& e) {
               e.half[0].lsc_enable = 0;
               e.half[0].lsc_strength = 0.5f;
               e.half[0].lsc_offset = 0.25f;
               e.half[0].lsc_slope = 2.0f;
           }});
    EXPECT_EQ(query("lsc"), "\r\nlsc 0 536870912 268435456 2147483648\r\nOK\r\n");
    // One argument switches on with the stored values.
    clear_log();
    // The single argument leaves strength, offset and slope as stored by the off line above. The
    // 129 writes show that the table was computed anew and not just the switch set.
    EXPECT_EQ(run("lsc 1"), "\r\nOK\r\n");
    EXPECT_EQ(written().size(), 129u);
    EXPECT_EQ(query("lsc"), "\r\nlsc 1 536870912 268435456 2147483648\r\nOK\r\n");

    // The row admits two to five words, but the handler takes either the switch alone or all four
    // values. Strength and slope end at 2147483648, which is 2.0, and the offset at 1073741824,
    // which is 1.0.
    refused("lsc 1 0 0");
    refused("lsc 1 0");
    refused("lsc 1 2147483649 0 0");
    refused("lsc 1 0 1073741825 0");
    refused("lsc 1 0 0 2147483649");
    refused("lsc 1 0 -1 0");
}

// The strength parses as the core's strtoul: 4294967296 saturates to
// 0xFFFFFFFF and is refused, where a 64-bit strtoul would wrap it to 0 and
// accept it. The reply is the same in every build.
TEST_F(IspCommandsTest, LensShadingArgumentsSaturateAs32BitNumbers)
{
    refused("lsc 1 4294967296 0 0");
    refused("lsc 1 0 0 4294967296");
}

// The division by 2^30 is a float one: 1073741823 becomes 1.0 there and is
// kept below one, where a quotient checked in double (0.99999999907) would
// pass the check and be stored as a float 1.0 the driver refuses. The query
// prints the stored float, not the typed number.
TEST_F(IspCommandsTest, LensShadingUnitsDivideAsFloats)
{
    EXPECT_EQ(run("lsc 1 0 1073741823 0"), "\r\nOK\r\n");
    EXPECT_EQ(g_chain_settings[0].lsc_offset, 0.999f);
    EXPECT_EQ(query("lsc"), "\r\nlsc 1 0 1072668096 0\r\nOK\r\n");
    // A float has no room for 2147483647 and rounds it to 2147483648, so the strength is exactly
    // 2.0, still accepted, and the query prints one more than was typed.
    EXPECT_EQ(run("lsc 1 2147483647 0 0"), "\r\nOK\r\n");
    EXPECT_EQ(query("lsc"), "\r\nlsc 1 2147483648 0 0\r\nOK\r\n");
}

TEST_F(IspCommandsTest, ColourBarsAlwaysOnTheLiveChain)
{
    select_chain(1);
    // The playback chain is selected, yet the write goes to the live ISP. The colour bar is bit 0
    // and its reference bit 1 of one register, and each line must leave the other's bit alone. A
    // positive number switches on; -3 and 0 switch off. No setting is stored.
    check({"ccal_cbar 1", "\nOK\n", {with_bits(ISP0 + CCAL_CBAR, 1)}, nullptr});
    check({"ccal_cbar_ref 5", "\nOK\n", {with_bits(ISP0 + CCAL_CBAR, 2)}, nullptr});
    check({"ccal_cbar -3", "\nOK\n", {with_bits(ISP0 + CCAL_CBAR, 1, false)}, nullptr});
    check({"ccal_cbar_ref 0", "\nOK\n", {with_bits(ISP0 + CCAL_CBAR, 2, false)}, nullptr});
    // No query form.
    EXPECT_TRUE(no_effect("ccal_cbar"));
    EXPECT_EQ(run("ccal_cbar ?"), "\r\nFAIL\r\n");
}

TEST_F(IspCommandsTest, CalibrationRunsOver33FramesOfTheVideoMode)
{
    select_chain(1);
    // The upper bits are filled on purpose: 0x1000b cut to 16 bits is 11, the first number of the
    // reply.
    fpga_model_poke(ISP0 + CCAL_DATA, 0x1000b);   // results are 16 bits
    fpga_model_poke(ISP0 + CCAL_DATA + 4, 22);
    fpga_model_poke(ISP0 + CCAL_DATA + 8, 33);
    const uint32_t ctrl = fpga_model_peek(ISP0 + CCAL_CTRL);
    clear_log();
    const uint64_t t0 = now_ms();
    EXPECT_EQ(run("ccal"), "\r\n11 22 33\r\nOK\r\n");
    // 1080p50: 33 frames of 20 ms.
    const uint64_t waited = now_ms() - t0;
    // The lower limit is 33 * 20 = 660 ms. The upper one leaves room for two more frames at the
    // most, so a run over clearly more frames fails.
    EXPECT_GE(waited, 660u);
    EXPECT_LT(waited, 700u);
    accesses ccal;
    for (const reg_access& a : logged())
        if (a.address >= ISP0 + CCAL_CTRL && a.address <= ISP0 + CCAL_DATA + 8)
            ccal.push_back(a);
    // Start and stop are each a read followed by a write of the control register, and the three
    // results are read after the stop. Both the values and this order are compared.
    EXPECT_EQ(ccal, (accesses{R(ISP0 + CCAL_CTRL, ctrl), W(ISP0 + CCAL_CTRL, ctrl | 1), R(ISP0 + CCAL_CTRL, ctrl | 1),
                              W(ISP0 + CCAL_CTRL, ctrl & ~1u), R(ISP0 + CCAL_DATA, 0x1000b),
                              R(ISP0 + CCAL_DATA + 4, 22), R(ISP0 + CCAL_DATA + 8, 33)}))
        << describe(ccal);
    // Although the playback chain is selected, its calibration registers must not be touched, not
    // even by a read.
    for (const reg_access& a : logged())
        EXPECT_FALSE(a.address >= ISP1 + CCAL_CTRL && a.address <= ISP1 + CCAL_DATA + 8) << describe({a});
    EXPECT_EQ(run("ccal 1"), "\r\nFAIL\r\n");
}

// A video mode without a frame time fails the run at once, and the block
// is not left calibrating.
TEST_F(IspCommandsTest, CalibrationWithoutAFrameTimeStopsTheBlock)
{
    g_critical_settings.video_mode = 2;
    // The stop write is expected with bit 0 clear whatever the register held before, so the bit is
    // taken out of the reading here.
    const uint32_t ctrl = fpga_model_peek(ISP0 + CCAL_CTRL) & ~1u;
    const uint64_t t0 = now_ms();
    clear_log();
    EXPECT_EQ(run("ccal"), "\r\nFAIL\r\n");
    // The virtual clock has not moved, so the line failed without waiting for a single frame. The
    // two writes compared next are the start and the stop that follows it directly.
    EXPECT_EQ(now_ms(), t0);
    EXPECT_EQ(written(), (accesses{W(ISP0 + CCAL_CTRL, ctrl | 1), W(ISP0 + CCAL_CTRL, ctrl)}));
}

// ---- chains ----

TEST_F(IspCommandsTest, PlaybackSelectedBlackRedChangesOnlyThePlaybackChain)
{
    select_chain(1);
    const chain_settings live = g_chain_settings[0];
    // The site of red equals the pattern number, so the pattern times 4 gives the offset of red's
    // level register.
    check({"black_red 100", "\nOK\n",
           {with_bits(ISP1 + BLC_CTRL, 1), W(ISP1 + BLC_SITE0 + 4 * static_cast<uint32_t>(g_system_settings.bayer), 100)},
           [](expected_settings& e) { e.half[1].black_red = 100; }});
    EXPECT_EQ(g_chain_settings[0].black_red, live.black_red);
}

TEST_F(IspCommandsTest, LinkedSettingsPostHueWritesBothChains)
{
    EXPECT_EQ(run("link_settings 1"), "\r\nOK\r\n");
    const uint32_t c0 = fpga_model_peek(ISP0 + CPROC_CTRL) | 1u;
    const uint32_t c1 = fpga_model_peek(ISP1 + CPROC_CTRL) | 1u;
    // The selected live chain is written first and the playback chain second. Both halves take the
    // value, and afterwards the selection is back at chain 0.
    check({"post_hue 10", "\nOK\n",
           {W(ISP0 + CPROC_CTRL, c0), W(ISP0 + CPROC_HUE, 10), W(ISP1 + CPROC_CTRL, c1), W(ISP1 + CPROC_HUE, 10)},
           [](expected_settings& e) { e.half[0].hue = e.half[1].hue = 10; }});
    EXPECT_EQ(g_chain_index, 0u);
}

// Every chain-linked row: without linked chains only the selected chain's
// half and blocks change; with them both, and the selection stays.
TEST_F(IspCommandsTest, LinkedRowsActOnBothChainsOnlyWhenLinked)
{
    struct linked_case {
        const char* linked;     // changes both halves from the factory values
        const char* unlinked;   // then the playback half alone
    };
    // Each pair uses two different values, and the first differs from the factory one. Otherwise
    // the encoded halves would be equal before and after a line, and the comparisons for a change
    // would fail.
    const linked_case cases[] = {
        {"black_red 8", "black_red 7"},
        {"black_green 8", "black_green 7"},
        {"black_blue 8", "black_blue 7"},
        {"flare 8 9 10", "flare 7"},
        {"black_master 8 9 10", "black_master 7"},
        {"filter_enable 0", "filter_enable 1"},
        {"filter_detail 21", "filter_detail 20"},
        {"filter_denoise 21", "filter_denoise 20"},
        {"color_cross 4100 0 0 0 4100 0 0 0 4100", "color_cross 4000 0 0 0 4000 0 0 0 4000"},
        {"color_cross_offset 4 5 6", "color_cross_offset 1 2 3"},
        {"color_conv 810 2900 300 -400 -1500 2000 2000 -1800 -200",
         "color_conv 800 2900 300 -400 -1500 2000 2000 -1800 -200"},
        {"sdi_range 1", "sdi_range 0"},
        {"sdi_white 6", "sdi_white 5"},
        {"sdi_black 6", "sdi_black 5"},
        {"post_cont 101", "post_cont 100"},
        {"post_bright 6", "post_bright 5"},
        {"post_sat 101", "post_sat 100"},
        {"post_hue 11", "post_hue 10"},
        {"lsc 1 0 0 0", "lsc 0 1 1 1"},
    };
    auto half_bytes = [](uint32_t n) {
        std::vector<uint8_t> b(chain_settings::kSize);
        // Compares a half by its encoded bytes, so a change to whichever stored member a row owns
        // is noticed without naming the member.
        g_chain_settings[n].encode(wire::mut_bytes(b.data(), b.size()));
        return b;
    };
    auto touched = [](bool* any0, bool* any1) {
        *any0 = *any1 = false;
        for (const reg_access& a : written()) {
            *any0 = *any0 || chain0_address(a.address);
            *any1 = *any1 || chain1_address(a.address);
        }
    };
    // Selecting the playback chain makes the unlinked lines act on chain 1. The live half and its
    // registers must then stay untouched, and the selection must survive the linked lines.
    select_chain(1);
    for (const linked_case& c : cases) {
        SCOPED_TRACE(c.linked);
        bool any0 = false, any1 = false;
        link_chains(true);
        auto h0 = half_bytes(0), h1 = half_bytes(1);
        clear_log();
        EXPECT_EQ(run(c.linked), "\r\nOK\r\n");
        EXPECT_EQ(g_chain_index, 1u);
        EXPECT_NE(half_bytes(0), h0);
        EXPECT_NE(half_bytes(1), h1);
        touched(&any0, &any1);
        EXPECT_TRUE(any0 && any1) << describe(written());

        link_chains(false);
        // The halves are taken again here, because the linked line has just changed both of them.
        h0 = half_bytes(0);
        h1 = half_bytes(1);
        clear_log();
        EXPECT_EQ(run(c.unlinked), "\r\nOK\r\n");
        EXPECT_EQ(half_bytes(0), h0);
        EXPECT_NE(half_bytes(1), h1);
        touched(&any0, &any1);
        EXPECT_FALSE(any0) << describe(written());
        EXPECT_TRUE(any1);
    }
    // The Bayer pattern is one system setting, written into both ISPs.
    link_chains(false);
    clear_log();
    EXPECT_EQ(run("bayer 1"), "\r\nOK\r\n");
    EXPECT_EQ(written().size(), 1u);
    EXPECT_EQ(written()[0].address, ISP1 + ACQ_PROP);
    link_chains(true);
    clear_log();
    EXPECT_EQ(run("bayer 2"), "\r\nOK\r\n");
    // The values are read back from the registers, so this line proves just the two addresses and
    // their order, the selected chain first. The pattern bits themselves are checked in the next
    // two lines.
    EXPECT_EQ(written(), (accesses{W(ISP1 + ACQ_PROP, (reg(ISP1 + ACQ_PROP))), W(ISP0 + ACQ_PROP, reg(ISP0 + ACQ_PROP))}));
    EXPECT_EQ((reg(ISP0 + ACQ_PROP) >> 3) & 3u, 2u);
    EXPECT_EQ((reg(ISP1 + ACQ_PROP) >> 3) & 3u, 2u);
    EXPECT_EQ(g_system_settings.bayer, 2);
}

TEST_F(IspCommandsTest, FailingSecondRunOfALinkedRowAnswersFail)
{
    link_chains(true);
    select_chain(1);
    // The live half holds a range its conversion refuses.
    g_chain_settings[0].sdi_range = 2;
    // The playback chain is selected, so it runs first, succeeds and keeps its matrix. The live
    // chain then fails on its range of 2, and that failure decides the reply. The first run is not
    // undone.
    EXPECT_EQ(run("color_conv 800 2900 300 -400 -1500 2000 2000 -1800 -200"), "\r\nFAIL\r\n");
    EXPECT_EQ(g_chain_index, 1u);
    EXPECT_EQ(g_chain_settings[1].color_conv[0], 800) << "the first run stored";
    EXPECT_NE(g_chain_settings[0].color_conv[0], 800);
}

// ---- settings dump ----

// The rows' lines of a settings dump.
std::vector<std::string> isp_dump_lines(const std::string& dump)
{
    std::vector<std::string> out;
    std::istringstream in(lf(dump));
    std::string line;
    while (std::getline(in, line)) {
        // The name is the text up to the first space. For a line without a space, find() returns
        // npos and substr() gives the whole line, so such a line is compared as it stands.
        const std::string name = line.substr(0, line.find(' '));
        for (const row& r : ISP_ROWS)
            if (name == r.name && (r.flags & CMD_FLAG_SETTING))
                out.push_back(line);
    }
    return out;
}

TEST_F(IspCommandsTest, SettingsDumpReplaysIntoTheSameValues)
{
    // With white balance running, the gain queries would show its current gains instead of the
    // typed ones. It is switched off again after the restart for the same reason.
    g_chain[0].awb_enable = 0;
    const char* lines[] = {
        "black_red -5", "black_green 7", "black_blue 9", "flare 1 2 3", "black_master 4 5 6",
        "gain_red 300", "gain_green 301", "gain_blue 302", "filter_enable 0", "filter_detail 30",
        "filter_denoise 40", "bayer 1", "color_cross 4000 10 -10 20 4000 -20 30 -30 4000",
        "color_cross_offset -1 2 -3", "color_conv 800 2900 300 -400 -1500 2000 2000 -1800 -200",
        "sdi_white 3", "sdi_black -4", "sdi_range 1", "post_cont 120", "post_bright -3", "post_sat 140",
        "post_hue 7", "lsc 1 536870912 268435456 1073741824",
    };
    for (const char* l : lines)
        ASSERT_EQ(run(l), "\r\nOK\r\n") << l;
    const std::vector<std::string> first = isp_dump_lines(run("dump_settings"));
    // 23 is the number of rows with the setting flag: 26 rows less the three hidden calibration
    // ones. A row absent from the dump or listed twice is noticed here.
    ASSERT_EQ(first.size(), 23u);

    // Nothing was saved, so the restart forgets the typed values, and equal dumps can come only
    // from replaying the lines.
    restart();
    g_chain[0].awb_enable = 0;
    for (const std::string& l : first)
        ASSERT_EQ(run(l), "\r\nOK\r\n") << l;
    EXPECT_EQ(isp_dump_lines(run("dump_settings")), first);
    // The lens shading values typed above are a half, a quarter and one in units of 2 to the 30th.
    // A float holds these exactly, so they pass through dump and replay without rounding.
    EXPECT_EQ(g_chain_settings[0].lsc_offset, 0.25f);
}

} // namespace
} // namespace camera_test
