// The camera fixture itself: each facility the command tests lean on.
#include "camera_fixture.h"

#include <algorithm>

namespace camera_test {
namespace {

// Checks the helpers that the command tests depend on by comparing what they report with the
// camera's globals, model registers and records to Linux. Console lines go in through run().
// Register accesses are counted from clear_log() and records to Linux from mark(), so a test sets
// these points just before the line it measures. The debug level and the selected chain decide
// what a line may do, and restart() brings back what was saved. Time passes on a virtual clock
// through step_frames() and advance_ms().
TEST_F(CameraTest, StartsOnFactorySettingsAndSavesThemToLinux)
{
    EXPECT_EQ(g_critical_settings.video_mode, DEFAULT_VIDEO_MODE);
    EXPECT_EQ(g_critical_settings.fps_index, DEFAULT_FPS_INDEX);
    EXPECT_EQ(g_system_state.init_done, 1);
    EXPECT_FALSE(stored_file("critical_settings").empty());
    // The pipeline runs and the sensor streams.
    EXPECT_EQ(reg(0x804e010cu), 1u);
    EXPECT_TRUE(sensor_model_powered());
}

TEST_F(CameraTest, RunGivesTheReplyAsItLeftTheWire)
{
    int result = 1;
    const std::string reply = run("stat_xyz", &result);
    EXPECT_EQ(result, 0);
    // The prefix is eleven characters: two for the line break, eight for the name and one space.
    // The tail compared next is six. The values between them depend on the measured frames, so
    // they are left out.
    EXPECT_EQ(reply.substr(0, 11), "\r\nstat_xyz ");
    EXPECT_EQ(reply.substr(reply.size() - 6), "\r\nOK\r\n");
    EXPECT_EQ(run("no_such_command", &result), "\r\nFAIL\r\n");
    EXPECT_LT(result, 0);
    EXPECT_EQ(lf("\r\nlink_settings 0\r\n"), "\nlink_settings 0\n");
}

TEST_F(CameraTest, RegisterAccessesOfALineAreLoggedInOrder)
{
    EXPECT_EQ(run("fpgaw 0x80400100 5"), "\r\nERROR: operation not supported\r\nFAIL\r\n")
        << "level 0 refuses it";
    EXPECT_TRUE(same_accesses({}));
    set_debug_level(1);
    EXPECT_EQ(run("fpgaw 0x80400100 5"), "\r\nOK\r\n");
    EXPECT_EQ(run("fpgar 0x80400100"), "\r\n0x5\r\nOK\r\n");
    EXPECT_TRUE(same_accesses({W(0x80400100u, 5), R(0x80400100u, 5)}));
    // written() leaves out the read that same_accesses() saw, so a test of effects needs no list
    // of the reads a line makes.
    EXPECT_EQ(written(), (accesses{W(0x80400100u, 5)}));
    EXPECT_EQ(reg(0x80400100u), 5u);
    clear_log();
    EXPECT_TRUE(same_accesses({}));
}

TEST_F(CameraTest, LinuxRecordSinceTheMarkAndTheSettingsBytes)
{
    const settings_bytes before = settings();
    EXPECT_EQ(run("link_settings 1"), "\r\nOK\r\n");
    const settings_bytes after = settings();
    EXPECT_NE(before, after);
    EXPECT_NE(before.system, after.system);
    EXPECT_EQ(before.critical, after.critical);
    EXPECT_EQ(sent_names(), std::vector<std::string>{}) << "auto save is off";
    mark();
    EXPECT_EQ(run("save_settings"), "\r\nOK\r\n");
    const auto names = sent_names();
    EXPECT_FALSE(names.empty());
    EXPECT_TRUE(std::all_of(names.begin(), names.end(),
                            [](const std::string& n) { return n.find("CONFIG") != std::string::npos || n.find("FILE") != std::string::npos; }))
        << ::testing::PrintToString(names);
    mark();
    EXPECT_TRUE(sent_names().empty());
}

TEST_F(CameraTest, NoEffectSeesEachKindOfEffect)
{
    std::string reply;
    EXPECT_TRUE(no_effect("link_settings ?", &reply)) << "a query";
    EXPECT_TRUE(no_effect("no_such_command", &reply));
    EXPECT_EQ(reply, "\r\nFAIL\r\n");
    // A changed setting, a save and a register write each count as an effect, while the register
    // read further down does not.
    EXPECT_FALSE(no_effect("link_settings 1"));
    EXPECT_FALSE(no_effect("save_settings"));
    set_debug_level(1);
    EXPECT_FALSE(no_effect("fpgaw 0x80400100 5"));
    EXPECT_TRUE(no_effect("fpgar 0x80400100"));
}

TEST_F(CameraTest, RestartKeepsASavedSettingAndForgetsAnUnsavedOne)
{
    run("link_settings 1");
    run("save_settings");
    // Changes the value in memory after the save, so the 1 found after the restart can come only
    // from the stored copy.
    run("link_settings 0");
    EXPECT_EQ(g_system_settings.chains_linked, 0);
    restart();
    EXPECT_EQ(g_system_settings.chains_linked, 1);
    EXPECT_EQ(run("link_settings"), "\r\nlink_settings 1\r\nOK\r\n");
}

TEST_F(CameraTest, ChainsAndLevels)
{
    link_chains(true);
    EXPECT_EQ(run("link_settings"), "\r\nlink_settings 1\r\nOK\r\n");
    link_chains(false);
    select_chain(1);
    EXPECT_EQ(g_chain_index, 1u);
    EXPECT_NE(run("mem_info").find("FAIL"), std::string::npos) << "level 1 row";
    set_debug_level(1);
    EXPECT_EQ(run("mem_info").find("FAIL"), std::string::npos);
}

TEST_F(CameraTest, FramesComeOnTheVirtualClockAndTheWatchdogIsPingedEachSecond)
{
    const uint64_t t0 = now_ms();
    const uint64_t f0 = frames();
    const size_t p0 = ping_times().size();
    EXPECT_TRUE(step_frames(10));
    EXPECT_EQ(frames(), f0 + 10);
    EXPECT_GT(now_ms(), t0);
    advance_ms(3000);
    const auto pings = ping_times();
    ASSERT_GE(pings.size(), p0 + 3);
    // Starts at p0 + 1 so that both times of each pair were recorded after p0 was counted. With p0
    // = 0 this also keeps i - 1 inside the vector.
    for (size_t i = p0 + 1; i < pings.size(); ++i)
        EXPECT_LE(pings[i] - pings[i - 1], 1001u);
    EXPECT_GE(pings.back(), now_ms() - 1001);
}

TEST_F(CameraTest, WhiteBalanceMeasuresDuringWaits)
{
    // The chain's white balance takes the measured means of the frames.
    for (chain_ctx& c : g_chain)
        c.raw_red = c.raw_green = c.raw_blue = 0;
    // The means were just zeroed, so a nonzero sum shows that frames arriving within these 200 ms
    // were measured.
    advance_ms(200);
    EXPECT_NE(g_chain[0].raw_red + g_chain[0].raw_green + g_chain[0].raw_blue, 0u);
    EXPECT_NE(run("stat_xyz"), "\r\nstat_xyz 0 0 0\r\nOK\r\n");
}

} // namespace
} // namespace camera_test
