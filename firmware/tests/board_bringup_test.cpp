// Board bring-up: order, hardware revision from the LED expander, the LED
// cluster and its start-up blink, the tick timer.
#include "board_fixture.h"
#include "lens/b4_lens.h"

namespace {

class BringUpTest : public BoardTest {};

TEST_F(BringUpTest, WithTheExpanderTheBoardIsRevisionTwo)
{
    led_expander_model_attach(0xFF);
    ASSERT_EQ(board_init(), 0);
    EXPECT_EQ(revision_hw(), 2u);
    EXPECT_TRUE(hal_i2c_ready(HAL_I2C_PL, 0));   // the motor-drive lens bus
    EXPECT_TRUE(hal_i2c_ready(HAL_I2C_PS, 0));
    EXPECT_EQ(bus_model_clock(BUS_I2C_PS, 0), 400000u);
    EXPECT_TRUE(hal_spi_ready(1));
    EXPECT_EQ(bus_model_clock(BUS_SPI, 1), 3u);
    EXPECT_TRUE(hal_sysmon_ready());
    // The video clock is the stand-in device until its chips have a driver.
    for (uint32_t slot : {SYS_DEV_CPU, SYS_DEV_TIMER, SYS_DEV_STATUS_LED, SYS_DEV_VID_CLK})
        EXPECT_TRUE(sys_access_available(slot)) << slot;
    for (uint32_t slot : {SYS_DEV_B4_LENS, SYS_DEV_LENS_DRIVER, SYS_DEV_RPROC})
        EXPECT_FALSE(sys_access_available(slot)) << slot;
    EXPECT_TRUE(hw_access_available(0));
    EXPECT_EQ(console_itf_get_file(0)->dev, uart_device(UART_RS232));
    EXPECT_EQ(console_itf_get_file(1)->dev, uart_device(UART_RS485));
    EXPECT_EQ(get_b4_uart(), uart_device(UART_B4MOUNT));
    EXPECT_FALSE(get_b4_uart()->flags & DEV_FLAG_OPEN);  // the B4 driver opens it
    // Start-up pattern: all off, LEDs 0 and 1 flashing, delay 1.
    status_led_cluster_ctx* c = sys_access_led_context();
    EXPECT_EQ(c->steady_on, 0u);
    EXPECT_EQ(c->flash, 3u);
    EXPECT_EQ(c->flash_delay, 1u);
    EXPECT_EQ(c->all_leds, 7u);
    // Lines: IPI 65 (the link connects it even when its bring-up then
    // fails for want of Linux), tick 68, UARTs 125, 127, 139.
    EXPECT_EQ(xil_intc_registered_count(), 5u);
    for (uint32_t line : {68u, 125u, 127u, 139u})
        EXPECT_TRUE(host_irq_enabled(line)) << line;
    // RS485 control pins are outputs: driver off, termination on.
    EXPECT_EQ(gpio_model_direction() & 0x30u, 0u);
    EXPECT_EQ(gpio_model_outputs() & 0x30u, 0x10u);
}

TEST_F(BringUpTest, WithoutTheExpanderTheBoardIsRevisionOne)
{
    ASSERT_EQ(board_init(), 0);
    EXPECT_EQ(revision_hw(), 1u);
    EXPECT_FALSE(hal_i2c_ready(HAL_I2C_PL, 0));  // never started
    EXPECT_FALSE(sys_access_available(SYS_DEV_STATUS_LED));
    EXPECT_EQ(sys_access_status_led_on(1), -19);
    EXPECT_EQ(sys_access_status_led_flash(1), -19);
    EXPECT_EQ(xil_i2c_pl_read_reg(0, 0x22, 0, 2, nullptr, 0), -19);  // the lens probe fails
    EXPECT_TRUE(sys_access_available(SYS_DEV_CPU));
    EXPECT_TRUE(sys_access_available(SYS_DEV_TIMER));
}

TEST_F(BringUpTest, BootGoesOnWhenBlocksAreMissing)
{
    gic_model_set_present(false);
    sysmon_model_set_present(false);
    gpio_model_set_present(false);
    ttc_model_set_present(false);
    for (uint32_t p = 0; p < 3; ++p)
        uart_model_set_present(p, false);
    bus_model_faults(BUS_SPI, 1).not_found = true;
    ASSERT_EQ(board_init(), 0);
    EXPECT_TRUE(sys_access_available(SYS_DEV_CPU));
    EXPECT_FALSE(sys_access_available(SYS_DEV_TIMER));  // a timer that is not there cannot open
    EXPECT_EQ(console_itf_get_file(0)->dev, nullptr);
    EXPECT_TRUE(hw_access_available(0));
}

TEST_F(BringUpTest, StartUpBlinkInVirtualTime)
{
    led_expander_model_attach(0xFF);
    ASSERT_EQ(board_init(), 0);
    advance_ms(2000);
    const auto& writes = led_expander_model_writes();
    ASSERT_GE(writes.size(), 19u);
    // One write per 100 ms; LEDs 0 and 1 (bits 0 and 1, lit when 0) change
    // together every 200 ms; LED 2 stays dark.
    for (size_t i = 0; i + 1 < writes.size(); ++i)
        EXPECT_EQ(writes[i + 1].ticks - writes[i].ticks, 100 * TICKS_PER_MS);
    std::vector<uint64_t> changes;
    for (size_t i = 1; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].value & 0x04, 0x04);
        uint8_t bits = writes[i].value & 0x03;
        EXPECT_TRUE(bits == 0x00 || bits == 0x03) << int(writes[i].value);
        if (bits != (writes[i - 1].value & 0x03))
            changes.push_back(writes[i].ticks);
    }
    ASSERT_GE(changes.size(), 4u);
    for (size_t i = 0; i + 1 < changes.size(); ++i)
        EXPECT_EQ(changes[i + 1] - changes[i], 200 * TICKS_PER_MS);  // 2.5 Hz
}

TEST_F(BringUpTest, SteadyAndFlashingLeds)
{
    led_expander_model_attach(0xFF);
    ASSERT_EQ(board_init(), 0);
    sys_access_status_led_off(7);
    sys_access_status_led_on(4);
    sys_access_status_led_flash(1);
    sys_access_set_flash_delay(2);  // 300 ms per state
    advance_ms(100);
    uint8_t first = led_expander_model_latch();
    EXPECT_EQ(first & 0x06, 0x02);  // LED 2 lit, LED 1 dark
    std::vector<uint64_t> flips;
    int last = led_expander_model_latch() & 1;
    for (int i = 0; i < 15; ++i) {
        advance_ms(100);
        int now = led_expander_model_latch() & 1;
        if (now != last)
            flips.push_back(now_ms());
        last = now;
    }
    ASSERT_GE(flips.size(), 3u);
    for (size_t i = 0; i + 1 < flips.size(); ++i)
        EXPECT_EQ(flips[i + 1] - flips[i], 300u);  // (delay + 1) x 100 ms
}

TEST_F(BringUpTest, LedRequestChecks)
{
    led_expander_model_attach(0xFF);
    ASSERT_EQ(board_init(), 0);
    device* leds = board_led_device();
    uint32_t count = 0;
    ASSERT_EQ(do_dev_ioctl(leds, DEV_IOCTL_COUNT, &count, 4), 0);
    EXPECT_EQ(count, 3u);
    led_request req{1, 0, 5};
    EXPECT_EQ(do_dev_ioctl(leds, DEV_IOCTL_SET_SETTINGS, &req, 8), -22);
    EXPECT_EQ(do_dev_ioctl(leds, DEV_IOCTL_COUNT, &count, 2), -22);
    EXPECT_EQ(do_dev_ioctl(leds, 77, nullptr, 0), -22);
    ASSERT_EQ(do_dev_ioctl(leds, DEV_IOCTL_SET_SETTINGS, &req, 12), 0);
    EXPECT_EQ(led_expander_model_latch(), 0xFE);
    // A bus error is the request's result.
    bus_model_faults(BUS_I2C_PS, 0).fail_next = 1;
    EXPECT_EQ(do_dev_ioctl(leds, DEV_IOCTL_SET_SETTINGS, &req, 12), -14);
}

TEST_F(BringUpTest, HundredTicksPerVirtualSecond)
{
    ASSERT_EQ(board_init(), 0);
    EXPECT_TRUE(ttc_model_running());
    EXPECT_EQ(ttc_model_interval_ticks(), 1000000u);
    uint32_t b4 = b4lens_step_count();
    advance_ms(1000);
    EXPECT_EQ(b4lens_step_count() - b4, 100u);
    advance_ms(2500);
    EXPECT_EQ(b4lens_step_count() - b4, 350u);
}

TEST_F(BringUpTest, ClosedTimerStopsTheTicks)
{
    ASSERT_EQ(board_init(), 0);
    ASSERT_EQ(sys_access_unregister_device(SYS_DEV_TIMER), 0);
    EXPECT_FALSE(ttc_model_running());
    uint32_t b4 = b4lens_step_count();
    advance_ms(500);
    EXPECT_EQ(b4lens_step_count(), b4);
    device* t = board_timer_device();
    EXPECT_EQ(do_dev_ioctl(t, 9, nullptr, 0), -22);
}

TEST_F(BringUpTest, DelaysOnThePlatformClock)
{
    uint64_t t0 = host_clock_ticks();
    EXPECT_EQ(delay_us(250), 0);
    EXPECT_EQ(delay_ms(2003), 0);
    EXPECT_EQ(host_clock_ticks() - t0, 25000u + 200300000u);
}

}  // namespace
