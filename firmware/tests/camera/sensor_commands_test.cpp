// Sensor commands on the whole camera: what the sensor's SPI model holds in
// its chip registers, what the sensor interface block was given, and what
// the console shows, in each log mode and at each debug level.
#include "camera_fixture.h"
#include <set>
#include <sstream>

#include "command_rows.h"

namespace camera_test {
namespace {

const std::string OK = "\r\nOK\r\n";
const std::string FAIL = "\r\nFAIL\r\n";
const std::string LEVEL_FAIL = "\r\nERROR: operation not supported\r\nFAIL\r\n";
constexpr uint32_t SITF_VSTART = 0x80500020u;
constexpr uint8_t GAIN_CHIP = 7;
constexpr uint8_t GAIN_LOW = 0x14;
constexpr uint8_t GAIN_HIGH = 0x15;

// The gain code the sensor holds, in 0.1 dB steps.
uint32_t sensor_gain_code()
{
    return sensor_model_reg(GAIN_CHIP, GAIN_LOW) | sensor_model_reg(GAIN_CHIP, GAIN_HIGH) << 8;
}

class SensorCommands : public CameraTest {
protected:
    void SetUp() override
    {
        CameraTest::SetUp();
        // Auto exposure would move gain and exposure at every frame.
        g_system_settings.ae_enable = 0;
        execute_ae_settings();
    }
    // A line refused before it reached the sensor: no effect, no SPI.
    ::testing::AssertionResult refused(const std::string& line, const std::string& reply = FAIL)
    {
        sensor_model_clear_transfers();
        std::string got;
        ::testing::AssertionResult r = no_effect(line, &got);
        if (!r)
            return r;
        if (got != reply)
            return ::testing::AssertionFailure() << "'" << line << "' replied " << ::testing::PrintToString(got);
        if (!sensor_model_transfers().empty())
            return ::testing::AssertionFailure() << "'" << line << "' reached the sensor";
        return ::testing::AssertionSuccess();
    }
};

TEST(SensorRows, EveryRowIsInTheLinkedTable)
{
    constexpr uint16_t QS = CMD_FLAG_QUERY | CMD_FLAG_SETTING;
    expect_rows({
        {"cam_gain", 2, 2, QS, 0, true, true, "<gain> - set sensor gain\r\n"},
        {"cam_exposure", 2, 2, QS, 0, true, true, "<exposure> - set sensor exposure\r\n"},
        {"cam_info", 1, 1, 0, 0, true, false, "- dumps camera information\n"},
        {"imx_read", 4, 3, CMD_FLAG_HIDDEN, 1, true, false, "<chip-id> <address> <n> - read n bytes from sensor\r\n"},
        {"imx_write", 19, 4, CMD_FLAG_HIDDEN, 1, true, false,
         "<chip-id> <address> <values> - write bytes to imx sensor\r\n"},
    });
}

// The gain reaches the sensor's gain registers in 0.1 dB steps; in log
// mode 1 the sensor gets half of it, the setting holds what the sensor
// got, and the console shows the gain as typed.
TEST_F(SensorCommands, GainInEachLogMode)
{
    const struct {
        int8_t log_mode;
        const char* line;
        uint32_t code;     // in the sensor
        uint32_t stored;
        const char* query;
    } cases[] = {
        {0, "cam_gain 2000", 60, 2000, "\r\ncam_gain 2000\r\nOK\r\n"},
        {0, "cam_gain 0x3E8", 0, 1000, "\r\ncam_gain 1000\r\nOK\r\n"},
        {0, "cam_gain 160000", 441, 160000, "\r\ncam_gain 160000\r\nOK\r\n"},
        {1, "cam_gain 2000", 0, 1000, "\r\ncam_gain 2000\r\nOK\r\n"},
        {1, "cam_gain 4001", 60, 2000, "\r\ncam_gain 4000\r\nOK\r\n"},
        {1, "cam_gain 320000", 441, 160000, "\r\ncam_gain 320000\r\nOK\r\n"},
        {2, "cam_gain 4000", 120, 4000, "\r\ncam_gain 4000\r\nOK\r\n"},
        {3, "cam_gain 0x7d0", 60, 2000, "\r\ncam_gain 2000\r\nOK\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line + std::string(" in log mode ") + std::to_string(c.log_mode));
        g_system_settings.log_mode = c.log_mode;
        sensor_model_clear_transfers();
        EXPECT_EQ(run(c.line), OK);
        EXPECT_EQ(sensor_gain_code(), c.code);
        EXPECT_EQ(sensor_model_transfers().size(), 2u) << "low byte, then high byte";
        EXPECT_EQ(g_system_settings.gain, c.stored);
        EXPECT_EQ(run("cam_gain"), c.query);
    }
}

TEST_F(SensorCommands, GainOutsideTheSensorRangeIsRefused)
{
    ASSERT_EQ(run("cam_gain 3000"), OK);
    const struct {
        int8_t log_mode;
        const char* line;
    } cases[] = {
        {0, "cam_gain 999"},   {0, "cam_gain 160001"}, {0, "cam_gain 01000"},   // octal 512
        {0, "cam_gain -1"},    {0, "cam_gain 4294967296"}, {0, "cam_gain x"},
        {1, "cam_gain 1999"},  {1, "cam_gain 320002"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        g_system_settings.log_mode = c.log_mode;
        EXPECT_TRUE(refused(c.line));
    }
    g_system_settings.log_mode = 0;
    EXPECT_EQ(run("cam_gain"), "\r\ncam_gain 3000\r\nOK\r\n");
}

// What the sensor runs at after a restart is what the console set: in log
// mode 1 the stored gain is the halved one.
TEST_F(SensorCommands, TheStoredGainFollowsTheSensorAcrossARestart)
{
    g_system_settings.log_mode = 1;
    ASSERT_EQ(run("cam_gain 4000"), OK);
    ASSERT_EQ(sensor_gain_code(), 60u);
    ASSERT_EQ(run("save_settings"), OK);
    restart();
    EXPECT_EQ(g_system_settings.log_mode, 1);
    EXPECT_EQ(g_system_settings.gain, 2000u);
    EXPECT_EQ(sensor_gain_code(), 60u) << "the sensor got the halved gain again";
    EXPECT_EQ(run("cam_gain"), "\r\ncam_gain 4000\r\nOK\r\n");
}

// Entering HLG halves the sensor gain and leaving it doubles it back; what
// the console shows, what is stored and what a restart brings back all
// follow the sensor.
TEST_F(SensorCommands, GainAcrossLogModeChangesAndARestart)
{
    const struct {
        const char* line;
        uint32_t code;     // in the sensor
        uint32_t stored;
        const char* query;
    } steps[] = {
        {"cam_gain 4000", 120, 4000, "\r\ncam_gain 4000\r\nOK\r\n"},
        {"log_mode 1", 60, 2000, "\r\ncam_gain 4000\r\nOK\r\n"},
        {"cam_gain 6000", 95, 3000, "\r\ncam_gain 6000\r\nOK\r\n"},
        {"save_settings", 95, 3000, "\r\ncam_gain 6000\r\nOK\r\n"},
        {"restart", 95, 3000, "\r\ncam_gain 6000\r\nOK\r\n"},
        {"log_mode 0", 156, 6000, "\r\ncam_gain 6000\r\nOK\r\n"},
        {"log_mode 2", 156, 6000, "\r\ncam_gain 6000\r\nOK\r\n"},
        {"cam_gain 1000", 0, 1000, "\r\ncam_gain 1000\r\nOK\r\n"},
        {"log_mode 1", 0, 1000, "\r\ncam_gain 2000\r\nOK\r\n"},   // not below the sensor's minimum
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.line);
        if (std::string(s.line) == "restart")
            restart();
        else
            EXPECT_EQ(run(s.line), OK);
        EXPECT_EQ(sensor_gain_code(), s.code);
        EXPECT_EQ(g_system_settings.gain, s.stored);
        EXPECT_EQ(run("cam_gain"), s.query);
    }
}

// The exposure moves the sensor's vertical start line: at 500 frames per
// second (frame length 1174, 10 bit) the longest exposure is 2000 us.
TEST_F(SensorCommands, ExposureSetsTheVerticalStart)
{
    ASSERT_EQ(g_critical_settings.fps_index, 37);
    const struct {
        const char* line;
        uint32_t vstart;
        uint32_t stored;
    } cases[] = {
        {"cam_exposure 1000", 561, 1000},
        {"cam_exposure 0x7D0", 1, 2000},
        {"cam_exposure 5", 1144, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        clear_log();
        EXPECT_EQ(run(c.line), OK);
        EXPECT_EQ(written(), (accesses{W(SITF_VSTART, c.vstart)})) << describe(written());
        EXPECT_EQ(g_system_settings.exposure, c.stored);
        EXPECT_EQ(run("cam_exposure"), "\r\ncam_exposure " + std::to_string(c.stored) + "\r\nOK\r\n");
    }
    for (const char* line : {"cam_exposure 4", "cam_exposure 2001", "cam_exposure -5"}) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(refused(line));
    }
}

TEST_F(SensorCommands, InfoShowsTheRanges)
{
    const struct {
        int8_t log_mode;
        const char* reply;
    } cases[] = {
        {0, "\r\ncam_info 1000 160000 5 2000 80\r\nOK\r\n"},
        // Only the minimum doubles in HLG.
        {1, "\r\ncam_info 2000 160000 5 2000 80\r\nOK\r\n"},
        {2, "\r\ncam_info 1000 160000 5 2000 80\r\nOK\r\n"},
    };
    for (const auto& c : cases) {
        g_system_settings.log_mode = c.log_mode;
        EXPECT_TRUE(no_effect("cam_info")) << int(c.log_mode);
        EXPECT_EQ(run("cam_info"), c.reply);
    }
}

// Raw register access is a service function: level 1 only.
TEST_F(SensorCommands, RawAccessNeedsDebugLevelOne)
{
    for (const char* line : {"imx_read 2 0x30 4", "imx_write 2 0x30 5", "imx_read 2 0x30"}) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(refused(line, LEVEL_FAIL));
    }
    EXPECT_EQ(run("help imx_read"), OK) << "hidden at stored level 0";
    set_debug_level(1);
    sensor_model_set_reg(2, 0x30, 0x5A);
    EXPECT_EQ(run("imx_read 2 0x30"), "\r\n0x5A \r\nOK\r\n");
}

TEST_F(SensorCommands, RawReadPrintsEveryByte)
{
    set_debug_level(1);
    const uint8_t bytes[] = {0x12, 0xAB, 0x00, 0xFF, 0x5C, 0x01, 0x80, 0x7E,
                             0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x9D};
    for (uint8_t i = 0; i < 16; ++i)
        sensor_model_set_reg(2, static_cast<uint8_t>(0x30 + i), bytes[i]);
    sensor_model_set_reg(25, 0xFF, 0x3C);
    const struct {
        const char* line;
        const char* reply;
        uint8_t chip;
        uint8_t reg;
        size_t count;
    } cases[] = {
        {"imx_read 2 0x30 4", "\r\n0x12 0xAB 0x00 0xFF \r\nOK\r\n", 2, 0x30, 4},
        {"imx_read 2 48", "\r\n0x12 \r\nOK\r\n", 2, 0x30, 1},
        {"imx_read 2 060 2", "\r\n0x12 0xAB \r\nOK\r\n", 2, 0x30, 2},
        {"imx_read 25 255 1", "\r\n0x3C \r\nOK\r\n", 25, 0xFF, 1},
        // Eighty characters: more than one print holds.
        {"imx_read 2 0x30 16",
         "\r\n0x12 0xAB 0x00 0xFF 0x5C 0x01 0x80 0x7E 0x10 0x20 0x30 0x40 0x50 0x60 0x70 0x9D \r\nOK\r\n", 2, 0x30,
         16},
        {"imx_read 2 0x30 99",
         "\r\n0x12 0xAB 0x00 0xFF 0x5C 0x01 0x80 0x7E 0x10 0x20 0x30 0x40 0x50 0x60 0x70 0x9D \r\nOK\r\n", 2, 0x30,
         16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        sensor_model_clear_transfers();
        EXPECT_TRUE(no_effect(c.line));
        EXPECT_EQ(run(c.line), c.reply);
        ASSERT_EQ(sensor_model_transfers().size(), 2u);
        const sensor_transfer& t = sensor_model_transfers().back();
        EXPECT_TRUE(t.read);
        EXPECT_EQ(t.chip, c.chip);
        EXPECT_EQ(t.reg, c.reg);
        EXPECT_EQ(t.data.size(), c.count);
    }
}

TEST_F(SensorCommands, RawWriteReachesTheChipRegisters)
{
    set_debug_level(1);
    sensor_model_clear_transfers();
    EXPECT_EQ(run("imx_write 2 0x30 0x12 0x1AB 7"), OK);
    EXPECT_EQ(sensor_model_reg(2, 0x30), 0x12);
    EXPECT_EQ(sensor_model_reg(2, 0x31), 0xAB) << "low 8 bits";
    EXPECT_EQ(sensor_model_reg(2, 0x32), 7);
    ASSERT_EQ(sensor_model_transfers().size(), 1u) << "one transfer";
    EXPECT_FALSE(sensor_model_transfers()[0].read);

    sensor_model_clear_transfers();
    EXPECT_EQ(run("imx_write 25 0x40 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"), OK);
    for (uint8_t i = 0; i < 16; ++i)
        EXPECT_EQ(sensor_model_reg(25, static_cast<uint8_t>(0x40 + i)), i + 1) << int(i);
    ASSERT_EQ(sensor_model_transfers().size(), 1u);
    EXPECT_EQ(sensor_model_transfers()[0].data.size(), 16u);

    // The gain registers written by hand: the query reads the driver's
    // gain, not the chip.
    EXPECT_EQ(run("imx_write 7 0x14 60 0"), OK);
    EXPECT_EQ(sensor_gain_code(), 60u);
    EXPECT_EQ(run("cam_gain"), "\r\ncam_gain 1000\r\nOK\r\n");
}

TEST_F(SensorCommands, RawAccessOutsideTheChipsIsRefused)
{
    set_debug_level(1);
    for (const char* line : {"imx_read 1 0", "imx_read 26 0 1", "imx_read 2 256", "imx_read 0x82 0x30",
                             "imx_write 1 0 5", "imx_write 26 0 5", "imx_write 2 0x100 5", "imx_write -1 0 5"}) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(refused(line));
        EXPECT_EQ(handler_result(line), -22);
    }
}

// A failing SPI transfer fails the line; the settings stay.
TEST_F(SensorCommands, SpiErrorsFailTheLine)
{
    set_debug_level(1);
    const settings_bytes before = settings();
    for (const char* line : {"imx_read 2 0x30 2", "imx_write 2 0x30 5", "cam_gain 2000"}) {
        SCOPED_TRACE(line);
        sensor_model_fail_transfer(0);
        EXPECT_EQ(run(line), FAIL);
    }
    EXPECT_EQ(settings(), before);
    EXPECT_NE(sensor_model_reg(2, 0x30), 5);
}

// Without a registered sensor every sensor command fails with the facade's
// -19, the query with its error line.
TEST_F(SensorCommands, WithoutASensor)
{
    set_debug_level(1);
    isi_access_forget_device();
    const struct {
        const char* line;
        int code;
    } cases[] = {
        {"cam_gain 2000", -19}, {"cam_exposure 1000", -19}, {"cam_info", -19},
        {"imx_read 2 0x30", -19}, {"imx_read 1 0", -19}, {"imx_write 2 0x30 1", -19},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string reply;
        EXPECT_TRUE(no_effect(c.line, &reply));
        EXPECT_EQ(reply, FAIL);
        EXPECT_EQ(handler_result(c.line), c.code);
    }
    EXPECT_EQ(run("cam_gain"), "\r\nERROR: no device\r\nFAIL\r\n");
    EXPECT_EQ(run("cam_exposure"), "\r\nERROR: no device\r\nFAIL\r\n");
}

} // namespace
} // namespace camera_test

namespace camera_test {
namespace {

// The settings-dump lines of the genlock, sensor and timecode rows (the
// running time itself left out).
std::vector<std::string> family_dump_lines(const std::string& dump)
{
    static const std::set<std::string> rows = {"cam_exposure", "cam_gain",     "genlock",      "genlock_lol_filter",
                                               "genlock_offset", "genlock_term", "timecode_hold"};
    std::vector<std::string> out;
    std::istringstream in(dump);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (rows.count(line.substr(0, line.find(' '))))
            out.push_back(line);
    }
    return out;
}

// Lines taken from a settings dump, typed into a camera at factory
// settings, give the same dump.
TEST_F(SensorCommands, TheDumpLinesReplay)
{
    for (const char* line : {"genlock_offset 12 -34", "genlock_lol_filter 750", "genlock_term 1", "cam_gain 3000",
                             "cam_exposure 1500", "timecode_hold 1", "genlock 2"})
        ASSERT_EQ(run(line), OK) << line;
    const std::vector<std::string> lines = family_dump_lines(run("dump_settings"));
    EXPECT_EQ(lines, (std::vector<std::string>{"cam_exposure 1500", "cam_gain 3000", "genlock 2",
                                               "genlock_lol_filter 750", "genlock_offset 12 -34", "genlock_term 1",
                                               "timecode_hold 1"}));
    restart();
    g_system_settings.ae_enable = 0;
    execute_ae_settings();
    ASSERT_NE(family_dump_lines(run("dump_settings")), lines) << "the restart came up at factory settings";
    for (const std::string& line : lines)
        EXPECT_EQ(run(line), OK) << line;
    EXPECT_EQ(family_dump_lines(run("dump_settings")), lines);
}

} // namespace
} // namespace camera_test
