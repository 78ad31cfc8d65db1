// The motor-drive lens controller driver behind the real PL I2C wrappers,
// against the host controller model.
#include "board_fixture.h"

#include <algorithm>

#include "host/lens_models.h"
#include "host/memory_console.h"
#include "lens/lens_driver.h"

namespace {

// Runs the lens driver against the controller model. A test normally calls probe(), which fills
// rec, then home(), since positions are refused on unhomed motors, and then works through the
// device ioctls or the sys_access wrappers. Results are checked in the model's registers and in
// its log of writes. The fake link device notes the tick of each watchdog request in pings, and
// trace collects console text.
class MdLens : public BoardTest {
protected:
    memory_console trace;
    fake_device link;
    std::vector<uint64_t> pings;
    lens_driver_state rec{};

    // The driver is reset before the board comes up, and the lens model is attached last. Nothing
    // here probes the lens driver; each test does that itself, so it can change model registers or
    // detach the model first.
    void SetUp() override
    {
        BoardTest::SetUp();
        lens_driver_reset();
        led_expander_model_attach();
        ASSERT_EQ(board_init(), 0);
        ASSERT_EQ(revision_hw(), 2u);
        ASSERT_EQ(console_itf_register_device(0, &trace.dev), 0);
        console_itf_set_tracer(0, 0);
        // Answers 0 to every request, so a ping counts as delivered. The tick is the host clock's,
        // which makes the gaps between pings measurable in simulated time.
        link.on_ioctl = [this](uint32_t code, void*, uint32_t) {
            if (code == SYS_IOCTL_WATCHDOG)
                pings.push_back(host_clock_ticks());
            return 0;
        };
        ASSERT_EQ(sys_access_register_device(SYS_DEV_RPROC, &link.dev), 0);
        md_lens_model_attach();
    }

    // The models go before the base fixture. The driver is reset once more at the end, so its
    // homed motors and settings do not reach the next test.
    void TearDown() override
    {
        md_lens_model_detach();
        led_expander_model_detach();
        BoardTest::TearDown();
        lens_driver_reset();
    }

    // Leaves rec as the driver reads it back, with matching chip id, version and features.
    // SET_SETTINGS compares these, so tests edit rec instead of building a record from nothing.
    void probe()
    {
        ASSERT_EQ(lens_driver_setup_device(&rec), 0);
        ASSERT_EQ(do_dev_ioctl(lens_driver_device(), DEV_IOCTL_GET_SETTINGS, &rec, sizeof rec), 0);
    }

    int ioctl(uint32_t code, void* arg, uint32_t len) { return do_dev_ioctl(lens_driver_device(), code, arg, len); }

    // Returns one bit per homed motor, motor n at bit n-1: 0xF is all four, 0x7 is motors 1 to 3.
    // ASSERT macros need a void function, hence EXPECT here; m starts at 0, so a failed call that
    // stores nothing reads as no motor homed.
    uint32_t homed()
    {
        uint32_t m = 0;
        EXPECT_EQ(ioctl(LENS_IOCTL_INITIALIZED, &m, 4), 0);
        return m;
    }

    // The request answers 0 even when motors fail to home, as the failure tests below rely on.
    // Success has to be read from homed().
    void home()
    {
        ASSERT_EQ(ioctl(LENS_IOCTL_INIT, nullptr, 0), 0);
    }

    // Keeps the order of the log, so w[0] is the earlier write to the register. Call
    // md_lens_model_clear_writes() first when older writes must not count.
    std::vector<md_write_entry> writes_to(uint16_t reg)
    {
        std::vector<md_write_entry> out;
        for (const md_write_entry& w : md_lens_model_writes())
            if (w.reg == reg)
                out.push_back(w);
        return out;
    }

    // Longest stretch without a watchdog ping, in ms, from `from` on.
    uint64_t largest_gap_ms(uint64_t from)
    {
        // Example: from 0 with pings at 400 and 900 ms and the clock now at 1500 ms gives
        // stretches of 400, 500 and 600, so the result is 600.
        uint64_t last = from, gap = 0;
        for (uint64_t t : pings) {
            // Ticks are unsigned, so a ping older than `from` would make t - last wrap to a huge
            // gap.
            if (t < from)
                continue;
            gap = std::max(gap, t - last);
            last = t;
        }
        // The stretch after the last ping counts too; otherwise a wait that stopped pinging
        // halfway would go unnoticed.
        gap = std::max(gap, host_clock_ticks() - last);
        return gap / TICKS_PER_MS;
    }
};

TEST_F(MdLens, ProbeReadsTheIdentityAndRegisters)
{
    // Calls the setup alone, without the settings read in probe(), so the identity below has to
    // come from the setup itself.
    ASSERT_EQ(lens_driver_setup_device(&rec), 0);
    EXPECT_EQ(rec.chip_id, 0x4D44);
    EXPECT_EQ(rec.version, 0x0102);
    EXPECT_EQ(rec.lens_features, 0x000F);
    EXPECT_TRUE(sys_access_available(SYS_DEV_LENS_DRIVER));
    EXPECT_TRUE(lens_driver_device()->flags & DEV_FLAG_OPEN);
}

TEST_F(MdLens, ProbeWithoutControllerLeavesTheSlotEmpty)
{
    // A controller that is simply absent gives -19 and no console message. The bus error further
    // down gives the same -19 but does report the stuck bus.
    md_lens_model_detach();
    EXPECT_EQ(lens_driver_setup_device(&rec), -19);
    EXPECT_FALSE(sys_access_available(SYS_DEV_LENS_DRIVER));
    EXPECT_EQ(trace.written.find("I2C AUX"), std::string::npos);
    // A bus error on the chip id is a stuck bus.
    md_lens_model_attach();
    bus_model_faults(BUS_I2C_PL, 0).fail_next = 1;
    // A marker: the failed setup has to clear the old id, not leave it standing.
    rec.chip_id = 77;
    EXPECT_EQ(lens_driver_setup_device(&rec), -19);
    EXPECT_EQ(rec.chip_id, 0);
    EXPECT_FALSE(sys_access_available(SYS_DEV_LENS_DRIVER));
    EXPECT_NE(trace.written.find("I2C AUX is broken (bus stuck)\n"), std::string::npos);
}

TEST_F(MdLens, ReadBackTakesTheControllerRecord)
{
    md_lens_model_set_reg(0x070C, 0x0014);   // iris inverted, fine focus
    md_lens_model_set_reg(0x070E, 1);
    md_lens_model_set_reg(0x0700, 0x1F37);   // motor 1: 7, 2: 3, 3: F, 4: 1
    md_lens_model_set_reg(0x0800, 160);
    md_lens_model_set_reg(0x0802, 50);
    md_lens_model_set_reg(0x0804, 80);
    md_lens_model_set_reg(0x0806, 30);
    // Speed of motor 1 (zoom): raw 500 of 0..1000 is 50.
    md_lens_model_set_reg(0x0640, 500);
    probe();
    // The axis map at 0x0708 holds one nibble per axis, from the lowest: focus, zoom, iris,
    // filter. The model's 0x4312 therefore gives motors 2, 1, 3 and 4.
    EXPECT_EQ(rec.focus_motor, 2);
    EXPECT_EQ(rec.zoom_motor, 1);
    EXPECT_EQ(rec.iris_motor, 3);
    EXPECT_EQ(rec.filter_motor, 4);
    // Features are stored per motor and looked up through the axis map. Zoom is on motor 1 and
    // takes the lowest nibble of 0x1F37, 7; focus is on motor 2 and takes the next, 3.
    EXPECT_EQ(rec.zoom_features, 0x7);
    EXPECT_EQ(rec.focus_features, 0x3);
    EXPECT_EQ(rec.iris_features, 0xF);
    EXPECT_EQ(rec.filter_features, 0x1);
    EXPECT_EQ(rec.auto_torque, 1);
    EXPECT_EQ(rec.fine_focus, 1);
    EXPECT_EQ(rec.iris.invert, 1);
    EXPECT_EQ(rec.zoom.invert, 0);
    EXPECT_EQ(rec.zoom.speed, 50);
    // This is the index of the last filled entry, not a count: two entries were set, so it is 1.
    // Entry i has its f-number at 0x0800 + 4 * i and its position two above.
    EXPECT_EQ(rec.iris_table_last, 1);
    EXPECT_EQ(rec.iris_fnumbers[1], 80);
    EXPECT_EQ(rec.iris_positions[0], 50);
}

TEST_F(MdLens, AxisNibbleAboveFourIsNoMotor)
{
    md_lens_model_set_reg(0x0708, 0x4F92);   // zoom nibble 9, iris 15
    probe();
    EXPECT_EQ(rec.focus_motor, 2);
    // A nibble that names no motor becomes 0, and the features of that axis become 0 with it. The
    // valid axes on either side keep their motors.
    EXPECT_EQ(rec.zoom_motor, 0);
    EXPECT_EQ(rec.zoom_features, 0);
    EXPECT_EQ(rec.iris_motor, 0);
    EXPECT_EQ(rec.iris_features, 0);
    EXPECT_EQ(rec.filter_motor, 4);
}

TEST_F(MdLens, HomingMarksEveryAssignedMotorAndPingsTheWatchdog)
{
    probe();
    uint64_t start = host_clock_ticks();
    home();
    EXPECT_EQ(homed(), 0xFu);
    // Motor n starts homing through 0x0600 + 4 * (n - 1). Exactly one write means it was started
    // once and not aborted.
    for (uint16_t reg : {0x0600, 0x0604, 0x0608, 0x060C})
        EXPECT_EQ(writes_to(reg).size(), 1u) << reg;
    EXPECT_LT(largest_gap_ms(start), 1000u);
}

TEST_F(MdLens, HomingFailureAndTimeOutGoOnWithTheNextMotor)
{
    struct {
        const char* name;
        void (*arm)(md_lens_faults&);
        // Least time one motor may take before the driver gives up. The check below multiplies it
        // by the four motors: 4 * 15000 = 60000 ms for the stuck case.
        uint64_t min_ms;
    } cases[] = {
        {"fails", [](md_lens_faults& f) { f.homing_fails = true; }, 0},
        {"stuck", [](md_lens_faults& f) { f.homing_stuck = true; }, 15000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lens_driver_reset();
        md_lens_model_attach();
        probe();
        // Armed after the probe, so the fault meets the homing only.
        c.arm(md_lens_model_faults());
        uint64_t start = host_clock_ticks();
        home();
        EXPECT_EQ(homed(), 0u);
        // Each motor got its start and its abort.
        for (uint16_t reg : {0x0600, 0x0604, 0x0608, 0x060C}) {
            std::vector<md_write_entry> w = writes_to(reg);
            // Fatal on a wrong count, because w[0] and w[1] are indexed next.
            ASSERT_EQ(w.size(), 2u) << reg;
            EXPECT_EQ(w[0].value, 1);
            EXPECT_EQ(w[1].value, 0);
        }
        EXPECT_GE((host_clock_ticks() - start) / TICKS_PER_MS, 4 * c.min_ms);
        EXPECT_LT(largest_gap_ms(start), 1000u);
    }
}

TEST_F(MdLens, UnacknowledgedAbortIsBounded)
{
    probe();
    md_lens_model_faults().homing_stuck = true;
    md_lens_model_faults().abort_ignored = true;
    uint64_t start = host_clock_ticks();
    home();
    uint64_t took = (host_clock_ticks() - start) / TICKS_PER_MS;
    EXPECT_EQ(homed(), 0u);
    // Four motors: 15 s each, plus at most about 2 s of abort each.
    EXPECT_LE(took, 4u * (15000 + 2400));
    EXPECT_LT(largest_gap_ms(start), 1000u);
}

TEST_F(MdLens, AutomaticTorqueGivesSixtySeconds)
{
    probe();
    // Set in the model after the probe, so the driver has to take the torque mode from the
    // register. Homing for 30000 ms would overrun the 15 s allowed without it.
    md_lens_model_set_reg(0x070E, 1);
    md_lens_model_set_homing_ms(30000);
    home();
    EXPECT_EQ(homed(), 0xFu);
}

TEST_F(MdLens, UnassignedOrMissingMotorsAreNotHomed)
{
    md_lens_model_set_reg(0x0708, 0x0312);   // no filter motor
    // The mask has one bit per motor present; 0x0007 leaves motors 1 to 3, matching the homed mask
    // expected below.
    md_lens_model_set_reg(0x000E, 0x0007);   // and no motor 4
    probe();
    home();
    EXPECT_EQ(homed(), 0x7u);
    EXPECT_TRUE(writes_to(0x060C).empty());
}

TEST_F(MdLens, PositionScalingInversionAndClamping)
{
    probe();
    home();
    // Focus is motor 2: raw range 1000..3000.
    struct {
        uint8_t invert;
        uint16_t pos;
        uint16_t raw;
    } cases[] = {{0, 50, 2000}, {1, 50, 2000}, {1, 0, 3000}, {0, 0, 1000}, {0, 100, 3000}, {1, 100, 1000}};
    // Scaling is min + pos * (max - min) / 100, with pos mirrored first when inverted: 50 gives
    // 1000 + 50 * 2000 / 100 = 2000 either way, while an inverted 0 becomes 100 and gives 3000.
    // Writing the settings again with the same axis map keeps the motors homed, or the positions
    // would be refused.
    for (const auto& c : cases) {
        rec.focus.invert = c.invert;
        ASSERT_EQ(ioctl(DEV_IOCTL_SET_SETTINGS, &rec, sizeof rec), 0);
        ASSERT_EQ(sys_access_set_lens_driver_position(c.pos, 2), 0) << c.pos;
        EXPECT_EQ(md_lens_model_reg(0x0618), c.raw) << c.pos << " inv " << int(c.invert);
        uint16_t back = 0;
        EXPECT_EQ(sys_access_get_lens_driver_position(&back, 2), 0);
        EXPECT_EQ(back, c.pos);
    }
    // A position above the scale is refused, not clamped; clamping applies to reading. Raw 3500
    // would come to 125 and reads as 100.
    EXPECT_EQ(sys_access_set_lens_driver_position(101, 2), -22);
    // A raw value outside the range reads clamped.
    md_lens_model_set_reg(0x0618, 3500);
    rec.focus.invert = 0;
    ASSERT_EQ(ioctl(DEV_IOCTL_SET_SETTINGS, &rec, sizeof rec), 0);
    uint16_t v = 0;
    EXPECT_EQ(sys_access_get_lens_driver_position(&v, 2), 0);
    EXPECT_EQ(v, 100);
    // Fine focus runs to 1000.
    rec.fine_focus = 1;
    ASSERT_EQ(ioctl(DEV_IOCTL_SET_SETTINGS, &rec, sizeof rec), 0);
    // With fine focus the scale is 0 to 1000: 1000 + 250 * 2000 / 1000 = 1500.
    ASSERT_EQ(sys_access_set_lens_driver_position(250, 2), 0);
    EXPECT_EQ(md_lens_model_reg(0x0618), 1500);
}

TEST_F(MdLens, EmptyOrInvertedRangeIsRefused)
{
    probe();
    home();
    // The minimum is 1000, so 1000 leaves a range of width zero and 900 one that runs backwards.
    // Neither can be scaled, and the refusal has to come before the position register is written.
    for (uint16_t max : {1000, 900}) {
        md_lens_model_set_reg(0x061C, max);   // focus max at or below its min
        md_lens_model_clear_writes();
        EXPECT_EQ(sys_access_set_lens_driver_position(50, 2), -5) << max;
        EXPECT_TRUE(writes_to(0x0618).empty());
        uint16_t v = 7;
        EXPECT_EQ(sys_access_get_lens_driver_position(&v, 2), -5);
    }
}

TEST_F(MdLens, MissingFeaturesAndUnhomedMotors)
{
    md_lens_model_set_reg(0x0700, 0x1111);   // position only
    probe();
    // Unhomed: a position is refused.
    EXPECT_EQ(sys_access_set_lens_driver_position(50, 2), -95);
    home();
    // A nonzero torque needs the torque feature, which this motor lacks, hence -95. Zero asks for
    // nothing and passes.
    rec.focus.torque = 30;
    EXPECT_EQ(ioctl(DEV_IOCTL_SET_SETTINGS, &rec, sizeof rec), -95);
    rec.focus.torque = 0;
    EXPECT_EQ(ioctl(DEV_IOCTL_SET_SETTINGS, &rec, sizeof rec), 0);
    lens_driver_state back = rec;
    // Another marker: reading the settings must overwrite the speed of a motor without that
    // feature with 0.
    back.focus.speed = 77;
    EXPECT_EQ(ioctl(DEV_IOCTL_GET_SETTINGS, &back, sizeof back), 0);
    EXPECT_EQ(back.focus.speed, 0);
    uint16_t v = 5;
    EXPECT_EQ(lens_driver_get(lens_driver_device(), &v, 2, 0), 0);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(lens_driver_get(lens_driver_device(), &v, 2, 5), -19);
}

TEST_F(MdLens, SettingsValidationWritesNothing)
{
    probe();
    struct {
        const char* name;
        void (*edit)(lens_driver_state&);
    } cases[] = {
        {"chip id", [](lens_driver_state& s) { s.chip_id++; }},
        {"version", [](lens_driver_state& s) { s.version++; }},
        {"features", [](lens_driver_state& s) { s.lens_features = 7; }},
        {"motor 5", [](lens_driver_state& s) { s.filter_motor = 5; }},
        {"equal", [](lens_driver_state& s) { s.iris_motor = s.focus_motor; }},
        {"absent", [](lens_driver_state& s) { s.lens_features = 7; s.filter_motor = 4; }},
    };
    for (const auto& c : cases) {
        // Edits a copy, so every case starts from a record the driver accepts.
        lens_driver_state s = rec;
        c.edit(s);
        md_lens_model_clear_writes();
        EXPECT_EQ(ioctl(DEV_IOCTL_SET_SETTINGS, &s, sizeof s), -22) << c.name;
        // The whole record is checked before the first register write, so a refused one cannot
        // leave the controller half configured.
        EXPECT_TRUE(md_lens_model_writes().empty()) << c.name;
    }
}

TEST_F(MdLens, SettingsAreWrittenInOrder)
{
    probe();
    rec.zoom.speed = 50;
    rec.focus.invert = 1;
    rec.auto_torque = 1;
    rec.iris_fnumbers[0] = 160;
    rec.iris_positions[0] = 50;
    md_lens_model_clear_writes();
    ASSERT_EQ(ioctl(DEV_IOCTL_SET_SETTINGS, &rec, sizeof rec), 0);
    std::vector<uint16_t> regs;
    for (const md_write_entry& w : md_lens_model_writes())
        regs.push_back(w.reg);
    // The axis map goes first, then three registers per axis, the two common registers and the
    // iris table. Motor n's three lie at 0x0640, 0x0660 and 0x0690, each plus 8 * (n - 1).
    std::vector<uint16_t> want = {0x0708,
                                  0x0648, 0x0668, 0x0698,    // focus: motor 2
                                  0x0640, 0x0660, 0x0690,    // zoom: motor 1
                                  0x0650, 0x0670, 0x06A0,    // iris: motor 3
                                  0x0658, 0x0678, 0x06A8,    // filter: motor 4
                                  0x070C, 0x070E};
    // All nine table entries are written, unused ones too, f-number before position; the last pair
    // is 0x0820 and 0x0822.
    for (uint16_t i = 0; i < 9; ++i) {
        want.push_back(static_cast<uint16_t>(0x0800 + 4 * i));
        want.push_back(static_cast<uint16_t>(0x0802 + 4 * i));
    }
    EXPECT_EQ(regs, want);
    // Speed 50 of 100 is raw 500 of 1000, the reverse of the read-back test.
    EXPECT_EQ(md_lens_model_reg(0x0640), 500);
    EXPECT_EQ(md_lens_model_reg(0x070C), 0x0001);
    EXPECT_EQ(md_lens_model_reg(0x070E), 1);
    EXPECT_EQ(md_lens_model_reg(0x0800), 160);
}

TEST_F(MdLens, FirstFailureStopsTheSequence)
{
    probe();
    md_lens_model_faults().nak_reg = 0x070C;
    md_lens_model_clear_writes();
    // Not acknowledged: the controller took no byte of it.
    EXPECT_EQ(ioctl(DEV_IOCTL_SET_SETTINGS, &rec, sizeof rec), -6);
    EXPECT_TRUE(writes_to(0x070E).empty());
    EXPECT_TRUE(writes_to(0x0800).empty());
}

TEST_F(MdLens, ChangedAxisMapUnhomesAndTakesFeatures)
{
    probe();
    home();
    ASSERT_EQ(homed(), 0xFu);
    rec.filter_motor = 0;
    // A value the caller made up. The driver writes the real features back into the record, and an
    // axis without a motor has none.
    rec.filter_features = 9;
    ASSERT_EQ(ioctl(DEV_IOCTL_SET_SETTINGS, &rec, sizeof rec), 0);
    // Changing one axis drops the homing of all four motors, so home() is needed again before any
    // position.
    EXPECT_EQ(homed(), 0u);
    EXPECT_EQ(rec.filter_features, 0);
    EXPECT_EQ(md_lens_model_reg(0x0708), 0x0312);
}

TEST_F(MdLens, NakedWriteAndNeverReadyController)
{
    probe();
    home();
    // A write the controller does not acknowledge fails at once.
    md_lens_model_faults().nak_reg = 0x0618;
    // The driver polls the chip id register for readiness, so its read count tells how often it
    // polled. A write refused on the bus must add none.
    uint32_t chip_reads = md_lens_model_reads(0x000A);
    EXPECT_EQ(sys_access_set_lens_driver_position(50, 2), -6);
    EXPECT_EQ(md_lens_model_reads(0x000A), chip_reads);
    md_lens_model_faults().nak_reg = -1;
    // Readiness never comes: the 50 reads end in -5.
    for (int stuck : {0x0000, 0xFFFF}) {
        md_lens_model_faults().ready_stuck = stuck;
        chip_reads = md_lens_model_reads(0x000A);
        EXPECT_EQ(sys_access_set_lens_driver_position(40, 2), -5) << stuck;
        EXPECT_EQ(md_lens_model_reads(0x000A) - chip_reads, 50u);
    }
    // A few busy reads are waited out.
    md_lens_model_faults().ready_stuck = -1;
    // Ten busy reads stay below the limit of 50, so the write succeeds.
    md_lens_model_set_busy_reads(10);
    EXPECT_EQ(sys_access_set_lens_driver_position(40, 2), 0);
}

TEST_F(MdLens, StopMovingAndEeprom)
{
    probe();
    home();
    ASSERT_EQ(sys_access_set_lens_driver_position(100, 2), 0);
    bool moving = false;
    EXPECT_EQ(sys_access_get_lens_driver_motor_moving(2, &moving), 0);
    EXPECT_TRUE(moving);
    EXPECT_EQ(sys_access_lens_driver_stop_motor(2), 0);
    EXPECT_EQ(sys_access_get_lens_driver_motor_moving(2, &moving), 0);
    EXPECT_FALSE(moving);
    // The stop register of motor n is 0x0602 + 4 * (n - 1), which is 0x0606 for motor 2.
    EXPECT_EQ(writes_to(0x0606).size(), 1u);
    // A motor that never stops.
    md_lens_model_faults().never_stops = 3;
    EXPECT_EQ(sys_access_lens_driver_stop_motor(3), -5);
    uint8_t m = 5;
    EXPECT_EQ(ioctl(LENS_IOCTL_STOP_MOTOR, &m, 1), -22);
    m = 0;
    EXPECT_EQ(ioctl(LENS_IOCTL_STOP_MOTOR, &m, 1), 0);
    // The word carries the motor number in and the moving state out. Motor 0 is accepted; 5 is out
    // of range.
    uint32_t n = 0;
    EXPECT_EQ(ioctl(LENS_IOCTL_MOTOR_MOVING, &n, 4), 0);
    n = 5;
    EXPECT_EQ(ioctl(LENS_IOCTL_MOTOR_MOVING, &n, 4), -22);
    // EEPROM: save, change, load.
    EXPECT_EQ(sys_access_set_lens_driver_eeprom(1), 0);
    EXPECT_EQ(md_lens_model_eeprom(0x0618), 3000);
    // Overwrites the live register only, so the 3000 seen after the load must come from the
    // EEPROM. Operation 1 saves, 2 loads, and 3 is refused.
    md_lens_model_set_reg(0x0618, 1234);
    EXPECT_EQ(sys_access_set_lens_driver_eeprom(2), 0);
    EXPECT_EQ(md_lens_model_reg(0x0618), 3000);
    uint8_t op = 3;
    EXPECT_EQ(ioctl(LENS_IOCTL_EEPROM, &op, 1), -22);
    // A failed moving read answers -14 and 0.
    md_lens_model_faults().nak_reg = 0x0506;
    n = 2;
    EXPECT_EQ(ioctl(LENS_IOCTL_MOTOR_MOVING, &n, 4), -14);
    // The word held motor number 2 on entry. It has to be cleared on failure, or a caller could
    // take it for "moving".
    EXPECT_EQ(n, 0u);
}

TEST_F(MdLens, CloseStopsAndUnhomes)
{
    probe();
    home();
    md_lens_model_clear_writes();
    ASSERT_EQ(sys_access_unregister_device(SYS_DEV_LENS_DRIVER), 0);
    // The stop registers of motors 1 and 4, the two ends of the range. homed() still gets an
    // answer afterwards because it calls the driver's device directly, not through the emptied
    // slot.
    EXPECT_EQ(writes_to(0x0602).size(), 1u);
    EXPECT_EQ(writes_to(0x060E).size(), 1u);
    EXPECT_EQ(homed(), 0u);
}

} // namespace
