// Auto-exposure and white-balance commands on the whole camera: the rows,
// the aec argument cascade and its clamps, the zone weights, the
// statistics, continuous and one-shot white balance and the presets.
#include "camera_fixture.h"
#include "command_rows.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "host/lens_models.h"
#include "isp/isp_meas.h"
#include "lens/lens_driver.h"
#include "sensor/imx421.h"
#include "sensor/imx_profiles.h"
#include "video/video_modes.h"

namespace camera_test {
namespace {

// Runs exposure and white-balance command lines through the whole camera fixture and compares each
// reply with what reached the globals, the stored settings, the ISP registers, the lens model and
// the virtual clock. A test usually sets a known state, sends a line with run() or no_effect(),
// then sends the query form and checks that it reports the same state. The tests share g_aexp,
// g_system_settings, the per-chain tables and the selected chain, so the order of steps inside a
// test matters. Where a test plants values by hand or compares a listing with live data, it stops
// the frame clock first, because a running frame could overwrite them.
const std::string OK = "\r\nOK\r\n";
const std::string FAIL = "\r\nFAIL\r\n";

// Frames a one-line query reply. For example reply_of("awb 1") gives "\r\nawb 1\r\nOK\r\n".
// Listings of several lines build their text by hand, because each of their lines ends itself.
std::string reply_of(const std::string& body)
{
    return "\r\n" + body + "\r\nOK\r\n";
}

constexpr uint16_t Q = CMD_FLAG_QUERY;
constexpr uint16_t N = CMD_FLAG_QUERY_NAME;
constexpr uint16_t S = CMD_FLAG_SETTING;
// Among the rows below only wb_preset carries this flag. WbPresetActsOnBothChainsWhenLinked checks
// its result: one command line changes both chains while they are linked.
constexpr uint16_t L = CMD_FLAG_CHAIN_LINKED;
constexpr uint16_t H = CMD_FLAG_HIDDEN;

// Every row at level 0.
const command_row kRows[] = {
    {"stat_ae", 1, 1, Q | N, 0, true, false,
     "- dump auto exposure statistics <enable> <brightness> <speed> <tolerance>\n"},
    {"aec_weight", 3, 2, Q | S, 0, true, true, "<index> <weight> - change weights of the aec\n"},
    {"aec", 11, 2, Q | N | S, 0, true, true, "- auto exposure control\n"},
    {"stat_exp", 2, 2, Q | N, 0, true, true, "- dump exposure\n"},
    {"stat_hist", 2, 2, Q | N, 0, true, true, "- enable histogram statistic\n"},
    {"stat_rgb", 1, 1, Q, 0, true, false, "- dump RGB mean statistic\n"},
    {"wb_preset", 2, 2, Q | L, 0, true, true, "<id> - apply white balance presets\n"},
    {"wb", 2, 1, 0, 0, true, false, "<frames> - run white balance for given amount of frames (default 200)\n"},
    {"awb_speed", 2, 2, Q | N | S, 0, true, true, "- set the auto-white balance speed\n"},
    {"awb", 2, 2, Q | N | S, 0, true, true, "- enable/disable continuous white balance\n"},
    {"color_xyz", 2, 2, H | Q | N, 0, false, true, "- dump XYZ conversion\n"},
    {"stat_xyz", 2, 2, H | Q | N, 0, false, true, "- dump XYZ statistic\n"},
};

// The first number of a row counts the command name as well: aec_weight has 3 for name, index and
// weight, and aec has 11 for the name and ten values. The tests that send one argument too many
// rely on that count.
TEST(WhiteBalanceRows, EveryRowIsInTheLinkedTableAsSpecified)
{
    expect_rows(std::begin(kRows), std::end(kRows));
}

// Values as a listing prints them. One print emits at most 79 characters,
// so the listings' tests give the fields their widest values: a line that
// went out in one print would come back cut.
std::string u32s(const uint32_t* v, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += std::to_string(v[i]);
        // The separator goes between values only, so the result has no trailing space. The
        // stat_ae, stat_hist and stat_exp listings do end in one, and their tests add it
        // themselves.
        if (i + 1 < n)
            out += ' ';
    }
    return out;
}

// Adds to the camera fixture a snapshot of the exposure state, so that one test can run many cases
// from the same start without a restart, and helpers that read the same fact from two places:
// context against settings, and stored gain against hardware gain.
class WhiteBalanceCommands : public CameraTest {
protected:
    aexp_ctx aexp_factory_{};
    system_settings system_factory_{};

    void SetUp() override
    {
        CameraTest::SetUp();
        // The snapshots are taken after the base SetUp, so they hold the state the camera came up
        // with. They are plain struct copies, and factory_aec() restores by assigning them back.
        aexp_factory_ = g_aexp;
        system_factory_ = g_system_settings;
    }

    // Auto exposure as it came up, with a stale minimum exposure that `aec`
    // must refresh from the sensor.
    void factory_aec()
    {
        g_aexp = aexp_factory_;
        g_system_settings = system_factory_;
        // The same stale 77 goes into the context and the settings, so settings_mirror() finds no
        // difference even if a command forgets the refresh. That is why the cascade test also
        // compares min_exposure with IMX_EXPOSURE_MIN directly.
        g_aexp.min_exposure = 77;
        g_system_settings.min_exposure = 77;
    }

    // The settings fields that mirror the auto-exposure context.
    static std::string settings_mirror()
    {
        const aexp_ctx& a = g_aexp;
        const system_settings& s = g_system_settings;
        // Gathers one line of text for each field that differs, so an empty string means that
        // everything matches and a failure names every differing field at once.
        std::string why;
        auto same = [&why](const char* what, uint32_t ctx, uint32_t stored) {
            if (ctx != stored)
                why += std::string(what) + " " + std::to_string(ctx) + " stored " + std::to_string(stored) + "\n";
        };
        // The settings hold only on or off, while the context has modes 0, 1 and 2. Mode 2 must
        // therefore be stored as 1, and comparing the two raw values would report a false
        // difference.
        same("enable", a.mode != 0 ? 1 : 0, s.ae_enable);
        same("custom", a.custom_weights, s.ae_custom_weights);
        same("interval", a.interval, s.ae_interval);
        same("setpoint", a.setpoint, s.ae_setpoint);
        same("min exposure", a.min_exposure, s.min_exposure);
        same("gain limit", a.gain_limit, s.ae_gain_limit);
        same("tolerance", a.tolerance, s.ae_tolerance);
        same("gain weight", a.gain_weight, s.ae_gain_weight);
        same("time weight", a.time_weight, s.ae_time_weight);
        same("iris weight", a.iris_weight, s.ae_iris_weight);
        same("max time", a.max_time, s.ae_max_time);
        same("speed", a.lowpass_len, s.ae_speed);
        for (size_t i = 0; i < 25; ++i)
            same("zone weight", a.zone_weight[i], s.ae_zone_weight[i]);
        return why;
    }

    // Tells whether a chain has a white-balance result that counted at least one white pixel. A
    // result that arrived with a zero count still reads as not measured.
    static bool measured(uint32_t chain)
    {
        isp_wb_result r;
        // wb_meas is a raw buffer, so the result is copied into a proper struct instead of being
        // read through a cast pointer. This avoids trouble with alignment and aliasing.
        memcpy(&r, g_chain[chain].wb_meas, sizeof r);
        return r.white_count != 0;
    }

    // Reads the gain by way of scene_hardware_exposure() and not from g_chain_settings. A command
    // that stored a gain without programming it, or the reverse, then fails one of the two checks.
    static uint16_t hw_gain(uint32_t chain, int c) { return scene_hardware_exposure(chain, 20000).wb[c]; }

    static const color_profile* profile(int id)
    {
        const color_profile* p = nullptr;
        // An EXPECT is used because a fatal assertion can only stand in a function that returns
        // void. A failed lookup is recorded and the function still returns.
        EXPECT_EQ(isi_access_get_profile(0, id, &p), 0);
        return p;
    }

    // The watchdog pings Linux received between two virtual times (ms).
    std::vector<uint64_t> pings_between(uint64_t from, uint64_t to)
    {
        std::vector<uint64_t> out;
        // Both ends count. Callers pass their start time plus 1, which leaves out a ping sent at
        // the very moment the command began but keeps one sent at the moment it returned.
        for (uint64_t t : ping_times())
            if (t >= from && t <= to)
                out.push_back(t);
        return out;
    }
};

// ---- auto exposure ----

struct aec_case {
    // Sent in order from the factory state, without a reset between them, so a second line shows
    // what the first one left behind. The last line is the one used as the trace label.
    std::vector<const char*> lines;
    const char* query;     // the aec query after the lines
    // The stored filter length is the speed times 3 at the normal interval, or times 9 once an
    // iris weight is set: speed 10 gives 30 or 90. The speed is clamped to 3..30 before it is
    // multiplied. Otherwise 1431655766 times 3 would wrap to 2, and 477218589 times 9 would wrap
    // to 5, turning a huge speed into a tiny one.
    uint32_t lowpass_len;
};

// Factory: 1 1000 10 50 8000 250 0 10000 20000 0 (speed 30 at interval 3).
const aec_case kAecCases[] = {
    {{"aec 1 1000 10"}, "1 1000 10 50 8000 250 0 10000 20000 0", 30},
    {{"aec 1 1000 1"}, "1 1000 3 50 8000 250 0 10000 20000 0", 9},
    {{"aec 1 1000 0"}, "1 1000 3 50 8000 250 0 10000 20000 0", 9},
    {{"aec 1 1000 100"}, "1 1000 30 50 8000 250 0 10000 20000 0", 90},
    // a speed that wraps past 32 bits once multiplied still means "slowest"
    {{"aec 1 1000 1431655766"}, "1 1000 30 50 8000 250 0 10000 20000 0", 90},
    {{"aec 1 1000 4294967295"}, "1 1000 30 50 8000 250 0 10000 20000 0", 90},
    {{"aec 1 20"}, "1 50 10 50 8000 250 0 10000 20000 0", 30},
    {{"aec 1 5000"}, "1 3000 10 50 8000 250 0 10000 20000 0", 30},
    {{"aec 1 4294967295"}, "1 3000 10 50 8000 250 0 10000 20000 0", 30},
    {{"aec 1 1000 10 600"}, "1 1000 10 500 8000 250 0 10000 20000 0", 30},
    {{"aec 1 1000 10 0"}, "1 1000 10 0 8000 250 0 10000 20000 0", 30},
    {{"aec 1 1000 10 50 100"}, "1 1000 10 50 250 250 0 10000 20000 0", 30},
    {{"aec 1 1000 10 50 9000"}, "1 1000 10 50 8000 250 0 10000 20000 0", 30},
    {{"aec 1 1000 10 50 0"}, "1 1000 10 50 0 250 0 10000 20000 0", 30},
    {{"aec 1 1000 10 50 8000 1"}, "1 1000 10 50 8000 250 0 10000 20000 0", 30},
    {{"aec 1 1000 10 50 8000 8001"}, "1 1000 10 50 8000 8000 0 10000 20000 0", 30},
    {{"aec 1 1000 10 50 8000 0"}, "1 1000 10 50 8000 0 0 10000 20000 0", 30},
    // an iris weight switches to evaluating every frame: factor 9
    {{"aec 1 1000 10 50 8000 250 300"}, "1 1000 10 50 8000 250 300 10000 20000 0", 90},
    {{"aec 1 1000 10 50 8000 250 1"}, "1 1000 10 50 8000 250 250 10000 20000 0", 90},
    {{"aec 1 1000 10 50 8000 250 9000"}, "1 1000 10 50 8000 250 8000 10000 20000 0", 90},
    {{"aec 1 1000 30 50 8000 250 300"}, "1 1000 30 50 8000 250 300 10000 20000 0", 270},
    {{"aec 1 1000 477218589 50 8000 250 300"}, "1 1000 30 50 8000 250 300 10000 20000 0", 270},
    {{"aec 1 1000 10 50 8000 250 300", "aec 1 1000 5"}, "1 1000 5 50 8000 250 300 10000 20000 0", 45},
    {{"aec 1 1000 10 50 8000 250 300", "aec 1 1000 5 50 8000 250 0"}, "1 1000 5 50 8000 250 0 10000 20000 0", 15},
    {{"aec 1 1000 10 50 8000 250 0 3000"}, "1 1000 10 50 8000 250 0 5000 20000 0", 30},
    {{"aec 1 1000 10 50 8000 250 0 30000"}, "1 1000 10 50 8000 250 0 20000 20000 0", 30},
    {{"aec 1 1000 10 50 8000 250 0 12345"}, "1 1000 10 50 8000 250 0 12345 20000 0", 30},
    // the gain limit within the sensor's range, its maximum included
    {{"aec 1 1000 10 50 8000 250 0 10000 500"}, "1 1000 10 50 8000 250 0 10000 1000 0", 30},
    {{"aec 1 1000 10 50 8000 250 0 10000 50000"}, "1 1000 10 50 8000 250 0 10000 50000 0", 30},
    {{"aec 1 1000 10 50 8000 250 0 10000 160000"}, "1 1000 10 50 8000 250 0 10000 160000 0", 30},
    {{"aec 1 1000 10 50 8000 250 0 10000 999999"}, "1 1000 10 50 8000 250 0 10000 160000 0", 30},
    {{"aec 1 1000 10 50 8000 250 0 10000 20000 7"}, "1 1000 10 50 8000 250 0 10000 20000 1", 30},
    {{"aec 1 1000 10 50 8000 250 0 10000 20000 1", "aec 1 1000 10 50 8000 250 0 10000 20000 0"},
     "1 1000 10 50 8000 250 0 10000 20000 0", 30},
    // the mode
    {{"aec 0"}, "0 1000 10 50 8000 250 0 10000 20000 0", 30},
    {{"aec 2"}, "2 1000 10 50 8000 250 0 10000 20000 0", 30},
    {{"aec 3"}, "1 1000 10 50 8000 250 0 10000 20000 0", 30},
    {{"aec 0", "aec 4294967295"}, "1 1000 10 50 8000 250 0 10000 20000 0", 30},
    {{"aec 0 1200"}, "0 1200 10 50 8000 250 0 10000 20000 0", 30},
};

// Checks each case in four places: the query text, the raw filter length, the settings copy and
// the logs. Arguments left out keep their stored values, so "aec 1 1000 5" after an iris weight of
// 300 still uses factor 9 and stores 45, while giving the weight as 0 brings factor 3 back and
// stores 15.
TEST_F(WhiteBalanceCommands, AecArgumentCascadeAndClamps)
{
    for (const aec_case& c : kAecCases) {
        SCOPED_TRACE(c.lines.back());
        factory_aec();
        // The write log and the mark are reset after the factory state is restored, so that
        // written() and sent_names() below cover just the command lines of this case.
        clear_log();
        mark();
        for (const char* line : c.lines)
            EXPECT_EQ(run(line), OK) << line << ": aec clamps every number it takes";
        EXPECT_EQ(run("aec"), reply_of(std::string("aec ") + c.query));
        EXPECT_EQ(g_aexp.lowpass_len, c.lowpass_len);
        EXPECT_EQ(g_aexp.min_exposure, IMX_EXPOSURE_MIN) << "refreshed from the sensor";
        EXPECT_EQ(settings_mirror(), "");
        EXPECT_TRUE(written().empty()) << describe(written());
        EXPECT_TRUE(sent_names().empty()) << "nothing goes to Linux";
    }
    // Only a token that is not a number fails it, before any argument counts.
    for (const char* line : {"aec abc", "aec 0 1200 x", "aec 1 1000 10 50 8000 250 0 10000 20000 1.5"}) {
        SCOPED_TRACE(line);
        factory_aec();
        // The query is run before and after the refused line, so an argument that was taken before
        // the bad token was noticed would show. In "aec 0 1200 x" the first two values are good
        // and must still have no effect.
        const std::string before = run("aec");
        std::string reply;
        EXPECT_TRUE(no_effect(line, &reply));
        EXPECT_EQ(reply, FAIL);
        EXPECT_EQ(run("aec"), before);
        EXPECT_EQ(g_aexp.min_exposure, 77u) << "not even refreshed";
    }
}

TEST_F(WhiteBalanceCommands, AecModeAboveTwoIsPlainOnAndStartsNoCalibration)
{
    // Switching off first makes the next step meaningful: the enable flag has to go from 0 to 1,
    // which could not be seen from the factory state, where it is 1 already.
    EXPECT_EQ(run("aec 0"), OK);
    EXPECT_EQ(g_system_settings.ae_enable, 0u);
    EXPECT_EQ(run("aec 3 1100"), OK);
    EXPECT_EQ(g_aexp.mode, 1u);
    EXPECT_EQ(g_system_settings.ae_enable, 1u);
    EXPECT_EQ(run("aec"), reply_of("aec 1 1100 10 50 8000 250 0 10000 20000 0"));
    // mode 2 asks for an iris calibration at the next evaluation, which then
    // runs on as mode 1 (no iris fitted: nothing to calibrate)
    EXPECT_EQ(run("aec 2"), OK);
    EXPECT_EQ(g_aexp.mode, 2u);
    // The change from mode 2 to mode 1 happens in the evaluation and not in the command, so frames
    // have to pass. The loop ends at the first change and gives up after 200 frames, when the
    // check below fails.
    for (int k = 0; k < 200 && g_aexp.mode == 2; ++k)
        ASSERT_TRUE(step_frames(1));
    EXPECT_EQ(g_aexp.mode, 1u);
}

TEST_F(WhiteBalanceCommands, AecQueryIsNotCutAndReplays)
{
    EXPECT_EQ(run("aec"), reply_of("aec 1 1000 10 50 8000 250 0 10000 20000 0"));
    EXPECT_EQ(run("aec ?"), reply_of("aec 1 1000 10 50 8000 250 0 10000 20000 0"));
    // more arguments than the row takes: the query form
    EXPECT_EQ(run("aec 1 2 3 4 5 6 7 8 9 10 11"), reply_of("aec 1 1000 10 50 8000 250 0 10000 20000 0"));

    // widest values (as a settings file could hold them) come out whole
    g_aexp.setpoint = g_aexp.tolerance = g_aexp.gain_weight = g_aexp.time_weight = 4294967295u;
    g_aexp.iris_weight = g_aexp.max_time = g_aexp.gain_limit = 4294967295u;
    g_aexp.lowpass_len = 4294967295u;
    // Interval 1 together with a nonzero iris weight means factor 9. The query divides the filter
    // length by it and drops the fraction, so 4294967295 is printed as 477218588.
    g_aexp.interval = 1;
    EXPECT_EQ(run("aec"), reply_of("aec 1 4294967295 477218588 4294967295 4294967295 4294967295 4294967295 "
                                   "4294967295 4294967295 0"));

    // a changed set of values replays through its own query line
    factory_aec();
    // Every value lies inside its limits, so the line must come back unchanged. The iris weight of
    // 260 selects factor 9, the speed 7 is held as 63, and the query has to divide by 9 again to
    // print 7.
    EXPECT_EQ(run("aec 0 2000 7 80 300 400 260 6000 40000 1"), OK);
    const std::vector<std::string> lines = query_lines("aec");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "aec 0 2000 7 80 300 400 260 6000 40000 1");
    // Kept before the reset on the next line. Without that reset the replay would run on values
    // that are already set and would pass even if the line did nothing.
    const std::vector<uint8_t> changed = settings().system;
    factory_aec();
    EXPECT_EQ(run(lines[0]), OK);
    EXPECT_EQ(query_lines("aec"), lines);
    EXPECT_EQ(settings().system, changed);
    EXPECT_EQ(settings_mirror(), "");
}

// The index must be 1..25 and the weight 1..25 after it is cut to 8 bits: 259 becomes 3 and is
// taken, while 256 becomes 0 and is refused. The index is not cut down in this way, since
// 4294967299, which is 3 in 32 bits, is refused as well.
TEST_F(WhiteBalanceCommands, AecWeights)
{
    struct weight_case {
        const char* line;
        const char* reply;
        // Doubles as the switch between the two kinds of case: 0 sends the line through
        // no_effect(), which suits both the refused lines and the queries, as neither may change
        // anything.
        int zone;       // 1..25 changed to weight, 0 none
        uint8_t weight;
    };
    const weight_case cases[] = {
        {"aec_weight 0 5", "\r\nFAIL\r\n", 0, 0},
        {"aec_weight 26 5", "\r\nFAIL\r\n", 0, 0},
        {"aec_weight -3 5", "\r\nFAIL\r\n", 0, 0},
        {"aec_weight 4294967299 5", "\r\nFAIL\r\n", 0, 0},
        {"aec_weight 3 0", "\r\nFAIL\r\n", 0, 0},
        {"aec_weight 3 26", "\r\nFAIL\r\n", 0, 0},
        {"aec_weight 3 256", "\r\nFAIL\r\n", 0, 0},
        {"aec_weight 3 -1", "\r\nFAIL\r\n", 0, 0},
        {"aec_weight 26", "\r\nFAIL\r\n", 0, 0},
        {"aec_weight 3", "\r\naec_weight 3 1\r\nOK\r\n", 0, 0},
        {"aec_weight 25", "\r\naec_weight 25 1\r\nOK\r\n", 0, 0},
        {"aec_w 7", "\r\naec_weight 7 1\r\nOK\r\n", 0, 0},
        {"aec_weight 3 7", "\r\nOK\r\n", 3, 7},
        {"aec_weight 1 25", "\r\nOK\r\n", 1, 25},
        {"aec_weight 25 1", "\r\nOK\r\n", 25, 1},
        {"aec_weight 12 259", "\r\nOK\r\n", 12, 3},   // the low 8 bits
    };
    for (const weight_case& c : cases) {
        SCOPED_TRACE(c.line);
        factory_aec();
        std::string reply;
        if (c.zone == 0) {
            EXPECT_TRUE(no_effect(c.line, &reply));
            EXPECT_EQ(reply, c.reply);
            continue;
        }
        const settings_bytes before = settings();
        EXPECT_EQ(run(c.line), c.reply);
        // Zones are numbered from 1 on the command line and from 0 in the arrays, so zone 25 is
        // element 24, the last one.
        EXPECT_EQ(g_aexp.zone_weight[c.zone - 1], c.weight);
        EXPECT_EQ(g_system_settings.ae_zone_weight[c.zone - 1], c.weight);
        EXPECT_EQ(settings_mirror(), "");
        // Weights belong to the system part of the settings. The chain and critical parts must
        // stay as they were, byte for byte.
        EXPECT_TRUE(before.chain == settings().chain && before.critical == settings().critical);
    }
}

// Zone i gets weight 26 - i, so zone 1 has 25 and zone 25 has 1. All 25 weights differ, and a
// listing or a replay that swapped or shifted zones could not match.
TEST_F(WhiteBalanceCommands, AecWeightListingReplaysLineByLine)
{
    for (int i = 1; i <= 25; ++i)
        ASSERT_EQ(run("aec_weight " + std::to_string(i) + " " + std::to_string(26 - i)), OK);
    std::string expected = "\r\n";
    for (int i = 1; i <= 25; ++i)
        expected += "aec_weight " + std::to_string(i) + " " + std::to_string(26 - i) + "\r\n";
    expected += "OK\r\n";
    EXPECT_EQ(run("aec_weight"), expected);
    EXPECT_EQ(run("aec_weight ?"), expected);

    const std::vector<std::string> lines = query_lines("aec_weight");
    ASSERT_EQ(lines.size(), 25u);
    // Puts the weights back to their factory value of 1, so the listing compared below can only
    // come from the replayed lines.
    factory_aec();
    for (const std::string& l : lines)
        EXPECT_EQ(run(l), OK) << l;
    EXPECT_EQ(run("aec_weight"), expected);
    EXPECT_EQ(settings_mirror(), "");
}

TEST_F(WhiteBalanceCommands, StatAePrintsTheStatisticsOnOneLine)
{
    // Waits for the first evaluation, recognised by a nonzero target. Before that the listing
    // could consist of zeros, and mixed-up columns would go unnoticed.
    for (int k = 0; k < 200 && g_aexp.target == 0; ++k)
        ASSERT_TRUE(step_frames(1));
    const aexp_ctx& a = g_aexp;
    // Captures the context by reference and reads it at each call. The same lambda therefore gives
    // the expected text for the measured values and later for the widest ones.
    auto line = [&a]() {
        const uint32_t v[15] = {a.backlight_weight, a.deviation,        a.target,          a.mean,
                                a.lower_avg,        a.hist_level,       a.bin_count,       a.bin_sum,
                                a.max_exposure_product, a.loop_exposure, a.exposure_target, a.applied_exposure,
                                a.applied_gain,     a.applied_time,     a.aperture};
        // Fifteen values of ten digits, each followed by a space, make 165 characters, and with
        // the name in front 173. That is more than twice what one print can emit, so the reply has
        // to be printed in pieces.
        return "\r\nstat_ae " + u32s(v, 15) + " \r\nOK\r\n";
    };
    EXPECT_NE(a.target, 0u) << "auto exposure evaluated";
    EXPECT_EQ(run("stat_ae"), line());
    // the widest values are not cut by the print buffer
    frame_clock(false);
    for (uint32_t* f : {&g_aexp.backlight_weight, &g_aexp.deviation, &g_aexp.target, &g_aexp.mean,
                        &g_aexp.lower_avg, &g_aexp.hist_level, &g_aexp.bin_count, &g_aexp.bin_sum,
                        &g_aexp.max_exposure_product, &g_aexp.loop_exposure, &g_aexp.exposure_target,
                        &g_aexp.applied_exposure, &g_aexp.applied_gain, &g_aexp.applied_time, &g_aexp.aperture})
        *f = 4294967295u;
    EXPECT_EQ(run("stat_ae"), line());
    // no query function: its query form fails
    EXPECT_EQ(run("stat_ae ?"), FAIL);
    // The row allows the name alone, so an argument is one too many and leads to the query form,
    // which this command lacks.
    EXPECT_EQ(run("stat_ae 1"), FAIL);
}

// The mode is cut to its low bits before it is checked: 65537 is 65536 + 1 and acts as mode 1. A
// value of 6 passes as a number but switches the histogram off, while text and negative numbers
// are refused without any effect.
TEST_F(WhiteBalanceCommands, StatHistProgramsTheHistogramOfTheLiveChain)
{
    const uint32_t isp = CHAIN_ISP_BASE[0];
    struct hist_case {
        const char* line;
        uint32_t mode;
    };
    const hist_case cases[] = {
        {"stat_hist 3", 3}, {"stat_hist 0", 0}, {"stat_hist 65537", 1}, {"stat_hist 6", 0},
        {"stat_hist 5", 5},
    };
    for (const hist_case& c : cases) {
        SCOPED_TRACE(c.line);
        const settings_bytes before = settings();
        EXPECT_EQ(run(c.line), OK);
        // The mode occupies the lowest three bits of the register. The mask keeps its other bits
        // out of the comparison.
        EXPECT_EQ(reg(isp + ISP_HIST_PROPERTIES) & 0x7u, c.mode);
        // The histogram's interrupt has to follow its mode: enabled while a mode runs, disabled
        // again with mode 0.
        EXPECT_EQ((reg(isp + ISP_IMSC) >> ISP_EVENT_HIST_DONE) & 1u, c.mode != 0 ? 1u : 0u);
        if (c.mode != 0) {
            // the 1916 x 1076 window of the 1080-line mode, 5 x 5 cells
            EXPECT_EQ(reg(isp + ISP_HIST_H_OFFSET), 2u);
            // Integer division drops the remainder, so the cells are 383 wide and 215 high. Five
            // of them cover 1915 x 1075 and stay inside the window.
            EXPECT_EQ(reg(isp + ISP_HIST_CELL_WIDTH), 1916u / 5);
            EXPECT_EQ(reg(isp + ISP_HIST_CELL_HEIGHT), 1076u / 5);
        }
        // The mode goes to the ISP only. Nothing of it is stored in the settings.
        EXPECT_EQ(settings(), before);
    }
    for (const char* line : {"stat_hist x", "stat_hist -1"}) {
        std::string reply;
        EXPECT_TRUE(no_effect(line, &reply));
        EXPECT_EQ(reply, FAIL) << line;
    }
}

TEST_F(WhiteBalanceCommands, StatHistQueryLeadsWithZeroAndPrintsTheBins)
{
    EXPECT_EQ(run("stat_hist 3"), OK);
    // Lets some frames pass with the histogram running, then stops the clock, so the bins copied
    // for the expected text are still the ones the command prints.
    ASSERT_TRUE(step_frames(4));
    frame_clock(false);
    // the leading column stays 0 whatever mode runs
    const std::string bins = u32s(g_aexp.histogram, 16);
    EXPECT_EQ(run("stat_hist"), reply_of("stat_hist 0 " + bins + " "));
    EXPECT_EQ(run("stat_hist ?"), reply_of("stat_hist 0 " + bins + " "));
    for (uint32_t& b : g_aexp.histogram)
        b = 4294967295u;
    EXPECT_EQ(run("stat_hist"), reply_of("stat_hist 0 " + u32s(g_aexp.histogram, 16) + " "));
}

// The argument works as two bits of meaning: 1 and 2 start the measurement with type 0 and type 1,
// while 0 and 3 stop it. 65538 is 65536 + 2 and acts as 2.
TEST_F(WhiteBalanceCommands, StatExpProgramsTheExposureMeansAndPrintsThem)
{
    const uint32_t isp = CHAIN_ISP_BASE[0];
    struct exp_case {
        const char* line;
        uint32_t start, stopped, type;
    };
    const exp_case cases[] = {
        {"stat_exp 0", 0, 1, 0}, {"stat_exp 1", 1, 0, 0}, {"stat_exp 2", 1, 0, 1},
        {"stat_exp 3", 0, 1, 1}, {"stat_exp 65538", 1, 0, 1},
    };
    for (const exp_case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.line), OK);
        const uint32_t control = reg(isp + ISP_EXP_CONTROL);
        // Bit 0 starts the measurement and bit 1 stops it, and exactly one of them is expected
        // after each command. The type is in bit 31 and is compared only for a started
        // measurement.
        EXPECT_EQ(control & 1u, c.start);
        EXPECT_EQ((control >> 1) & 1u, c.stopped);
        if (c.start) {
            EXPECT_EQ(control >> 31, c.type);
        }
        EXPECT_EQ((reg(isp + ISP_IMSC) >> ISP_EVENT_EXPOSURE_DONE) & 1u, c.start);
    }
    EXPECT_EQ(run("stat_exp 2"), OK);
    // Element 12 is the middle one of the 25 zones. Waiting for it to become nonzero makes sure
    // that real means are printed before the widest values are planted.
    for (int k = 0; k < 200 && g_aexp.zone_means[12] == 0; ++k)
        ASSERT_TRUE(step_frames(1));
    frame_clock(false);
    EXPECT_NE(g_aexp.zone_means[12], 0u) << "the grey scene measured";
    EXPECT_EQ(run("stat_exp"), reply_of("stat_exp 0 " + u32s(g_aexp.zone_means, 25) + " "));
    for (uint32_t& m : g_aexp.zone_means)
        m = 4294967295u;
    EXPECT_EQ(run("stat_exp"), reply_of("stat_exp 0 " + u32s(g_aexp.zone_means, 25) + " "));
}

// A motor-drive lens with its iris homed, set up as a settings load does.
class AecIrisCommands : public WhiteBalanceCommands {
protected:
    uint16_t speed_reg_ = 0;

    void SetUp() override
    {
        WhiteBalanceCommands::SetUp();
        // The lens model has to be attached before the driver is set up, as the setup and the
        // homing that follow talk to it.
        md_lens_model_attach();
        md_lens_model_set_homing_ms(100);
        ASSERT_EQ(lens_driver_setup_device(&g_lens_driver_state), 0);
        ASSERT_EQ(sys_access_get_lens_driver_settings(&g_lens_driver_state), 0);
        ASSERT_EQ(sys_access_lens_driver_init(SYS_DEV_LENS_DRIVER), 0);
        // Homing takes virtual time, so the clock is moved in steps of 1 ms until the driver
        // reports the iris as active, for at most 3 seconds.
        for (int k = 0; k < 3000 && !sys_access_get_lens_driver_iris_active(); ++k)
            advance_ms(1);
        ASSERT_TRUE(sys_access_get_lens_driver_iris_active());
        ASSERT_NE(g_lens_driver_state.iris_motor, 0);
        // Auto exposure, once it has the iris, sets iris speeds of its own
        // at every frame: the frames stop so that the lens's speed is the
        // one this test gives.
        frame_clock(false);
        // Motors are numbered from 1 and their speed registers lie 8 apart: motor 1 is at 0x0640,
        // motor 2 at 0x0648. A motor number of 0 would give an address below the first register,
        // hence the check above.
        speed_reg_ = static_cast<uint16_t>(0x0640 + 8 * (g_lens_driver_state.iris_motor - 1));
        lens_speed(40);
    }
    void TearDown() override
    {
        // The model is detached before the base class takes the camera down, the reverse of the
        // order in SetUp.
        md_lens_model_detach();
        WhiteBalanceCommands::TearDown();
    }

    // The iris speed as the lens has it (the controller counts 0..1000).
    void lens_speed(uint16_t speed)
    {
        g_lens_driver_state.iris.speed = speed;
        ASSERT_EQ(sys_access_set_lens_driver_settings(&g_lens_driver_state), 0);
        // The driver's speed is a tenth of the controller's count, so 40 must appear in the
        // register as 400.
        ASSERT_EQ(md_lens_model_reg(speed_reg_), speed * 10);
        // The writes made here are dropped, so a later look at the list sees only those that the
        // command under test caused.
        md_lens_model_clear_writes();
    }
};

// Follows the iris through a full round. A weight going from 0 to 300 saves the lens speed of 40
// and sets fine_iris, and going back to 0 restores that speed and clears the flag. The evaluation
// interval goes from 3 to 1 and back with it.
TEST_F(AecIrisCommands, IrisWeightTakesTheIrisAndZeroGivesItBack)
{
    lens_driver_state& lens = g_lens_driver_state;
    EXPECT_EQ(run("aec 1 1000 10 50 8000 250 300"), OK);
    EXPECT_EQ(lens.fine_iris, 1);
    EXPECT_EQ(g_aexp.stored_iris_speed, 40);
    EXPECT_FALSE(md_lens_model_writes().empty()) << "the lens record went to the lens";
    EXPECT_EQ(g_aexp.iris_weight, 300u);
    EXPECT_EQ(g_aexp.interval, 1u);

    // auto exposure drives the iris at speeds of its own; giving the iris
    // back restores the lens's speed
    lens_speed(90);
    EXPECT_EQ(run("aec 1 1000 10 50 8000 250 0"), OK);
    EXPECT_EQ(lens.fine_iris, 0);
    EXPECT_EQ(lens.iris.speed, 40);
    EXPECT_EQ(md_lens_model_reg(speed_reg_), 400);
    EXPECT_EQ(g_aexp.iris_weight, 0u);
    EXPECT_EQ(g_aexp.interval, 3u);
    EXPECT_EQ(settings_mirror(), "");

    // a weight given while the iris is already taken sends nothing
    EXPECT_EQ(run("aec 1 1000 10 50 8000 250 300"), OK);
    md_lens_model_clear_writes();
    EXPECT_EQ(run("aec 1 1000 10 50 8000 250 500"), OK);
    EXPECT_TRUE(md_lens_model_writes().empty());
    EXPECT_EQ(g_aexp.iris_weight, 500u);
}

// Switching off returns the iris just as a zero weight does, but keeps the weight of 300. The
// speed of 90 is planted so that the register reading 400 afterwards proves the restore.
TEST_F(AecIrisCommands, SwitchingOffGivesTheIrisBackOnce)
{
    lens_driver_state& lens = g_lens_driver_state;
    EXPECT_EQ(run("aec 1 1000 10 50 8000 250 300"), OK);
    lens_speed(90);
    EXPECT_EQ(run("aec 0"), OK);
    EXPECT_EQ(lens.fine_iris, 0);
    EXPECT_EQ(md_lens_model_reg(speed_reg_), 400);
    EXPECT_EQ(g_aexp.iris_weight, 300u) << "kept for the next time on";
    EXPECT_EQ(g_system_settings.ae_enable, 0u);
    // Clearing the list separates the two commands: the first one may write to the lens, the
    // second one must not.
    md_lens_model_clear_writes();
    EXPECT_EQ(run("aec 0"), OK);
    EXPECT_TRUE(md_lens_model_writes().empty()) << "already off";
    // on again with the stored weight: the iris is taken again
    EXPECT_EQ(run("aec 1"), OK);
    EXPECT_EQ(lens.fine_iris, 0) << "the stored weight was not 0: no take-over";
}

// ---- white balance ----

TEST_F(WhiteBalanceCommands, StatRgbPrintsTheSelectedChainsMeans)
{
    // the first results come once the measurement's frames and skips passed
    for (int k = 0; k < 200 && !(measured(0) && measured(1)); ++k)
        ASSERT_TRUE(step_frames(1));
    // Stops new measurements, so the result copied below and the one the command prints are the
    // same.
    frame_clock(false);
    for (uint32_t n = 0; n < 2; ++n) {
        select_chain(n);
        isp_wb_result r;
        memcpy(&r, g_chain[n].wb_meas, sizeof r);
        EXPECT_NE(r.green_mean, 0) << "chain " << n << " measured";
        EXPECT_EQ(run("stat_rgb"), reply_of("stat_rgb " + std::to_string(r.red_mean) + " " +
                                            std::to_string(r.green_mean) + " " + std::to_string(r.blue_mean)));
    }
    // red, green and blue from their places in the result
    select_chain(1);
    isp_wb_result r{};
    // The three means are far apart, so two fields read in the wrong order would show in the
    // reply.
    r.red_mean = 4080;
    r.green_mean = 16;
    r.blue_mean = 65535;
    memcpy(g_chain[1].wb_meas, &r, sizeof r);
    EXPECT_EQ(run("stat_rgb"), reply_of("stat_rgb 4080 16 65535"));
    EXPECT_EQ(run("stat_rgb ?"), FAIL);
}

// Checks that a preset reaches the settings and the hardware, and that the two chains treat it
// differently: the live chain takes the profile's gains, while the playback chain notes the
// profile but runs at the neutral 256. A profile of -1 is stored and writes nothing.
TEST_F(WhiteBalanceCommands, WbPresetAppliesTheProfileToTheSelectedChain)
{
    const color_profile* p2 = profile(2);
    ASSERT_NE(p2, nullptr);
    EXPECT_EQ(run("wb_preset 2"), OK);
    EXPECT_EQ(g_chain_settings[0].color_profile, 2);
    EXPECT_EQ(g_chain_settings[0].wb_gain_red, p2->gains[0]);
    EXPECT_EQ(g_chain_settings[0].wb_gain_blue, p2->gains[2]);
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(hw_gain(0, c), p2->gains[c]);
    EXPECT_EQ(g_chain_settings[1].color_profile, IMX_DEFAULT_PROFILE) << "unlinked: chain 0 only";

    // the playback chain takes the profile with neutral gains
    select_chain(1);
    EXPECT_EQ(run("wb_preset 65539"), OK);   // 16 bits: 3
    EXPECT_EQ(g_chain_settings[1].color_profile, 3);
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(hw_gain(1, c), 256);
    EXPECT_EQ(g_chain_settings[0].color_profile, 2);

    // a user matrix: no profile in force, nothing written
    clear_log();
    EXPECT_EQ(run("wb_preset -1"), OK);
    EXPECT_EQ(g_chain_settings[1].color_profile, -1);
    EXPECT_TRUE(written().empty());

    // refused: a profile the sensor does not have
    select_chain(0);
    for (const char* line : {"wb_preset 10", "wb_preset 32767", "wb_preset 1 2 3"}) {
        std::string reply;
        EXPECT_TRUE(no_effect(line, &reply)) << line;
        // This line has one argument more than the row takes, so its reply is left unchecked. Only
        // the lack of any effect is required of it.
        if (std::string(line) != "wb_preset 1 2 3") {
            EXPECT_EQ(reply, FAIL) << line;
        }
    }
}

TEST_F(WhiteBalanceCommands, WbPresetActsOnBothChainsWhenLinked)
{
    const color_profile* p4 = profile(4);
    ASSERT_NE(p4, nullptr);
    // Runs once from each selected chain, because a linked command visits both chains and must
    // leave the selection as it found it. Which chain is selected must make no difference to the
    // result.
    for (uint32_t selected = 0; selected < 2; ++selected) {
        SCOPED_TRACE(selected);
        link_chains(true);
        select_chain(selected);
        EXPECT_EQ(run("wb_preset 4"), OK);
        EXPECT_EQ(g_chain_index, selected);
        EXPECT_EQ(g_chain_settings[0].color_profile, 4);
        EXPECT_EQ(g_chain_settings[1].color_profile, 4);
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(hw_gain(0, c), p4->gains[c]);
            EXPECT_EQ(hw_gain(1, c), 256);
        }
        // a refused profile fails on the first run and changes neither
        std::string reply;
        EXPECT_TRUE(no_effect("wb_preset 12", &reply));
        EXPECT_EQ(reply, FAIL);
        EXPECT_EQ(g_chain_index, selected);
        // Moves both chains away from profile 4, so the next pass has a real change to show. It
        // also leaves chain 1 on profile 6, which the unlinked check after the loop expects to
        // find untouched.
        EXPECT_EQ(run("wb_preset 6"), OK);
    }
    link_chains(false);
    select_chain(0);
    EXPECT_EQ(run("wb_preset 1"), OK);
    EXPECT_EQ(g_chain_settings[0].color_profile, 1);
    EXPECT_EQ(g_chain_settings[1].color_profile, 6);
}

TEST_F(WhiteBalanceCommands, WbPresetQueryListsTheProfiles)
{
    std::string expected = "\r\n";
    for (int i = 0; i < IMX_NUM_PROFILES; ++i) {
        const color_profile* p = profile(i);
        expected += std::to_string(p->id) + "= " + p->name + "(" + std::to_string(p->temperature) + "K)\r\n";
    }
    expected += "OK\r\n";
    EXPECT_EQ(run("wb_preset"), expected);
    // The expected text is built from the same profile table the command lists, so a wrong table
    // would still match. This fixed line ties one entry to known values.
    EXPECT_NE(expected.find("\r\n6= D65(6500K)\r\n"), std::string::npos);
    EXPECT_EQ(run("wb_preset ?"), expected);
}

// The speed is cut to 8 bits and must then be 0..2: 258 becomes 2 and is taken, while 3 and 255
// are refused. Each chain has its own speed, and the query reports that of the selected chain.
TEST_F(WhiteBalanceCommands, AwbSpeed)
{
    struct speed_case {
        uint32_t chain;
        const char* line;
        const char* reply;
        int stored;     // -1: refused with no effect
    };
    const speed_case cases[] = {
        {0, "awb_speed 2", "\r\nOK\r\n", 2},
        {0, "awb_speed 0", "\r\nOK\r\n", 0},
        {1, "awb_speed 1", "\r\nOK\r\n", 1},
        {0, "awb_speed 258", "\r\nOK\r\n", 2},
        {0, "awb_speed 3", "\r\nFAIL\r\n", -1},
        {1, "awb_speed -1", "\r\nFAIL\r\n", -1},
        {0, "awb_speed 255", "\r\nFAIL\r\n", -1},
    };
    for (const speed_case& c : cases) {
        SCOPED_TRACE(c.line);
        select_chain(c.chain);
        if (c.stored < 0) {
            std::string reply;
            EXPECT_TRUE(no_effect(c.line, &reply));
            EXPECT_EQ(reply, c.reply);
            continue;
        }
        // Read before the command, so the check that follows shows that the chain not selected
        // kept its speed.
        const uint8_t other = g_chain_settings[1 - c.chain].awb_speed;
        EXPECT_EQ(run(c.line), c.reply);
        EXPECT_EQ(g_chain_settings[c.chain].awb_speed, c.stored);
        EXPECT_EQ(g_chain_settings[1 - c.chain].awb_speed, other);
        EXPECT_EQ(run("awb_speed"), reply_of("awb_speed " + std::to_string(c.stored)));
    }
}

TEST_F(WhiteBalanceCommands, AwbOffKeepsTheGainsOnRestartsFromThePreset)
{
    // With frames running, continuous white balance could move the gains on its own and hide what
    // the commands do to them.
    frame_clock(false);
    // A reference, so the checks after each command see the live settings and not an old copy.
    chain_settings& live = g_chain_settings[0];
    ASSERT_EQ(live.awb_enable, 1) << "factory: continuous on the live chain";
    EXPECT_EQ(run("awb"), reply_of("awb 1"));
    std::string reply;
    EXPECT_TRUE(no_effect("awb 1", &reply)) << "already on";
    EXPECT_EQ(reply, OK);
    EXPECT_TRUE(no_effect("awb 257", &reply)) << "low 8 bits: 1";
    EXPECT_TRUE(no_effect("awb 2", &reply));
    EXPECT_EQ(reply, FAIL);

    // off: only the switches; the gains stay in the ISP and the settings
    const uint16_t red = live.wb_gain_red;
    clear_log();
    EXPECT_EQ(run("awb 0"), OK);
    EXPECT_EQ(live.awb_enable, 0);
    EXPECT_EQ(g_chain[0].awb_enable, 0);
    EXPECT_EQ(live.wb_gain_red, red);
    EXPECT_TRUE(written().empty());
    EXPECT_EQ(run("awb"), reply_of("awb 0"));

    // on again from the half's profile's preset gains
    live.color_profile = 2;
    // Gains of 300 and a started flag of 1 are planted by hand. Both must be replaced when white
    // balance is switched on, so leftovers from before the switch cannot pass for a restart.
    live.wb_gain_red = live.wb_gain_green = live.wb_gain_blue = 300;
    g_chain[0].awb_started = 1;
    const color_profile* p2 = profile(2);
    EXPECT_EQ(run("awb 1"), OK);
    EXPECT_EQ(live.awb_enable, 1);
    EXPECT_EQ(g_chain[0].awb_enable, 1);
    EXPECT_EQ(g_chain[0].awb_started, 0);
    EXPECT_EQ(live.wb_gain_red, p2->gains[0]);
    EXPECT_EQ(live.wb_gain_green, p2->gains[1]);
    EXPECT_EQ(live.wb_gain_blue, p2->gains[2]);
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(hw_gain(0, c), p2->gains[c]);

    // a user matrix (no profile) starts from the sensor's default profile
    EXPECT_EQ(run("awb 0"), OK);
    live.color_profile = -1;
    const color_profile* d = profile(IMX_DEFAULT_PROFILE);
    EXPECT_EQ(run("awb 1"), OK);
    EXPECT_EQ(live.wb_gain_red, d->gains[0]);
    EXPECT_EQ(live.wb_gain_blue, d->gains[2]);
    // The default profile only supplies the starting gains. The stored choice stays -1, so the
    // user matrix remains selected.
    EXPECT_EQ(live.color_profile, -1);
}

TEST_F(WhiteBalanceCommands, AwbOnThePlaybackChainStartsFromNeutral)
{
    frame_clock(false);
    select_chain(1);
    chain_settings& play = g_chain_settings[1];
    ASSERT_EQ(play.awb_enable, 0);
    // Three unequal gains away from 256, so the return to neutral is visible in the settings as
    // well as in the hardware.
    play.wb_gain_red = 400;
    play.wb_gain_green = 300;
    play.wb_gain_blue = 500;
    clear_log();
    EXPECT_EQ(run("awb 1"), OK);
    EXPECT_FALSE(written().empty());
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(hw_gain(1, c), 256);
    EXPECT_EQ(play.wb_gain_red, 256);
    EXPECT_EQ(play.wb_gain_blue, 256);
    EXPECT_EQ(play.awb_enable, 1);
    EXPECT_EQ(g_chain[1].awb_enable, 1);
    EXPECT_EQ(g_chain_settings[0].awb_enable, 1);
    EXPECT_EQ(run("awb"), reply_of("awb 1"));
    select_chain(0);
    EXPECT_EQ(run("awb 0"), OK);
    EXPECT_EQ(g_chain_settings[1].awb_enable, 1) << "the other chain keeps its own";
}

// Each of these lines must return without waiting, which the virtual clock shows by standing
// still. The limit is 1000 frames, so 1001 is refused. A line that has nothing to do still answers
// OK, and only a count out of range answers FAIL.
TEST_F(WhiteBalanceCommands, WbRefusesTooManyFramesAndReturnsAtOnceWhileContinuous)
{
    for (const char* line : {"wb 1001", "wb 65535", "wb -1"}) {
        std::string reply;
        const uint64_t t0 = now_ms();
        EXPECT_TRUE(no_effect(line, &reply)) << line;
        EXPECT_EQ(reply, FAIL) << line;
        EXPECT_EQ(now_ms(), t0);
    }
    // continuous white balance runs on the live chain: nothing to do
    const uint64_t t0 = now_ms();
    std::string reply;
    EXPECT_TRUE(no_effect("wb 100", &reply));
    EXPECT_EQ(reply, OK);
    EXPECT_EQ(now_ms(), t0);
    // 16 bits: no frames at all
    EXPECT_EQ(run("awb 0"), OK);
    EXPECT_TRUE(no_effect("wb 65536", &reply));
    EXPECT_EQ(reply, OK);
    EXPECT_EQ(now_ms(), t0);
}

TEST_F(WhiteBalanceCommands, WbRunsItsFramesAndPingsTheWatchdogEachSecond)
{
    scene_spec tungsten{};
    ASSERT_TRUE(scene_by_name("tungsten", &tungsten));
    // A scene of another colour gives the white balance something to correct. Without it the gains
    // might stay where they are even though the run worked.
    scene_model_set(0, tungsten);
    EXPECT_EQ(run("awb 0"), OK);
    EXPECT_EQ(run("awb_speed 1"), OK);
    chain_settings& live = g_chain_settings[0];
    const uint16_t before[3] = {live.wb_gain_red, live.wb_gain_green, live.wb_gain_blue};
    // Control step: with white balance off, frames alone must not move the gains, so a later
    // change is due to the wb command.
    ASSERT_TRUE(step_frames(5));
    EXPECT_EQ(live.wb_gain_red, before[0]) << "off: the gains stay";

    const uint64_t t0 = now_ms();
    const uint64_t f0 = frames();
    mark();
    EXPECT_EQ(run("wb 100"), OK);
    const uint64_t t1 = now_ms();
    // 100 frames of the 50-frame mode
    EXPECT_EQ(t1 - t0, 2000u);
    EXPECT_GE(frames() - f0, 99u);
    EXPECT_EQ(pings_between(t0 + 1, t1), (std::vector<uint64_t>{t0 + 1000, t0 + 2000}));
    // back as it was, with the gains the run found
    EXPECT_EQ(g_chain[0].awb_enable, 0);
    EXPECT_EQ(live.awb_enable, 0);
    // The one-shot run has to leave both the switches and the speed as it found them. Only the
    // gains may differ afterwards.
    EXPECT_EQ(live.awb_speed, 1);
    EXPECT_NE(live.wb_gain_blue, before[2]) << "the white balance ran";
    const uint16_t found[3] = {live.wb_gain_red, live.wb_gain_green, live.wb_gain_blue};
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(hw_gain(0, c), found[c]);
    ASSERT_TRUE(step_frames(10));
    EXPECT_EQ(live.wb_gain_blue, found[2]) << "they stay after the run";
    // the default is 200 frames
    const uint64_t t2 = now_ms();
    EXPECT_EQ(run("wb"), OK);
    // 200 frames at 50 a second take 4000 ms, which gives four pings, the last one at the moment
    // the command returns.
    EXPECT_EQ(now_ms() - t2, 4000u);
    EXPECT_EQ(pings_between(t2 + 1, now_ms()).size(), 4u);
}

TEST_F(WhiteBalanceCommands, WbWithoutAFrameTimeLeavesTheSwitchesAsFound)
{
    EXPECT_EQ(run("awb 0"), OK);
    EXPECT_EQ(run("awb_speed 1"), OK);
    g_critical_settings.video_mode = 2;   // no such mode: no frame time
    const uint64_t t0 = now_ms();
    // The failure has to come before any waiting, so the clock stands still, and it must not leave
    // white balance switched on for the run that did not happen.
    EXPECT_EQ(run("wb 10"), FAIL);
    EXPECT_EQ(now_ms(), t0);
    EXPECT_EQ(g_chain[0].awb_enable, 0) << "continuous white balance must not run on";
    EXPECT_EQ(g_chain_settings[0].awb_enable, 0);
    EXPECT_EQ(g_chain_settings[0].awb_speed, 1);
    g_critical_settings.video_mode = DEFAULT_VIDEO_MODE;
}

TEST_F(WhiteBalanceCommands, WbOfAThousandFramesInTheSlowestModePingsEverySecond)
{
    // The slowest video mode: 24 frames a second.
    uint32_t slowest = VMODE_FIRST;
    uint32_t frame_us = 0;
    // Finds the slowest mode by its longest possible exposure, which is the frame time. Searching
    // the whole range keeps the test on the worst case if the set of modes changes.
    for (uint32_t m = VMODE_FIRST; m <= VMODE_LAST; ++m) {
        uint32_t us = 0;
        ASSERT_EQ(get_max_exposure_from_vmode(m, &us), 0);
        if (us > frame_us) {
            frame_us = us;
            slowest = m;
        }
    }
    // One second divided by 24 is 41666.67 microseconds, and the fraction is dropped.
    ASSERT_EQ(frame_us, 41666u);
    // The whole camera reconfigured to it, so the frames come at its rate.
    uint16_t rate = 0;
    uint8_t fps_index = 0;
    ASSERT_EQ(get_framerate_from_vmode(slowest, &rate), 0);
    ASSERT_EQ(get_fps_from_framerate(rate, &fps_index), 0);
    g_critical_settings.video_mode = static_cast<uint8_t>(slowest);
    g_critical_settings.fps_index = fps_index;
    ASSERT_EQ(chain_set_vmode_fps(static_cast<uint8_t>(slowest), fps_index, 0), 0);

    scene_spec tungsten{};
    ASSERT_TRUE(scene_by_name("tungsten", &tungsten));
    scene_model_set(0, tungsten);
    EXPECT_EQ(run("awb 0"), OK);
    const uint16_t blue = g_chain_settings[0].wb_gain_blue;
    // A marker in the first word of the result buffer. If it is gone after the run, measurements
    // were delivered while the command was waiting.
    g_chain[0].wb_meas[0] = 0xFFFFFFFFu;

    const uint64_t t0 = now_ms();
    const uint64_t f0 = frames();
    EXPECT_EQ(run("wb 1000"), OK);
    // the frames the wait was asked for came, at the mode's own rate
    EXPECT_NEAR(static_cast<double>(frames() - f0), 1000.0, 1.0);
    const uint64_t t1 = now_ms();
    // 1000 frames of 41666 microseconds make 41666 ms, the longest wait a single command can ask
    // for.
    EXPECT_EQ(t1 - t0, 1000ull * frame_us / 1000);
    const std::vector<uint64_t> pings = pings_between(t0 + 1, t1);
    // 41 whole seconds give 41 pings and the remaining 666 ms end with one more, which is why the
    // last ping falls exactly on the return time.
    ASSERT_EQ(pings.size(), 42u);
    // Starts at the beginning of the command, so the gap before the first ping is held to the
    // one-second limit too.
    uint64_t last = t0;
    for (uint64_t p : pings) {
        EXPECT_LE(p - last, 1000u);
        last = p;
    }
    EXPECT_EQ(pings.back(), t1);
    EXPECT_NE(g_chain[0].wb_meas[0], 0xFFFFFFFFu) << "measurements arrived during the wait";
    EXPECT_NE(g_chain_settings[0].wb_gain_blue, blue) << "and moved the gains";
    EXPECT_EQ(g_chain[0].awb_enable, 0);
    g_critical_settings.video_mode = DEFAULT_VIDEO_MODE;
}

// Changes four settings, saves the lines their queries print, restarts from factory state and
// sends the lines again. The stored result must equal the one before the restart, which makes the
// query output usable as a backup.
TEST_F(WhiteBalanceCommands, SettingRowsReplayThroughTheirQueries)
{
    EXPECT_EQ(run("aec 1 1500 12 60 4000 500 0 8000 30000 1"), OK);
    EXPECT_EQ(run("aec_weight 13 9"), OK);
    EXPECT_EQ(run("awb_speed 1"), OK);
    EXPECT_EQ(run("awb 0"), OK);
    std::vector<std::string> lines;
    for (const char* q : {"aec", "aec_weight", "awb", "awb_speed"})
        for (const std::string& l : query_lines(q))
            lines.push_back(l);
    // Both the query lines and the settings bytes have to be taken before the restart, which puts
    // the factory values back.
    const settings_bytes changed = settings();
    factory_restart();
    for (const std::string& l : lines)
        EXPECT_EQ(run(l), OK) << l;
    const settings_bytes replayed = settings();
    // Compares the system part as bytes, which covers the aec values and the zone weights. The
    // white-balance switch and speed belong to the chain settings and are checked singly below.
    EXPECT_EQ(replayed.system, changed.system) << settings_difference(changed, replayed);
    EXPECT_EQ(g_chain_settings[0].awb_enable, 0);
    EXPECT_EQ(g_chain_settings[0].awb_speed, 1);
}

}  // namespace
}  // namespace camera_test
