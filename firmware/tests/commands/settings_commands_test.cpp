// Settings commands: the guarded factory reset, linking the chains and the
// user eFuses, seen on the console, in linkpeer's store and in the eFuse
// model.
#include "commands_fixture.h"

#include <algorithm>
#include <sys/stat.h>

#include "commands/efuse.h"

namespace {

// Only success of stat counts, so a missing file and any other stat error both read as absent.
bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

class SettingsCommandsTest : public CommandsTest {
protected:
    std::string stored(const std::string& name) { return dir_ + "/store/product/config_" + name; }
    // The prefix is matched at position 0, so every RPMSG_CONFIG_ message counts, whatever the
    // file operation, and a name that holds the text further on does not. Requests of an earlier
    // command count too unless mark() was called in between.
    size_t file_requests()
    {
        size_t n = 0;
        for (const auto& r : sent())
            if (r.name.rfind("RPMSG_CONFIG_", 0) == 0)
                ++n;
        return n;
    }
};

// One password shared by every camera guards the reset: only the exact
// text opens it.
TEST_F(SettingsCommandsTest, FactoryResetWithAWrongPasswordTouchesNothing)
{
    // 42 differs from the value a reset gives (1), so a reset that slipped through would show in
    // the last checks.
    g_core_settings.rs485_address = 42;
    // In order: one character short, one too many, wrong case, the right password with a cut-off
    // option, the right option with a wrong password, and no password at all.
    for (const char* line : {"factory_reset Kd58Mv", "factory_reset Kd58Mv22", "factory_reset kd58mv2",
                             "factory_reset Kd58Mv2 dpc", "factory_reset x dpcc", "factory_reset"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(run(line), "\nFAIL\n");
    }
    EXPECT_EQ(file_requests(), 0u);
    EXPECT_FALSE(exists(stored("core_settings")));
    EXPECT_EQ(g_core_settings.rs485_address, 42u);
    EXPECT_TRUE(cmdspy::calls().empty());
}

TEST_F(SettingsCommandsTest, FactoryResetWithThePasswordResetsAndSaves)
{
    g_core_settings.rs485_address = 42;
    EXPECT_EQ(run("factory_reset Kd58Mv2"),
              "\nreset core settings\nreset settings\nreset runtime counter\nOK\n");
    // The new address is checked in memory, and the files below show that the reset values were
    // also saved.
    EXPECT_EQ(g_core_settings.rs485_address, 1u);
    for (const char* f : {"core_settings", "critical_settings", "system_settings", "chain_settings", "lens_settings"})
        EXPECT_TRUE(exists(stored(f))) << f;
    EXPECT_TRUE(exists(dir_ + "/store/persistent/config_runtime"));
    const auto calls = cmdspy::calls();
    // Without the dpcc argument the defect tables must be left alone.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "chain_dpcc_clear()"), 0);
}

TEST_F(SettingsCommandsTest, FactoryResetOfTheDefectTables)
{
    EXPECT_EQ(run("factory_reset Kd58Mv2 dpcc"),
              "\nclear dpcc\nreset core settings\nreset settings\nreset runtime counter\nOK\n");
    // This has to stop the test on failure, because the next line indexes the first element of the
    // list.
    ASSERT_FALSE(cmdspy::calls().empty());
    EXPECT_EQ(cmdspy::calls()[0], "chain_dpcc_clear()");

    // reset() also clears scripted results, so it has to come before answer().
    cmdspy::reset();
    cmdspy::answer("chain_dpcc_clear", -5);
    mark();
    // The tables are cleared before anything else, so the scripted -5 ends the command there: no
    // step is printed and no file request follows. The first run did save, which is why mark() is
    // needed for the count of 0.
    EXPECT_EQ(run("factory_reset Kd58Mv2 dpcc"), "\nFAIL\n");
    EXPECT_EQ(file_requests(), 0u);
}

TEST_F(SettingsCommandsTest, FactoryResetReportsAFailedSave)
{
    // Each open is now answered with status 28, so the save fails. The runtime counter comes after
    // the settings and its line must not appear.
    answer_status(wire::RPMSG_CONFIG_OPEN, 28);
    EXPECT_EQ(run("factory_reset Kd58Mv2"), "\nreset core settings\nreset settings\nFAIL\n");
}

TEST_F(SettingsCommandsTest, LinkSettingsCopiesTheLiveChainFirst)
{
    // The two chains start with different profiles so that the direction of the copy shows: chain
    // 1 must take 3 from chain 0, not the other way round.
    g_chain_settings[0].color_profile = 3;
    g_chain_settings[1].color_profile = 7;
    // Asking for unlinked copies nothing, so chain 1 keeps its 7.
    EXPECT_EQ(run("link_settings 0"), "\nOK\n");
    EXPECT_EQ(g_chain_settings[1].color_profile, 7);
    EXPECT_EQ(g_system_settings.chains_linked, 0);
    EXPECT_EQ(run("link_settings 1"), "\nOK\n") << traces();
    EXPECT_EQ(g_chain_settings[1].color_profile, 3);
    EXPECT_EQ(g_system_settings.chains_linked, 1);
    EXPECT_EQ(run("link_settings ?"), "\nlink_settings 1\nOK\n");
    EXPECT_EQ(run("link_settings 0"), "\nOK\n");
    // Without an argument the command is a query, just as with a question mark.
    EXPECT_EQ(run("link_settings"), "\nlink_settings 0\nOK\n");
}

TEST_F(SettingsCommandsTest, SaveAndLoadReachLinuxsStore)
{
    strcpy(g_core_settings.device_name, "stage left");
    EXPECT_EQ(run("save_settings"), "\nOK\n") << traces();
    ASSERT_TRUE(exists(stored("core_settings")));
    // The name is overwritten in memory first, so only a real read from the store can bring the
    // old one back.
    strcpy(g_core_settings.device_name, "changed");
    int rc = 0;
    EXPECT_EQ(run("load_settings", &rc), "\nOK\n") << traces() << rc;
    EXPECT_STREQ(g_core_settings.device_name, "stage left");
}

TEST_F(SettingsCommandsTest, UserFusesRead)
{
    // Values at both ends of the range, 0 and 7, show that the listing neither shifts nor reverses
    // the fuses.
    efuse_model_set(0, 0x12345678);
    efuse_model_set(7, 0xA5);
    EXPECT_EQ(run("userfuse_r"),
              "\nuser efuse 0: 0x12345678\n"
              "user efuse 1: 0x00000000\n"
              "user efuse 2: 0x00000000\n"
              "user efuse 3: 0x00000000\n"
              "user efuse 4: 0x00000000\n"
              "user efuse 5: 0x00000000\n"
              "user efuse 6: 0x00000000\n"
              "user efuse 7: 0x000000A5\n"
              "OK\n");
    EXPECT_EQ(run("userfuse_r 7"), "\nuser efuse 7: 0x000000A5\nOK\n");
    // The fuse number wraps at 256 here, as it always did.
    EXPECT_EQ(run("userfuse_r 256"), "\nuser efuse 0: 0x12345678\nOK\n");
    // 264 wraps to 8, which is one past the last fuse, so the range check must come after the
    // wrap.
    EXPECT_EQ(run("userfuse_r 264"), "\nFAIL\n");
    EXPECT_EQ(run("userfuse_r 8"), "\nFAIL\n");
    efuse_model_fail_read(true);
    EXPECT_EQ(run("userfuse_r 1"), "\nFAIL\n");
    // The full listing must not print a partial table when a read fails.
    EXPECT_EQ(run("userfuse_r"), "\nFAIL\n");
}

// Programming cannot be undone: it needs the password and takes only the
// numbers exactly as typed.
TEST_F(SettingsCommandsTest, UserFuseWriteIsGuardedAndStrict)
{
    // Cutting instead of refusing would turn a typing error into a permanent write: 0x1FFFFFFFF
    // needs 33 bits and would become 0xFFFFFFFF, and 4294967296 would become 0. The value 08 is
    // refused because a leading 0 means octal, which has no digit 8.
    const char* refused[] = {
        "userfuse_w 3 0x12",                 // the old form, without password
        "userfuse_w Kd58Mv 3 0x12",          // wrong password
        "userfuse_w Kd58Mv22 3 0x12",
        "userfuse_w Kd58Mv2 259 0x12",       // 3 after a modulo
        "userfuse_w Kd58Mv2 264 0x12",       // 8 after a modulo
        "userfuse_w Kd58Mv2 8 0x12",
        "userfuse_w Kd58Mv2 -1 0x12",
        "userfuse_w Kd58Mv2 3x 0x12",
        "userfuse_w Kd58Mv2 0x3 0x12",       // the fuse number is decimal
        "userfuse_w Kd58Mv2 3 0x1FFFFFFFF",
        "userfuse_w Kd58Mv2 3 4294967296",
        "userfuse_w Kd58Mv2 3 -1",
        "userfuse_w Kd58Mv2 3 12abc",
        "userfuse_w Kd58Mv2 3 +5",
        "userfuse_w Kd58Mv2 3 08",
    };
    for (const char* line : refused) {
        SCOPED_TRACE(line);
        EXPECT_EQ(run(line), "\nFAIL\n");
    }
    // Programming a 0 would leave the values as they are, so the number of programming operations
    // is checked as well.
    EXPECT_EQ(efuse_model_programs(), 0u);
    for (unsigned i = 0; i < EFUSE_USER_COUNT; ++i)
        EXPECT_EQ(efuse_model_value(i), 0u);

    EXPECT_EQ(run("userfuse_w Kd58Mv2 3 0x00F0000F"), "\nOK\n");
    // The second write to fuse 3 adds to the first: 0x00F0000F or 0xF00 gives 0x00F00F0F.
    EXPECT_EQ(run("userfuse_w Kd58Mv2 3 0xF00"), "\nOK\n");
    EXPECT_EQ(run("userfuse_w Kd58Mv2 7 4294967295"), "\nOK\n");
    // The value, unlike the fuse number, follows the C prefixes: 010 is octal and programs 8.
    EXPECT_EQ(run("userfuse_w Kd58Mv2 0 010"), "\nOK\n");
    EXPECT_EQ(efuse_model_value(3), 0x00F00F0Fu);  // bits only ever add up
    EXPECT_EQ(efuse_model_value(7), 0xFFFFFFFFu);
    EXPECT_EQ(efuse_model_value(0), 8u);
    EXPECT_EQ(efuse_model_value(1), 0u);

    efuse_model_fail_program(true);
    EXPECT_EQ(run("userfuse_w Kd58Mv2 1 1"), "\nFAIL\n");
    // A failed programming must be reported and must leave the fuse at 0.
    EXPECT_EQ(efuse_model_value(1), 0u);
}

TEST_F(SettingsCommandsTest, ProgrammedFusesSurviveARestartOfTheModel)
{
    const std::string file = dir_ + "/efuse";
    ASSERT_EQ(efuse_model_open(file.c_str()), 0);
    EXPECT_EQ(run("userfuse_w Kd58Mv2 5 0xCAFE"), "\nOK\n");
    // Opening the same file again plays the restart, so the value read next has to come from the
    // file.
    ASSERT_EQ(efuse_model_open(file.c_str()), 0);
    EXPECT_EQ(run("userfuse_r 5"), "\nuser efuse 5: 0x0000CAFE\nOK\n");
    efuse_model_reset();
}

TEST_F(SettingsCommandsTest, CalibrationProfileReappliesTheDefaultProfile)
{
    // An unknown id is refused before it is stored, so the profile stays at 0.
    EXPECT_EQ(run("calibration_profile 2"), "\nFAIL\n");
    EXPECT_EQ(g_core_settings.calibration_profile, 0);
    // 5 serves as a marker: it survives a command that names the current id and is replaced once
    // the id really changes.
    g_chain_settings[0].color_profile = 5;
    EXPECT_EQ(run("calibration_profile 0"), "\nOK\n");  // the same id: nothing to do
    EXPECT_EQ(g_chain_settings[0].color_profile, 5);
    EXPECT_EQ(run("calibration_profile 1"), "\nOK\n");
    EXPECT_EQ(g_core_settings.calibration_profile, 1);
    EXPECT_NE(g_chain_settings[0].color_profile, 5);
    // The test does not fix the number of the default profile, only that the marker is gone and
    // both chains agree.
    EXPECT_EQ(g_chain_settings[0].color_profile, g_chain_settings[1].color_profile);
    EXPECT_EQ(run("calibration_profile ?"), "\ncalibration_profile 1\nOK\n");
}

} // namespace
