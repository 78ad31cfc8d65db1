// Timecode commands on the whole camera: the time and the hold flag of the
// live, playback and live-monitor outputs, as the timecode blocks show them
// while the outputs run.
#include "camera_fixture.h"
#include "command_rows.h"
#include "video/timecode.h"

namespace camera_test {
namespace {

const std::string OK = "\r\nOK\r\n";
const std::string FAIL = "\r\nFAIL\r\n";
constexpr uint32_t BLOCKS[3] = {0x80560000u, 0x805c0000u, 0x80620000u};
// The time word without frames and field marks.
constexpr uint32_t TIME_MASK = 0x7FFF7F00u;

struct hms {
    int h, m, s;
    bool operator==(const hms& o) const { return h == o.h && m == o.m && s == o.s; }
};
std::ostream& operator<<(std::ostream& os, const hms& t)
{
    return os << t.h << ":" << t.m << ":" << t.s;
}

timecode_ctx* output(int n)
{
    return n < 2 ? g_chain[n].timecode : g_chain[0].timecode_live_mon;
}

hms time_of(int n)
{
    uint8_t h = 0, m = 0, s = 0;
    EXPECT_EQ(timecode_get_time(output(n), &h, &m, &s), 0);
    return {h, m, s};
}

uint32_t word_of(int n)
{
    return fpga_model_peek(BLOCKS[n] + TIMECODE_WORD);
}

uint32_t bcd_word(int h, int m, int s)
{
    auto bcd = [](int v) { return static_cast<uint32_t>((v / 10) << 4 | (v % 10)); };
    return bcd(h) << 24 | bcd(m) << 16 | bcd(s) << 8;
}

using TimecodeCommands = CameraTest;

TEST(TimecodeRows, EveryRowIsInTheLinkedTable)
{
    constexpr uint16_t QNS = CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING;
    expect_rows({
        {"timecode", 4, 4, QNS, 0, true, true, "<hour> <minute> <second> - set timecode for all outputs\r\n"},
        {"timecode_hold", 2, 2, QNS, 0, true, true, "<flag> - set timecode hold mode\r\n"},
    });
}

// The time is loaded into each block while it is stopped, live first; the
// outputs carry it from their next frame on.
TEST_F(TimecodeCommands, SetsTheTimeOfEveryOutput)
{
    clear_log();
    EXPECT_EQ(run("timecode 10 20 30"), OK);
    accesses loads;
    for (uint32_t base : BLOCKS) {
        loads.push_back(W(base + TIMECODE_RUN, 0));
        loads.push_back(W(base + TIMECODE_RUN, 1));
    }
    EXPECT_EQ(written(), loads) << describe(written());
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(time_of(n), (hms{10, 20, 30})) << n;
    EXPECT_EQ(run("timecode"), "\r\ntimecode 10 20 30\r\r\nOK\r\n");
    advance_ms(100);
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(word_of(n) & TIME_MASK, bcd_word(10, 20, 30)) << std::hex << word_of(n);
}

TEST_F(TimecodeCommands, TimesOutsideTheDayAreRefusedOnEveryOutput)
{
    ASSERT_EQ(run("timecode 1 2 3"), OK);
    const struct {
        const char* line;
        bool refused;
        hms after;
    } cases[] = {
        {"timecode 10 20 60", true, {1, 2, 3}},
        {"timecode 10 60 0", true, {1, 2, 3}},
        {"timecode 24 0 0", true, {1, 2, 3}},
        {"timecode 0 0 316", true, {1, 2, 3}},    // low 8 bits: 60
        {"timecode 266 0 0", false, {10, 0, 0}},  // low 8 bits: 10
        {"timecode 23 59 59", false, {23, 59, 59}},
        {"timecode x 7 8", true, {23, 59, 59}}, // not a number
        {"timecode 1 2 3.5", true, {23, 59, 59}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        if (c.refused) {
            std::string reply;
            EXPECT_TRUE(no_effect(c.line, &reply));
            EXPECT_EQ(reply, FAIL);
        } else {
            EXPECT_EQ(run(c.line), OK);
        }
        for (int n = 0; n < 3; ++n)
            EXPECT_EQ(time_of(n), c.after) << n;
    }
}

// Hold freezes what the outputs show while the time runs on.
TEST_F(TimecodeCommands, HoldFreezesTheOutputsWhileTheTimeRuns)
{
    ASSERT_EQ(run("timecode 5 6 7"), OK);
    advance_ms(100);
    clear_log();
    EXPECT_EQ(run("timecode_hold 1"), OK);
    EXPECT_TRUE(written().empty()) << "the flag only";
    EXPECT_EQ(run("timecode_hold"), "\r\ntimecode_hold 1\r\r\nOK\r\n");
    uint32_t held[3];
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(timecode_get_hold(output(n)), 1) << n;
        held[n] = word_of(n);
    }
    advance_ms(1500);
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(word_of(n), held[n]) << n;
        EXPECT_EQ(time_of(n), (hms{5, 6, 8})) << n;
    }
    EXPECT_EQ(run("timecode"), "\r\ntimecode 5 6 8\r\r\nOK\r\n");

    EXPECT_EQ(run("timecode_hold 0"), OK);
    advance_ms(100);
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(timecode_get_hold(output(n)), 0) << n;
        EXPECT_EQ(word_of(n) & TIME_MASK, bcd_word(5, 6, 8)) << n;
    }
    EXPECT_EQ(run("timecode_hold ?"), "\r\ntimecode_hold 0\r\r\nOK\r\n");

    // Tokens that are not decimal numbers, or carry a minus sign, change
    // nothing.
    const struct {
        const char* line;
        int hold;
        const std::string& reply;
    } flags[] = {{"timecode_hold 256", 1, OK}, {"timecode_hold x", 1, FAIL},   {"timecode_hold 0", 0, OK},
                 {"timecode_hold -1", 0, FAIL}, {"timecode_hold 1", 1, OK},     {"timecode_hold 0x1", 1, FAIL},
                 {"timecode_hold 0", 0, OK},    {"timecode_hold 0x1", 0, FAIL}};
    for (const auto& f : flags) {
        SCOPED_TRACE(f.line);
        EXPECT_EQ(run(f.line), f.reply);
        for (int n = 0; n < 3; ++n)
            EXPECT_EQ(timecode_get_hold(output(n)), f.hold) << n;
    }
}

} // namespace
} // namespace camera_test
