// Defect-pixel commands on the running camera: the correction switch, the
// median filter, the test modes with their calibration conditions, and the
// automatic detection of all four orientations' tables.
#include "camera_fixture.h"

#include <algorithm>

#include "isp/isp_meas.h"

namespace camera_test {
namespace {

constexpr uint32_t DPC = 0x80520000u;   // the defect-pixel block of the live ISP
constexpr uint32_t DPC_MODE = DPC + 0x2900u;
constexpr uint32_t DPC_MEDIAN = DPC + 0x291cu;
constexpr uint32_t DPC_CONTROL = DPC + 0x295cu;
constexpr uint32_t VIDBUF_BAYER0 = 0x805800D8u;

using DefectPixelCommands = CameraTest;

TEST_F(DefectPixelCommands, DpcSwitchesTheLiveChainsCorrection)
{
    EXPECT_EQ(run("dpc"), "\r\ndpc 1\r\nOK\r\n");
    // The playback chain has no sensor: the selection does not matter.
    select_chain(1);
    struct step {
        const char* line;
        uint8_t on;
        const char* reply;
    };
    // Tokens that are not 32-bit numbers change nothing.
    const step steps[] = {{"dpc 0", 0, "\r\nOK\r\n"},          {"dpc 5", 1, "\r\nOK\r\n"},
                          {"dpc x", 1, "\r\nFAIL\r\n"},        {"dpc 0", 0, "\r\nOK\r\n"},
                          {"dpc -1", 0, "\r\nFAIL\r\n"},       {"dpc 0", 0, "\r\nOK\r\n"},
                          {"dpc 4294967296", 0, "\r\nFAIL\r\n"}, {"dpc 4294967295", 1, "\r\nOK\r\n"}};
    for (const step& s : steps) {
        SCOPED_TRACE(s.line);
        clear_log();
        EXPECT_EQ(run(s.line), s.reply);
        EXPECT_EQ(g_system_settings.dpc_enable, s.on);
        EXPECT_EQ(reg(DPC_MODE) & 1u, s.on);
        EXPECT_EQ((reg(DPC_CONTROL) >> 1) & 1u, s.on);
        for (const reg_access& a : written())
            EXPECT_TRUE(a.address == DPC_MODE || a.address == DPC_CONTROL) << describe(written());
        EXPECT_EQ(run("dpc ?"), std::string("\r\ndpc ") + char('0' + s.on) + "\r\nOK\r\n");
    }
    EXPECT_EQ(g_chain_index, 1u);
}

TEST_F(DefectPixelCommands, MedianFilterTakesTheLow8BitsAndIsHidden)
{
    struct step {
        const char* line;
        uint8_t strength;
    };
    const step steps[] = {{"dpc_median_filter 3", 3}, {"dpc_median_filter 258", 2}, {"dpc_median_filter 0", 0},
                          {"dpc_median_filter 255", 255}};
    for (const step& s : steps) {
        SCOPED_TRACE(s.line);
        EXPECT_EQ(run(s.line), "\r\nOK\r\n");
        EXPECT_EQ(g_system_settings.dpc_median, s.strength);
        EXPECT_EQ(reg(DPC_MEDIAN), s.strength + s.strength * 256u);
    }
    EXPECT_EQ(run("dpc_median_filter"), "\r\ndpc_median_filter 255\r\nOK\r\n");
    EXPECT_EQ(run("help").find("dpc_median_filter"), std::string::npos);
}

TEST_F(DefectPixelCommands, TestModeOneHoldsTheCalibrationConditionsUntilLeft)
{
    ASSERT_EQ(g_system_settings.ae_enable, 1u);
    ASSERT_EQ(g_chain[0].awb_enable, 1);
    for (const char* line : {"dpc_test_mode 3", "dpc_test_mode 259", "dpc_test_mode -1"}) {
        SCOPED_TRACE(line);
        std::string reply;
        EXPECT_TRUE(no_effect(line, &reply));
        EXPECT_EQ(reply, "\r\nFAIL\r\n");
        EXPECT_EQ(g_system_state.dpc_test_mode, 0);
    }

    EXPECT_EQ(run("dpc_test_mode 1"), "\r\nOK\r\n");
    EXPECT_EQ(g_system_state.dpc_test_mode, 1);
    EXPECT_EQ(g_aexp.mode, 0u) << "auto exposure off";
    EXPECT_EQ(g_chain[0].awb_enable, 0) << "white balance off";
    EXPECT_EQ(run("dpc_test_mode"), "\r\ndpc_test_mode 1\r\nOK\r\n");

    // Test mode 2 leaves the calibration and sets mode bit 4.
    EXPECT_EQ(run("dpc_test_mode 2"), "\r\nOK\r\n");
    EXPECT_EQ(g_system_state.dpc_test_mode, 2);
    EXPECT_EQ(g_aexp.mode, 1u);
    EXPECT_EQ(g_chain[0].awb_enable, 1);
    EXPECT_EQ((reg(DPC_MODE) >> 4) & 1u, 1u);

    // 256 is 0 in the low 8 bits.
    EXPECT_EQ(run("dpc_test_mode 256"), "\r\nOK\r\n");
    EXPECT_EQ(g_system_state.dpc_test_mode, 0);
    EXPECT_EQ((reg(DPC_MODE) >> 4) & 1u, 0u);
    EXPECT_EQ(run("dpc_test_mode ?"), "\r\ndpc_test_mode 0\r\nOK\r\n");
}

// Each orientation has defects of its own: orientation o (told by the
// bayer pattern the chain gave the video buffer) has o + 1 of them.
void defects_of_orientation(void*)
{
    static const uint32_t orientation_of_bayer[4] = {0, 2, 1, 3};
    const uint32_t o = orientation_of_bayer[fpga_model_peek(VIDBUF_BAYER0) & 3u];
    std::vector<defect_model_pixel> pixels;
    for (uint32_t i = 0; i <= o; ++i)
        pixels.push_back({(o << 16) | (i + 1) << 4 | 1u, 50});
    // A faint defect everywhere that only threshold 0 sees: 2100 of them
    // overflow the table, so the search has to raise the threshold once.
    for (uint32_t i = 0; i < 2100; ++i)
        pixels.push_back({(1000u << 16) | (i & 0x1ff) << 4, 1});
    defect_model_set_pixels(pixels);
}

uint32_t word(const std::vector<uint8_t>& b, size_t k)
{
    return b[4 * k] | b[4 * k + 1] << 8 | b[4 * k + 2] << 16 | static_cast<uint32_t>(b[4 * k + 3]) << 24;
}

TEST_F(DefectPixelCommands, AutoLoadSavesEveryOrientationAndReportsTheFlipsCount)
{
    ASSERT_EQ(run("flip 2"), "\r\nOK\r\n");
    defect_model_on_search(defects_of_orientation, nullptr);
    const uint32_t searches = defect_model_searches();
    const size_t pings_before = ping_times().size();
    const uint64_t start = now_ms();

    // Orientation 2: three defects and the end mark.
    EXPECT_EQ(run("dpc_auto_load"), "\r\ndpc_auto_load 4\r\nOK\r\n");
    defect_model_on_search(nullptr, nullptr);

    EXPECT_EQ(defect_model_searches() - searches, 8u) << "two thresholds per orientation";
    for (uint32_t o = 0; o < 4; ++o) {
        SCOPED_TRACE(o);
        const std::vector<uint8_t> file = stored_file("dpc_table_" + std::to_string(o), true);
        ASSERT_EQ(file.size(), 4 * (o + 3));
        EXPECT_EQ(word(file, 0), 0xAFFE0000u | (o + 2));
        for (uint32_t i = 0; i <= o; ++i)
            EXPECT_EQ(word(file, i + 1), (o << 16) | (i + 1) << 4 | 1u);
        EXPECT_EQ(word(file, o + 2), 0x07FF1FFFu);
    }
    // Back at the flip setting, its table in the ISP, calibration left.
    EXPECT_EQ(g_system_settings.flip, 2);
    EXPECT_EQ(reg(VIDBUF_BAYER0), 1u);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(defect_model_entry(i), (2u << 16) | (i + 1) << 4 | 1u);
    EXPECT_EQ(g_system_state.dpc_test_mode, 0);
    EXPECT_EQ(g_aexp.mode, 1u);
    EXPECT_EQ(g_system_settings.dpc_enable, 1);
    EXPECT_EQ(reg(DPC_MODE) & 1u, 1u);

    // The searches took virtual time; Linux heard a ping after each.
    const std::vector<uint64_t> pings = ping_times();
    ASSERT_GE(pings.size() - pings_before, 8u);
    uint64_t last = start;
    for (size_t i = pings_before; i < pings.size(); ++i) {
        EXPECT_LE(pings[i] - last, 1000u) << "ping " << i;
        last = pings[i];
    }
    EXPECT_GE(now_ms() - start, 800u) << "eight searches of 100 ms";
}

TEST_F(DefectPixelCommands, AutoLoadThatCannotFitATableFailsInCalibration)
{
    // Defects too strong for any threshold: more than 2048 at every one.
    std::vector<defect_model_pixel> pixels(2100, defect_model_pixel{0x10u, 255});
    defect_model_set_pixels(pixels);
    EXPECT_EQ(run("dpc_auto_load"), "\r\nFAIL\r\n");
    // The operator leaves the calibration with the test-mode command.
    EXPECT_EQ(g_system_state.dpc_test_mode, 1);
    EXPECT_EQ(run("dpc_test_mode 0"), "\r\nOK\r\n");
    EXPECT_EQ(g_aexp.mode, 1u);
}

// A defect table that cannot be read does not stop the start: the video
// starts, the stored settings are the ones in use, and with auto save the
// next line saves nothing over them.
TEST_F(DefectPixelCommands, AnUnreadableTableStillStartsTheVideoOnTheStoredSettings)
{
    ASSERT_EQ(run("post_sat 77"), "\r\nOK\r\n");
    ASSERT_EQ(run("auto_save 1"), "\r\nOK\r\n");
    ASSERT_EQ(run("save_settings"), "\r\nOK\r\n");
    const settings_bytes stored = settings();
    // The settings records as Linux holds them (not the tables).
    auto records = [this] {
        std::map<std::string, std::vector<uint8_t>> out;
        for (const char* name : {"core_settings", "critical_settings", "system_settings", "chain_settings",
                                 "lens_settings"})
            out[name] = stored_file(name);
        return out;
    };
    const auto files = records();
    for (const auto& f : files)
        ASSERT_FALSE(f.second.empty()) << f.first;
    const std::string table = dir_ + "/store/persistent/config_dpc_table_0";
    struct Case {
        const char* what;
        const char* make;   // shell command on the table's path
    } cases[] = {
        // A valid header, then more words than any table has.
        {"8200 bytes", "printf '\\001\\000\\376\\257' > '%s' && head -c 8196 /dev/zero >> '%s'"},
        // A directory by the file's name: Linux's read fails.
        {"a read the store refuses", "mkdir '%s'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::system(("rm -rf '" + table + "'").c_str());
        char command[512];
        snprintf(command, sizeof command, c.make, table.c_str(), table.c_str());
        ASSERT_EQ(std::system(command), 0);
        restart();
        std::vector<std::string> started;
        for (const linkpeer::Record& r : peer_->records())
            if (r.from_firmware && r.request && r.id == wire::RPMSG_VBUF_START)
                started.push_back(r.name);
        EXPECT_EQ(started.size(), 1u) << start_traces_;
        EXPECT_NE(start_traces_.find("ERROR: dpc_table_0 not loaded ("), std::string::npos) << start_traces_;
        EXPECT_EQ(start_traces_.find("load settings failed"), std::string::npos) << start_traces_;
        EXPECT_TRUE(settings() == stored) << settings_difference(stored, settings());
        EXPECT_EQ(g_system_settings.dpc_enable, 1);
        EXPECT_EQ(reg(DPC_MODE) & 1u, 1u) << "the correction is on";
        EXPECT_EQ(run("post_sat"), "\r\npost_sat 77\r\nOK\r\n");
        EXPECT_TRUE(records() == files) << "settings saved over the stored ones";
    }
}

} // namespace
} // namespace camera_test
