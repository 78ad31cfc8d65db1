// The lens commands through the dispatcher on a memory console, on the host
// B4 lens and on the host motor-drive controller.
#include "board_fixture.h"

#include <algorithm>

#include "ae/ae.h"
#include "console/command.h"
#include "console/output.h"
#include "host/lens_models.h"
#include "host/memory_console.h"
#include "lens/b4_lens.h"
#include "lens/iris_table.h"
#include "lens/lens_driver.h"
#include "link/rproc_facade.h"

namespace {

// Runs command lines against simulated lenses and checks the printed reply, the raw result code,
// the shared g_lens_driver_state record, the stored positions and what reached the model. A test
// first picks its lens with b4_lens, no_b4_lens or md_lens, then sends lines through run for the
// text or call for the code. Nothing moves unless virtual time is advanced, so a test waits with
// run_until or b4_idle before it looks at the model. SetUp and TearDown reset the driver state and
// print mode, which are global and would otherwise carry over between tests.
class LensCommands : public BoardTest {
protected:
    memory_console con;
    memory_console tracer;
    fake_device link;
    std::vector<std::string> syslog_lines;
    std::vector<uint64_t> pings;

    void SetUp() override
    {
        BoardTest::SetUp();
        b4lens_reset();
        lens_driver_reset();
        g_print_mode = 0;
        g_dbg_level = 0;
        set_command_hooks(nullptr, nullptr);
        // Auto exposure starts switched off and its context empty, because an active one refuses
        // iris commands with -16.
        g_system_settings.ae_enable = 0;
        g_aexp = aexp_ctx{};
        led_expander_model_attach();
        ASSERT_EQ(board_init(), 0);
        ASSERT_EQ(console_itf_register_device(0, &con.dev), 0);
        // Replies go to console 0 and traces to console 1, so a trace line cannot end up inside
        // the text that run compares.
        ASSERT_EQ(console_itf_register_device(1, &tracer.dev), 0);
        console_itf_set_tracer(1, 1);
        // The fake link answers 0 to any request. It keeps the virtual time of each watchdog ping,
        // for measuring the gaps, and the text of each log request, built from pointer and length
        // so that no terminator is needed.
        link.on_ioctl = [this](uint32_t code, void* arg, uint32_t len) {
            if (code == SYS_IOCTL_WATCHDOG)
                pings.push_back(host_clock_ticks());
            if (code == RPROC_IOCTL_LOG)
                syslog_lines.emplace_back(static_cast<char*>(arg), len);
            return 0;
        };
        ASSERT_EQ(sys_access_register_device(SYS_DEV_RPROC, &link.dev), 0);
    }

    void TearDown() override
    {
        // All models are detached whichever one the test attached, and the driver state is reset
        // only after the base fixture has been torn down.
        b4_lens_model_detach();
        md_lens_model_detach();
        led_expander_model_detach();
        BoardTest::TearDown();
        b4lens_reset();
        lens_driver_reset();
        g_print_mode = 0;
    }

    std::string run(const std::string& line, int* result = nullptr)
    {
        char buf[256];
        snprintf(buf, sizeof buf, "%s", line.c_str());
        // Output left from an earlier command or from call, which does not collect it, is dropped
        // here so that the reply holds this command's text only.
        con.take();
        int r = run_command(buf, console_itf_get_file(0));
        if (result)
            *result = r;
        // Carriage returns are removed so that expected strings can use plain line feeds. The
        // leading line feed is checked once here and cut off, which is why no expected reply
        // starts with one.
        std::string out;
        for (char c : con.take())
            if (c != '\r')
                out += c;
        // Every reply starts on a line of its own: the dispatcher's line end.
        EXPECT_EQ(out.substr(0, 1), "\n") << line;
        return out.substr(1);
    }

    // The handler's own result (the dispatcher only says "FAIL").
    static int call(const std::string& line)
    {
        // strtok writes terminators into the text it splits, so it works on a copy. The argv
        // pointers point into buf and are valid only until this call returns.
        char buf[256];
        snprintf(buf, sizeof buf, "%s", line.c_str());
        std::vector<char*> argv;
        for (char* t = strtok(buf, " "); t != nullptr; t = strtok(nullptr, " "))
            argv.push_back(t);
        const cmd_entry* cmd = find_cmd(argv[0]);
        EXPECT_NE(cmd, nullptr);
        return cmd->handler(console_itf_get_file(0), cmd, static_cast<int>(argv.size()), argv.data());
    }

    bool run_until(const std::function<bool()>& pred, uint64_t limit_ms)
    {
        // The condition is tested before each step, so one that already holds costs no virtual
        // time, and once more after the last step.
        for (uint64_t t = 0; t < limit_ms; ++t) {
            if (pred())
                return true;
            advance_ms(1);
        }
        return pred();
    }

    void b4_lens(const std::function<void()>& configure = nullptr)
    {
        b4_lens_model_attach();
        // The model is configured after it is attached but before the driver starts, so
        // identification already reads the changed strings.
        if (configure)
            configure();
        ASSERT_EQ(b4lens_driver_setup_device(), 0);
        ASSERT_EQ(sys_access_lens_driver_init(SYS_DEV_B4_LENS), 0);
        ASSERT_TRUE(run_until([] { return b4lens_state() >= 5; }, 2000));
        // State 5 means identified; the extra 100 ms lets the polls bring in positions and
        // switches before the first command.
        advance_ms(100);
    }

    // The B4 device is there (as after a settings load) but no lens answers.
    void no_b4_lens() { ASSERT_EQ(b4lens_driver_setup_device(), 0); }

    // As after a settings load on a revision-2 board: the controller probed
    // and its record read back.
    void md_lens()
    {
        // The B4 device is set up first and the controller after it. The final read fills
        // g_lens_driver_state from the controller, so tests start from its motor numbers and not
        // from the fixed B4 values.
        no_b4_lens();
        md_lens_model_attach();
        md_lens_model_set_homing_ms(400);
        ASSERT_EQ(lens_driver_setup_device(&g_lens_driver_state), 0);
        ASSERT_EQ(sys_access_get_lens_driver_settings(&g_lens_driver_state), 0);
    }

    bool b4_idle()
    {
        // A free slot means the queued command has been sent. Wait for it before checking the
        // model and before the next command, since a busy slot refuses a second one.
        return run_until([] { return b4lens_cmd_slot()->free == 1; }, 200);
    }
};

TEST(IrisTable, Interpolation)
{
    lens_driver_state s{};
    b4lens_driver_set_static_settings(&s);
    struct {
        uint32_t in;
        uint32_t position, fstop;   // fstop_to_position(in), position_to_fstop(in)
    } cases[] = {
        {28, 19, 46}, {35, 22, 68}, {200, 50, 160}, {16, 9, 24}, {10, 9, 17}, {50, 29, 160}, {9, 9, 16},
        {0, 9, 16},
    };
    // Each input is used both as an f-number and as a position. Inputs beyond the table stop at
    // its ends: f-number 200 gives position 50 and f-number 10 gives 9, while position 200 gives
    // 160 and position 0 gives 16.
    for (const auto& c : cases) {
        EXPECT_EQ(fstop_to_position(&s, c.in), c.position) << c.in;
        EXPECT_EQ(position_to_fstop(&s, c.in), c.fstop) << c.in;
    }
    EXPECT_EQ(position_to_fstop(&s, 35), 68u);
    // A flat step in the table does not divide by zero.
    lens_driver_state f{};
    // iris_table_last is the index of the last entry, not the count, so 2 means three pairs. The
    // last two pairs are equal, which makes the span between them zero.
    f.iris_table_last = 2;
    f.iris_fnumbers[0] = 160, f.iris_fnumbers[1] = 80, f.iris_fnumbers[2] = 80;
    f.iris_positions[0] = 50, f.iris_positions[1] = 30, f.iris_positions[2] = 30;
    EXPECT_EQ(fstop_to_position(&f, 80), 30u);
    EXPECT_EQ(position_to_fstop(&f, 30), 80u);
}

TEST_F(LensCommands, B4InfoAndPositions)
{
    b4_lens([] { b4_lens_model_set_string(0x12, "\r\nOK"); });
    EXPECT_EQ(run("lens_info"), "lens_info 1 1 1 0 16 160\nOK\n");
    EXPECT_EQ(run("lens_b4_info 1"), "lens_b4_info FUJINON HA22x7.8??OK 12345678\nOK\n");
    // Switch bytes come from the polls, so time must pass before the new value shows; it is
    // printed in hex.
    b4_lens_model_set_switch(2, 0xAB);
    advance_ms(100);
    EXPECT_EQ(run("lens_b4_info 0"), "lens_b4_info 00 00 ab 00 00\nOK\n");
    EXPECT_EQ(run("zoom_pos 40"), "OK\n");
    // The target is stored as soon as the command is accepted, while the lens still travels. The
    // later query shows 40 only after the model has arrived at 40 * 655 = 26200 and a poll has
    // read it.
    EXPECT_EQ(lens_stored_position(LENS_STORED_ZOOM), 40);
    ASSERT_TRUE(run_until([] { return b4_lens_model_value(0x31) == 40 * 655; }, 3000));
    advance_ms(100);
    EXPECT_EQ(run("zoom_pos"), "zoom_pos 40\nOK\n");
}

TEST_F(LensCommands, PositionsOutsideTheAxisRangeAreRefused)
{
    b4_lens();
    lens_set_stored_position(LENS_STORED_ZOOM, 7);
    // 4294967296 is 2^32 and would become 0 if cut to 32 bits, so the range check has to see the
    // full number. Trailing letters and negative numbers are refused too.
    for (const char* line : {"zoom_pos 150", "focus_pos 101", "iris_pos 101", "filter_pos 101", "zoom_pos -1",
                             "zoom_pos 4294967296", "zoom_pos 5x"})
        EXPECT_EQ(call(line), -22) << line;
    EXPECT_EQ(lens_stored_position(LENS_STORED_ZOOM), 7);
    EXPECT_EQ(b4lens_cmd_slot()->free, 1);
    // Fine focus widens the focus range to 1000.
    g_lens_driver_state.fine_focus = 1;
    EXPECT_EQ(run("focus_pos 1000"), "OK\n");
}

TEST_F(LensCommands, ZoomDirection)
{
    b4_lens();
    // 65586 is 65536 + 50 and would pass as speed 50 if cut to 16 bits first.
    EXPECT_EQ(call("zoom_dir 65586"), -22);
    EXPECT_EQ(b4lens_cmd_slot()->free, 1);
    EXPECT_EQ(run("zoom_dir -100"), "OK\n");
    ASSERT_TRUE(b4_idle());
    // Speeds lie around 0x8000, which is standstill, at 327 per unit: 32768 - 100 * 327 = 68, or
    // 0x0044.
    EXPECT_EQ(b4_lens_model_zoom_speed(), 0x0044);
    EXPECT_EQ(run("zoom_dir 0"), "OK\n");
    ASSERT_TRUE(b4_idle());
    EXPECT_EQ(b4_lens_model_zoom_speed(), 0x8000);
    EXPECT_EQ(call("zoom_dir 101"), -22);
    EXPECT_EQ(run("zoom_dir"), "zoom_dir 0\nOK\n");
    // In print mode the query prints its row without the closing OK, as a settings dump needs.
    g_print_mode = 1;
    EXPECT_EQ(run("zoom_dir"), "zoom_dir 0\n");
}

TEST_F(LensCommands, IrisByApertureAndTheTable)
{
    b4_lens();
    EXPECT_EQ(run("iris_apt 28"), "OK\n");
    EXPECT_EQ(lens_stored_position(LENS_STORED_IRIS), 19);
    ASSERT_TRUE(b4_idle());
    // F-number 28 becomes position 19. The lens counts its iris from the other end, so it is sent
    // 81 * 655 = 53055.
    EXPECT_EQ(b4_lens_model_target(2), (100 - 19) * 655);
    EXPECT_EQ(system_aperture(), lens_iris_position_to_aperture(19));

    EXPECT_EQ(run("iris_table 160 50 110 44 80 38"), "OK\n");
    EXPECT_EQ(g_lens_driver_state.iris_table_last, 2);
    // The query prints all nine pairs and fills the unused ones with zeros, though only three are
    // set.
    EXPECT_EQ(run("iris_table"), "iris_table 160 50 110 44 80 38 0 0 0 0 0 0 0 0 0 0 0 0 \nOK\n");
    // 95 lies halfway between 80 at position 38 and 110 at position 44, which gives 38 + 15 * 6 /
    // 30 = 41.
    EXPECT_EQ(run("iris_apt 95"), "OK\n");
    EXPECT_EQ(lens_stored_position(LENS_STORED_IRIS), 41);
    // Positions above 100 are refused whole: nothing stored, nothing sent.
    for (const char* line : {"iris_table 160 50 110", "iris_table 70000 50", "iris_table 160 101",
                             "iris_table 160 50 110 150", "iris_table 160 65535"}) {
        SCOPED_TRACE(line);
        // The lines cover an f-number without its position, an f-number above 16 bits, and
        // positions over 100 in the first or second pair. A bad second pair must also keep the
        // good first one from being stored.
        EXPECT_EQ(call(line), -22);
        EXPECT_EQ(g_lens_driver_state.iris_table_last, 2);
        EXPECT_EQ(g_lens_driver_state.iris_fnumbers[1], 110);
        EXPECT_EQ(g_lens_driver_state.iris_positions[0], 50);
    }
    // A full table: 18 numbers, pair by pair on one line.
    EXPECT_EQ(run("iris_table 16000 100 11000 88 8000 76 5600 64 4000 50 2800 38 2000 26 1600 "
                  "9 1000 0"),
              "OK\n");
    EXPECT_EQ(run("iris_table"), "iris_table 16000 100 11000 88 8000 76 5600 64 4000 50 2800 38 "
                                 "2000 26 1600 9 1000 0 \nOK\n");
    ASSERT_TRUE(b4_idle());
    advance_ms(100);
    // The query reads the iris back and prints the name and the f-number.
    b4lens_driver_set_static_settings(&g_lens_driver_state);
    // The fixed table is back because the 18-number one would give another result. The raw value
    // reads as 65, which is iris position 35 after the reversal, and the table turns that into 68.
    b4_lens_model_set_value(0x33, (100 - 35) * 655);
    advance_ms(100);
    EXPECT_EQ(run("iris_apt"), "iris_apt 68\nOK\n");
}

TEST_F(LensCommands, AutoExposureHoldsTheIris)
{
    b4_lens();
    g_system_settings.ae_enable = 1;
    g_aexp.iris_weight = 1000;
    // Holding the iris takes both the enable flag and a weight. Below, setting the weight to 0
    // releases it while auto exposure stays enabled.
    ASSERT_TRUE(aexp_iris_controlled(&g_aexp));
    EXPECT_EQ(run("iris_pos 60"), "FAIL\n");
    EXPECT_EQ(call("iris_pos 60"), -16);
    EXPECT_EQ(run("iris_apt 40"), "FAIL\n");
    EXPECT_EQ(call("iris_apt 40"), -16);
    EXPECT_EQ(lens_stored_position(LENS_STORED_IRIS), 0);
    g_aexp.iris_weight = 0;
    EXPECT_EQ(run("iris_pos 60"), "OK\n");
    EXPECT_EQ(lens_stored_position(LENS_STORED_IRIS), 60);
}

TEST_F(LensCommands, DumpWithoutALensKeepsTheStoredPositions)
{
    lens_set_stored_position(LENS_STORED_ZOOM, 33);
    lens_set_stored_position(LENS_STORED_FOCUS, 44);
    lens_set_stored_position(LENS_STORED_IRIS, 55);
    lens_set_stored_position(LENS_STORED_FILTER, 66);
    g_print_mode = 1;
    // Focus and filter share their first letter, so the second one decides. With no lens to read,
    // each row must print the stored value instead of an error.
    for (const char* row : {"zoom_pos", "focus_pos", "iris_pos", "filter_pos"})
        EXPECT_EQ(run(row), std::string(row) + " " +
                                std::to_string(lens_stored_position(
                                    row[0] == 'z' ? LENS_STORED_ZOOM
                                    : row[0] == 'f' && row[1] == 'o' ? LENS_STORED_FOCUS
                                    : row[0] == 'i' ? LENS_STORED_IRIS
                                                    : LENS_STORED_FILTER)) +
                                "\n");
    g_print_mode = 0;
    EXPECT_EQ(lens_stored_position(LENS_STORED_ZOOM), 33);
    EXPECT_EQ(lens_stored_position(LENS_STORED_FOCUS), 44);
    EXPECT_EQ(lens_stored_position(LENS_STORED_IRIS), 55);
    EXPECT_EQ(lens_stored_position(LENS_STORED_FILTER), 66);
    // Outside the dump the failed read is reported.
    EXPECT_EQ(run("zoom_pos"), "zoom_pos ERROR: no device\nFAIL\n");
    EXPECT_EQ(lens_stored_position(LENS_STORED_ZOOM), 33);
}

TEST_F(LensCommands, SettingsDumpWithoutALensKeepsTheStoredPositions)
{
    lens_set_stored_position(LENS_STORED_ZOOM, 12);
    lens_set_stored_position(LENS_STORED_FOCUS, 34);
    lens_set_stored_position(LENS_STORED_IRIS, 56);
    lens_set_stored_position(LENS_STORED_FILTER, 78);
    // The dump is called directly, not through run, so carriage returns are removed here. Four
    // different values would expose rows that mix up their axes.
    ASSERT_EQ(dump_settings(console_itf_get_file(0)), 0);
    std::string out;
    for (char c : con.take())
        if (c != '\r')
            out += c;
    EXPECT_NE(out.find("zoom_pos 12\n"), std::string::npos);
    EXPECT_NE(out.find("focus_pos 34\n"), std::string::npos);
    EXPECT_NE(out.find("iris_pos 56\n"), std::string::npos);
    EXPECT_NE(out.find("filter_pos 78\n"), std::string::npos);
    EXPECT_EQ(lens_stored_position(LENS_STORED_ZOOM), 12);
    EXPECT_EQ(lens_stored_position(LENS_STORED_FOCUS), 34);
    EXPECT_EQ(lens_stored_position(LENS_STORED_IRIS), 56);
    EXPECT_EQ(lens_stored_position(LENS_STORED_FILTER), 78);
}

TEST_F(LensCommands, RefusedSetupIsReadBack)
{
    md_lens();
    md_lens_model_set_reg(0x000E, 0x0007);   // no motor 4 on this controller
    // Setup runs again after the register change so that the driver works with the three-motor
    // controller. Clearing the writes then limits the check below to what the command itself
    // sends.
    ASSERT_EQ(lens_driver_setup_device(&g_lens_driver_state), 0);
    md_lens_model_clear_writes();
    // The controller refuses a filter on motor 4; the record is read back
    // from it, so the iris comes back too.
    EXPECT_EQ(call("lens_setup 0 0 0 2 1 0 4"), -22);
    EXPECT_TRUE(md_lens_model_writes().empty());
    // The command asked for iris motor 0, so finding 3 here shows that the refused values did not
    // stay in the record.
    EXPECT_EQ(g_lens_driver_state.iris_motor, 3);
    EXPECT_EQ(g_lens_driver_state.filter_motor, 4);
}

TEST_F(LensCommands, MotorDriveActivationLogsEachStepAndHomes)
{
    md_lens();
    uint64_t start = host_clock_ticks();
    EXPECT_EQ(run("lens_active 1"), "OK\n");
    EXPECT_EQ(syslog_lines,
              (std::vector<std::string>{"motor drive do_lens_driver_active",
                                        "motor drive sys_access_set_lens_driver_settings",
                                        "motor drive sys_access_lens_driver_init",
                                        "motor drive chain_iris_calibration",
                                        "motor drive sys_access_lens_driver_set_stored_position"}));
    EXPECT_EQ(run("lens_active"), "lens_active 15\nOK\n");
    // Pings keep Linux's 5 s watchdog away throughout.
    uint64_t last = start, gap = 0;
    // The first gap counts from the start of the activation, so a late first ping is caught as
    // well as a long pause between two.
    for (uint64_t t : pings) {
        gap = std::max(gap, t - last);
        last = t;
    }
    EXPECT_LT(gap / TICKS_PER_MS, 1000u);
    EXPECT_EQ(run("lens_setup"), "lens_setup 258 19780 15 2 1 3 4 15 15 15 15\nOK\n");
    EXPECT_EQ(run("focus_pos 50"), "OK\n");
    // Position 50 of 100 arrives in the controller's target register as 2000.
    EXPECT_EQ(md_lens_model_reg(0x0618), 2000);
    EXPECT_EQ(run("focus_pos"), "focus_pos 50\nOK\n");
    EXPECT_EQ(run("lens_info"), "lens_info 1 1 1 1 0 0\nOK\n");
    EXPECT_EQ(run("lens_stop 1"), "OK\n");
    EXPECT_EQ(call("lens_stop 2"), -22);
    // Earlier writes are cleared so that the empty list proves that lens_stop 0 is accepted
    // without touching the controller.
    md_lens_model_clear_writes();
    EXPECT_EQ(run("lens_stop 0"), "OK\n");
    EXPECT_TRUE(md_lens_model_writes().empty());
    EXPECT_EQ(call("lens_b4_info 1"), -19);
    // The controller refuses a zoom direction.
    EXPECT_EQ(call("zoom_dir 10"), -22);
    EXPECT_EQ(run("focus_setup 40"), "OK\n");
    EXPECT_EQ(run("focus_setup"), "focus_setup 40 0 0\nOK\n");
}

TEST_F(LensCommands, AutomaticTorqueReadsTheRecordBack)
{
    md_lens();
    md_lens_model_set_reg(0x070E, 0);
    g_lens_driver_state.auto_torque = 1;
    ASSERT_EQ(lens_driver_setup_device(&g_lens_driver_state), 0);
    // The flag is set again because the setup call takes the record by pointer, so its value after
    // that call is not relied on.
    g_lens_driver_state.auto_torque = 1;
    EXPECT_EQ(run("lens_active 1"), "OK\n");
    // With automatic torque the activation logs an extra step that reads the settings back; the
    // plain activation does not have it.
    EXPECT_NE(std::find(syslog_lines.begin(), syslog_lines.end(), "motor drive sys_access_get_lens_driver_settings"),
              syslog_lines.end());
}

TEST_F(LensCommands, ActivationWithoutAController)
{
    no_b4_lens();
    EXPECT_EQ(run("lens_active 1"), "ERROR: no device\nFAIL\n");
    EXPECT_EQ(call("lens_active 1"), -19);
    // A bad argument gives -22 even with no controller present, so the range is checked before the
    // device is used.
    EXPECT_EQ(call("lens_active 2"), -22);
    EXPECT_EQ(run("lens_stop 1"), "FAIL\n");
    EXPECT_EQ(call("lens_stop 1"), -19);
    // The query itself succeeds with no controller and reports the missing state as -1.
    EXPECT_EQ(run("lens_active"), "lens_active -1\nOK\n");
}

TEST_F(LensCommands, B4LensActivationIsLoggedOnly)
{
    b4_lens();
    EXPECT_EQ(run("lens_active 1"), "OK\n");
    // Activation adds no settings, init or calibration steps here, since the B4 lens was already
    // identified; 7 is the state that identification left.
    EXPECT_EQ(syslog_lines, std::vector<std::string>{"B4 lens do_lens_driver_active"});
    EXPECT_EQ(run("lens_active"), "lens_active 7\nOK\n");
}

TEST_F(LensCommands, LensSetupAxisRules)
{
    md_lens();
    ASSERT_EQ(run("lens_active 1"), "OK\n");
    // A reference, not a copy, so the checks below see what each command does to the shared
    // record.
    lens_driver_state& s = g_lens_driver_state;
    ASSERT_EQ(run("iris_table 160 50 110 44 80 38"), "OK\n");
    ASSERT_EQ(run("iris_setup 20 0 40"), "OK\n");
    lens_set_stored_position(LENS_STORED_IRIS, 30);
    // Same motors: every axis keeps its settings and the iris table.
    EXPECT_EQ(run("lens_setup 0 0 0 2 1 3 4"), "OK\n");
    EXPECT_EQ(s.iris.speed, 20);
    EXPECT_EQ(s.iris.torque, 40);
    EXPECT_EQ(s.iris_fnumbers[1], 110);
    // Motor numbers out of range or twice: nothing changes.
    for (const char* line : {"lens_setup 0 0 0 2 1 40 4", "lens_setup 0 0 0 2 2 3 4", "lens_setup 0 0 0 2 1 3 5",
                             "lens_setup 0 0 0 2 1 -3 4"}) {
        // The lines cover a motor number above the range, one motor on two axes, 5 where 4 is the
        // highest, and a negative number. The writes are cleared each time so that each line is
        // judged alone.
        md_lens_model_clear_writes();
        EXPECT_EQ(call(line), -22) << line;
        EXPECT_EQ(s.iris_motor, 3) << line;
        EXPECT_TRUE(md_lens_model_writes().empty()) << line;
    }
    // The iris removed: its table and stored position go.
    EXPECT_EQ(run("lens_setup 0 0 0 2 1 0 4"), "OK\n");
    EXPECT_EQ(s.iris_motor, 0);
    // Speed was 20 and the stored position 30 before, so these zeros show that removing the motor
    // clears the axis.
    EXPECT_EQ(s.iris.speed, 0);
    EXPECT_EQ(s.iris_fnumbers[0], 0);
    EXPECT_EQ(s.iris_table_last, 0);
    EXPECT_EQ(lens_stored_position(LENS_STORED_IRIS), 0);
    // Back again with its feature word selecting the defaults.
    EXPECT_EQ(run("lens_setup 0 0 0 2 1 3 4 15 15 10 15"), "OK\n");
    EXPECT_EQ(s.iris.speed, 50);
    EXPECT_EQ(s.iris.torque, 30);
}

TEST_F(LensCommands, FlagsAndInvert)
{
    md_lens();
    ASSERT_EQ(run("lens_active 1"), "OK\n");
    EXPECT_EQ(run("lens_invert 1 0 1 0"), "OK\n");
    // Each invert flag has its own bit, the first number in bit 0: 1 0 1 0 gives 1 + 4 = 5. Fine
    // focus uses bit 4 of the same register.
    EXPECT_EQ(md_lens_model_reg(0x070C) & 0xF, 0x5);
    EXPECT_EQ(run("lens_invert"), "lens_invert 1 0 1 0\nOK\n");
    EXPECT_EQ(run("lens_auto_torque 1"), "OK\n");
    EXPECT_EQ(run("lens_auto_torque"), "lens_auto_torque 1\nOK\n");
    // 256 would turn into 0 if cut to 8 bits, so it must be refused before it is stored.
    EXPECT_EQ(call("lens_auto_torque 256"), -22);
    EXPECT_EQ(call("fine_focus 2"), -22);
    EXPECT_EQ(run("fine_focus 1"), "OK\n");
    EXPECT_EQ(run("fine_focus"), "fine_focus 1\nOK\n");
    EXPECT_EQ(md_lens_model_reg(0x070C) & 0x10, 0x10);
    // Without a lens the send fails with the error line.
    ASSERT_EQ(sys_access_unregister_device(SYS_DEV_LENS_DRIVER), 0);
    EXPECT_EQ(run("fine_focus 0"), "ERROR: no device\nFAIL\n");
    // With the device gone the queries still end in OK but print zeros, although the invert flags
    // had been set to 1 0 1 0.
    EXPECT_EQ(run("lens_invert"), "lens_invert 0 0 0 0\nOK\n");
    EXPECT_EQ(run("iris_setup"), "iris_setup 0 0 0\nOK\n");
}

} // namespace
