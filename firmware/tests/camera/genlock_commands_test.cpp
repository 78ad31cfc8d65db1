// Genlock commands on the whole camera: the clock-chip models decide the
// lock, the output blocks show sync output and termination, Linux sees each
// reconfiguration and the genlock page.
#include <algorithm>

#include "camera_fixture.h"
#include "command_rows.h"

namespace camera_test {
namespace {

// Drives the genlock console lines through the whole camera and checks the reply, the stored
// values, the output registers and the records sent to Linux. A test first names a reference
// signal and may script the PLL models, then runs a line; the status the models reach decides
// between OK and the lock error. Model scripts, reference and stored genlock values carry over
// from one line to the next, so the order of lines inside a test matters. Counts of PLL
// programmings and the record names since mark() show whether a line reconfigured the pipeline or
// just stored a value.
constexpr uint32_t LIVE_OUT = 0x80540000u;
constexpr uint32_t PLAYBACK_OUT = 0x805a0000u;
constexpr uint32_t MONITOR_OUT = 0x80600000u;
constexpr uint32_t OUT_GENLOCK_ENABLE = 0x13cu;
const std::string OK = "\r\nOK\r\n";
const std::string FAIL = "\r\nFAIL\r\n";
const std::string LOCK_FAIL = "\r\nERROR: gen-lock error\r\nFAIL\r\n";

// Revision 1 boards have the sync output at 0x140 and the termination at
// 0x144; revision 2 boards the other way round.
uint32_t termination_reg()
{
    return revision_hw() == 1 ? 0x144u : 0x140u;
}
uint32_t sync_output_reg()
{
    return revision_hw() == 1 ? 0x140u : 0x144u;
}

// The five stored genlock settings as one value, so that a test can compare them in one step and a
// change to a setting the line should leave alone shows up too.
struct genlock_values {
    uint8_t mode;
    int16_t v;
    int16_t h;
    uint8_t term;
    uint16_t lol;
    bool operator==(const genlock_values& o) const
    {
        return mode == o.mode && v == o.v && h == o.h && term == o.term && lol == o.lol;
    }
};
std::ostream& operator<<(std::ostream& os, const genlock_values& g)
{
    // The 8-bit members are cast to int because a stream prints a uint8_t as a character, which
    // would make a mode of 0 invisible in a failure message.
    return os << "{mode " << int(g.mode) << ", offsets " << g.v << " " << g.h << ", term " << int(g.term)
              << ", lol " << g.lol << "}";
}

genlock_values stored()
{
    const system_settings& s = g_system_settings;
    return {s.genlock_mode, s.genlock_offset_v, s.genlock_offset_h, s.genlock_term, s.genlock_lol_filter};
}

class GenlockCommands : public CameraTest {
protected:
    // A reconfiguration stops the video buffers first, sends their configuration somewhere in
    // between and starts them last. The empty check comes first because front() and back() must
    // not be called on an empty vector.
    bool reconfigured()
    {
        const auto names = sent_names();
        return !names.empty() && names.front() == "RPMSG_VBUF_STOP" &&
               std::find(names.begin(), names.end(), "RPMSG_VBUF_CONFIG") != names.end() &&
               names.back() == "RPMSG_VBUF_START";
    }
    // The last text Linux was asked to show on the genlock page since the mark.
    std::string genlock_page()
    {
        // Stays empty when no genlock page was sent. Each later page record overwrites the text,
        // so the last one wins.
        std::string text;
        for (const linkpeer::Record& r : sent())
            if (r.name == "RPMSG_DISPLAY") {
                const std::vector<uint8_t> p = payload_of(r);
                // The first payload byte names the page and the text follows it. The length search
                // is limited to the remaining p.size() - 1 bytes, so a text without a terminator
                // ends with the payload.
                if (!p.empty() && p[0] == wire::display_record::PAGE_GENLOCK)
                    text.assign(reinterpret_cast<const char*>(p.data() + 1),
                                strnlen(reinterpret_cast<const char*>(p.data() + 1), p.size() - 1));
            }
        return text;
    }
    static void reset_scripts()
    {
        genlock_pll_model_script() = genlock_pll_script{};
        video_pll_model_script() = video_pll_script{};
    }
    static void reference(const char* name)
    {
        uint32_t word = 0;
        // ASSERT_EQ leaves this helper alone, not the calling test. After a name that can't be
        // parsed the old reference stays in force and the test goes on with a recorded failure.
        ASSERT_EQ(genlock_ref_model_parse(name, &word), 0) << name;
        genlock_ref_model_set_word(word);
    }
};

TEST(GenlockRows, EveryRowIsInTheLinkedTable)
{
    constexpr uint16_t QNS = CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING;
    expect_rows({
        {"genlock", 2, 2, QNS, 0, true, true, "<mode> - set gen-lock mode\n"},
        {"genlock_offset", 3, 2, QNS, 0, true, true,
         "<v_offset> <h_offset> - set vertical and horizontal gen-lock offsets\n"},
        {"genlock_term", 2, 2, QNS, 0, true, true, "<enable> - enable (1) / disable (0) termination\n"},
        {"genlock_lol_filter", 2, 2, QNS, 0, true, true, "<time_ms> - set genlock lol glitch filter time in ms\n"},
        {"genlock_status", 1, 1, 0, 0, true, false, "- genlock status\n"},
    });
}

// Genlock off: values are checked, then stored; nothing is reprogrammed
// but the termination, which switches at once.
TEST_F(GenlockCommands, SettersCheckThenStoreWithGenlockOff)
{
    const uint32_t t = termination_reg();
    struct step {
        const char* line;
        std::string reply;
        bool refused;
        genlock_values after;
        accesses writes;
    };
    // The steps build on each other: each one starts from the values the one before it stored.
    // Numbers are cut to the setting's width before the check, so 61441 becomes 61441 - 65536 =
    // -4095 and a filter time of 65636 becomes 100, while mode 259 becomes 3 and is refused. A
    // lone vertical offset sets the horizontal one to 0.
    const std::vector<step> steps = {
        {"genlock_offset -4095 4095", OK, false, {0, -4095, 4095, 0, 200}, {}},
        {"genlock_offset", "\r\ngenlock_offset -4095 4095\r\nOK\r\n", false, {0, -4095, 4095, 0, 200}, {}},
        {"genlock_offset 4096", FAIL, true, {}, {}},
        {"genlock_offset 0 -4096", FAIL, true, {}, {}},
        {"genlock_offset 10", OK, false, {0, 10, 0, 0, 200}, {}},
        // The low 16 bits, as a signed value.
        {"genlock_offset 65535 61441", OK, false, {0, -1, -4095, 0, 200}, {}},
        {"genlock_lol_filter 5001", FAIL, true, {}, {}},
        {"genlock_lol_filter 5000", OK, false, {0, -1, -4095, 0, 5000}, {}},
        {"genlock_lol_filter 65636", OK, false, {0, -1, -4095, 0, 100}, {}},
        {"genlock_lol_filter", "\r\ngenlock_lol_filter 100\r\nOK\r\n", false, {0, -1, -4095, 0, 100}, {}},
        {"genlock_term 2", FAIL, true, {}, {}},
        {"genlock_term 1", OK, false, {0, -1, -4095, 1, 100}, {W(LIVE_OUT + t, 1), W(MONITOR_OUT + t, 1)}},
        {"genlock_term 256", OK, false, {0, -1, -4095, 0, 100}, {W(LIVE_OUT + t, 0), W(MONITOR_OUT + t, 0)}},
        {"genlock_term ?", "\r\ngenlock_term 0\r\nOK\r\n", false, {0, -1, -4095, 0, 100}, {}},
        {"genlock 3", FAIL, true, {}, {}},
        {"genlock 259", FAIL, true, {}, {}},
        {"genlock", "\r\ngenlock 0\r\nOK\r\n", false, {0, -1, -4095, 0, 100}, {}},
        {"genlock_status", "\r\ngenlock_status 0\r\nOK\r\n", false, {0, -1, -4095, 0, 100}, {}},
        {"genlock_s", "\r\ngenlock_status 0\r\nOK\r\n", false, {0, -1, -4095, 0, 100}, {}},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.line);
        // A refused line is judged by no_effect() alone, which is why the refused steps carry
        // empty values in their last two members.
        if (s.refused) {
            std::string reply;
            EXPECT_TRUE(no_effect(s.line, &reply));
            EXPECT_EQ(reply, s.reply);
            continue;
        }
        clear_log();
        mark();
        EXPECT_EQ(run(s.line), s.reply);
        EXPECT_EQ(stored(), s.after);
        EXPECT_EQ(written(), s.writes) << describe(written());
        EXPECT_TRUE(sent_names().empty()) << ::testing::PrintToString(sent_names());
    }
}

// A board whose clock device is missing refuses every setter once its
// values passed; the queries still answer.
TEST_F(GenlockCommands, WithoutTheClockDeviceTheSettersAreNotSupported)
{
    // With the device gone, -22 still marks a value out of range and -95 a valid value that can't
    // be applied. The console answers FAIL for both, so the codes are taken from handler_result(),
    // and they show that the value check comes first.
    ASSERT_EQ(sys_access_unregister_device(SYS_DEV_VID_CLK), 0);
    const struct {
        const char* line;
        int code;
    } cases[] = {
        {"genlock 3", -22},           {"genlock 1", -95},          {"genlock 0", -95},
        {"genlock_offset 4096", -22}, {"genlock_offset 1 2", -95}, {"genlock_term 2", -22},
        {"genlock_term 0", -95},      {"genlock_lol_filter 5001", -22}, {"genlock_lol_filter 100", -95},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string reply;
        EXPECT_TRUE(no_effect(c.line, &reply));
        EXPECT_EQ(reply, FAIL);
        const settings_bytes before = settings();
        clear_log();
        EXPECT_EQ(handler_result(c.line), c.code);
        EXPECT_EQ(settings(), before);
        EXPECT_TRUE(written().empty());
    }
    EXPECT_EQ(run("genlock"), "\r\ngenlock 0\r\nOK\r\n");
    EXPECT_EQ(run("genlock_offset"), "\r\ngenlock_offset 0 0\r\nOK\r\n");
    EXPECT_EQ(run("genlock_lol_filter"), "\r\ngenlock_lol_filter 200\r\nOK\r\n");
    EXPECT_EQ(run("genlock_status"), "\r\ngenlock_status 0\r\nOK\r\n");
}

// The genlock mode reconfigures the pipeline; the status the clock chips
// reach decides the reply, the genlock page and the outputs' genlock.
TEST_F(GenlockCommands, LockStatusFromTheClockChips)
{
    const struct {
        const char* what;
        const char* reference;
        void (*script)();
        const char* line;
        uint32_t status;
        std::string reply;
        const char* page;
    } cases[] = {
        {"no reference", "none", nullptr, "genlock 1", 2, LOCK_FAIL, "Genlock Error: 2\nNo Ref. Signal"},
        {"locked", "1080p50", nullptr, "genlock 1", 0, OK, "Genlock Status: 0\nOK"},
        {"cross-locked", "1080i50", nullptr, "genlock 1", 1, OK, "Genlock Status: 1\nCrosslock Enabled"},
        {"reference of another rate", "1080p30", nullptr, "genlock 1", 4, LOCK_FAIL,
         "Genlock Error: 4\nRef. Mismatch"},
        {"locked but in holdover", "1080p50", [] { genlock_pll_model_script().holdover_when_locked = true; },
         "genlock 1", 5, LOCK_FAIL, "Genlock Error: 5\nCan not Lock"},
        {"genlock PLL never locks", "1080p50",
         [] { genlock_pll_model_script().lock_ticks = CLOCK_MODEL_NEVER; }, "genlock 1", 6, LOCK_FAIL,
         "Genlock Error: 6\nGenlock PLL Failed"},
        {"video PLL never locks", "1080p50", [] { video_pll_model_script().lock_ticks = CLOCK_MODEL_NEVER; },
         "genlock 1", 7, LOCK_FAIL, "Genlock Error: 7\nVideo PLL Failed"},
        {"master", "none", nullptr, "genlock 2", 0, OK, "Genlock Master"},
        {"off", "1080p50", nullptr, "genlock 0", 0, OK, "Genlock Disabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Scripts outlast a line, so they are reset before each case. Otherwise the PLL that never
        // locks in one case would also spoil the cases after it.
        reset_scripts();
        reference(c.reference);
        if (c.script)
            c.script();
        const uint32_t programmed = genlock_pll_model_programmings();
        mark();
        clear_log();
        EXPECT_EQ(run(c.line), c.reply);
        // The mode digit is the ninth character of the line: "genlock" fills indexes 0 to 6, the
        // space is 7 and the digit is 8.
        const uint8_t mode = static_cast<uint8_t>(c.line[8] - '0');
        EXPECT_EQ(g_system_settings.genlock_mode, mode) << "stored and in force, also after a failed lock";
        EXPECT_EQ(g_system_state.genlock_status, c.status);
        EXPECT_TRUE(reconfigured()) << ::testing::PrintToString(sent_names());
        EXPECT_EQ(genlock_page(), c.page);
        EXPECT_EQ(genlock_pll_model_programmings(), programmed + 1);
        // The outputs' genlock enable is compared for statuses 0 to 5 and left unchecked for 6 and
        // 7, where a PLL failed. Expect 1 just in mode 1 with status 0 or 1; a master also reports
        // status 0, but its outputs stay at 0.
        if (c.status < 6) {
            const uint32_t enable = mode == 1 && c.status <= 1 ? 1 : 0;
            for (uint32_t out : {LIVE_OUT, MONITOR_OUT, PLAYBACK_OUT})
                EXPECT_EQ(reg(out + OUT_GENLOCK_ENABLE), enable) << std::hex << out;
        }
        EXPECT_EQ(run("genlock_status"), "\r\ngenlock_status " + std::to_string(c.status) + "\r\nOK\r\n");
    }
    // A master drives the sync output and takes its termination off.
    EXPECT_EQ(reg(LIVE_OUT + sync_output_reg()), 0u) << "off again after the last case";
    reset_scripts();
    // Termination is switched on first, so the 0 read below is the work of master mode and not a
    // value left from the start.
    EXPECT_EQ(run("genlock_term 1"), OK);
    EXPECT_EQ(run("genlock 2"), OK);
    for (uint32_t out : {LIVE_OUT, MONITOR_OUT}) {
        EXPECT_EQ(reg(out + sync_output_reg()), 1u) << std::hex << out;
        EXPECT_EQ(reg(out + termination_reg()), 0u) << std::hex << out;
    }
}

// A failed lock is the command's result as the status itself (2..7), not
// an error code.
TEST_F(GenlockCommands, AFailedLockReturnsTheStatus)
{
    reference("none");
    EXPECT_EQ(handler_result("genlock 1"), 2);
    reference("1080p30");
    // Mode 1 stayed stored after the failed lock, so an offset or termination change reconfigures
    // again and returns the status of that new attempt, here 4 for the reference of another rate.
    EXPECT_EQ(handler_result("genlock_offset 1 1"), 4);
    EXPECT_EQ(handler_result("genlock_term 1"), 4);
}

// With the reference in use, offsets and termination reprogram the clocks;
// as master, or off, they do not.
TEST_F(GenlockCommands, OffsetsAndTerminationReconfigureOnlyWhenLockingToTheReference)
{
    reference("1080p50");
    ASSERT_EQ(run("genlock 1"), OK);
    const uint32_t t = termination_reg();

    uint32_t programmed = genlock_pll_model_programmings();
    mark();
    EXPECT_EQ(run("genlock_offset 100 -200"), OK);
    EXPECT_TRUE(reconfigured());
    // The counter is raised inside the comparison, so each step expects exactly one more
    // programming than the step before.
    EXPECT_EQ(genlock_pll_model_programmings(), ++programmed);
    EXPECT_EQ(stored(), (genlock_values{1, 100, -200, 0, 200}));

    mark();
    EXPECT_EQ(run("genlock_term 1"), OK);
    EXPECT_TRUE(reconfigured());
    EXPECT_EQ(genlock_pll_model_programmings(), ++programmed);
    EXPECT_EQ(reg(LIVE_OUT + t), 1u);
    EXPECT_EQ(reg(MONITOR_OUT + t), 1u);

    mark();
    clear_log();
    EXPECT_EQ(run("genlock_lol_filter 300"), OK);
    EXPECT_TRUE(sent_names().empty());
    EXPECT_TRUE(written().empty());

    ASSERT_EQ(run("genlock 2"), OK);
    EXPECT_EQ(reg(LIVE_OUT + t), 0u) << "a master's termination is off";
    // Takes a new starting count, because the switch to master has itself programmed the PLL. The
    // two lines below must leave this count as it is and still store their values.
    programmed = genlock_pll_model_programmings();
    for (const char* line : {"genlock_term 0", "genlock_offset 5 6"}) {
        SCOPED_TRACE(line);
        mark();
        clear_log();
        EXPECT_EQ(run(line), OK);
        EXPECT_TRUE(sent_names().empty());
        EXPECT_TRUE(written().empty()) << describe(written());
    }
    EXPECT_EQ(genlock_pll_model_programmings(), programmed);
    EXPECT_EQ(stored(), (genlock_values{2, 5, 6, 0, 300}));
}

// The reference monitor waits the stored loss-of-lock filter time before it
// reports the lost reference.
TEST_F(GenlockCommands, TheLossOfLockFilterIsInForce)
{
    reference("1080p50");
    ASSERT_EQ(run("genlock 1"), OK);
    ASSERT_EQ(run("genlock_lol_filter 1000"), OK);
    advance_ms(50);
    ASSERT_EQ(g_system_state.genlock_error, 0);
    reference("none");
    // 800 ms is still inside the 1000 ms filter, so no error is flagged, although the status query
    // already reports the lost reference as 2. The next 400 ms bring the total to 1200 ms, past
    // the filter.
    advance_ms(800);
    EXPECT_EQ(g_system_state.genlock_error, 0);
    EXPECT_EQ(run("genlock_status"), "\r\ngenlock_status 2\r\nOK\r\n");
    advance_ms(400);
    EXPECT_EQ(g_system_state.genlock_error, 1);
}

// With genlock off the termination switches at once; a switch the output
// block refuses leaves the setting as it was.
TEST_F(GenlockCommands, ATerminationTheHardwareRefusedIsNotStored)
{
    isp_test::fault_device fpga;
    fpga.install();
    // Refuses just the write to the monitor output's termination register. One failed output is
    // enough to fail the line and keep the old setting.
    fpga.fail('w', MONITOR_OUT + termination_reg());
    EXPECT_EQ(run("genlock_term 1"), FAIL);
    EXPECT_EQ(fpga.failures, 1u);
    EXPECT_EQ(g_system_settings.genlock_term, 0);
    fpga.fail(0, 0);
    EXPECT_EQ(run("genlock_term 1"), OK);
    EXPECT_EQ(g_system_settings.genlock_term, 1);
    // Puts the board's own FPGA device back as device 0, because the fault device is a local
    // object and must not stay registered after the test returns.
    hw_access_unregister_device(0);
    ASSERT_EQ(hw_access_register_device(0, board_fpga_device()), 0);
}

// A reconfiguration that breaks off on a bus error fails the line; the new
// mode stays stored, so the next reconfiguration tries it again.
TEST_F(GenlockCommands, ABusErrorDuringTheReconfigurationFailsTheLine)
{
    genlock_pll_model_nak_at(1);
    EXPECT_EQ(run("genlock 2"), FAIL);
    EXPECT_EQ(g_system_settings.genlock_mode, 2);
    // The same mode is typed again although it is already stored. The line still has to
    // reconfigure, which the sync output register read next confirms.
    EXPECT_EQ(run("genlock 2"), OK);
    EXPECT_EQ(reg(LIVE_OUT + sync_output_reg()), 1u);
}

} // namespace
} // namespace camera_test
