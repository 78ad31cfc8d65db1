// GPIO, I2C, SPI and system monitor wrappers on their bus models.
#include "board_fixture.h"

namespace {

// Adds nothing to BoardTest, so each test begins with reset models and no controller initialised;
// several tests rely on that to see -19 first.
class BusTest : public BoardTest {};

// ---- GPIO ----

TEST_F(BusTest, GpioPins)
{
    // Starts at 9, which is no pin level, so the later check for 1 shows that the call stored a
    // result.
    uint8_t v = 9;
    // Must stay the first GPIO call: setting a direction does not bring the block up, while the
    // read below does, and after that this would no longer give -19.
    EXPECT_EQ(xil_axi_gpio_set_pin_direction(0, 4, 0), -19);  // not initialised yet
    // Reading and writing bring the block up on demand, all pins inputs.
    gpio_model_set_inputs(1u << 7);
    ASSERT_EQ(xil_axi_gpio_get_pin(0, 7, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(gpio_model_direction(), 0xFFFFFFFFu);
    // Pins run from 0 to 31, one per bit of a 32-bit register, so 32 is the first number refused.
    // The refusal is -22 here because the block is already up.
    EXPECT_EQ(xil_axi_gpio_get_pin(0, 32, &v), -22);
    EXPECT_EQ(xil_axi_gpio_set_pin(0, 32, 1), -22);
    EXPECT_EQ(xil_axi_gpio_set_pin_direction(0, 32, 0), -22);
    ASSERT_EQ(xil_axi_gpio_set_pin_direction(0, 5, 0), 0);
    // A direction bit of 1 means input. Making pin 5 an output clears bit 5 alone, 0xFFFFFFFF to
    // 0xFFFFFFDF, so the other pins must keep their direction.
    EXPECT_EQ(gpio_model_direction(), ~(1u << 5));
    ASSERT_EQ(xil_axi_gpio_set_pin(0, 5, 1), 0);
    // The model's inputs hold bit 7 only, so a 1 on pin 5 can come only from the level just
    // driven.
    ASSERT_EQ(xil_axi_gpio_get_pin(0, 5, &v), 0);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(xil_axi_gpio_set_pin(0, 5, 0), 0);
    EXPECT_EQ(gpio_model_outputs() & (1u << 5), 0u);
}

TEST_F(BusTest, GpioBlockMissing)
{
    // The block is removed before the first access because reads and writes initialise it on
    // demand; each of them then has to pass on the -19 of that failed initialisation.
    gpio_model_set_present(false);
    uint8_t v;
    EXPECT_EQ(xil_axi_gpio_init(0), -19);
    EXPECT_EQ(xil_axi_gpio_get_pin(0, 1, &v), -19);
    EXPECT_EQ(xil_axi_gpio_set_pin(0, 1, 1), -19);
    EXPECT_EQ(xil_axi_gpio_init(1), -19);
}

// ---- SPI ----

TEST_F(BusTest, SpiPrescalerChoice)
{
    // The rows fit 100 MHz divided by 2^k, taking the fastest clock not above the request with a
    // margin of about 10 parts per million. For 13500000, k = 2 would give 25 MHz, so k = 3 and
    // 12.5 MHz is chosen. For 50 MHz the margin is 500 Hz, so 49999500 still gets k = 1 and
    // 49999499 drops to 2. A result of 0 means that even k = 7, 781250 Hz, is too fast.
    struct row {
        uint32_t hz;
        uint8_t k;
    } rows[] = {
        {50000000, 1}, {49999500, 1}, {49999499, 2}, {13500000, 3}, {12499875, 3},
        {1562484, 6}, {1000000, 7}, {781242, 7}, {781241, 0}, {400000, 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(xil_spi_prescaler_for(r.hz), r.k) << r.hz;
}

TEST_F(BusTest, SpiInit)
{
    // No prescaler reaches down to 400000 Hz, so the bus stays down and the next valid call can
    // start it. The same rate gives 0 further down, since a running bus returns before its rate is
    // judged.
    EXPECT_EQ(xil_spi_init(1, 400000), -22);
    EXPECT_EQ(xil_spi_init(2, 13500000), -19);
    ASSERT_EQ(xil_spi_init(1, 13500000), 0);
    EXPECT_EQ(bus_model_clock(BUS_SPI, 1), 3u);
    EXPECT_EQ(bus_model_spi_options(1), HAL_SPI_OPT_MASTER | HAL_SPI_OPT_FORCE_SS | HAL_SPI_OPT_MANUAL_START);
    EXPECT_EQ(xil_spi_init(1, 400000), 0);  // already up
    struct row {
        void (*fault)(bus_faults&);
        int rc;
    } rows[] = {
        {[](bus_faults& f) { f.not_found = true; }, -19},
        {[](bus_faults& f) { f.self_test_fail = true; }, -5},
        {[](bus_faults& f) { f.options_fail = true; }, -5},
        {[](bus_faults& f) { f.clock_fail = true; }, -5},
    };
    for (const row& r : rows) {
        // The reset comes before the new fault. Without it the not_found of the first row would
        // still be set and the later rows would get -19 instead of -5.
        board_models_reset();
        r.fault(bus_model_faults(BUS_SPI, 0));
        EXPECT_EQ(xil_spi_init(0, 50000000), r.rc);
    }
}

TEST_F(BusTest, SpiFailingTransferFreesTheBus)
{
    // The receive bytes start at 9 so that the zeros at the end show that the transfer wrote them.
    uint8_t tx[4] = {1, 2, 3, 4}, rx[4] = {9, 9, 9, 9};
    EXPECT_EQ(xil_spi_transfer_buffer(1, tx, rx, 4), -19);
    ASSERT_EQ(xil_spi_init(1, 13500000), 0);
    // The fault is used up by one transfer, which lets the last transfer of this test succeed on
    // the same bus.
    bus_model_faults(BUS_SPI, 1).fail_next = 1;
    EXPECT_EQ(xil_spi_transfer_buffer(1, tx, rx, 4), -5);
    // A failing transfer must still give back the busy word; if it stayed set, later callers would
    // be refused with -16.
    EXPECT_EQ(xil_spi_check_is_used(1), 0u);
    // No slave on the bus yet: the data line reads as zeros.
    EXPECT_EQ(xil_spi_transfer_buffer(1, tx, rx, 4), 0);
    EXPECT_EQ(rx[0] | rx[1] | rx[2] | rx[3], 0);
}

TEST_F(BusTest, SpiDeviceModelAndBusyWord)
{
    ASSERT_EQ(xil_spi_init(1, 13500000), 0);
    // Static because the callback below is a plain function pointer: its lambda can capture
    // nothing, but it can reach a static local.
    static int nested;
    // A slave that answers each byte plus one, so 10 and 20 come back as 11 and 21. Its callback
    // runs inside the outer transfer, which is the moment when the bus is held.
    bus_device_model echo{nullptr, nullptr,
                          [](void*, const uint8_t* s, uint8_t* r, uint32_t n) {
                              uint8_t b = 0;
                              // Uses its own byte so that the outer buffers stay untouched.
                              // Waiting for the bus here would never end, because the outer
                              // transfer cannot finish until this callback returns.
                              nested = xil_spi_transfer_buffer(1, &b, &b, 1);
                              for (uint32_t i = 0; i < n; ++i)
                                  r[i] = static_cast<uint8_t>(s[i] + 1);
                              return 0;
                          },
                          nullptr};
    bus_model_attach(BUS_SPI, 1, 0, echo);
    uint8_t tx[2] = {10, 20}, rx[2] = {};
    ASSERT_EQ(xil_spi_transfer_buffer(1, tx, rx, 2), 0);
    EXPECT_EQ(rx[0], 11);
    EXPECT_EQ(rx[1], 21);
    EXPECT_EQ(nested, -16);  // a second user during the transfer is refused at once
}

// ---- I2C ----

struct reg_device {
    // One entry per write frame, with the register address bytes included, so tests can check
    // exactly what went over the bus.
    std::vector<std::vector<uint8_t>> writes;
    // Reads start at the first of these bytes whatever register was addressed, so 0xA1 is the
    // expected first byte throughout.
    uint8_t answer[8] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
    static int32_t write(void* c, const uint8_t* d, uint32_t n)
    {
        static_cast<reg_device*>(c)->writes.emplace_back(d, d + n);
        // The full count reports that the whole frame was accepted.
        return static_cast<int32_t>(n);
    }
    static int32_t read(void* c, uint8_t* d, uint32_t n)
    {
        for (uint32_t i = 0; i < n; ++i)
            d[i] = static_cast<reg_device*>(c)->answer[i % 8];
        return static_cast<int32_t>(n);
    }
};

TEST_F(BusTest, PlI2cRegisterReadAndWrite)
{
    reg_device chip;
    bus_model_attach(BUS_I2C_PL, 0, 0x22, bus_device_model{reg_device::write, reg_device::read, nullptr, &chip});
    uint8_t buf[2];
    // The chip is attached already, so this -19 comes from the controller not being initialised.
    EXPECT_EQ(xil_i2c_pl_read_reg(0, 0x22, 0x0506, 2, buf, 2), -19);
    ASSERT_EQ(xil_i2c_pl_init(0), 0);
    ASSERT_EQ(xil_i2c_pl_read_reg(0, 0x22, 0x0506, 2, buf, 2), 0);
    // A register read first sends the address as a write of its own, high byte first: 0x0506 with
    // length 2 becomes 05 06. The data is then fetched by a read.
    EXPECT_EQ(chip.writes.back(), (std::vector<uint8_t>{0x05, 0x06}));
    EXPECT_EQ(buf[0], 0xA1);
    uint8_t data[2] = {0x00, 0x01};
    ASSERT_EQ(xil_i2c_pl_write_reg(0, 0x22, 0x0600, 2, data, 2), 0);
    // A register write puts address and data in a single frame, 06 00 followed by 00 01. Split
    // into two writes, the last entry would hold the data alone.
    EXPECT_EQ(chip.writes.back(), (std::vector<uint8_t>{0x06, 0x00, 0x00, 0x01}));
    ASSERT_EQ(xil_i2c_pl_write_reg(0, 0x22, 0x12345678, 4, data, 1), 0);
    EXPECT_EQ(chip.writes.back(), (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78, 0x00}));
}

TEST_F(BusTest, PlI2cInitFailures)
{
    struct row {
        void (*fault)(bus_faults&);
        int rc;
    } rows[] = {
        {[](bus_faults& f) { f.not_found = true; }, -19},
        {[](bus_faults& f) { f.self_test_fail = true; }, -5},
        {[](bus_faults& f) { f.start_fail = true; }, -13},
    };
    for (const row& r : rows) {
        // Each row needs a clean model, or the fault of the row before would decide the result.
        // The codes tell the steps apart: -19 for no controller, -5 for the self test, -13 for the
        // start.
        board_models_reset();
        r.fault(bus_model_faults(BUS_I2C_PL, 0));
        EXPECT_EQ(xil_i2c_pl_init(0), r.rc);
    }
    EXPECT_EQ(xil_i2c_pl_init(2), -19);
}

// Every error leaves the bus free for the next caller.
TEST_F(BusTest, I2cErrorsLeaveTheBusFree)
{
    // One chip answers on both buses, so its write list collects the frames of both.
    reg_device chip;
    bus_model_attach(BUS_I2C_PL, 0, 0x22, bus_device_model{reg_device::write, reg_device::read, nullptr, &chip});
    bus_model_attach(BUS_I2C_PS, 0, 0x68, bus_device_model{reg_device::write, reg_device::read, nullptr, &chip});
    ASSERT_EQ(xil_i2c_pl_init(0), 0);
    ASSERT_EQ(xil_i2c_ps_init(0, 400000), 0);
    // Larger than the longest length tried below, 256, so an operation stays inside the buffer
    // even if its length check did not stop it.
    uint8_t buf[300] = {};
    // Each row arms a fault, runs one operation and names its result. Bad lengths give -22 on both
    // buses. The PL bus tells a missing acknowledge or short count, -6, from a controller error,
    // -19, while the PS bus gives -14 for both kinds. The too-long rows each come to 257 bytes: 2
    // + 255 and 1 + 256.
    struct row {
        const char* what;
        void (*fault)();
        int (*op)(uint8_t*);
        int rc;
    } rows[] = {
        {"pl read reg len 5", [] {}, [](uint8_t* b) { return xil_i2c_pl_read_reg(0, 0x22, 0, 5, b, 1); }, -22},
        {"pl write reg len 5", [] {}, [](uint8_t* b) { return xil_i2c_pl_write_reg(0, 0x22, 0, 5, b, 1); }, -22},
        {"pl write too long", [] {}, [](uint8_t* b) { return xil_i2c_pl_write_reg(0, 0x22, 0, 2, b, 255); }, -22},
        {"pl nak", [] { bus_model_faults(BUS_I2C_PL, 0).nak_next = 1; },
         [](uint8_t* b) { return xil_i2c_pl_read_reg(0, 0x22, 1, 2, b, 2); }, -6},
        {"pl short address", [] { bus_model_faults(BUS_I2C_PL, 0).short_next = 1; },
         [](uint8_t* b) { return xil_i2c_pl_read_reg(0, 0x22, 1, 2, b, 2); }, -6},
        {"pl short write", [] { bus_model_faults(BUS_I2C_PL, 0).short_next = 1; },
         [](uint8_t* b) { return xil_i2c_pl_write_reg(0, 0x22, 1, 2, b, 2); }, -6},
        {"pl controller error", [] { bus_model_faults(BUS_I2C_PL, 0).fail_next = 1; },
         [](uint8_t* b) { return xil_i2c_pl_read_reg(0, 0x22, 1, 2, b, 2); }, -19},
        {"pl absent chip", [] {}, [](uint8_t* b) { return xil_i2c_pl_write_reg(0, 0x23, 1, 1, b, 1); }, -6},
        {"ps read reg len 5", [] {}, [](uint8_t* b) { return xil_i2c_ps_read_reg(0, 0x68, 0, 5, b, 1); }, -22},
        {"ps write too long", [] {}, [](uint8_t* b) { return xil_i2c_ps_write_reg(0, 0x68, 0, 1, b, 256); }, -22},
        {"ps nak", [] { bus_model_faults(BUS_I2C_PS, 0).nak_next = 1; },
         [](uint8_t* b) { return xil_i2c_ps_read_reg(0, 0x68, 1, 1, b, 1); }, -14},
        {"ps failing write", [] { bus_model_faults(BUS_I2C_PS, 0).fail_next = 1; },
         [](uint8_t* b) { return xil_i2c_ps_write_reg(0, 0x68, 1, 1, b, 1); }, -14},
        {"ps absent chip", [] {}, [](uint8_t* b) { return xil_i2c_ps_read_reg(0, 0x50, 0, 1, b, 1); }, -14},
    };
    for (const row& r : rows) {
        r.fault();
        EXPECT_EQ(r.op(buf), r.rc) << r.what;
        // Both busy words are checked, then a plain read is made on each bus. The reads also show
        // that the one-shot fault was used up and does not leak into the next row.
        EXPECT_EQ(xil_i2c_pl_check_is_used(0), 0u) << r.what;
        EXPECT_EQ(xil_i2c_ps_check_is_used(0), 0u) << r.what;
        EXPECT_EQ(xil_i2c_pl_read_reg(0, 0x22, 1, 1, buf, 1), 0) << r.what;
        EXPECT_EQ(xil_i2c_ps_read_reg(0, 0x68, 1, 1, buf, 1), 0) << r.what;
    }
    // The largest write that fits: address and data in one 256-byte frame.
    EXPECT_EQ(xil_i2c_ps_write_reg(0, 0x68, 0x1234, 2, buf, 254), 0);
    // 2 address bytes and 254 data bytes make exactly 256; one more data byte would be refused.
    EXPECT_EQ(chip.writes.back().size(), 256u);
}

TEST_F(BusTest, BusyBusIsRefusedAtOnce)
{
    static int nested_read, nested_write;
    // The write callback of the chip at 0x68 makes a read and a write while the outer write still
    // holds the bus. No chip sits at 0x24, which would normally give -14, so the -16 shows that
    // the busy check comes before any bus traffic.
    bus_device_model m{[](void*, const uint8_t*, uint32_t n) {
                           uint8_t b;
                           nested_read = xil_i2c_ps_read_reg(0, 0x24, 0, 0, &b, 1);
                           nested_write = xil_i2c_ps_write_reg(0, 0x24, 0, 0, &b, 1);
                           return static_cast<int32_t>(n);
                       },
                       nullptr, nullptr, nullptr};
    bus_model_attach(BUS_I2C_PS, 0, 0x68, m);
    ASSERT_EQ(xil_i2c_ps_init(0, 400000), 0);
    uint8_t v = 1;
    // Register length 0 sends no address bytes, only the data byte.
    ASSERT_EQ(xil_i2c_ps_write_reg(0, 0x68, 0, 0, &v, 1), 0);
    EXPECT_EQ(nested_read, -16);
    EXPECT_EQ(nested_write, -16);
}

TEST_F(BusTest, PsI2cWaitsForTheBusToGoIdle)
{
    reg_device chip;
    bus_model_attach(BUS_I2C_PS, 0, 0x68, bus_device_model{reg_device::write, reg_device::read, nullptr, &chip});
    ASSERT_EQ(xil_i2c_ps_init(0, 400000), 0);
    EXPECT_EQ(bus_model_clock(BUS_I2C_PS, 0), 400000u);
    // The bus reports busy for five polls. The read has to outlast them and then deliver its data,
    // not give up with an error.
    bus_model_faults(BUS_I2C_PS, 0).busy_polls = 5;
    uint64_t t0 = host_clock_ticks();
    uint8_t v;
    ASSERT_EQ(xil_i2c_ps_read_reg(0, 0x68, 0x10, 1, &v, 1), 0);
    EXPECT_EQ(v, 0xA1);
    EXPECT_GT(host_clock_ticks(), t0);  // the idle wait took bus time
}

TEST_F(BusTest, PsI2cInitFailures)
{
    struct row {
        void (*fault)(bus_faults&);
        int rc;
    } rows[] = {
        {[](bus_faults& f) { f.init_fail = true; }, -19},
        {[](bus_faults& f) { f.self_test_fail = true; }, -5},
        {[](bus_faults& f) { f.clock_fail = true; }, -22},
    };
    for (const row& r : rows) {
        // Resetting first keeps the faults apart. A refused clock gives -22 here, where SPI
        // initialisation gives -5 for it.
        board_models_reset();
        r.fault(bus_model_faults(BUS_I2C_PS, 0));
        EXPECT_EQ(xil_i2c_ps_init(0, 400000), r.rc);
    }
}

// ---- system monitor ----

TEST_F(BusTest, SysmonBringUp)
{
    float t;
    EXPECT_EQ(xil_sysmon_get_temp(&t, nullptr, nullptr), -19);
    ASSERT_EQ(xil_sysmon_init(), 0);
    EXPECT_EQ(sysmon_model_averaging(), 16u);
    EXPECT_EQ(sysmon_model_channel_mask(), 0x101u);
    EXPECT_EQ(xil_sysmon_init(), 0);
    // Besides the model settings this takes back the monitor's initialised state; otherwise the
    // next call would return 0 like the repeated one above.
    board_models_reset();
    sysmon_model_set_present(false);
    // A missing monitor gives a positive 1, so a caller that tests for negative codes does not
    // take it for a failure. A monitor that is present but fails gives -13.
    EXPECT_EQ(xil_sysmon_init(), 1);
    board_models_reset();
    sysmon_model_fail_init(true);
    EXPECT_EQ(xil_sysmon_init(), -13);
}

TEST_F(BusTest, SysmonConversion)
{
    // The rows lie on a straight line, about 509.314 * code / 65536 - 280.2309. For 0x9000 that is
    // 0.5625 * 509.314 = 286.489, less 280.2309, giving 6.258 degrees.
    struct row {
        uint16_t code;
        float celsius;
    } rows[] = {
        {0x0000, -280.2309f}, {0x8000, -25.5739f}, {0x9000, 6.2582f}, {0x9A00, 26.1533f}, {0xFFFF, 229.0754f},
    };
    for (const row& r : rows)
        EXPECT_NEAR(xil_sysmon_code_to_celsius(r.code), r.celsius, 0.05f) << r.code;
    ASSERT_EQ(xil_sysmon_init(), 0);
    // The order is current, lowest, highest, as in the getter. Three different codes are used so
    // that swapped outputs would show.
    sysmon_model_set_raw(0x9000, 0x8000, 0x9A00);
    float cur, lo, hi;
    ASSERT_EQ(xil_sysmon_get_temp(&cur, &lo, &hi), 0);
    EXPECT_NEAR(cur, 6.2582f, 0.01f);
    EXPECT_NEAR(lo, -25.5739f, 0.01f);
    EXPECT_NEAR(hi, 26.1533f, 0.01f);
}

}  // namespace
