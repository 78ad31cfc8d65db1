// Audio commands on the whole camera: the audio core and channel blocks in
// the register log, the codec's input gain registers in its model.
#include "camera_fixture.h"
#include "command_rows.h"

namespace camera_test {
namespace {

const std::string OK = "\r\nOK\r\n";
const std::string FAIL = "\r\nFAIL\r\n";
constexpr uint32_t CORE = 0x804c0000u;
constexpr uint32_t CHANNELS[3] = {0x80460000u, 0x80480000u, 0x804a0000u};

// The codec writes since the clear, as {register, value}.
std::vector<std::pair<int, int>> codec_writes()
{
    std::vector<std::pair<int, int>> out;
    for (const codec_write& w : codec_model_writes())
        out.emplace_back(w.reg, w.value);
    return out;
}

using AudioCommands = CameraTest;

TEST(AudioRows, EveryRowIsInTheLinkedTable)
{
    constexpr uint16_t QN = CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME;
    expect_rows({
        {"audio_enable", 2, 2, QN, 0, true, true, "<flag> - enable or disable embedded sdi audio\n"},
        {"audio_gain", 2, 2, QN, 0, true, true, "<gain> - set audio gain as 4.12 fixed point number\n"},
    });
}

// Switching off holds the core in reset and stops the channels, last first;
// switching on configures the core and starts the channels, first first.
// The stored flag spares the core a reset when nothing changes.
TEST_F(AudioCommands, EnableSwitchesCoreAndChannelsOnlyOnAChange)
{
    ASSERT_EQ(g_system_settings.audio_enable, 1);
    const accesses off = {W(CORE + 0x04, 1),        W(CORE + 0x08, 1),        W(CHANNELS[2] + 0x04, 2),
                          W(CHANNELS[2] + 0x00, 0), W(CHANNELS[1] + 0x04, 2), W(CHANNELS[1] + 0x00, 0),
                          W(CHANNELS[0] + 0x04, 2), W(CHANNELS[0] + 0x00, 0)};
    const accesses on = {W(CORE + 0x04, 1),        W(CORE + 0x08, 1),        W(CORE + 0x0C, 0),
                         W(CORE + 0x18, 0),        W(CORE + 0x10, 0x11),     W(CORE + 0x14, 0xE4),
                         W(CORE + 0x1C, 1),        W(CORE + 0x20, 0x8D),     W(CORE + 0x24, 2),
                         W(CORE + 0x28, 0x84),     W(CORE + 0x2C, 2),        W(CORE + 0x30, 0x0B),
                         W(CORE + 0x34, 0x0B),     W(CORE + 0x44, 0),        W(CORE + 0x04, 0),
                         W(CORE + 0x08, 0),        W(CHANNELS[0] + 0x04, 0), W(CHANNELS[0] + 0x00, 1),
                         W(CHANNELS[1] + 0x04, 0), W(CHANNELS[1] + 0x00, 1), W(CHANNELS[2] + 0x04, 0),
                         W(CHANNELS[2] + 0x00, 1)};
    const std::string FAIL = "\r\nFAIL\r\n";
    const struct {
        const char* line;
        accesses writes;
        uint8_t stored;
        const std::string& reply;
    } steps[] = {
        {"audio_enable 1", {}, 1, OK},
        {"audio_enable 0", off, 0, OK},
        {"audio_enable 0", {}, 0, OK},
        {"audio_enable x", {}, 0, FAIL}, // not a number
        {"audio_enable 256", on, 1, OK},
        {"audio_enable -1", {}, 1, FAIL}, // a minus sign: refused, not wrapped
        {"audio_enable 0", off, 0, OK},
        {"audio_enable 4294967296", {}, 0, FAIL}, // past 32 bits
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.line);
        clear_log();
        EXPECT_EQ(run(s.line), s.reply);
        EXPECT_EQ(written(), s.writes) << describe(written());
        EXPECT_EQ(g_system_settings.audio_enable, s.stored);
        EXPECT_EQ(run("audio_enable"), "\r\naudio_enable " + std::to_string(s.stored) + "\r\nOK\r\n");
    }
}

// Gains above 1.0 go to the input amplifier in 0.5 dB steps, gains below to
// the attenuator in 1.5 dB steps.
TEST_F(AudioCommands, GainProgramsTheCodec)
{
    const struct {
        const char* line;
        uint32_t stored;
        std::vector<std::pair<int, int>> writes;
    } cases[] = {
        {"audio_gain 0x2000", 8192, {{19, 0x04}, {22, 0x04}, {15, 12}, {16, 12}}},
        {"audio_gain 4096", 4096, {{19, 0x04}, {22, 0x04}, {15, 0}, {16, 0}}},
        {"audio_gain 2048", 2048, {{15, 0}, {16, 0}, {19, 0x24}, {22, 0x24}}},
        {"audio_gain 010000", 4096, {{19, 0x04}, {22, 0x04}, {15, 0}, {16, 0}}},   // octal
        {"audio_gain 4096000", 4096000, {{19, 0x04}, {22, 0x04}, {15, 120}, {16, 120}}},
        {"audio_gain 0", 0, {{15, 0}, {16, 0}, {19, 0x44}, {22, 0x44}}},   // full attenuation, not silence
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        codec_model_clear_writes();
        clear_log();
        EXPECT_EQ(run(c.line), OK);
        EXPECT_EQ(codec_writes(), c.writes);
        EXPECT_TRUE(written().empty()) << "the codec only";
        EXPECT_EQ(g_system_settings.audio_gain, c.stored);
        EXPECT_EQ(run("audio_gain"), "\r\naudio_gain " + std::to_string(c.stored) + "\r\nOK\r\n");
    }
}

TEST_F(AudioCommands, GainRefusedByTheCodecKeepsTheSetting)
{
    ASSERT_EQ(run("audio_gain 8192"), OK);
    codec_model_clear_writes();
    for (const char* line : {"audio_gain 4096001", "audio_gain -1", "audio_gain 4294967296"}) {
        SCOPED_TRACE(line);
        std::string reply;
        EXPECT_TRUE(no_effect(line, &reply));
        EXPECT_EQ(reply, FAIL);
        EXPECT_TRUE(codec_model_writes().empty());
    }
    // A write the codec does not acknowledge fails the line.
    codec_model_nak_at(1);
    EXPECT_EQ(run("audio_gain 2048"), FAIL);
    EXPECT_EQ(g_system_settings.audio_gain, 8192u);
    EXPECT_EQ(run("audio_gain"), "\r\naudio_gain 8192\r\nOK\r\n");
}

} // namespace
} // namespace camera_test
