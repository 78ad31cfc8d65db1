// The system device facade: slots, the cpu device behind slot 0, the link
// fallbacks, the heartbeat and the lens routing.
#include "board_fixture.h"
#include "lens/b4_lens.h"

namespace {

// Exercises the sys_access calls, which find a device by slot number and pass the request to its
// ioctl or write entry. Fake devices fill the slots, record requests and give prepared answers, so
// a test can check both the return value and what was sent. The cpu tests register the real cpu
// device and run it on the virtual clock, while the lens tests show how the mask of initialised
// motors picks the B4 or the motor-drive slot. Empty slots are covered too: depending on the call
// they answer -19, -1 or 0, so callers cannot treat them alike.
class SysAccessTest : public BoardTest {};

// ---- registration ----

TEST_F(SysAccessTest, RegistrationRules)
{
    fake_device d;
    // Slot 15 is refused before the device is touched, as the empty call list shows.
    EXPECT_EQ(sys_access_register_device(15, &d.dev), -19);
    EXPECT_TRUE(d.calls.empty());
    EXPECT_EQ(sys_access_register_device(4, nullptr), -22);
    EXPECT_EQ(sys_access_register_device(4, &d.dev), 0);
    EXPECT_TRUE(sys_access_available(4));
    EXPECT_FALSE(sys_access_available(15));
    EXPECT_EQ(d.codes(), (std::vector<uint32_t>{DEV_IOCTL_OPEN}));
}

TEST_F(SysAccessTest, FailedOpenLeavesSlotEmptyAndPointersCleared)
{
    fake_device timer;
    timer.results[DEV_IOCTL_OPEN] = -5;
    EXPECT_EQ(sys_access_register_device(SYS_DEV_TIMER, &timer.dev), -5);
    EXPECT_FALSE(sys_access_available(SYS_DEV_TIMER));
    // Registering in the timer slot fills in owner and notify. After a failed open both must be
    // null again, or the timer could call back on behalf of an empty slot.
    EXPECT_EQ(timer.dev.owner, nullptr);
    EXPECT_EQ(timer.dev.notify, nullptr);

    fake_device old_one, new_one;
    ASSERT_EQ(sys_access_register_device(4, &old_one.dev), 0);
    // A slot changes hands only once the new device has opened, so a busy replacement does not
    // cost the working one.
    new_one.results[DEV_IOCTL_OPEN] = -16;
    EXPECT_EQ(sys_access_register_device(4, &new_one.dev), -16);
    EXPECT_EQ(sys_access_slot(4)->dev, &old_one.dev);  // keeps its old content
}

TEST_F(SysAccessTest, TimerSlotGetsTheHeartbeat)
{
    fake_device timer;
    ASSERT_EQ(sys_access_register_device(SYS_DEV_TIMER, &timer.dev), 0);
    // The heartbeat finds its slot through the owner; without one a tick is answered with -19.
    EXPECT_EQ(timer.dev.owner, sys_access_slot(SYS_DEV_TIMER));
    EXPECT_EQ(timer.dev.notify, sys_heartbeat_notify_cb);
    ASSERT_EQ(sys_access_unregister_device(SYS_DEV_TIMER), 0);
    EXPECT_EQ(timer.dev.owner, nullptr);
    EXPECT_EQ(timer.dev.notify, nullptr);
    // The first call emptied the slot, so a second one finds no device.
    EXPECT_EQ(sys_access_unregister_device(SYS_DEV_TIMER), -19);
}

TEST_F(SysAccessTest, LedSlotReadsTheCountFirst)
{
    // The mask has one bit per LED, so 3 gives 7. From 32 upwards it is full: shifting a 32-bit
    // value by 32 or more is undefined in C++, so these counts need their own case.
    struct row {
        uint32_t count, all;
    } rows[] = {{3, 7}, {1, 1}, {31, 0x7FFFFFFF}, {32, 0xFFFFFFFF}, {40, 0xFFFFFFFF}};
    for (const row& r : rows) {
        fake_device leds;
        leds.answers[DEV_IOCTL_COUNT] = u32_bytes(r.count);
        ASSERT_EQ(sys_access_register_device(SYS_DEV_STATUS_LED, &leds.dev), 0);
        EXPECT_EQ(sys_access_led_context()->all_leds, r.all) << r.count;
        EXPECT_EQ(leds.codes(), (std::vector<uint32_t>{DEV_IOCTL_COUNT, DEV_IOCTL_OPEN}));
        ASSERT_EQ(sys_access_unregister_device(SYS_DEV_STATUS_LED), 0);
    }
    fake_device broken;
    // The mask cannot be built without the count, so a failed count ends the registration and the
    // open is not tried.
    broken.results[DEV_IOCTL_COUNT] = -14;
    EXPECT_EQ(sys_access_register_device(SYS_DEV_STATUS_LED, &broken.dev), -14);
    EXPECT_EQ(broken.codes(), (std::vector<uint32_t>{DEV_IOCTL_COUNT}));
}

TEST_F(SysAccessTest, UnregisterKeepsSlotWhenCloseFails)
{
    fake_device d;
    ASSERT_EQ(sys_access_register_device(4, &d.dev), 0);
    // A device that refuses to close stays registered, so the caller can still use it or try
    // again.
    d.results[DEV_IOCTL_CLOSE] = -5;
    EXPECT_EQ(sys_access_unregister_device(4), -5);
    EXPECT_TRUE(sys_access_available(4));
}

// ---- status LEDs ----

TEST_F(SysAccessTest, LedMasks)
{
    EXPECT_EQ(sys_access_status_led_on(1), -19);
    fake_device leds;
    leds.answers[DEV_IOCTL_COUNT] = u32_bytes(3);
    ASSERT_EQ(sys_access_register_device(SYS_DEV_STATUS_LED, &leds.dev), 0);
    status_led_cluster_ctx* c = sys_access_led_context();
    ASSERT_EQ(sys_access_status_led_on(0xFF), 0);  // limited to the three LEDs
    EXPECT_EQ(c->steady_on, 7u);
    // An LED is either steady or flashing, not both: flashing 3 takes bits 0 and 1 out of the
    // steady 7 and leaves 4.
    ASSERT_EQ(sys_access_status_led_flash(3), 0);
    EXPECT_EQ(c->steady_on, 4u);
    EXPECT_EQ(c->flash, 3u);
    // LED bit 0 moves back: steady becomes 4 | 1 = 5, flash becomes 3 & ~1 = 2.
    ASSERT_EQ(sys_access_status_led_on(1), 0);
    EXPECT_EQ(c->steady_on, 5u);
    EXPECT_EQ(c->flash, 2u);
    // Off clears both sets: 5 & ~6 = 1 for steady, 2 & ~6 = 0 for flash.
    ASSERT_EQ(sys_access_status_led_off(6), 0);
    EXPECT_EQ(c->steady_on, 1u);
    EXPECT_EQ(c->flash, 0u);
    // Setting the delay also restarts the countdown, so the new period does not wait for the old
    // one to run out.
    ASSERT_EQ(sys_access_set_flash_delay(4), 0);
    EXPECT_EQ(c->countdown, 4u);
    EXPECT_EQ(c->flash_delay, 4u);
}

TEST_F(SysAccessTest, HeartbeatStepsTheLensEveryTickAndLedsEveryTenth)
{
    fake_device timer, leds;
    leds.answers[DEV_IOCTL_COUNT] = u32_bytes(3);
    ASSERT_EQ(sys_access_register_device(SYS_DEV_TIMER, &timer.dev), 0);
    ASSERT_EQ(sys_access_register_device(SYS_DEV_STATUS_LED, &leds.dev), 0);
    sys_access_status_led_flash(1);
    // With a delay of 1 the countdown reaches zero and reloads within the three LED updates that
    // 30 ticks give.
    sys_access_set_flash_delay(1);
    uint32_t b4_before = b4lens_step_count();
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(do_dev_notify_cb(&timer.dev, DEV_EVENT_TICK, nullptr, 0), 0);
    EXPECT_EQ(b4lens_step_count() - b4_before, 30u);
    std::vector<std::vector<uint8_t>> sent;
    // The list also holds the count and open requests from registration, so only the settings are
    // picked out.
    for (const auto& c : leds.calls)
        if (c.op == 'i' && c.code == DEV_IOCTL_SET_SETTINGS)
            sent.push_back(c.data);
    ASSERT_EQ(sent.size(), 3u);
    // countdown 1, 0, then reloaded to 1
    uint32_t countdowns[3];
    for (int i = 0; i < 3; ++i) {
        // The settings are three 32-bit words, and the countdown is the last of them, at byte
        // offset 8.
        ASSERT_EQ(sent[i].size(), 12u);
        std::memcpy(&countdowns[i], sent[i].data() + 8, 4);
    }
    EXPECT_EQ(countdowns[0], 1u);
    EXPECT_EQ(countdowns[1], 0u);
    EXPECT_EQ(countdowns[2], 1u);
    // Not a tick: counted, nothing else.
    EXPECT_EQ(do_dev_notify_cb(&timer.dev, 5, nullptr, 0), 0);
}

TEST_F(SysAccessTest, BusyLedDeviceKeepsTheCountdown)
{
    fake_device timer, leds;
    leds.answers[DEV_IOCTL_COUNT] = u32_bytes(3);
    ASSERT_EQ(sys_access_register_device(SYS_DEV_TIMER, &timer.dev), 0);
    ASSERT_EQ(sys_access_register_device(SYS_DEV_STATUS_LED, &leds.dev), 0);
    sys_access_set_flash_delay(5);
    // The tenth tick tries to send and gets -16. The countdown stays at 5 instead of dropping to
    // 4, so the missed step is not counted.
    leds.results[DEV_IOCTL_SET_SETTINGS] = -16;
    for (int i = 0; i < 10; ++i)
        do_dev_notify_cb(&timer.dev, DEV_EVENT_TICK, nullptr, 0);
    EXPECT_EQ(sys_access_led_context()->countdown, 5u);
}

TEST_F(SysAccessTest, HeartbeatWithoutOwnerIsNoDevice)
{
    // Value initialisation leaves the owner null, the state a device has outside its slot.
    device d{};
    EXPECT_EQ(sys_heartbeat_notify_cb(&d, DEV_EVENT_TICK, nullptr, 0), -19);
    EXPECT_EQ(sys_heartbeat_notify_cb(nullptr, DEV_EVENT_TICK, nullptr, 0), -19);
}

// ---- cpu device ----

class CpuTest : public SysAccessTest {
protected:
    void SetUp() override
    {
        SysAccessTest::SetUp();
        // Fills SYS_DEV_CPU with the real device, so these tests go through the facade down to the
        // virtual clock.
        ASSERT_EQ(init_cpu_device(), 0);
    }
};

TEST_F(CpuTest, AccessorsWithoutDevice)
{
    ASSERT_EQ(sys_access_unregister_device(SYS_DEV_CPU), 0);
    float t;
    // With the slot empty a delay answers 0 without waiting, and the plain getters give 0 as well.
    // Only the calls that return a status can report -19.
    EXPECT_EQ(sys_access_system_delay_us(5), 0);
    EXPECT_EQ(sys_access_system_delay_ms(5), 0);
    EXPECT_EQ(sys_access_clock(), 0u);
    EXPECT_EQ(sys_access_diff_time(0), 0u);
    EXPECT_EQ(sys_access_ticks_per_second(), 0u);
    EXPECT_EQ(sys_access_runtime(), 0u);
    EXPECT_EQ(sys_access_update_runtime(), -19);
    EXPECT_EQ(sys_access_set_runtime(1), -19);
    EXPECT_EQ(sys_access_runtime_us(), 0u);
    EXPECT_EQ(sys_access_get_cpu_temperature(&t), -19);
    // The pointer is checked before the slot, so null gives -22 even with no device.
    EXPECT_EQ(sys_access_get_cpu_temperature(nullptr), -22);
    EXPECT_EQ(sys_access_get_reboot_counter(), 0u);
}

TEST_F(CpuTest, ClockAndDelaysOnTheVirtualClock)
{
    // 256 ticks before the 32-bit counter wraps.
    host_clock_set(0xFFFFFF00u);
    uint32_t start = sys_access_clock();
    EXPECT_EQ(start, 0xFFFFFF00u);
    EXPECT_EQ(sys_access_ticks_per_second(), 100000000u);
    EXPECT_EQ(sys_access_system_delay_us(250), 0);
    // At 100 ticks per microsecond, 250 us are 25000 ticks. The counter ends near 24744, and
    // unsigned subtraction still gives the true distance.
    EXPECT_EQ(sys_access_diff_time(start), 25000u);  // across the wrap
    // The host count has 64 bits, so the longer delay is measured without any wrap.
    uint64_t before = host_clock_ticks();
    EXPECT_EQ(sys_access_system_delay_ms(1500), 0);
    EXPECT_EQ(host_clock_ticks() - before, 150000000u);
}

TEST_F(CpuTest, ClosedDeviceDelaysReturnAtOnce)
{
    device* cpu = board_cpu_device();
    ASSERT_EQ(do_dev_ioctl(cpu, DEV_IOCTL_CLOSE, nullptr, 0), 0);
    uint64_t before = host_clock_ticks();
    uint32_t us = 1000;
    // A closed device accepts both delay requests with 0 but does not wait: 1000 us would have
    // moved the clock by 100000 ticks.
    EXPECT_EQ(do_dev_ioctl(cpu, CPU_IOCTL_DELAY_US, &us, 4), 0);
    EXPECT_EQ(do_dev_ioctl(cpu, CPU_IOCTL_DELAY_MS, &us, 4), 0);
    EXPECT_EQ(host_clock_ticks(), before);
    EXPECT_EQ(do_dev_ioctl(cpu, DEV_IOCTL_OPEN, nullptr, 0), 0);
    EXPECT_EQ(do_dev_ioctl(cpu, DEV_IOCTL_OPEN, nullptr, 0), 0);  // open twice is fine
}

TEST_F(CpuTest, RequestArgumentChecks)
{
    device* cpu = board_cpu_device();
    uint32_t w = 0;
    uint64_t q = 0;
    float t[3];
    // Lengths must match exactly: 4 bytes for a word, 8 for the runtime in microseconds, and one
    // or three floats for the temperature, so 8 is refused there. Requests the cpu device does not
    // serve get the same -22 as the unknown code 999.
    struct row {
        uint32_t code;
        void* arg;
        uint32_t len;
        int rc;
    } rows[] = {
        {CPU_IOCTL_CLOCK, &w, 2, -22},        {CPU_IOCTL_CLOCK, nullptr, 4, -22},
        {CPU_IOCTL_DELAY_US, &w, 8, -22},     {CPU_IOCTL_SET_RUNTIME, &w, 3, -22},
        {CPU_IOCTL_UPDATE_RUNTIME, nullptr, 4, -22},
        {CPU_IOCTL_RUNTIME_US, &q, 4, -22},   {CPU_IOCTL_RUNTIME_US, &q, 8, 0},
        {CPU_IOCTL_TEMPERATURE, t, 8, -22},   {CPU_IOCTL_TEMPERATURE, t, 4, 0},
        {CPU_IOCTL_TEMPERATURE, t, 12, -19},  // the monitor was never brought up
        {SYS_IOCTL_WATCHDOG, nullptr, 0, -22}, {SYS_IOCTL_SHUTDOWN, &w, 4, -22},
        {SYS_IOCTL_REBOOT_COUNTER, &w, 4, -22}, {999, nullptr, 0, -22},
    };
    for (const row& r : rows) {
        // The rows depend on their order: the monitor is brought up just before the 4-byte
        // temperature row and reset before the 12-byte one, so the first succeeds and the second
        // finds no monitor.
        if (r.code == CPU_IOCTL_TEMPERATURE && r.len == 4) {
            ASSERT_EQ(xil_sysmon_init(), 0);
        }
        if (r.code == CPU_IOCTL_TEMPERATURE && r.len == 12) {
            board_models_reset();
        }
        EXPECT_EQ(do_dev_ioctl(cpu, r.code, r.arg, r.len), r.rc) << r.code << "/" << r.len;
    }
    // The cpu device is driven by ioctl alone; reads and writes answer -19.
    EXPECT_EQ(do_dev_read(cpu, &w, 4, 0), -19);
    EXPECT_EQ(do_dev_write(cpu, &w, 4, 0), -19);
}

TEST_F(CpuTest, Temperatures)
{
    ASSERT_EQ(xil_sysmon_init(), 0);
    // The raw codes stand for current, minimum and maximum, in that order.
    sysmon_model_set_raw(0x9000, 0x8000, 0xA000);
    float cur = 0, lo = 0, hi = 0;
    ASSERT_EQ(sys_access_get_cpu_temperature(&cur), 0);
    // 0x9000 is 36864 / 65536 = 0.5625 of full scale, which comes to about 6.26 degrees. The
    // minimum 0x8000 gives about -25.57 and the maximum 0xA000 about 38.09.
    EXPECT_NEAR(cur, 36864.0 / 65536 / 0.0019634252 - 280.2309, 0.01);
    // All three pointers are required; a single null refuses the call.
    EXPECT_EQ(sys_access_get_cpu_temperature_full(&cur, nullptr, &hi), -22);
    ASSERT_EQ(sys_access_get_cpu_temperature_full(&cur, &lo, &hi), 0);
    EXPECT_NEAR(lo, 32768.0 / 65536 / 0.0019634252 - 280.2309, 0.01);
    EXPECT_NEAR(hi, 40960.0 / 65536 / 0.0019634252 - 280.2309, 0.01);
}

TEST_F(CpuTest, RuntimeCounts)
{
    // The runtime is set in seconds but kept finer: 100 s read back as 100000000 us.
    ASSERT_EQ(sys_access_set_runtime(100), 0);
    EXPECT_EQ(sys_access_runtime_us(), 100000000u);
    advance_ms(2500);
    // 102.5 s have passed, and the seconds are rounded down while the microseconds keep the half.
    EXPECT_EQ(sys_access_runtime(), 102u);
    EXPECT_EQ(sys_access_runtime_us(), 102500000u);
}

TEST_F(CpuTest, RuntimeDoesNotStallWhenAskedOften)
{
    // Updates every 150 ticks (1.5 us): each leaves half a microsecond
    // behind, which must carry over rather than be lost.
    ASSERT_EQ(sys_access_set_runtime(0), 0);
    // Takes up the ticks that have already passed, so the loop is measured from a fresh base.
    sys_access_update_runtime();
    uint64_t start = sys_access_runtime_us();
    for (int i = 0; i < 2000; ++i) {
        host_clock_advance(150);
        ASSERT_EQ(sys_access_update_runtime(), 0);
    }
    // 2000 steps of 150 ticks are 300000 ticks, or 3000 us. Dropping the half microsecond at each
    // update would give only 2000.
    EXPECT_EQ(sys_access_runtime_us() - start, 3000u);
}

TEST_F(CpuTest, RuntimeUnderCountsAfterAWrap)
{
    ASSERT_EQ(sys_access_set_runtime(0), 0);
    sys_access_update_runtime();
    // Elapsed time comes from a 32-bit tick count, so the runtime is exact only when updates are
    // less than about 42.9 s apart.
    advance_ms(50000);
    EXPECT_EQ(sys_access_runtime(), 7u);  // 50 s less one wrap of 42.9 s
}

TEST_F(CpuTest, ClockReadFromInterruptDuringADelay)
{
    ASSERT_EQ(xil_intc_init(), 0);
    // The interrupt handler and the clock observer capture nothing, so they share results through
    // statics, which are reset by hand for repeated runs.
    static uint32_t seen;
    static int busy_update;
    seen = 0;
    busy_update = 1;
    auto handler = [](void*) {
        seen = sys_access_clock();
        uint32_t v;
        busy_update = do_dev_ioctl(board_cpu_device(), CPU_IOCTL_UPDATE_RUNTIME, &v, 4);
    };
    ASSERT_EQ(xil_intc_register_interrupt(68, handler, nullptr, 4, 3), 0);
    static bool raised;
    raised = false;
    host_clock_observe([](uint64_t now, void*) {
        // Raises the line once, when the virtual clock reaches 5 ms, in the middle of the 10 ms
        // delay.
        if (!raised && now >= 5 * TICKS_PER_MS) {
            raised = true;
            gic_model_raise(68);
        }
    }, nullptr);
    EXPECT_EQ(sys_access_system_delay_ms(10), 0);
    EXPECT_GE(seen, 5 * TICKS_PER_MS);
    // While a delay is running, an interrupt may read the clock but gets -16 for a runtime update.
    EXPECT_EQ(busy_update, -16);
}

// ---- link first, cpu device as fallback ----

TEST_F(SysAccessTest, WatchdogGoesToBothAndAnswersTheSecond)
{
    fake_device link, cpu;
    // The link succeeds, so the -22 returned can only be the cpu device's answer.
    cpu.results[SYS_IOCTL_WATCHDOG] = -22;
    ASSERT_EQ(sys_access_register_device(SYS_DEV_RPROC, &link.dev), 0);
    ASSERT_EQ(sys_access_register_device(SYS_DEV_CPU, &cpu.dev), 0);
    EXPECT_EQ(sys_access_reset_watchdog(), -22);
    EXPECT_EQ(link.codes().back(), SYS_IOCTL_WATCHDOG);
    EXPECT_EQ(cpu.codes().back(), SYS_IOCTL_WATCHDOG);
}

TEST_F(SysAccessTest, ShutdownFallbacks)
{
    // The argument is checked first: 3 is out of range and gives -22, while the valid 0 gets as
    // far as the empty slots and gives -19.
    EXPECT_EQ(sys_access_system_shutdown(3), -22);
    EXPECT_EQ(sys_access_system_shutdown(0), -19);
    fake_device cpu;
    ASSERT_EQ(sys_access_register_device(SYS_DEV_CPU, &cpu.dev), 0);
    EXPECT_EQ(sys_access_system_shutdown(1), 0);  // nothing sent
    EXPECT_EQ(cpu.codes(), (std::vector<uint32_t>{DEV_IOCTL_OPEN}));
    fake_device link;
    ASSERT_EQ(sys_access_register_device(SYS_DEV_RPROC, &link.dev), 0);
    EXPECT_EQ(sys_access_system_shutdown(2), 0);
    EXPECT_EQ(link.calls.back().data, u32_bytes(2));
    link.results[SYS_IOCTL_SHUTDOWN] = -5;
    cpu.results[SYS_IOCTL_SHUTDOWN] = -22;
    // The link fails with -5, so the cpu device is asked as well and its -22 is what the caller
    // sees.
    EXPECT_EQ(sys_access_system_shutdown(2), -22);
    EXPECT_EQ(cpu.codes().back(), SYS_IOCTL_SHUTDOWN);
}

TEST_F(SysAccessTest, SystemIdAndLoaderVersionFallbacks)
{
    uint8_t id[12] = {};
    char ver[32] = {};
    EXPECT_EQ(sys_access_get_system_id(nullptr), -22);
    EXPECT_EQ(sys_access_get_system_id(id), -19);
    fake_device cpu;
    ASSERT_EQ(sys_access_register_device(SYS_DEV_CPU, &cpu.dev), 0);
    // With no link registered, the request goes straight to the cpu device.
    EXPECT_EQ(sys_access_get_loader_version(ver), 0);
    fake_device link;
    link.answers[SYS_IOCTL_SYSTEM_ID] = std::vector<uint8_t>(12, 0xAB);
    ASSERT_EQ(sys_access_register_device(SYS_DEV_RPROC, &link.dev), 0);
    EXPECT_EQ(sys_access_get_system_id(id), 0);
    EXPECT_EQ(id[11], 0xAB);
    // The lengths sent must match the caller's buffers, 12 bytes for the id and 32 for the
    // version.
    EXPECT_EQ(link.calls.back().length, 12u);
    link.results[SYS_IOCTL_LOADER_VERSION] = -5;
    cpu.results[SYS_IOCTL_LOADER_VERSION] = -22;
    EXPECT_EQ(sys_access_get_loader_version(ver), -22);
    EXPECT_EQ(cpu.calls.back().length, 32u);
    EXPECT_EQ(sys_access_switch_appimage(0x0102), 0);
    // The 16-bit value 0x0102 goes out low byte first.
    EXPECT_EQ(link.calls.back().data, (std::vector<uint8_t>{0x02, 0x01}));
}

// ---- video clock ----

TEST_F(SysAccessTest, VideoClockRequests)
{
    bool locked = false, holdover = false;
    uint8_t g = 0;
    // Without a clock device the two setters here answer 0, while the getters report -19.
    EXPECT_EQ(sys_access_set_vid_clk(1, 2, 3), 0);
    EXPECT_EQ(sys_access_get_vid_clk_status(&locked, &holdover), -19);
    EXPECT_EQ(sys_access_get_vid_clk_status(nullptr, &holdover), -22);
    EXPECT_EQ(sys_access_get_vid_clk_detected_gmode(&g), -19);
    EXPECT_EQ(sys_access_set_vid_clk_termination(1), 0);
    fake_device clk;
    clk.results[VID_CLK_IOCTL_SET] = 5;
    // A status of 2 has only bit 1 set, which reads as holdover without lock.
    clk.answers[VID_CLK_IOCTL_GET_STATUS] = u32_bytes(2);
    ASSERT_EQ(sys_access_register_device(SYS_DEV_VID_CLK, &clk.dev), 0);
    // The device's positive result comes back unchanged, so callers must not take nonzero to mean
    // a negative error.
    EXPECT_EQ(sys_access_set_vid_clk(7, 9, 4), 5);
    EXPECT_EQ(clk.calls.back().data, (std::vector<uint8_t>{7, 9, 4}));
    EXPECT_EQ(sys_access_get_vid_clk_status(&locked, &holdover), 0);
    EXPECT_FALSE(locked);
    EXPECT_TRUE(holdover);
}

// ---- lens routing ----

class LensTest : public SysAccessTest {
protected:
    fake_device b4, md;
    // Motor n is bit n - 1 of the mask, so 0x5 means motors 1 and 3. The answer is prepared before
    // registration, so it is there from the first query on.
    void with_b4(uint32_t mask)
    {
        b4.answers[LENS_IOCTL_INITIALIZED] = u32_bytes(mask);
        ASSERT_EQ(sys_access_register_device(SYS_DEV_B4_LENS, &b4.dev), 0);
    }
    void with_md(uint32_t mask)
    {
        md.answers[LENS_IOCTL_INITIALIZED] = u32_bytes(mask);
        ASSERT_EQ(sys_access_register_device(SYS_DEV_LENS_DRIVER, &md.dev), 0);
    }
};

TEST_F(LensTest, NoLensAtAll)
{
    uint16_t pos;
    int16_t speed;
    lens_driver_state s{};
    EXPECT_EQ(sys_access_set_lens_driver_position(10, 1), -19);
    EXPECT_EQ(sys_access_get_lens_driver_position(&pos, 1), -19);
    EXPECT_EQ(sys_access_set_lens_driver_direction(5, 1), -19);
    EXPECT_EQ(sys_access_get_lens_driver_direction(&speed, 1), -19);
    EXPECT_EQ(sys_access_set_lens_driver_settings(&s), -19);
    // -1 means that no lens was found. Since it has its bits set, a caller must test for it before
    // using the value as a mask.
    EXPECT_EQ(sys_access_get_any_lens_driver_initialized(), -1);
    EXPECT_EQ(sys_access_get_lens_driver_initialized(12), -1);
    EXPECT_EQ(sys_access_get_lens_driver_initialized(5), -1);
    EXPECT_EQ(sys_access_lens_driver_init(13), -19);
    EXPECT_EQ(sys_access_lens_driver_stop_motor(1), -19);
    EXPECT_EQ(sys_access_set_lens_driver_eeprom(1), 0);
    // The argument is checked even with no lens present, where the valid 1 is simply accepted.
    EXPECT_EQ(sys_access_set_lens_driver_eeprom(3), -22);
    EXPECT_EQ(sys_access_lens_driver_set_stored_position(), -19);
}

TEST_F(LensTest, B4WithoutInitialisedMotorHandsOverToTheMotorDrive)
{
    with_b4(0);
    with_md(0x7);
    ASSERT_EQ(sys_access_set_lens_driver_position(42, 3), 0);
    EXPECT_EQ(md.calls.back().op, 'w');
    // A write carries the motor number in its offset argument, and the position as two bytes, low
    // byte first.
    EXPECT_EQ(md.calls.back().code, 3u);
    EXPECT_EQ(md.calls.back().data, (std::vector<uint8_t>{42, 0}));
    EXPECT_EQ(sys_access_get_any_lens_driver_initialized(), 7);
    b4_info info;
    // Only the B4 lens can supply this information, so there is no fallback to the motor drive.
    EXPECT_EQ(sys_access_get_lens_driver_b4_info(&info), -19);
}

TEST_F(LensTest, InitialisedB4Leads)
{
    with_b4(0x5);
    with_md(0x7);
    // Motor 2 is not in the mask 0x5, yet the request still goes to the B4 lens: one initialised
    // motor decides for the whole lens, not motor by motor.
    ASSERT_EQ(sys_access_set_lens_driver_direction(-300, 2), 0);
    EXPECT_EQ(b4.calls.back().code, LENS_IOCTL_SET_DIRECTION);
    // The motor number takes two bytes, then -300 follows as 0xFED4, low byte first.
    EXPECT_EQ(b4.calls.back().data, (std::vector<uint8_t>{2, 0, 0xD4, 0xFE}));
    EXPECT_EQ(sys_access_get_any_lens_driver_initialized(), 5);
    b4_info info;
    EXPECT_EQ(sys_access_get_lens_driver_b4_info(&info), 0);
    // The transfer length is fixed at 69 bytes here and 94 for the settings, so a change to either
    // layout shows up.
    EXPECT_EQ(b4.calls.back().length, 69u);
    lens_driver_state s{};
    EXPECT_EQ(sys_access_get_lens_driver_settings(&s), 0);
    EXPECT_EQ(b4.calls.back().length, 94u);
}

TEST_F(LensTest, DirectionReadBack)
{
    with_md(1);
    // Same layout as the set request: motor 1 in the first two bytes, then 0x0010, which is 16.
    md.answers[LENS_IOCTL_GET_DIRECTION] = {1, 0, 0x10, 0x00};
    int16_t speed = 0;
    EXPECT_EQ(sys_access_get_lens_driver_direction(nullptr, 1), -22);
    ASSERT_EQ(sys_access_get_lens_driver_direction(&speed, 1), 0);
    EXPECT_EQ(speed, 16);
}

TEST_F(LensTest, EmptyB4SlotFallsThroughToTheMotorDrive)
{
    with_md(0x4);
    EXPECT_EQ(sys_access_get_any_lens_driver_initialized(), 4);
}

TEST_F(LensTest, IrisActiveNeedsAnInitialisedIrisMotor)
{
    // The iris motor must be 1 to 4 and have its bit set: motor 3 needs 0x4, so the same mask
    // leaves motor 2 inactive.
    struct row {
        bool have_md;
        uint32_t mask;
        uint8_t iris_motor;
        bool active;
    } rows[] = {
        {false, 0, 3, false},   // no lens: -1 is not a mask
        {true, 0, 3, false},
        {true, 0x4, 3, true},
        {true, 0x4, 2, false},
        {true, 0xF, 0, false},  // no iris axis
        {true, 0xFF, 5, false}, // not a motor number
    };
    for (const row& r : rows) {
        // Each row starts from a fresh fixture, so a lens registered for one row does not reach
        // the next.
        SetUp();
        if (r.have_md)
            with_md(r.mask);
        g_lens_driver_state.iris_motor = r.iris_motor;
        EXPECT_EQ(sys_access_get_lens_driver_iris_active(), r.active)
            << r.have_md << " " << r.mask << " " << int(r.iris_motor);
        TearDown();
    }
}

TEST_F(LensTest, MotorMovingAndStop)
{
    with_md(0xF);
    bool moving = false;
    EXPECT_EQ(sys_access_get_lens_driver_motor_moving(2, nullptr), -22);
    md.answers[LENS_IOCTL_MOTOR_MOVING] = u32_bytes(1);
    ASSERT_EQ(sys_access_get_lens_driver_motor_moving(2, &moving), 0);
    EXPECT_TRUE(moving);
    // The motor number goes out in the same word that brings the answer back. The record keeps the
    // request, 2, not the reply.
    EXPECT_EQ(md.calls.back().data, u32_bytes(2));
    ASSERT_EQ(sys_access_lens_driver_stop_motor(4), 0);
    // Stop sends the motor as one byte, where the moving query uses four.
    EXPECT_EQ(md.calls.back().data, (std::vector<uint8_t>{4}));
}

// Stored positions: a motor-drive lens with focus 2, zoom 1, iris 3, filter 4.
class StoredPositionTest : public LensTest {
protected:
    // Motor and position of each write, in order of arrival.
    std::vector<std::pair<uint32_t, uint16_t>> moves;
    std::vector<lens_driver_state> sent;
    // Polling passes during which motor 3, the iris, still reports that it is moving.
    int moving_passes = 0;
    // The motor whose write answers -5. Motors count from 1, so 0 means that none fails.
    int fail_move_of_motor = 0;

    void SetUp() override
    {
        LensTest::SetUp();
        // The waits between polls go through the cpu device; with its slot empty they would return
        // at once and the clock would stand still.
        ASSERT_EQ(init_cpu_device(), 0);
        lens_driver_state& s = g_lens_driver_state;
        s.focus_motor = 2;
        s.zoom_motor = 1;
        s.iris_motor = 3;
        s.filter_motor = 4;
        // Zoom is the one axis without bit 1, and the one that gets speed 0 instead of 100 for the
        // moves.
        s.focus_features = 0x3;
        s.zoom_features = 0x1;
        s.iris_features = 0x3;
        s.filter_features = 0x2;
        // Four different speeds, so axes swapped during the restore would be noticed.
        s.focus.speed = 11;
        s.zoom.speed = 22;
        s.iris.speed = 33;
        s.filter.speed = 44;
        lens_set_stored_position(LENS_STORED_IRIS, 40);
        lens_set_stored_position(LENS_STORED_ZOOM, 60);
        lens_set_stored_position(LENS_STORED_FOCUS, 80);
        lens_set_stored_position(LENS_STORED_FILTER, 100);
        // This lambda captures nothing and reaches the fixture through the static current, which
        // must be set before the first write.
        md.dev.write = [](device*, const void* buf, uint32_t, uint32_t motor) {
            uint16_t p;
            std::memcpy(&p, buf, 2);
            // Recorded before the result is chosen, so a failing move is in the list as well.
            current->moves.push_back({motor, p});
            return current->fail_move_of_motor == static_cast<int>(motor) ? -5 : 0;
        };
        current = this;
        md.on_ioctl = [this](uint32_t code, void* arg, uint32_t) {
            if (code == DEV_IOCTL_SET_SETTINGS) {
                lens_driver_state s;
                // Copied because the buffer belongs to the caller, who may change it after the
                // call.
                std::memcpy(&s, arg, sizeof s);
                sent.push_back(s);
            }
            if (code == LENS_IOCTL_INITIALIZED)
                *static_cast<uint32_t*>(arg) = 0xF;
            if (code == LENS_IOCTL_MOTOR_MOVING) {
                uint32_t* m = static_cast<uint32_t*>(arg);
                *m = (moving_passes > 0 && *m == 3) ? 1 : 0;
                // The word has just been overwritten with the answer, so the motor asked for is
                // taken from the recorded request. Motor 4 ends a polling pass, so one pass counts
                // down by one.
                if (*m == 0 && md.calls.back().data == u32_bytes(4) && moving_passes > 0)
                    --moving_passes;
            }
            return 0;
        };
        ASSERT_EQ(sys_access_register_device(SYS_DEV_LENS_DRIVER, &md.dev), 0);
    }
    void TearDown() override
    {
        current = nullptr;
        LensTest::TearDown();
    }
    static StoredPositionTest* current;

    // The order is focus, zoom, iris, filter, as in the expected lists below.
    std::vector<uint16_t> speeds(const lens_driver_state& s) const
    {
        return {s.focus.speed, s.zoom.speed, s.iris.speed, s.filter.speed};
    }
};
StoredPositionTest* StoredPositionTest::current;

TEST_F(StoredPositionTest, MovesInOrderAtFullSpeedThenRestores)
{
    moving_passes = 2;
    ASSERT_EQ(sys_access_lens_driver_set_stored_position(), 0);
    // The order goes by axis, not by motor number: focus, zoom, iris, filter are motors 2, 1, 3
    // and 4.
    EXPECT_EQ(moves, (std::vector<std::pair<uint32_t, uint16_t>>{{2, 80}, {1, 60}, {3, 40}, {4, 100}}));
    // Settings are sent twice, once with the speeds for the moves and once to put the old ones
    // back.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(speeds(sent[0]), (std::vector<uint16_t>{100, 0, 100, 100}));
    EXPECT_EQ(speeds(sent[1]), (std::vector<uint16_t>{11, 22, 33, 44}));
    EXPECT_EQ(speeds(g_lens_driver_state), (std::vector<uint16_t>{11, 22, 33, 44}));
    EXPECT_EQ(system_aperture(), lens_iris_position_to_aperture(40));
    EXPECT_EQ(now_ms(), 400u);  // two passes with the iris still moving, 200 ms apart
}

TEST_F(StoredPositionTest, FailingMoveRestoresTheSpeeds)
{
    fail_move_of_motor = 3;
    // A marker value: the iris move fails, so the aperture must stay as it was.
    system_set_aperture(1234);
    EXPECT_EQ(sys_access_lens_driver_set_stored_position(), -5);
    EXPECT_EQ(moves.size(), 3u);  // focus, zoom, then the failing iris
    // The old speeds are sent on failure too, or the device would keep the ones meant for these
    // moves.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(speeds(sent[1]), (std::vector<uint16_t>{11, 22, 33, 44}));
    EXPECT_EQ(speeds(g_lens_driver_state), (std::vector<uint16_t>{11, 22, 33, 44}));
    EXPECT_EQ(system_aperture(), 1234u);
}

TEST_F(StoredPositionTest, ControllerStuckMovingGivesUpAfterAMinute)
{
    // Far more passes than fit: at 200 ms each, a minute holds 300.
    moving_passes = 1000000;
    EXPECT_EQ(sys_access_lens_driver_set_stored_position(), -5);
    EXPECT_EQ(now_ms(), 60000u);
    std::vector<uint32_t> stops;
    for (const auto& c : md.calls)
        if (c.op == 'i' && c.code == LENS_IOCTL_STOP_MOTOR)
            stops.push_back(c.data[0]);
    // On giving up, the four motors are stopped in move order, including those that did not report
    // moving.
    EXPECT_EQ(stops, (std::vector<uint32_t>{2, 1, 3, 4}));
    EXPECT_EQ(speeds(g_lens_driver_state), (std::vector<uint16_t>{11, 22, 33, 44}));
    EXPECT_EQ(speeds(sent.back()), (std::vector<uint16_t>{11, 22, 33, 44}));
}

// ---- slots without a device ----

TEST_F(SysAccessTest, UnusedSlotAccessors)
{
    uint8_t hms[3] = {1, 2, 3};
    uint8_t v;
    float f;
    EXPECT_EQ(sys_access_get_time(hms), -19);
    // The null check comes before the slot lookup, so the answer differs from the line above.
    EXPECT_EQ(sys_access_get_time(nullptr), -22);
    // Setting the time without a clock device answers 0, although reading it reports -19.
    EXPECT_EQ(sys_access_set_time(hms), 0);
    // Index 11 is refused as out of range before the slot is looked at, while index 1 gets as far
    // as the missing device.
    EXPECT_EQ(sys_access_get_gpio(11, &v), -22);
    EXPECT_EQ(sys_access_get_gpio(1, &v), -19);
    EXPECT_EQ(sys_access_set_gpio(11, 1), -22);
    EXPECT_EQ(sys_access_get_system_temperature(0, &f), -22);
    // The power is returned as the value itself, so 0 also stands for a missing device.
    EXPECT_EQ(sys_access_get_system_power(), 0u);
    EXPECT_EQ(sys_access_set_vid_out_phy(1, 2, 3), -19);
    EXPECT_EQ(sys_access_set_fan_speed(1.0f), -19);
    EXPECT_EQ(sys_access_get_fan_speed(&f), -19);
}

}  // namespace
