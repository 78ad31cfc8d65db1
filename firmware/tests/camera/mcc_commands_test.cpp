// Multi-colour correction commands on the whole camera: the line typed, the
// exact reply, and what the ISP registers and the chain settings got.
#include <cinttypes>

#include "camera_fixture.h"
#include "command_rows.h"
#include "isp/mcc.h"

namespace camera_test {
namespace {

// Indexed by chain number; the helpers below add a register offset to the chain's base, so a wrong
// index here would send each expected write to the other chain.
constexpr uint32_t ISP[2] = {isp_test::ISP0, isp_test::ISP1};

uint32_t segment_reg(uint32_t chain, uint32_t s) { return ISP[chain] + ISP_MCC_SEGMENTS + 4 * s; }
uint32_t control_reg(uint32_t chain) { return ISP[chain] + ISP_MCC_CONTROL; }
uint32_t opmode_reg(uint32_t chain) { return ISP[chain] + ISP_MCC_OPMODE; }
// Packs saturation into the upper 16 bits and hue into the lower 16 as two's complement: 20000 is
// 0x4e20 and -100 is 0xff9c, which gives 0x4e20ff9c.
uint32_t segment_word(uint32_t saturation, int32_t hue)
{
    // Without the mask the sign bits of a negative hue would spill into the saturation half and
    // turn it into 0xffff.
    return (saturation << 16) | (static_cast<uint32_t>(hue) & 0xffffu);
}
reg_access segment_write(uint32_t chain, uint32_t s, uint32_t saturation, int32_t hue)
{
    return W(segment_reg(chain, s), segment_word(saturation, hue));
}
// The segments 0 .. count-1 of a chain back to 1.0 and no hue turn.
accesses neutral_segments(uint32_t chain, uint32_t count)
{
    accesses out;
    for (uint32_t s = 0; s < count; ++s)
        out.push_back(segment_write(chain, s, 0x4000, 0));
    return out;
}
// Joins expected writes in the order the camera must make them. The left list is taken by value,
// so the caller's own list stays as it was and the calls can be chained.
accesses operator+(accesses a, const accesses& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using step = transcript_step;

class MccCommands : public CameraTest {
protected:
    // Has no part in a test until that test calls install(); fail() then picks the direction, 'r'
    // or 'w', and the one register that is to fail.
    isp_test::fault_device fault_;

    // Each step holds the line typed, the exact reply, the register writes in order, and a
    // function that applies the expected change to the chain settings, or nullptr where they must
    // stay as they are. An empty write list means that the line may write nothing.
    void run_steps(const std::vector<step>& steps)
    {
        // The comparison is a non-fatal expectation that prints both lists, so a wrong write in
        // one step does not hide the steps after it.
        run_transcript(steps, [](const accesses& got, const accesses& want) {
            EXPECT_EQ(got, want) << "wrote:\n" << describe(got) << "expected:\n" << describe(want);
        });
    }
};

// ---- the rows ----

using row = handled_row;

// Short names keep the flag column of the rows below readable. They are visible in this whole
// namespace, so a later constant or helper must not reuse these letters.
constexpr uint16_t Q = CMD_FLAG_QUERY, N = CMD_FLAG_QUERY_NAME, S = CMD_FLAG_SETTING, L = CMD_FLAG_CHAIN_LINKED,
                   H = CMD_FLAG_HIDDEN;

// Must be kept in step with the command table, help text included. mcc_blink carries no S, and the
// settings dump test further down counts on that: its 3 + 16 lines leave no room for an mcc_blink
// line.
const row kRows[] = {
    {"mcc", 2, 2, Q | N | S | L, 0, "<flag> - enable/disable mcc\n"},
    {"mcc_opmode", 2, 2, Q | N | S | L, 0, "<operation mode> - set mcc operation-mode\n"},
    {"mcc_set", 4, 2, Q | S | L, 0, "<segment index> <saturation> <hue> - set saturation/hue for segment\n"},
    {"mcc_blink", 3, 2, Q | N | L, 0, "<mask> <period_ms>- set blink mask and period time in ms\n"},
    {"knee", 4, 2, Q | N | S | L, 0, "<enable> <point> <slope> - configure knee function\n"},
    {"knee_dump", 1, 1, H, 1, "- dump knee function\n"},
};

TEST(MccKneeRows, EveryRowIsInTheTableAsGiven)
{
    expect_rows(std::begin(kRows), std::end(kRows));
    // The dispatcher finds each by its whole name.
    for (const row& r : kRows) {
        // Names the row in each failure of this turn of the loop, as the checks themselves show
        // only pointers.
        SCOPED_TRACE(r.name);
        const cmd_entry* e = linked_row(r.name);
        // Stops here on a missing row; otherwise two null pointers could compare equal in the next
        // check and pass. That check matters because names may be shortened ("mcc_se" works as
        // mcc_set) and "mcc" is also the beginning of three longer names.
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(find_cmd(r.name), e);
    }
}

// ---- mcc, mcc_opmode, mcc_set ----

TEST_F(MccCommands, FactorySettingsAsTheQueriesShowThem)
{
    EXPECT_EQ(run("mcc"), "\r\nmcc 0\r\nOK\r\n");
    EXPECT_EQ(run("mcc_opmode ?"), "\r\nmcc_opmode 2\r\nOK\r\n");
    EXPECT_EQ(run("mcc_blink"), "\r\nmcc_blink 0x0 1000\r\nOK\r\n");
    // The blank line opens the reply once, not once for each segment. The factory mode 2 has 24
    // segments, and 16384 is 0x4000, the neutral saturation.
    std::string listing = "\r\n";
    for (int s = 0; s < 24; ++s)
        listing += "mcc_set " + std::to_string(s) + " 16384 0\r\n";
    EXPECT_EQ(run("mcc_set"), listing + "OK\r\n");
}

TEST_F(MccCommands, SwitchAndSegmentsOfTheSelectedChain)
{
    // The enable bit has to be clear at the start, or the write expected of "mcc 1" would be no
    // change at all.
    ASSERT_EQ(reg(control_reg(0)) & 1u, 0u);
    // The reg() calls in this list are evaluated while it is being built, before the first line is
    // run. They therefore give the control register as it was at the start, and the expected words
    // keep its other bits and differ only in bit 0.
    run_steps({
        {"mcc 1", "\r\nOK\r\n", {W(control_reg(0), reg(control_reg(0)) | 1u)},
         [](chain_settings* h) { h[0].mcc_enable = 1; }},
        {"mcc", "\r\nmcc 1\r\nOK\r\n", {}, nullptr},
        {"mcc 2", "\r\nFAIL\r\n", {}, nullptr},
        {"mcc 0", "\r\nOK\r\n", {W(control_reg(0), reg(control_reg(0)) & ~1u)},
         [](chain_settings* h) { h[0].mcc_enable = 0; }},
        {"mcc_set 3 20000 -100", "\r\nOK\r\n", {segment_write(0, 3, 20000, -100)},
         [](chain_settings* h) {
             h[0].mcc_saturation[3] = 20000;
             h[0].mcc_hue[3] = -100;
         }},
        // the one-segment read names the word as typed
        {"mcc_set 3", "\r\nmcc_set 3 20000 -100\r\nOK\r\n", {}, nullptr},
        {"mcc_se 3", "\r\nmcc_se 3 20000 -100\r\nOK\r\n", {}, nullptr},
        {"mcc_set 23 65535 32767", "\r\nOK\r\n", {segment_write(0, 23, 65535, 32767)},
         [](chain_settings* h) {
             // The upper ends of both ranges: saturation is unsigned 16 bit and hue signed 16 bit.
             // One more in either, 65536 or 32768, is refused below.
             h[0].mcc_saturation[23] = 65535;
             h[0].mcc_hue[23] = 32767;
         }},
        {"mcc_set 22 0 -32768", "\r\nOK\r\n", {segment_write(0, 22, 0, -32768)},
         [](chain_settings* h) {
             // The lower ends, 0 and -32768. The query after this step shows that the hue comes
             // back with its sign.
             h[0].mcc_saturation[22] = 0;
             h[0].mcc_hue[22] = -32768;
         }},
        {"mcc_set 22", "\r\nmcc_set 22 0 -32768\r\nOK\r\n", {}, nullptr},
        // decimal only: 0x4000 is no number here
        {"mcc_set 4 0x4000 0x10", "\r\nFAIL\r\n", {}, nullptr},
        // refused: beyond the 24 segments of mode 2, out of 16 bits, two arguments
        {"mcc_set 24 16384 0", "\r\nFAIL\r\n", {}, nullptr},
        {"mcc_set 24", "\r\nFAIL\r\n", {}, nullptr},
        {"mcc_set 5 65536 0", "\r\nFAIL\r\n", {}, nullptr},
        {"mcc_set 5 16384 32768", "\r\nFAIL\r\n", {}, nullptr},
        {"mcc_set 5 16384 -32769", "\r\nFAIL\r\n", {}, nullptr},
        {"mcc_set 5 -1 0", "\r\nFAIL\r\n", {}, nullptr},
        {"mcc_set 5 16384", "\r\nFAIL\r\n", {}, nullptr},
    });
    EXPECT_EQ(reg(segment_reg(0, 3)), 0x4e20ff9cu);
    EXPECT_EQ(reg(segment_reg(1, 3)), 0x40000000u) << "the playback chain is not selected";
}

TEST_F(MccCommands, ANewModeStartsEverySegmentFromNeutral)
{
    // Segment 3 lies within the 12 segments of mode 0 and segment 20 beyond them. The second one
    // shows that the stored values are reset even where no register is written.
    run("mcc_set 3 20000 -100");
    run("mcc_set 20 30000 100");
    // The steps walk through the segment count of each mode: 12 in mode 0, 16 in mode 1, 24 in
    // mode 2 and 32 in mode 3. Segment 12 is thus refused in mode 0 and taken in mode 1. The mode
    // register is written before the segments.
    run_steps({
        // the same mode keeps the segments
        {"mcc_opmode 2", "\r\nOK\r\n", {W(opmode_reg(0), 2)}, nullptr},
        {"mcc_opmode 4", "\r\nFAIL\r\n", {}, nullptr},
        // all 32 stored segments go back, the 12 of the new mode are written
        {"mcc_opmode 0", "\r\nOK\r\n", accesses{W(opmode_reg(0), 0)} + neutral_segments(0, 12),
         [](chain_settings* h) {
             h[0].mcc_opmode = 0;
             // Segment 20 changes here in the settings only; the writes expected above end at
             // segment 11.
             h[0].mcc_saturation[3] = h[0].mcc_saturation[20] = 0x4000;
             h[0].mcc_hue[3] = h[0].mcc_hue[20] = 0;
         }},
        {"mcc_opmode", "\r\nmcc_opmode 0\r\nOK\r\n", {}, nullptr},
        {"mcc_set 12 16384 0", "\r\nFAIL\r\n", {}, nullptr},
        {"mcc_opmode 1", "\r\nOK\r\n", accesses{W(opmode_reg(0), 1)} + neutral_segments(0, 16),
         [](chain_settings* h) { h[0].mcc_opmode = 1; }},
        {"mcc_set 12 16384 0", "\r\nOK\r\n", {segment_write(0, 12, 16384, 0)}, nullptr},
        {"mcc_opmode 3", "\r\nOK\r\n", accesses{W(opmode_reg(0), 3)} + neutral_segments(0, 32),
         [](chain_settings* h) { h[0].mcc_opmode = 3; }},
        {"mcc_set 31 100 -5", "\r\nOK\r\n", {segment_write(0, 31, 100, -5)},
         [](chain_settings* h) {
             // 31 is the last index of mode 3, the largest mode.
             h[0].mcc_saturation[31] = 100;
             h[0].mcc_hue[31] = -5;
         }},
    });
}

// The query reads the hardware back; it prints what the register holds.
TEST_F(MccCommands, TheModeQueryReadsTheHardware)
{
    // The poke goes past the command, so the settings still hold mode 2 and the answer 1 can come
    // only from the register. The set bits above the mode field must be ignored.
    fpga_model_poke(opmode_reg(0), 0xfffffff9u);   // mode bits 1
    EXPECT_EQ(run("mcc_opmode"), "\r\nmcc_opmode 1\r\nOK\r\n");
    // 5 is above the highest mode, 3. The query then prints its name followed by FAIL, with no
    // number between them.
    fpga_model_poke(opmode_reg(0), 5);
    EXPECT_EQ(run("mcc_opmode"), "\r\nmcc_opmode FAIL\r\n");
}

// The listing replays into the same segments.
TEST_F(MccCommands, TheSegmentListingReplays)
{
    // Mode 1 gives 16 segments, and it has to come first because a change of mode would wipe the
    // values set below.
    run("mcc_opmode 1");
    run("mcc_set 0 1 -1");
    run("mcc_set 9 40000 -32768");
    run("mcc_set 15 65535 32767");
    const std::string listing = lf(run("mcc_set"));
    std::vector<std::string> lines;
    // Starts at 1 to skip the newline that opens the reply, then cuts one line at each newline.
    for (size_t at = 1, end; (end = listing.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(listing.substr(at, end - at));
    // 16 segments and the closing OK. This check must stop the test on a mismatch, since the
    // indexes below reach up to 16.
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[0], "mcc_set 0 1 -1");
    EXPECT_EQ(lines[9], "mcc_set 9 40000 -32768");
    EXPECT_EQ(lines[16], "OK");
    // A copy, not a reference: the mode changes that follow reset the live settings.
    const chain_settings kept = g_chain_settings[0];
    // Going to mode 0 and back puts the segments to neutral. Sending mode 1 again would not do, as
    // setting the same mode keeps them. The replay then has to bring each value back itself.
    run("mcc_opmode 0");
    run("mcc_opmode 1");
    // Stops one short of the end, because the last line is the reply's OK and not a command.
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        EXPECT_EQ(run(lines[i]), "\r\nOK\r\n") << lines[i];
    for (uint32_t s = 0; s < 16; ++s) {
        EXPECT_EQ(g_chain_settings[0].mcc_saturation[s], kept.mcc_saturation[s]) << s;
        EXPECT_EQ(g_chain_settings[0].mcc_hue[s], kept.mcc_hue[s]) << s;
        EXPECT_EQ(reg(segment_reg(0, s)), segment_word(kept.mcc_saturation[s], kept.mcc_hue[s])) << s;
    }
}

TEST_F(MccCommands, TheListingEndsAtAReadError)
{
    fault_.install();
    // Segment 5 cannot be read, so the reply holds segments 0 to 4 and then FAIL; lines already
    // listed are not taken back.
    fault_.fail('r', segment_reg(0, 5));
    std::string want = "\r\n";
    for (int s = 0; s < 5; ++s)
        want += "mcc_set " + std::to_string(s) + " 16384 0\r\n";
    EXPECT_EQ(run("mcc_set"), want + "FAIL\r\n");
}

// What the settings dump prints of these rows sets a camera at factory
// settings to the same values.
TEST_F(MccCommands, TheSettingsDumpReplays)
{
    // The mode comes before the segments, since changing it afterwards would put them back to
    // neutral.
    const char* changes[] = {"mcc 1", "mcc_opmode 1", "mcc_set 3 20000 -100", "mcc_set 15 65535 32767",
                             "mcc_set 0 0 -32768", "knee 1 60 40"};
    for (const char* line : changes)
        ASSERT_EQ(run(line), "\r\nOK\r\n") << line;
    // Takes the dump afresh on each call, as it is needed before the reset and again after the
    // replay, and keeps only the lines that begin with mcc or knee.
    auto own_lines = [this] {
        const std::string dump = lf(run("dump_settings"));
        std::vector<std::string> out;
        for (size_t at = 0, end; (end = dump.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = dump.substr(at, end - at);
            if (line.rfind("mcc", 0) == 0 || line.rfind("knee", 0) == 0)
                out.push_back(line);
        }
        return out;
    };
    const std::vector<std::string> dumped = own_lines();
    // One line each for knee, mcc and mcc_opmode, then one for each of the 16 segments of mode 1.
    ASSERT_EQ(dumped.size(), 3u + 16u);
    EXPECT_EQ(dumped[0], "knee 1 60 40");
    EXPECT_EQ(dumped[1], "mcc 1");
    // The mode has to be dumped ahead of the segments, or replaying it would undo them.
    EXPECT_EQ(dumped[2], "mcc_opmode 1");
    EXPECT_EQ(dumped[3], "mcc_set 0 0 -32768");
    const chain_settings changed = g_chain_settings[0];

    // The reset is saved before the restart, so that the camera comes up with factory values
    // instead of the ones just set.
    ASSERT_EQ(run("reset_settings"), "\r\nOK\r\n");
    ASSERT_EQ(run("save_settings"), "\r\nOK\r\n");
    restart();
    // Proves the camera is back at its factory state; without that the replay could pass by
    // changing nothing.
    ASSERT_EQ(run("mcc"), "\r\nmcc 0\r\nOK\r\n");
    for (const std::string& line : dumped)
        EXPECT_EQ(run(line), "\r\nOK\r\n") << line;
    EXPECT_EQ(own_lines(), dumped);
    const chain_settings& now = g_chain_settings[0];
    EXPECT_EQ(now.mcc_enable, changed.mcc_enable);
    EXPECT_EQ(now.mcc_opmode, changed.mcc_opmode);
    // Compares the whole arrays, so the entries past the 16 segments in use must match as well.
    EXPECT_EQ(0, std::memcmp(now.mcc_saturation, changed.mcc_saturation, sizeof now.mcc_saturation));
    EXPECT_EQ(0, std::memcmp(now.mcc_hue, changed.mcc_hue, sizeof now.mcc_hue));
    EXPECT_EQ(now.knee_enable, changed.knee_enable);
    EXPECT_EQ(now.knee_point, changed.knee_point);
    EXPECT_EQ(now.knee_slope, changed.knee_slope);
}

TEST_F(MccCommands, LinkedChainsBothGetEveryRow)
{
    link_chains(true);
    // With chain 1 selected, each line must write chain 1 first and chain 0 second, which is the
    // order of the expected writes below.
    select_chain(1);
    run_steps({
        {"mcc 1", "\r\nOK\r\n", {W(control_reg(1), reg(control_reg(1)) | 1u), W(control_reg(0), reg(control_reg(0)) | 1u)},
         [](chain_settings* h) { h[0].mcc_enable = h[1].mcc_enable = 1; }},
        {"mcc_set 2 100 200", "\r\nOK\r\n", {segment_write(1, 2, 100, 200), segment_write(0, 2, 100, 200)},
         [](chain_settings* h) {
             for (int n = 0; n < 2; ++n) {
                 h[n].mcc_saturation[2] = 100;
                 h[n].mcc_hue[2] = 200;
             }
         }},
        {"mcc_opmode 0", "\r\nOK\r\n",
         accesses{W(opmode_reg(1), 0)} + neutral_segments(1, 12) + accesses{W(opmode_reg(0), 0)} +
             neutral_segments(0, 12),
         [](chain_settings* h) {
             for (int n = 0; n < 2; ++n) {
                 h[n].mcc_opmode = 0;
                 h[n].mcc_saturation[2] = 0x4000;
                 h[n].mcc_hue[2] = 0;
             }
         }},
        {"mcc_blink 0x3 400", "\r\nOK\r\n", {}, [](chain_settings* h) { h[0].mcc_blink_period = h[1].mcc_blink_period = 400; }},
    });
    // Running a line on the other chain must not leave that one selected.
    EXPECT_EQ(g_chain_index, 1u);
    EXPECT_EQ(g_chain_state[0].blink_mask, 3u);
    EXPECT_EQ(g_chain_state[1].blink_mask, 3u);

    // a failing second run answers FAIL: chain 1, still in mode 0, refuses
    // segment 13 that chain 0 in mode 1 took
    link_chains(false);
    // Chain 0 goes to mode 1 while the chains are unlinked, so chain 1 stays in mode 0. Segment 13
    // then exists on chain 0 (16 segments) but not on chain 1 (12).
    select_chain(0);
    run("mcc_opmode 1");
    link_chains(true);
    run_steps({
        {"mcc_set 13 1 1", "\r\nFAIL\r\n", {segment_write(0, 13, 1, 1)},
         [](chain_settings* h) {
             // The change on the first chain stays although the line answers FAIL; nothing is
             // rolled back.
             h[0].mcc_saturation[13] = 1;
             h[0].mcc_hue[13] = 1;
         }},
    });
    // The selection comes back after a failed run too.
    EXPECT_EQ(g_chain_index, 0u);
    select_chain(1);

    // unlinked: the selected chain alone
    link_chains(false);
    run_steps({
        {"mcc_set 1 7 -7", "\r\nOK\r\n", {segment_write(1, 1, 7, -7)},
         [](chain_settings* h) {
             h[1].mcc_saturation[1] = 7;
             h[1].mcc_hue[1] = -7;
         }},
        {"mcc 0", "\r\nOK\r\n", {W(control_reg(1), reg(control_reg(1)) & ~1u)},
         [](chain_settings* h) { h[1].mcc_enable = 0; }},
    });
}

// ---- mcc_blink ----

TEST_F(MccCommands, BlinkSetsTheMaskAndRestoresTheOldOne)
{
    // Values other than neutral, so that the write-back can be told from a plain reset to 0x4000.
    run("mcc_set 0 20000 100");
    run("mcc_set 2 30000 -200");
    // Each new mask first writes back the segments of the old one. Mask 0x5 is segments 0 and 2,
    // restored when 8 replaces it; 8 is segment 3, restored to neutral when 0 replaces it.
    run_steps({
        // nothing blinks yet: nothing to restore, the period is stored
        {"mcc_blink 0x5 500", "\r\nOK\r\n", {}, [](chain_settings* h) { h[0].mcc_blink_period = 500; }},
        {"mcc_blink", "\r\nmcc_blink 0x5 500\r\nOK\r\n", {}, nullptr},
        // without a period: 1000, and the segments of mask 5 get their values back
        {"mcc_blink 8", "\r\nOK\r\n", {segment_write(0, 0, 20000, 100), segment_write(0, 2, 30000, -200)},
         [](chain_settings* h) { h[0].mcc_blink_period = 1000; }},
        {"mcc_blink ?", "\r\nmcc_blink 0x8 1000\r\nOK\r\n", {}, nullptr},
        // a period past 31 bits prints as the core prints it, and replays
        {"mcc_blink 0 4294967295", "\r\nOK\r\n", {segment_write(0, 3, 0x4000, 0)},
         [](chain_settings* h) { h[0].mcc_blink_period = 0xffffffffu; }},
        {"mcc_blink", "\r\nmcc_blink 0x0 -1\r\nOK\r\n", {}, nullptr},
    });
    EXPECT_EQ(g_chain_state[0].shown_mask, 0u);
    EXPECT_EQ(g_chain_state[0].last_toggle, 0u);
}

// The period is stored at once; a segment that cannot be written back
// fails the line and the old mask stays.
TEST_F(MccCommands, BlinkKeepsThePeriodWhenASegmentCannotBeRestored)
{
    // Mask 3 covers segments 0 and 1. The fault is installed only after this line, so that the
    // mask itself is taken.
    run("mcc_blink 0x3 500");
    fault_.install();
    fault_.fail('w', segment_reg(0, 1));
    clear_log();
    EXPECT_EQ(run("mcc_blink 0x10 700"), "\r\nFAIL\r\n");
    // Segment 0 is written back before segment 1 fails, and that write stands.
    EXPECT_EQ(written(), (accesses{segment_write(0, 0, 0x4000, 0)}));
    EXPECT_EQ(g_chain_settings[0].mcc_blink_period, 700u);
    EXPECT_EQ(g_chain_state[0].blink_mask, 3u);
}

// The printed line sets what it printed: the mask is hexadecimal.
TEST_F(MccCommands, ThePrintedBlinkLineReplays)
{
    EXPECT_EQ(run("mcc_blink 0x5 1000"), "\r\nOK\r\n");
    EXPECT_EQ(g_chain_state[0].blink_mask, 5u);
    // Bits above the 24 segments of the factory mode are taken and printed back unchanged.
    EXPECT_EQ(run("mcc_blink 0xfffffffe 250"), "\r\nOK\r\n");
    const std::string printed = lf(run("mcc_blink"));
    EXPECT_EQ(printed, "\nmcc_blink 0xfffffffe 250\nOK\n");
    // Clears the mask, and with no period given sets that to 1000, so the replay has to restore
    // both values.
    run("mcc_blink 0");
    // Cuts the command out of the reply: the leading newline is skipped, and the next one, at
    // position 25, gives a length of 24.
    EXPECT_EQ(run(printed.substr(1, printed.find('\n', 1) - 1)), "\r\nOK\r\n");
    EXPECT_EQ(g_chain_state[0].blink_mask, 0xfffffffeu);
    EXPECT_EQ(g_chain_settings[0].mcc_blink_period, 250u);
    EXPECT_EQ(run("mcc_blink 012"), "\r\nOK\r\n");   // octal, as strtoul with base 0 reads it
    EXPECT_EQ(g_chain_state[0].blink_mask, 10u);
}

// The heartbeat shows the segments the command chose, and the command puts
// them back when the mask goes.
TEST_F(MccCommands, TheHeartbeatBlinksWhatTheCommandSet)
{
    run("mcc_set 1 20000 100");
    EXPECT_EQ(run("mcc_blink 0x2 200"), "\r\nOK\r\n");
    // A blinking segment shows full saturation and its hue turned by 0x8000: 100 - 32768 is
    // -32668, or 0x8064 in 16 bits, so the word is 0xffff8064.
    const uint32_t highlight = segment_word(0xffff, static_cast<int16_t>(100 - 0x8000));
    // Steps by single milliseconds until the highlight appears, so the test need not know the
    // phase of the blinking; 2000 ms is ten periods.
    for (int ms = 0; ms < 2000 && reg(segment_reg(0, 1)) != highlight; ++ms)
        advance_ms(1);
    // What follows needs the segment to be lit at this moment, otherwise the query and the
    // write-back would prove nothing.
    ASSERT_EQ(reg(segment_reg(0, 1)), highlight);
    EXPECT_EQ(reg(segment_reg(0, 0)), 0x40000000u);
    // a listing taken now replays the segment, not its highlight
    EXPECT_EQ(run("mcc_set 1"), "\r\nmcc_set 1 20000 100\r\nOK\r\n");
    EXPECT_NE(lf(run("mcc_set")).find("\nmcc_set 1 20000 100\nmcc_set 2 16384 0\n"), std::string::npos);
    // Drops the writes of the heartbeat, so that only those of the command are compared.
    clear_log();
    EXPECT_EQ(run("mcc_blink 0"), "\r\nOK\r\n");
    EXPECT_EQ(written(), (accesses{segment_write(0, 1, 20000, 100)}));
    // More than two periods of 200 ms, long enough for a segment still blinking to change.
    advance_ms(500);
    EXPECT_EQ(reg(segment_reg(0, 1)), segment_word(20000, 100));
}

}  // namespace
}  // namespace camera_test
