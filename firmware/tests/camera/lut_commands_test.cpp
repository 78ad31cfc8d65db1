// LUT and log-mode commands on the whole camera: lines in, replies out, and
// what the LUT windows, the SDI outputs, the sensor and the settings got.
#include "camera_fixture.h"
#include "command_rows.h"

#include <algorithm>
#include <functional>
#include <map>

#include "lut/lut.h"
#include "maths/maths.h"

namespace camera_test {
namespace {

// Runs text commands through the camera fixture and compares the replies with the effects: LUT
// windows and control registers, payload ids on the SDI outputs, sensor gain registers and stored
// settings. The transcript tests hand lists of lines to a shared runner, and since state carries
// from line to line, their order is part of each test. Curve checks rebuild the expected table
// from the maths functions at the LUT's own input positions and compare it with the registers read
// back. Checks on what was written rely on the access log, so it is cleared just before the
// command under test.
constexpr uint32_t LUT_BASE[2] = {0x80410000u, 0x80430000u};
// A chain's colour tables lie one window apart, red at 0, green at 0x1000, blue at 0x2000, with
// the control register at 0x4000. At 1024 entries of 4 bytes a table fills its window exactly. A
// range of 0x4000 from the base therefore covers tables without the control register, and 0x5000
// takes in both.
constexpr uint32_t WINDOW = 0x1000;
constexpr uint32_t CONTROL = 0x4000;
constexpr uint32_t VPID_CHAIN[2] = {0x805400A0u, 0x805A00A0u};
constexpr uint32_t VPID_LIVE_MON = 0x806000A0u;
// The two payload id bits that name the transfer curve. In the tests below HLG reads back as
// 0x1000, PQ as 0x2000, S-Log3 as 0x3000, and 0 goes with BT.709, sample curves or fast gamma.
constexpr uint32_t TRANSFER_BITS = 0x3000;
constexpr uint32_t VOUT_BASE[2] = {0x80540000u, 0x805A0000u};
constexpr uint8_t SENSOR_GAIN_CHIP = 7;

using curve_fn = std::function<uint32_t(uint32_t)>;

// One line of a transcript: its reply, and whether it is refused with no
// effect at all.
struct step {
    const char* line;
    const char* reply;
    bool refused_without_effect;
};

// Adds to the camera fixture the helpers that read LUT tables, payload ids and sensor gain back
// from the hardware side. Tests can then compare what a command did with what it replied.
class LutCommands : public CameraTest {
protected:
    // Plays the steps in order on one camera, so a step sees the state left by those before it. A
    // step marked as refused goes through no_effect, which also hands back the reply; the others
    // have only their reply checked here, and their effects show in later query lines or in checks
    // after the transcript.
    void run_steps(const std::vector<step>& steps)
    {
        for (const step& s : steps) {
            SCOPED_TRACE(s.line);
            if (s.refused_without_effect) {
                std::string reply;
                EXPECT_TRUE(no_effect(s.line, &reply));
                EXPECT_EQ(reply, s.reply);
            } else {
                EXPECT_EQ(run(s.line), s.reply);
            }
        }
    }

    // Reads the size from the control register rather than from the settings, so a test sees the
    // resolution the hardware is in now. Commands that change the LUT mode can flip it between two
    // calls.
    static uint32_t table_size(uint32_t c)
    {
        return (reg(LUT_BASE[c] + CONTROL) & LUT_CONTROL_HIGH_RES) ? LUT_SIZE_HIGH : LUT_SIZE_NORMAL;
    }
    // Reads colour k of chain c back from the registers: k is 0 for red, 1 for green and 2 for
    // blue, and entry i sits 4 * i bytes into that colour's window.
    static std::vector<uint32_t> table(uint32_t c, uint32_t k)
    {
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < table_size(c); ++i)
            out.push_back(reg(LUT_BASE[c] + k * WINDOW + 4 * i));
        return out;
    }
    // A curve over the table's input positions, as the hardware should hold it.
    static std::vector<uint32_t> expected(uint32_t size, const curve_fn& f)
    {
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < size; ++i) {
            uint32_t p = 0;
            // The input position of each entry comes from lut_node_position, so the expectation
            // does not assume evenly spaced nodes. EXPECT is used because a gtest ASSERT cannot
            // return from a function that yields a value.
            EXPECT_EQ(lut_node_position(static_cast<uint16_t>(size), i, &p), 0);
            out.push_back(f(p));
        }
        return out;
    }
    // Every colour of chain c holds the curve, at 1024 entries.
    static ::testing::AssertionResult holds(uint32_t c, const curve_fn& f)
    {
        // Checked first so that a chain left at the smaller size is reported as such instead of as
        // a colour that differs. The fixed and log curves in these tests are all expected at the
        // high resolution.
        if (table_size(c) != LUT_SIZE_HIGH)
            return ::testing::AssertionFailure() << "chain " << c << " table not at 1024 entries";
        const std::vector<uint32_t> want = expected(LUT_SIZE_HIGH, f);
        for (uint32_t k = 0; k < 3; ++k)
            if (table(c, k) != want)
                return ::testing::AssertionFailure() << "chain " << c << " colour " << k << " differs";
        return ::testing::AssertionSuccess();
    }
    static uint32_t transfer(uint32_t address) { return reg(address) & TRANSFER_BITS; }
    // Looks through the logged register writes for an address in the half-open range [from, to).
    // The log may still hold writes from earlier commands, so a test clears it before the command
    // it wants to judge.
    static bool wrote_to(uint32_t from, uint32_t to)
    {
        for (const reg_access& a : written())
            if (a.address >= from && a.address < to)
                return true;
        return false;
    }
    // Asks the sensor access layer for the gain, not the stored settings, so the two can be
    // compared with each other.
    static uint32_t sensor_gain()
    {
        uint32_t g = 0;
        EXPECT_EQ(isi_access_get_gain(0, &g), 0);
        return g;
    }
    // The gain registers hold exactly what setting `gain` writes.
    static ::testing::AssertionResult sensor_registers_hold(uint32_t gain)
    {
        // The registers are captured before the gain is set again, because setting it overwrites
        // them. The method then writes the wanted gain, compares what that produced with the
        // captured bytes, and puts the earlier gain back so the calling test can go on from the
        // same state. A refused gain returns early, before that restore.
        const uint8_t lo = sensor_model_reg(SENSOR_GAIN_CHIP, 0x14);
        const uint8_t hi = sensor_model_reg(SENSOR_GAIN_CHIP, 0x15);
        const uint32_t before = sensor_gain();
        if (isi_access_set_gain(0, gain) != 0)
            return ::testing::AssertionFailure() << "gain " << gain << " refused";
        const bool same = sensor_model_reg(SENSOR_GAIN_CHIP, 0x14) == lo && sensor_model_reg(SENSOR_GAIN_CHIP, 0x15) == hi;
        isi_access_set_gain(0, before);
        if (same)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "sensor registers do not hold gain " << gain;
    }

    const curve_fn hlg = [](uint32_t p) { return sm_hlg(p, 16, 16); };
    // Returns a curve for a given peak brightness in cd/m2. The value is captured by copy, so the
    // returned function stays valid after this call ends.
    static curve_fn pq(int brightness)
    {
        return [brightness](uint32_t p) { return sm_pq(p, 16, 16, brightness); };
    }
    // Same pattern as the PQ helper, with the master gain in dB as the parameter; negative gains
    // such as -3 are passed through as they are.
    static curve_fn slog3(int gain)
    {
        return [gain](uint32_t p) { return sm_slog3(p, 16, 16, gain); };
    }
};

// ---- the rows ----

using row = handled_row;

constexpr uint16_t Q = CMD_FLAG_QUERY, N = CMD_FLAG_QUERY_NAME, S = CMD_FLAG_SETTING, L = CMD_FLAG_CHAIN_LINKED,
                   H = CMD_FLAG_HIDDEN;
const char* const SAMPLES = "<xi_0> <yi_0> .. <xi_7> <yi_7> - add to ";
const char* const WRITE = "<start_index> <value1> ... <value16> - write ";

TEST(LutRows, EveryRowIsInTheLinkedTableAsWritten)
{
    // The first two numbers are the largest and smallest word counts, command name included.
    // lut_sample_red takes 17 words at most, its name and 8 pairs, and 3 at least, its name and
    // one pair; lut_write takes 18, its name, a start index and 16 values. The last number is the
    // debug level needed, 1 for raw access.
    const std::vector<row> rows = {
        {"log_mode", 2, 2, Q | N | S | L, 0, "<mode> - set log mode\n"},
        {"slog3_master_gain", 2, 2, Q | N | S | L, 0,
         "<gain> - set master gain for the S-Log3 gamma curve from -6 to 12dB\n"},
        {"pq_max_brightness", 2, 2, Q | N | S | L, 0,
         "<max> - set maximum display brightness of the PQ gamma curve from 100 to 10000 cd/m2\n"},
        {"lut_fixed_mode", 2, 2, Q | N | S | L, 0, "<mode> - set which fixed lut to use\n"},
        {"lut_mode", 2, 2, Q | N | S | L, 0, "<mode> - change lut operational mode\n"},
        {"lut_fast_gamma", 2, 2, Q | N | S | L, 0, "<gamma> - generate lut based on gamma value\n"},
        {"lut_fun_rec709", 7, 7, L, 0,
         "<threshold> <lcontrast> <lbrightness> <contrast> <gamma> <brightness> - generate REC.709 samples\n"},
        {"lut_reset_master", 1, 1, L, 0, "- reset master\n"},
        {"lut_reset_blue", 1, 1, L, 0, "- reset blue\n"},
        {"lut_reset_green", 1, 1, L, 0, "- reset green\n"},
        {"lut_reset_red", 1, 1, L, 0, "- reset red\n"},
        {"lut_reset", 1, 1, L, 0, "- reset all\n"},
        {"lut_interpolate_blue", 1, 1, L, 0, "- interpolate blue\n"},
        {"lut_interpolate_green", 1, 1, L, 0, "- interpolate green\n"},
        {"lut_interpolate_red", 1, 1, L, 0, "- interpolate red\n"},
        {"lut_interpolate", 1, 1, L, 0, "- interpolate all\n"},
        {"lut_sample_master", 17, 3, Q | S | L, 0, nullptr},
        {"lut_sample_blue", 17, 3, Q | S | L, 0, nullptr},
        {"lut_sample_green", 17, 3, Q | S | L, 0, nullptr},
        {"lut_sample_red", 17, 3, Q | S | L, 0, nullptr},
        {"lut_sample", 17, 3, L, 0, nullptr},
        {"lut_read_blue", 1, 1, H, 1, " - read all values of blue\n"},
        {"lut_read_green", 1, 1, H, 1, " - read all values of green\n"},
        {"lut_read_red", 1, 1, H, 1, " - read all values of red\n"},
        {"lut_write_blue", 18, 3, H | L, 1, nullptr},
        {"lut_write_green", 18, 3, H | L, 1, nullptr},
        {"lut_write_red", 18, 3, H | L, 1, nullptr},
        {"lut_write", 18, 3, H | L, 1, nullptr},
        {"lut_high_resolution", 3, 2, H | L, 1, "<index> <flag> - enable/disable high resolution mode\n"},
        {"lut_enable", 3, 2, Q | N | S | L, 0, "<index> <flag> - enable/disable RGB lut\n"},
        {"lut_preset", 2, 2, Q | N | S | L, 0, "<index> - select preset storage\n"},
    };
    // Holds the composed help texts for rows whose help is nullptr above. The rows keep plain
    // pointers into these strings, so the map has to outlive the call to expect_rows. The endings
    // differ on purpose from command to command, "n values to" for blue and green but "values to"
    // for red, since the text is compared as written.
    const std::map<std::string, std::string> help_of = {
        {"lut_sample_master", std::string(SAMPLES) + "master component\n"},
        {"lut_sample_blue", std::string(SAMPLES) + "blue\n"},
        {"lut_sample_green", std::string(SAMPLES) + "green\n"},
        {"lut_sample_red", std::string(SAMPLES) + "red\n"},
        {"lut_sample", std::string(SAMPLES) + "all\n"},
        {"lut_write_blue", std::string(WRITE) + "n values to blue\n"},
        {"lut_write_green", std::string(WRITE) + "n values to green\n"},
        {"lut_write_red", std::string(WRITE) + "values to red\n"},
        {"lut_write", std::string(WRITE) + "values to all components\n"},
    };
    std::vector<row> written = rows;
    for (row& r : written)
        if (r.help == nullptr)
            r.help = help_of.at(r.name).c_str();
    expect_rows(written.data(), written.data() + written.size());
}

// ---- LUT mode, fixed curve, fast gamma ----

TEST_F(LutCommands, ModeCurveAndGammaLines)
{
    // line, reply, refused with no effect at all
    const std::vector<step> steps = {
        {"lut_mode", "\r\nlut_mode 0\r\nOK\r\n", false},
        {"lut_fixed_mode ?", "\r\nlut_fixed_mode 0\r\nOK\r\n", false},
        {"lut_fast_gamma", "\r\nlut_fast_gamma 2222\r\nOK\r\n", false},
        {"lut_mode 3", "\r\nFAIL\r\n", true},
        // a negative mode is a huge one, not a mode that slips through
        {"lut_mode -1", "\r\nFAIL\r\n", true},
        {"lut_mode 4294967298", "\r\nFAIL\r\n", true},
        // the curve is checked in every LUT mode
        {"lut_fixed_mode 7", "\r\nFAIL\r\n", true},
        {"lut_fixed_mode -1", "\r\nFAIL\r\n", true},
        {"lut_mode 1", "\r\nOK\r\n", false},
        {"lut_fixed_mode 4", "\r\nFAIL\r\n", true},
        {"lut_fast_gamma 1000", "\r\nFAIL\r\n", true},
        {"lut_fast_gamma 3001", "\r\nFAIL\r\n", true},
        {"lut_fast_gamma 1100", "\r\nOK\r\n", false},
        {"lut_fast_gamma", "\r\nlut_fast_gamma 1100\r\nOK\r\n", false},
        {"lut_fast_gamma 2001", "\r\nOK\r\n", false},
        {"lut_fast_gamma", "\r\nlut_fast_gamma 2001\r\nOK\r\n", false},
        {"lut_fixed_mode 3", "\r\nOK\r\n", false},
        {"lut_mode 0", "\r\nOK\r\n", false},
        // outside mode 1 any gamma is kept for later; mode 1 then refuses it
        {"lut_fast_gamma 1000", "\r\nOK\r\n", false},
        {"lut_fast_gamma", "\r\nlut_fast_gamma 1000\r\nOK\r\n", false},
        {"lut_mode 1", "\r\nFAIL\r\n", true},
        {"lut_mode 2", "\r\nOK\r\n", false},
        {"lut_mode", "\r\nlut_mode 2\r\nOK\r\n", false},
        {"lut_fixed_mode", "\r\nlut_fixed_mode 3\r\nOK\r\n", false},
    };
    // Two inputs guard number handling. 4294967298 is 2^32 + 2 and would pass as mode 2 if cut to
    // 32 bits. Gamma is given in thousandths and stored as a float: 2001 becomes about 2.0009999,
    // so reading it back as 2001 needs rounding, because cutting the product would print 2000.
    run_steps(steps);
    // The end state follows from the transcript: the refused lut_mode 1 left mode 0 in place,
    // lut_mode 2 then succeeded, and the gamma of 1000 accepted in mode 0 is still stored as 1.0.
    EXPECT_EQ(g_chain_settings[0].lut_mode, 2);
    EXPECT_EQ(g_chain_settings[0].lut_fixed_mode, 3);
    EXPECT_EQ(g_chain_settings[0].lut_fast_gamma, 1.0f);
    EXPECT_EQ(g_chain_settings[1].lut_mode, 0) << "chains not linked";
}

// Walks one camera through mode and curve changes while switching the playback state and the
// selected chain. It checks that a table belongs to its own chain, while the payload id of the
// second output depends on whether that output shows live view or playback.
TEST_F(LutCommands, ModesRewriteTheTablesAndThePayloadIds)
{
    // Kept so the check after switching to HLG can compare the whole register: only the transfer
    // bits may be added, and the rest of the payload id must stay as it was.
    const uint32_t vpid_plain = reg(VPID_CHAIN[0]);
    EXPECT_EQ(transfer(VPID_CHAIN[0]), 0u);

    EXPECT_EQ(run("lut_fixed_mode 2"), "\r\nOK\r\n");
    EXPECT_EQ(transfer(VPID_CHAIN[0]), 0u) << "mode 0 carries no transfer curve";
    EXPECT_EQ(run("lut_mode 2"), "\r\nOK\r\n");
    EXPECT_TRUE(holds(0, hlg));
    EXPECT_EQ(reg(VPID_CHAIN[0]), vpid_plain | 0x1000u);
    EXPECT_EQ(transfer(VPID_LIVE_MON), 0x1000u);
    // Live view through the playback output carries the live chain's curve.
    ASSERT_EQ(g_system_state.play_params.flags & 0xFu, wire::play_flags::MODE_LIVE);
    EXPECT_EQ(transfer(VPID_CHAIN[1]), 0x1000u);
    // The flag is set directly and no command runs with it, so the second output keeps its 0x1000
    // until something rewrites it. The next line then changes only the first output to 0x3000.
    g_system_state.play_params.flags = wire::play_flags::MODE_PLAYING;
    EXPECT_EQ(run("lut_fixed_mode 3"), "\r\nOK\r\n");
    EXPECT_EQ(transfer(VPID_CHAIN[0]), 0x3000u);
    EXPECT_EQ(transfer(VPID_CHAIN[1]), 0x1000u) << "playing: the playback chain keeps its own";
    select_chain(1);
    // Chain 1 never had a fixed curve chosen, so mode 2 gives it curve 0. Its output drops from
    // the 0x1000 inherited in live view to 0, which shows that during playback it carries its own
    // curve.
    EXPECT_EQ(run("lut_mode 2"), "\r\nOK\r\n");
    EXPECT_EQ(transfer(VPID_CHAIN[1]), 0u) << "its own curve, BT.709";
    EXPECT_EQ(transfer(VPID_CHAIN[0]), 0x3000u);
    // Back in live view, a curve change on chain 1 must still rewrite that chain's table but not
    // its output's payload id, which therefore stays at 0.
    g_system_state.play_params.flags = wire::play_flags::MODE_LIVE;
    EXPECT_EQ(run("lut_fixed_mode 2"), "\r\nOK\r\n");
    EXPECT_TRUE(holds(1, hlg));
    EXPECT_EQ(transfer(VPID_CHAIN[1]), 0u) << "in live view chain 1 leaves the output alone";
    select_chain(0);

    clear_log();
    EXPECT_EQ(run("lut_fixed_mode 1"), "\r\nOK\r\n");
    EXPECT_TRUE(holds(0, pq(10000))) << "PQ outside log mode 2 at its full 10000 cd/m2";
    EXPECT_EQ(transfer(VPID_CHAIN[0]), 0x2000u);
    // The range of 0x5000 includes chain 1's control register, so neither its tables nor its
    // resolution or enable bits may be touched by a change on chain 0 alone.
    EXPECT_FALSE(wrote_to(LUT_BASE[1], LUT_BASE[1] + 0x5000));

    // In mode 2 a new gamma is stored but the table keeps the fixed curve. It takes effect with
    // lut_mode 1, which also drops the table to the smaller size and clears the transfer bits.
    EXPECT_EQ(run("lut_fast_gamma 2500"), "\r\nOK\r\n");
    EXPECT_TRUE(holds(0, pq(10000)));
    EXPECT_EQ(run("lut_mode 1"), "\r\nOK\r\n");
    EXPECT_EQ(table_size(0), LUT_SIZE_NORMAL);
    EXPECT_EQ(transfer(VPID_CHAIN[0]), 0u);
    EXPECT_EQ(g_chain_settings[0].lut_fast_gamma, 2.5f);

    // Back to the sample curves: the colour tables follow the splines.
    EXPECT_EQ(run("lut_mode 0"), "\r\nOK\r\n");
    EXPECT_EQ(table_size(0), LUT_SIZE_HIGH);
    const std::vector<uint32_t> red = table(0, 0);
    // A spline table starts at 0 and rises; comparing the entries at a quarter and at half of the
    // table rules out a blank or flat one without repeating the spline maths here.
    EXPECT_EQ(red.front(), 0u);
    EXPECT_GT(red[LUT_SIZE_HIGH / 2], red[LUT_SIZE_HIGH / 4]);
}

// Fast gamma in a log mode rebuilds the log curve with the operator's PQ
// brightness and S-Log3 gain, not the fixed curves' defaults.
TEST_F(LutCommands, FastGammaInALogModeKeepsTheLogCurvesParameter)
{
    // Given while log mode is off, so it is only stored; log_mode 2 then has to pick up 400
    // instead of a default.
    EXPECT_EQ(run("pq_max_brightness 400"), "\r\nOK\r\n");
    EXPECT_EQ(run("log_mode 2"), "\r\nOK\r\n");
    ASSERT_TRUE(holds(0, pq(400)));
    // Without clearing, the table writes made by log_mode 2 would satisfy the next check even if
    // the gamma command wrote nothing. The checked range stops short of the control register, so a
    // table write is needed to pass.
    clear_log();
    EXPECT_EQ(run("lut_fast_gamma 2400"), "\r\nOK\r\n");
    EXPECT_TRUE(wrote_to(LUT_BASE[0], LUT_BASE[0] + 0x4000)) << "the table was rebuilt";
    EXPECT_TRUE(holds(0, pq(400)));
    EXPECT_EQ(g_chain_settings[0].lut_fast_gamma, 2.4f);

    // Sent while PQ is active, where the S-Log3 gain must not disturb the table; it counts once
    // log_mode 3 builds the curve. The gamma line after that has to leave -3 in force on both
    // chains.
    EXPECT_EQ(run("slog3_master_gain -3"), "\r\nOK\r\n");
    EXPECT_EQ(run("log_mode 3"), "\r\nOK\r\n");
    ASSERT_TRUE(holds(0, slog3(-3)));
    EXPECT_EQ(run("lut_fast_gamma 1800"), "\r\nOK\r\n");
    EXPECT_TRUE(holds(0, slog3(-3)));
    EXPECT_TRUE(holds(1, slog3(-3)));
}

// Compares an unlinked command, which changes just the selected chain, with a linked one, which
// runs for both chains and then returns to the chain that was selected.
TEST_F(LutCommands, LinkedChainsBothTakeTheModeAndOnlyTheSelectedOneOtherwise)
{
    select_chain(1);
    EXPECT_EQ(run("lut_mode 1"), "\r\nOK\r\n");
    EXPECT_EQ(g_chain_settings[1].lut_mode, 1);
    EXPECT_EQ(g_chain_settings[0].lut_mode, 0);
    EXPECT_EQ(table_size(1), LUT_SIZE_NORMAL);
    EXPECT_EQ(table_size(0), LUT_SIZE_HIGH);
    EXPECT_EQ(run("lut_mode"), "\r\nlut_mode 1\r\nOK\r\n");

    link_chains(true);
    EXPECT_EQ(run("lut_fixed_mode 2"), "\r\nOK\r\n");
    EXPECT_EQ(run("lut_mode 2"), "\r\nOK\r\n");
    // The linked command works on the other chain along the way, so the selection has to be put
    // back to chain 1 or later commands would reach the wrong chain.
    EXPECT_EQ(g_chain_index, 1u);
    EXPECT_TRUE(holds(0, hlg));
    EXPECT_TRUE(holds(1, hlg));
    EXPECT_EQ(transfer(VPID_CHAIN[0]), 0x1000u);
    EXPECT_EQ(transfer(VPID_CHAIN[1]), 0x1000u);
    // The second run failing fails the line.
    g_chain_settings[0].lut_fast_gamma = 1.0f;
    // Chain 1 is selected and runs first, moving to mode 1 with its valid gamma. Chain 0 then
    // refuses because its gamma is 1.0 and stays in mode 2. The finished half is not rolled back,
    // so the chains differ although the line failed.
    EXPECT_EQ(run("lut_mode 1"), "\r\nFAIL\r\n");
    EXPECT_EQ(g_chain_settings[1].lut_mode, 1);
    EXPECT_EQ(g_chain_settings[0].lut_mode, 2);
    EXPECT_EQ(g_chain_index, 1u);
}

// ---- log modes ----

TEST_F(LutCommands, HlgSwitchesBothChainsAndLocksTheLutModeUntilLogModeZero)
{
    // Puts chain 0 in a mode other than the default first, so that leaving the log mode can be
    // seen to restore 1 on chain 0 and 0 on chain 1 rather than one value for both.
    EXPECT_EQ(run("lut_mode 1"), "\r\nOK\r\n");
    EXPECT_EQ(run("log_mode 1"), "\r\nOK\r\n");
    EXPECT_TRUE(holds(0, hlg));
    EXPECT_TRUE(holds(1, hlg));
    EXPECT_EQ(transfer(VPID_CHAIN[0]), 0x1000u);
    EXPECT_EQ(transfer(VPID_LIVE_MON), 0x1000u);
    EXPECT_EQ(transfer(VPID_CHAIN[1]), 0x1000u);
    EXPECT_EQ(run("log_mode"), "\r\nlog_mode 1\r\nOK\r\n");
    EXPECT_EQ(run("lut_mode"), "\r\nlut_mode 2\r\nOK\r\n");
    EXPECT_EQ(run("lut_fixed_mode"), "\r\nlut_fixed_mode 2\r\nOK\r\n");

    // While a log mode is on the LUT lines are refused whatever they ask for: lut_mode 2 fails
    // although mode 2 is already active. Log modes outside 0 to 3 are refused as well.
    for (const char* line : {"lut_mode 0", "lut_fixed_mode 0", "lut_mode 2", "log_mode 4", "log_mode -1"}) {
        std::string reply;
        EXPECT_TRUE(no_effect(line, &reply));
        EXPECT_EQ(reply, "\r\nFAIL\r\n") << line;
    }

    EXPECT_EQ(run("log_mode 0"), "\r\nOK\r\n");
    EXPECT_EQ(g_chain_settings[0].lut_mode, 1) << "the chain's own mode comes back";
    EXPECT_EQ(g_chain_settings[1].lut_mode, 0);
    EXPECT_EQ(table_size(0), LUT_SIZE_NORMAL);
    EXPECT_EQ(transfer(VPID_CHAIN[0]), 0u);
    // The lock is gone once log mode is 0, so an ordinary mode change is accepted again.
    EXPECT_EQ(run("lut_mode 0"), "\r\nOK\r\n");
}

// Follows the SDI range through S-Log3 and out again. Entering saves each chain's range and
// switches to full range, and any move to another log mode has to bring the saved range back.
TEST_F(LutCommands, SLog3GoesOutInFullRangeAndLeavingRestoresTheRange)
{
    ASSERT_EQ(g_chain_settings[0].sdi_range, 0);
    // Gives chain 0 a fixed curve that chain 1 does not have, so the last checks can tell that
    // each chain gets its own curve back, 1 and 0.
    EXPECT_EQ(run("lut_fixed_mode 1"), "\r\nOK\r\n");
    EXPECT_EQ(run("log_mode 3"), "\r\nOK\r\n");
    for (uint32_t c = 0; c < 2; ++c) {
        EXPECT_EQ(g_chain_settings[c].sdi_range, 1);
        EXPECT_EQ(g_chain_settings[c].saved_sdi_range, 0);
        // These two output registers hold the lowest and highest 10-bit video codes: 4 and 1019 in
        // full range, 64 and 940 in the limited range checked further down.
        EXPECT_EQ(reg(VOUT_BASE[c] + 0x108), 4u);
        EXPECT_EQ(reg(VOUT_BASE[c] + 0x10C), 1019u);
        EXPECT_TRUE(holds(c, slog3(0)));
        EXPECT_EQ(transfer(VPID_CHAIN[c]), 0x3000u);
        EXPECT_EQ(reg(VPID_CHAIN[c]) & 0x1000000u, 0u) << "full range in the payload id";
    }
    // Switching straight from S-Log3 to PQ, without passing through log mode 0, must already
    // restore the limited range. The PQ curve here uses the stored brightness, 1000 by default.
    EXPECT_EQ(run("log_mode 2"), "\r\nOK\r\n");
    for (uint32_t c = 0; c < 2; ++c) {
        EXPECT_EQ(g_chain_settings[c].sdi_range, 0);
        EXPECT_EQ(reg(VOUT_BASE[c] + 0x108), 64u);
        EXPECT_EQ(reg(VOUT_BASE[c] + 0x10C), 940u);
        EXPECT_TRUE(holds(c, pq(1000)));
    }
    EXPECT_EQ(run("log_mode 0"), "\r\nOK\r\n");
    EXPECT_EQ(g_chain_settings[0].lut_mode, 0);
    EXPECT_EQ(g_chain_settings[0].lut_fixed_mode, 1);
    EXPECT_EQ(g_chain_settings[1].lut_fixed_mode, 0);
}

// Chain 0 goes first; when chain 1 then fails, chain 0 keeps its change
// and the log mode stays.
TEST_F(LutCommands, LogModeWorksOnChainZeroFirst)
{
    // Turns the write log into a string of chain digits, adding one only when the chain changes.
    // Any number of writes to chain 0 followed by chain 1 gives "01", while going back and forth
    // would give something like "0101".
    auto first_chain_order = [] {
        std::string order;
        for (const reg_access& a : written())
            for (uint32_t c = 0; c < 2; ++c)
                if (a.address >= LUT_BASE[c] && a.address < LUT_BASE[c] + 0x5000 &&
                    (order.empty() || order.back() != static_cast<char>('0' + c)))
                    order += static_cast<char>('0' + c);
        return order;
    };
    clear_log();
    EXPECT_EQ(run("log_mode 2"), "\r\nOK\r\n");
    EXPECT_EQ(first_chain_order(), "01");
    clear_log();
    EXPECT_EQ(run("pq_max_brightness 300"), "\r\nOK\r\n");
    EXPECT_EQ(first_chain_order(), "01");

    // Plants a saved curve that cannot be restored, so leaving the log mode succeeds on chain 0
    // and fails on chain 1. Chain 1 then keeps its PQ table at 300, and the stored log mode
    // remains 2 because the change did not complete.
    g_chain_settings[1].saved_fixed_mode = 9;
    EXPECT_EQ(run("log_mode 0"), "\r\nFAIL\r\n");
    EXPECT_EQ(g_chain_settings[0].lut_mode, 0);
    EXPECT_EQ(transfer(VPID_CHAIN[0]), 0u);
    EXPECT_EQ(g_chain_settings[1].lut_mode, 2);
    EXPECT_EQ(g_chain_settings[1].lut_fixed_mode, 1);
    EXPECT_TRUE(holds(1, pq(300)));
    EXPECT_EQ(g_system_settings.log_mode, 2);
}

// While a log mode is on, the gamma of a chain whose own mode is fast gamma
// is still checked: leaving the log mode restores mode 1 with it. A chain
// in mode 0 or 2 keeps any gamma for later.
TEST_F(LutCommands, AFastGammaChainRefusesABadGammaInALogMode)
{
    // One case per starting LUT mode: the mode to enter first, the lines to play, and the mode and
    // gamma expected afterwards. In the first case the transcript itself shows mode 1 coming back
    // and then switches to 0, which is why its expected end mode is 0.
    struct from_mode {
        const char* lut_mode;
        std::vector<step> steps;
        uint8_t restored_mode;
        float gamma;
    } cases[] = {
        {"lut_mode 1",
         {{"log_mode 3", "\r\nOK\r\n", false},
          {"lut_fast_gamma 1000", "\r\nFAIL\r\n", true},
          {"lut_fast_gamma 3001", "\r\nFAIL\r\n", true},
          {"lut_fast_gamma 0", "\r\nFAIL\r\n", true},
          {"lut_fast_gamma 2400", "\r\nOK\r\n", false},
          {"log_mode 0", "\r\nOK\r\n", false},
          {"lut_mode", "\r\nlut_mode 1\r\nOK\r\n", false},
          {"lut_mode 0", "\r\nOK\r\n", false}},
         0, 2.4f},
        {"lut_mode 0",
         {{"log_mode 1", "\r\nOK\r\n", false},
          {"lut_fast_gamma 1000", "\r\nOK\r\n", false},
          {"log_mode 0", "\r\nOK\r\n", false},
          {"lut_mode", "\r\nlut_mode 0\r\nOK\r\n", false}},
         0, 1.0f},
        {"lut_mode 2",
         {{"log_mode 2", "\r\nOK\r\n", false},
          {"lut_fast_gamma 3500", "\r\nOK\r\n", false},
          {"log_mode 0", "\r\nOK\r\n", false},
          {"lut_mode", "\r\nlut_mode 2\r\nOK\r\n", false}},
         2, 3.5f},
    };
    for (const from_mode& c : cases) {
        SCOPED_TRACE(c.lut_mode);
        // A valid gamma goes in before the mode, since an earlier case may leave 1.0 behind and
        // lut_mode 1 would refuse that.
        ASSERT_EQ(run("lut_fast_gamma 2222"), "\r\nOK\r\n");
        ASSERT_EQ(run(c.lut_mode), "\r\nOK\r\n");
        run_steps(c.steps);
        EXPECT_EQ(g_system_settings.log_mode, 0);
        EXPECT_EQ(g_chain_settings[0].lut_mode, c.restored_mode);
        EXPECT_EQ(g_chain_settings[0].lut_fast_gamma, c.gamma);
        // Returns to sample mode so the next case does not start in the fixed or fast gamma mode
        // of this one.
        ASSERT_EQ(run("lut_mode 0"), "\r\nOK\r\n");
    }
}

// Log mode 0 while already off keeps what the operator chose since.
TEST_F(LutCommands, LogModeZeroWhileOffKeepsTheChainsMode)
{
    // Entering and leaving once leaves a saved mode of 0 behind. After the operator picks mode 1,
    // a second log_mode 0 must not restore that old 0 over it.
    EXPECT_EQ(run("log_mode 1"), "\r\nOK\r\n");
    EXPECT_EQ(run("log_mode 0"), "\r\nOK\r\n");
    EXPECT_EQ(run("lut_mode 1"), "\r\nOK\r\n");
    EXPECT_EQ(run("log_mode 0"), "\r\nOK\r\n");
    EXPECT_EQ(g_chain_settings[0].lut_mode, 1);
    EXPECT_EQ(table_size(0), LUT_SIZE_NORMAL);

    // A stored log mode of no meaning does not lock the camera in it.
    g_system_settings.log_mode = 9;
    g_chain_settings[0].saved_lut_mode = 1;
    // An unknown stored value still counts as a log mode being on, so LUT mode changes are
    // refused. log_mode 0 must be accepted from there, as it is the way out of the lock.
    EXPECT_EQ(run("lut_mode 0"), "\r\nFAIL\r\n");
    EXPECT_EQ(run("log_mode 0"), "\r\nOK\r\n");
    EXPECT_EQ(g_system_settings.log_mode, 0);
    EXPECT_EQ(run("lut_mode 0"), "\r\nOK\r\n");
}

// Checks the limits of both parameters, that they are only stored while their curve is not in use,
// and that they rebuild the tables of both chains once it is.
TEST_F(LutCommands, PqBrightnessAndSLog3GainRebuildBothTablesInTheirLogMode)
{
    // Most values lie one step outside the accepted ranges, 100 to 10000 and -6 to 12. The limits
    // themselves are accepted later in this test.
    for (const char* line : {"pq_max_brightness 99", "pq_max_brightness 10001", "pq_max_brightness -1",
                             "slog3_master_gain -7", "slog3_master_gain 13"}) {
        std::string reply;
        EXPECT_TRUE(no_effect(line, &reply));
        EXPECT_EQ(reply, "\r\nFAIL\r\n") << line;
    }
    EXPECT_EQ(run("pq_max_brightness"), "\r\npq_max_brightness 1000\r\nOK\r\n");
    EXPECT_EQ(run("slog3_master_gain"), "\r\nslog3_master_gain 0\r\nOK\r\n");
    clear_log();
    EXPECT_EQ(run("pq_max_brightness 100"), "\r\nOK\r\n");
    EXPECT_EQ(run("slog3_master_gain -6"), "\r\nOK\r\n");
    EXPECT_TRUE(written().empty()) << "outside their log modes only stored";
    EXPECT_EQ(g_system_settings.pq_max_brightness, 100);
    EXPECT_EQ(g_system_settings.slog3_master_gain, -6);

    EXPECT_EQ(run("log_mode 2"), "\r\nOK\r\n");
    EXPECT_TRUE(holds(0, pq(100)));
    EXPECT_EQ(run("pq_max_brightness 10000"), "\r\nOK\r\n");
    EXPECT_TRUE(holds(0, pq(10000)));
    EXPECT_TRUE(holds(1, pq(10000)));
    // Sent in PQ mode, so the tables must stay PQ; the stored 12 dB shows up only after log_mode
    // 3.
    EXPECT_EQ(run("slog3_master_gain 12"), "\r\nOK\r\n");
    EXPECT_TRUE(holds(1, pq(10000)));
    EXPECT_EQ(run("log_mode 3"), "\r\nOK\r\n");
    EXPECT_TRUE(holds(1, slog3(12)));
    EXPECT_EQ(run("slog3_master_gain 5"), "\r\nOK\r\n");
    EXPECT_TRUE(holds(0, slog3(5)));
    EXPECT_TRUE(holds(1, slog3(5)));
    EXPECT_EQ(run("slog3_master_gain"), "\r\nslog3_master_gain 5\r\nOK\r\n");
}

// With auto exposure off, HLG runs at half the sensor gain: entering it
// halves, leaving it doubles, other changes leave the gain; the stored gain
// follows the sensor.
TEST_F(LutCommands, LogModeOneHalvesTheSensorGainAndLeavingDoublesIt)
{
    // The halving applies with auto exposure off. The gain is set on the sensor and in the
    // settings alike, so both start the transcript at 8000.
    g_system_settings.ae_enable = 0;
    ASSERT_EQ(isi_access_set_gain(0, 8000), 0);
    g_system_settings.gain = 8000;
    struct gain_step {
        const char* line;
        uint32_t gain;
    };
    // Only a move into or out of mode 1 changes the gain. Repeating log_mode 1 keeps 4000 instead
    // of halving to 2000, repeating log_mode 0 keeps 8000 instead of doubling, and going 3, 1, 3
    // gives 8000, 4000, 8000.
    const std::vector<gain_step> steps = {
        {"log_mode 1", 4000}, {"log_mode 1", 4000}, {"log_mode 2", 8000}, {"log_mode 3", 8000},
        {"log_mode 0", 8000}, {"log_mode 0", 8000}, {"log_mode 1", 4000}, {"log_mode 0", 8000},
        {"log_mode 3", 8000}, {"log_mode 1", 4000}, {"log_mode 3", 8000},
    };
    for (const gain_step& s : steps) {
        SCOPED_TRACE(s.line);
        EXPECT_EQ(run(s.line), "\r\nOK\r\n");
        EXPECT_EQ(sensor_gain(), s.gain);
        EXPECT_TRUE(sensor_registers_hold(s.gain));
        EXPECT_EQ(g_system_settings.gain, s.gain);
    }
    // Within the sensor's range.
    uint32_t min = 0, mid = 0, max = 0;
    ASSERT_EQ(isi_access_get_gain_range(0, &min, &mid, &max), 0);
    EXPECT_EQ(run("log_mode 0"), "\r\nOK\r\n");
    // Written to the sensor alone, leaving 8000 in the settings. Halving the stored value would
    // give 4000, so ending at the minimum shows that the sensor's own gain is used and that the
    // result is held at the lower limit.
    ASSERT_EQ(isi_access_set_gain(0, min + 1), 0);
    EXPECT_EQ(run("log_mode 1"), "\r\nOK\r\n");
    EXPECT_EQ(sensor_gain(), min);
    // Doubling this would pass the upper limit, so the result has to stop at the maximum, and the
    // stored gain has to follow it.
    ASSERT_EQ(isi_access_set_gain(0, max - 1), 0);
    EXPECT_EQ(run("log_mode 0"), "\r\nOK\r\n");
    EXPECT_EQ(sensor_gain(), max);
    EXPECT_EQ(g_system_settings.gain, max);
}

// Entering HLG takes 6000 down to 3000. A restart with log mode 1 stored must bring back 3000 and
// not halve it again to 1500, and with auto exposure on the gain must not be touched when the log
// mode ends.
TEST_F(LutCommands, HalvedGainSurvivesARestartAndAutoExposureKeepsItsOwn)
{
    g_system_settings.ae_enable = 0;
    ASSERT_EQ(isi_access_set_gain(0, 6000), 0);
    g_system_settings.gain = 6000;
    EXPECT_EQ(run("log_mode 1"), "\r\nOK\r\n");
    EXPECT_EQ(run("save_settings"), "\r\nOK\r\n");
    restart();
    EXPECT_EQ(g_system_settings.log_mode, 1);
    EXPECT_EQ(sensor_gain(), 3000u);
    EXPECT_TRUE(holds(0, hlg));

    g_system_settings.ae_enable = 1;
    const uint32_t before = sensor_gain();
    EXPECT_EQ(run("log_mode 0"), "\r\nOK\r\n");
    EXPECT_EQ(sensor_gain(), before);
}

// ---- sample curves ----

TEST_F(LutCommands, SampleCurveLines)
{
    // Numbers are cut to 16 bits, so 66536 70000 means 1000 4464 and changes the existing point.
    // An odd count of numbers is refused whole. lut_sample adds to the three colours and not to
    // the master, whose listing shows no point at 500; listings break after 8 points. Each preset
    // has its own curves, so the point 7 8 added in preset 1 is absent once preset 0 is selected
    // again.
    const std::vector<step> steps = {
        {"lut_sample_red", "\r\nlut_sample_red 0 0 65535 65535\r\nOK\r\n", false},
        {"lut_sample_red 1000 2000", "\r\nOK\r\n", false},
        {"lut_sample_red", "\r\nlut_sample_red 0 0 1000 2000 65535 65535\r\nOK\r\n", false},
        // an x already there only changes its y
        {"lut_sample_red 1000 3000", "\r\nOK\r\n", false},
        {"lut_sample_red", "\r\nlut_sample_red 0 0 1000 3000 65535 65535\r\nOK\r\n", false},
        // cut to 16 bits
        {"lut_sample_red 66536 70000", "\r\nOK\r\n", false},
        {"lut_sample_red", "\r\nlut_sample_red 0 0 1000 4464 65535 65535\r\nOK\r\n", false},
        {"lut_sample_red 10 20 30", "\r\nFAIL\r\n", true},
        {"lut_sample 500 600", "\r\nOK\r\n", false},
        {"lut_sample_green", "\r\nlut_sample_green 0 0 500 600 65535 65535\r\nOK\r\n", false},
        {"lut_sample_blue", "\r\nlut_sample_blue 0 0 500 600 65535 65535\r\nOK\r\n", false},
        {"lut_sample_master",
         "\r\nlut_sample_master 0 0 496 2232 1008 4536 1184 5344 1520 6752 2032 8599 2544 10204 3056 11641"
         "\r\nlut_sample_master 4080 14158 5104 16347 6128 18306 7152 20091 9200 23279 11248 26098 13296 28645 "
         "15344 30983"
         "\r\nlut_sample_master 19440 35193 23536 38941 27632 42342 31728 45476 40176 51298 48624 56481 57072 "
         "61186 65535 65535\r\nOK\r\n",
         false},
        {"lut_reset_green", "\r\nOK\r\n", false},
        {"lut_sample_green", "\r\nlut_sample_green 0 0 65535 65535\r\nOK\r\n", false},
        {"lut_reset", "\r\nOK\r\n", false},
        {"lut_sample_master", "\r\nlut_sample_master 0 0 65535 65535\r\nOK\r\n", false},
        {"lut_sample_red", "\r\nlut_sample_red 0 0 65535 65535\r\nOK\r\n", false},
        {"lut_fun_rec709 18 4500 0 1099 999 -99", "\r\nFAIL\r\n", true},
        {"lut_fun_rec709 1001 4500 0 1099 2222 -99", "\r\nFAIL\r\n", true},
        {"lut_fun_rec709 18 4500 -1001 1099 2222 -99", "\r\nFAIL\r\n", true},
        {"lut_fun_rec709 18 10001 0 1099 2222 -99", "\r\nFAIL\r\n", true},
        {"lut_fun_rec709 18 4500 0 1099 2222 1001", "\r\nFAIL\r\n", true},
        {"lut_preset 5", "\r\nFAIL\r\n", true},
        {"lut_preset -1", "\r\nFAIL\r\n", true},
        {"lut_preset 1", "\r\nOK\r\n", false},
        {"lut_preset", "\r\nlut_preset 1\r\nOK\r\n", false},
        {"lut_sample_red 7 8", "\r\nOK\r\n", false},
        {"lut_sample_red", "\r\nlut_sample_red 0 0 7 8 65535 65535\r\nOK\r\n", false},
        {"lut_preset 0", "\r\nOK\r\n", false},
        {"lut_sample_red", "\r\nlut_sample_red 0 0 65535 65535\r\nOK\r\n", false},
    };
    run_steps(steps);
}

TEST_F(LutCommands, Rec709FunctionGivesTheFactoryMasterCurve)
{
    // A copy, not a reference, because lut_reset overwrites this curve; the reference taken
    // further down reads the regenerated one.
    const lut_sample_curve factory = g_chain_settings[0].curves[0][3];
    EXPECT_EQ(run("lut_reset"), "\r\nOK\r\n");
    EXPECT_EQ(run("lut_sample_red 100 200"), "\r\nOK\r\n");
    // The arguments are the BT.709 constants in thousandths: threshold 0.018, slope 4.5, offset 0,
    // factor 1.099, gamma 2.222 and offset -0.099. Below the threshold the curve is linear, so x =
    // 1008 gives 1008 * 4.5 = 4536, as in the listing above; x = 1184 is past 0.018 of full scale
    // and gives 5344 where the line would give 5328.
    EXPECT_EQ(run("lut_fun_rec709 18 4500 0 1099 2222 -99"), "\r\nOK\r\n");
    const lut_sample_curve& master = g_chain_settings[0].curves[0][3];
    EXPECT_EQ(master.count, factory.count);
    EXPECT_TRUE(std::equal(master.x, master.x + 24, factory.x));
    EXPECT_TRUE(std::equal(master.y, master.y + 24, factory.y));
    // The point added to red just before is gone again: the command also puts the colour curves
    // back to straight lines, so the master curve alone shapes the result.
    EXPECT_EQ(run("lut_sample_red"), "\r\nlut_sample_red 0 0 65535 65535\r\nOK\r\n");
    EXPECT_EQ(g_chain_settings[1].curves[0][0].count, 2) << "chains not linked";
}

TEST_F(LutCommands, InterpolateRewritesAColourTableOnlyInSampleMode)
{
    // A straight master leaves the red curve as the only thing shaping the table, which makes the
    // expected entry simply the y of the red sample point.
    EXPECT_EQ(run("lut_reset_master"), "\r\nOK\r\n");
    EXPECT_EQ(run("lut_sample_red 32768 16384"), "\r\nOK\r\n");
    clear_log();
    EXPECT_EQ(run("lut_interpolate_red"), "\r\nOK\r\n");
    EXPECT_TRUE(wrote_to(LUT_BASE[0], LUT_BASE[0] + WINDOW));
    // Covers the windows after red up to, but not including, the control register, so green and
    // blue must be left alone.
    EXPECT_FALSE(wrote_to(LUT_BASE[0] + WINDOW, LUT_BASE[0] + 4 * WINDOW));
    // a straight master and the red curve through (32768, 16384)
    uint32_t p = 0;
    bool found = false;
    for (uint32_t i = 0; i < LUT_SIZE_HIGH; ++i) {
        ASSERT_EQ(lut_node_position(LUT_SIZE_HIGH, i, &p), 0);
        // The spline passes through its sample points, so the entry at input 32768 must hold
        // exactly 16384. The flag keeps the test from passing without a comparison if no entry
        // falls on that position.
        if (p == 32768) {
            found = true;
            EXPECT_EQ(reg(LUT_BASE[0] + 4 * i), 16384u);
        }
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(run("lut_interpolate"), "\r\nOK\r\n");
    EXPECT_EQ(run("lut_mode 1"), "\r\nOK\r\n");
    clear_log();
    // In fast gamma mode the tables do not come from the sample curves, so the command is accepted
    // but must not write a register.
    EXPECT_EQ(run("lut_interpolate"), "\r\nOK\r\n");
    EXPECT_TRUE(written().empty());
}

// A line that runs the curve full still prepares the spline for the pairs
// it applied, so the next interpolation uses the new points.
TEST_F(LutCommands, FullCurveAppliesThePairsBeforeItAndPreparesTheSpline)
{
    // A line carries at most 8 pairs, so filling takes several. With the two end points the count
    // goes 2, 10, 18 and then 20, four short of the 24 a curve can hold.
    std::string line = "lut_sample_red";
    for (int i = 1; i <= 8; ++i)
        line += " " + std::to_string(i * 1000) + " " + std::to_string(i * 900);
    EXPECT_EQ(run(line), "\r\nOK\r\n");
    line = "lut_sample_red";
    for (int i = 1; i <= 8; ++i)
        line += " " + std::to_string(10000 + i * 1000) + " " + std::to_string(9000 + i * 1100);
    EXPECT_EQ(run(line), "\r\nOK\r\n");
    line = "lut_sample_red";
    for (int i = 1; i <= 2; ++i)
        line += " " + std::to_string(20000 + i * 1000) + " " + std::to_string(19000 + i * 1000);
    EXPECT_EQ(run(line), "\r\nOK\r\n");
    ASSERT_EQ(g_chain_settings[0].curves[0][0].count, 20);

    // A y changed, 4 of 7 new points fit, then the curve is full.
    line = "lut_sample_red 5000 1000";
    for (int i = 1; i <= 7; ++i)
        line += " " + std::to_string(40000 + i * 1000) + " " + std::to_string(30000 + i * 1000);
    // The line changes y at 5000, adds 41000 to 44000 and fails at 45000. What was applied stays,
    // so the count is 24 despite the FAIL reply.
    EXPECT_EQ(run(line), "\r\nFAIL\r\n");
    EXPECT_EQ(g_chain_settings[0].curves[0][0].count, 24);
    EXPECT_EQ(run("lut_interpolate_red"), "\r\nOK\r\n");
    // Taken before the preset is selected again, as that prepares the spline afresh. If the failed
    // line had left the old spline data in place, this table would differ from the one built next.
    const std::vector<uint32_t> after_line = table(0, 0);

    // The same curve with a freshly prepared spline.
    EXPECT_EQ(run("lut_preset 0"), "\r\nOK\r\n");
    EXPECT_EQ(run("lut_interpolate_red"), "\r\nOK\r\n");
    EXPECT_EQ(table(0, 0), after_line);

    std::string reply;
    // A new x has no room in a full curve and must change nothing, while a new y for an existing x
    // needs no room and is still accepted.
    EXPECT_TRUE(no_effect("lut_sample_red 60000 1", &reply)) << "nothing fits";
    EXPECT_EQ(reply, "\r\nFAIL\r\n");
    EXPECT_EQ(run("lut_sample_red 5000 2000"), "\r\nOK\r\n") << "a known x still changes";
}

// Starts with a point on chain 0 only, leaving counts of 3 and 2. The linked line then gives 4 and
// 3, which shows that it is applied to each chain's own curve and that one chain is not copied
// over the other.
TEST_F(LutCommands, LinkedSampleLinesReachBothHalves)
{
    EXPECT_EQ(run("lut_sample_blue 100 200"), "\r\nOK\r\n");
    EXPECT_EQ(g_chain_settings[1].curves[0][2].count, 2);
    link_chains(true);
    EXPECT_EQ(run("lut_sample_blue 300 400"), "\r\nOK\r\n");
    EXPECT_EQ(g_chain_settings[0].curves[0][2].count, 4);
    EXPECT_EQ(g_chain_settings[1].curves[0][2].count, 3);
    EXPECT_EQ(run("lut_preset 2"), "\r\nOK\r\n");
    EXPECT_EQ(g_chain_settings[0].lut_preset, 2);
    EXPECT_EQ(g_chain_settings[1].lut_preset, 2);
    EXPECT_EQ(g_chain_index, 0u);
}

// ---- raw access, enable, resolution ----

TEST_F(LutCommands, RawAccessNeedsLevelOne)
{
    // At the default level these lines are turned away with a reply of their own, ahead of any
    // check of their arguments, and nothing may change.
    for (const char* line : {"lut_write_red 0 1", "lut_write 0 1", "lut_read_red", "lut_high_resolution 0 0"}) {
        std::string reply;
        EXPECT_TRUE(no_effect(line, &reply));
        EXPECT_EQ(reply, "\r\nERROR: operation not supported\r\nFAIL\r\n") << line;
    }
    // The raw commands are also missing from the help listing, while the ordinary sample commands
    // still appear with their help text.
    const std::string listing = run("help");
    EXPECT_EQ(listing.find("lut_write"), std::string::npos);
    EXPECT_EQ(listing.find("lut_read"), std::string::npos);
    EXPECT_NE(listing.find("lut_sample_red <xi_0>"), std::string::npos);
}

TEST_F(LutCommands, RawWritesAndReadListing)
{
    set_debug_level(1);
    EXPECT_EQ(run("lut_mode 1"), "\r\nOK\r\n");   // 128 entries
    clear_log();
    // Start index 2 lands 8 bytes into the green window and the values follow 4 bytes apart. The
    // largest 32-bit value is written uncut, and the read listing below prints it as -1.
    EXPECT_EQ(run("lut_write_green 2 7 8 4294967295"), "\r\nOK\r\n");
    EXPECT_EQ(written(), (accesses{W(LUT_BASE[0] + WINDOW + 8, 7), W(LUT_BASE[0] + WINDOW + 12, 8),
                                   W(LUT_BASE[0] + WINDOW + 16, 0xFFFFFFFFu)}));
    clear_log();
    // 65536 cut to 16 bits is 0, so the write lands on the first entry of the colours, red and
    // blue being checked here.
    EXPECT_EQ(run("lut_write 65536 5"), "\r\nOK\r\n") << "start cut to 16 bits";
    EXPECT_EQ(reg(LUT_BASE[0]), 5u);
    EXPECT_EQ(reg(LUT_BASE[0] + 2 * WINDOW), 5u);
    // With 128 entries the last index is 127. Two values from 127 run past the end, and the whole
    // line is refused, including the value that would have fitted.
    for (const char* line : {"lut_write_red 127 1 2", "lut_write_blue 128 1"}) {
        std::string reply;
        EXPECT_TRUE(no_effect(line, &reply));
        EXPECT_EQ(reply, "\r\nFAIL\r\n") << line;
    }

    const uint64_t t0 = now_ms();
    const std::string listing = lf(run("lut_read_green"));
    // The 128 entries are listed 16 to a line, giving 8 lines with a pause of 20 ms each. The test
    // allows more time but not less.
    EXPECT_GE(now_ms() - t0, 8u * 20u) << "a pause after each of the 8 lines";
    std::vector<std::string> lines;
    // Starts after the newline that opens the reply, so the first element is the first line of
    // values; the final OK makes the ninth.
    size_t from = 1;
    for (size_t at; (at = listing.find('\n', from)) != std::string::npos; from = at + 1)
        lines.push_back(listing.substr(from, at - from));
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines.back(), "OK");
    const std::vector<uint32_t> green = table(0, 1);
    // Entries 2 to 4 are spelled out as the values written earlier, and the others come from the
    // registers, so the listing is checked against both.
    std::string first = "lut_read_green " + std::to_string(green[0]) + " " + std::to_string(green[1]) + " 7 8 -1";
    for (int i = 5; i < 16; ++i)
        first += " " + std::to_string(green[i]);
    EXPECT_EQ(lines[0], first);
    EXPECT_GT(lines[7].size(), 79u) << "a line longer than one print";
    // an abbreviation is echoed as typed
    EXPECT_EQ(lf(run("lut_read_b")).substr(0, 12), "\nlut_read_b ");
}

TEST_F(LutCommands, EnableAndHighResolutionLines)
{
    set_debug_level(1);
    // The index is cut to 8 bits, so 256 means 0, and a flag of 7 is stored as 1. lut_enable
    // without an index reads index 0, while lut_high_resolution without one is refused.
    const std::vector<step> steps = {
        {"lut_enable", "\r\nlut_enable 0 1\r\nOK\r\n", false},
        {"lut_enable 0", "\r\nlut_enable 0 1\r\nOK\r\n", false},
        {"lut_enable 1 1", "\r\nFAIL\r\n", true},
        {"lut_enable 1", "\r\nFAIL\r\n", true},
        {"lut_enable 0 0", "\r\nOK\r\n", false},
        {"lut_enable 0", "\r\nlut_enable 0 0\r\nOK\r\n", false},
        {"lut_enable ?", "\r\nlut_enable 0 0\r\nOK\r\n", false},
        {"lut_enable 256 7", "\r\nOK\r\n", false},
        {"lut_enable", "\r\nlut_enable 0 1\r\nOK\r\n", false},
        {"lut_high_resolution 0", "\r\nlut_high_resolution 0 1\r\nOK\r\n", false},
        {"lut_high_resolution 2 0", "\r\nFAIL\r\n", true},
        {"lut_high_resolution", "\r\nFAIL\r\n", true},
    };
    run_steps(steps);
    EXPECT_NE(reg(LUT_BASE[0] + CONTROL) & LUT_CONTROL_ENABLE, 0u);
    EXPECT_EQ(run("lut_enable 0 0"), "\r\nOK\r\n");
    EXPECT_EQ(reg(LUT_BASE[0] + CONTROL) & LUT_CONTROL_ENABLE, 0u);
    EXPECT_EQ(g_chain_settings[0].lut_enable, 0);
    EXPECT_EQ(g_chain_settings[1].lut_enable, 1);

    // Unlike lut_enable, the resolution switch changes the control register alone. Comparing the
    // settings before and after shows that it leaves nothing to be saved, and the query has to
    // read the hardware.
    const settings_bytes before = settings();
    EXPECT_EQ(run("lut_high_resolution 0 0"), "\r\nOK\r\n");
    EXPECT_EQ(reg(LUT_BASE[0] + CONTROL) & LUT_CONTROL_HIGH_RES, 0u);
    EXPECT_EQ(settings(), before) << "nothing stored";
    EXPECT_EQ(run("lut_high_resolution 0"), "\r\nlut_high_resolution 0 0\r\nOK\r\n");
}

// ---- the settings dump ----

TEST_F(LutCommands, SettingsDumpReplaysIntoTheSameLutSettings)
{
    // log_mode 2 comes last because it locks the LUT mode lines. It also replaces fixed curve 3
    // and mode 1 by 1 and 2, which is why the dump is expected to show those values and not the
    // ones entered here.
    const std::vector<std::string> changes = {
        "lut_preset 1",    "lut_sample_red 1000 2000 3000 2500", "lut_sample_master 40000 30000",
        "lut_fixed_mode 3", "lut_fast_gamma 2001", "lut_mode 1", "lut_enable 0 0", "pq_max_brightness 640",
        "slog3_master_gain -2", "log_mode 2",
    };
    for (const std::string& l : changes)
        EXPECT_EQ(run(l), "\r\nOK\r\n") << l;
    const std::string dump = lf(run("dump_settings"));
    for (const char* want : {"\nlog_mode 2\n", "\nlut_enable 0 0\n", "\nlut_fast_gamma 2001\n", "\nlut_fixed_mode 1\n",
                             "\nlut_mode 2\n", "\nlut_preset 1\n", "\nlut_sample_red 0 0 1000 2000 3000 2500 65535 65535\n",
                             "\nlut_sample_master 0 0 40000 30000 65535 65535\n", "\npq_max_brightness 640\n",
                             "\nslog3_master_gain -2\n"}) {
        EXPECT_NE(dump.find(want), std::string::npos) << want << "\n" << dump;
    }

    // Replay the LUT lines into a camera at factory settings.
    ASSERT_EQ(run("reset_settings"), "\r\nOK\r\n");
    restart();
    // The replay has to start with log mode off, or what it restores could be left over from the
    // first part.
    ASSERT_EQ(g_system_settings.log_mode, 0);
    std::string replay;
    size_t from = 0;
    for (size_t at; (at = dump.find('\n', from)) != std::string::npos; from = at + 1) {
        const std::string l = dump.substr(from, at - from);
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        // It keeps the LUT and log lines and drops the rest of the dump and its closing reply.
        if (l.rfind("lut_", 0) == 0 || l.rfind("log_mode", 0) == 0 || l.rfind("pq_", 0) == 0 ||
            l.rfind("slog3_", 0) == 0)
            replay += l + "\n";
    }
    from = 0;
    // Replies are not checked here, since a LUT mode line that comes after log_mode 2 is refused
    // by the lock although the log mode has already set that value. What counts is the state
    // afterwards.
    for (size_t at; (at = replay.find('\n', from)) != std::string::npos; from = at + 1)
        run(replay.substr(from, at - from));
    std::string again;
    const std::string dump2 = lf(run("dump_settings"));
    from = 0;
    for (size_t at; (at = dump2.find('\n', from)) != std::string::npos; from = at + 1) {
        const std::string l = dump2.substr(from, at - from);
        if (l.rfind("lut_", 0) == 0 || l.rfind("log_mode", 0) == 0 || l.rfind("pq_", 0) == 0 ||
            l.rfind("slog3_", 0) == 0)
            again += l + "\n";
    }
    // Both texts went through the same filter, so equality means that the same lines came back in
    // the same order with the same values, sample points included.
    EXPECT_EQ(again, replay);
}

}  // namespace
}  // namespace camera_test
