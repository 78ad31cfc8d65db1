// The UART driver on the 16550 models: alternating transmit buffers, the
// RS485 address filter and driver enable, receive errors.
#include "board_fixture.h"

namespace {

// Fixture for the UART tests. Each test works on devices that are already initialised and open,
// injects or reads bytes through the UART model, and moves the virtual clock itself. The helpers
// are static and take the port or console number, so one test can watch several ports.
class UartTest : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        ASSERT_EQ(xil_intc_init(), 0);
        ASSERT_EQ(xil_axi_gpio_init(0), 0);
        ASSERT_EQ(init_uart_devices(), 0);
        // The lens mount port is opened here explicitly. The tests write to RS232 and RS485
        // straight away, so those two must already be open after init_uart_devices().
        ASSERT_EQ(do_dev_ioctl(get_b4_uart(), DEV_IOCTL_OPEN, nullptr, 0), 0);
    }

    // Returns the number of caller's bytes accepted. Carriage returns the driver adds are not
    // counted: "a\nb" gives 3 although four bytes leave.
    static int write(uint32_t port, const std::string& s)
    {
        return do_dev_write(uart_device(port), s.data(), static_cast<uint32_t>(s.size()), 0);
    }

    // Lets every transmission finish on the virtual clock.
    static void drain(uint32_t port)
    {
        // The loop is bounded at 1000 virtual milliseconds, so a transmitter that never goes idle
        // shows up as a failed expectation and not as a hung test. For scale, 600 bytes at 115200
        // baud need about 52 ms.
        for (int i = 0; i < 1000 && !uart_tx_idle(port); ++i)
            advance_ms(1);
    }

    static std::vector<size_t> chunk_sizes(uint32_t port)
    {
        // One entry per send handed to the hardware, in order, which shows how the driver cut the
        // writes; the joined output alone would hide that.
        std::vector<size_t> out;
        for (const std::string& s : uart_model_sends(port))
            out.push_back(s.size());
        return out;
    }

    static std::string read_line(unsigned console, uint8_t* flag = nullptr)
    {
        char buf[128];
        uint8_t f = 0xEE;
        console_file* file = nullptr;
        int n = console_itf_readline(console, &f, buf, sizeof buf, &file);
        if (flag)
            *flag = f;
        return n > 0 ? std::string(buf) : std::string("<none>");
    }
};

// ---- transmit ----

TEST_F(UartTest, SixHundredBytesLeaveAs255_255_90)
{
    std::string data(600, 'a');
    // Three chunks are one more than the two transmit buffers hold, so the write can accept all
    // 600 bytes only once the first chunk has made room.
    ASSERT_EQ(write(UART_RS232, data), 600);
    drain(UART_RS232);
    EXPECT_EQ(chunk_sizes(UART_RS232), (std::vector<size_t>{255, 255, 90}));
    EXPECT_EQ(uart_model_output(UART_RS232), data);
}

TEST_F(UartTest, LineEndAt254StillFitsWithItsCarriageReturn)
{
    // 254 + 1 + 2 = 257 bytes go in and 258 go out, because the line end grows to two bytes. The
    // first send therefore reaches 256, one more than the 255 of plain text, and the pair is not
    // split between sends.
    std::string data = std::string(254, 'x') + "\nyz";
    ASSERT_EQ(write(UART_RS232, data), static_cast<int>(data.size()));
    drain(UART_RS232);
    ASSERT_EQ(chunk_sizes(UART_RS232), (std::vector<size_t>{256, 2}));
    // Index 253 is the last x, so the tail covers it and the two line end bytes at 254 and 255.
    EXPECT_EQ(uart_model_sends(UART_RS232)[0].substr(253), "x\r\n");
}

TEST_F(UartTest, CrLfFollowsTheFlag)
{
    uint32_t off = 0;
    ASSERT_EQ(write(UART_RS232, "a\nb"), 3);
    drain(UART_RS232);
    // Translation is on until this request. Draining first keeps the earlier text clearly on the
    // old setting.
    ASSERT_EQ(do_dev_ioctl(uart_device(UART_RS232), CONSOLE_IOCTL_SET_CRLF, &off, 4), 0);
    ASSERT_EQ(write(UART_RS232, "c\nd"), 3);
    drain(UART_RS232);
    EXPECT_EQ(uart_model_output(UART_RS232), "a\r\nbc\nd");
}

TEST_F(UartTest, SecondWriteDuringTransmissionReturnsAfterCopying)
{
    ASSERT_EQ(write(UART_RS232, std::string(10, '1')), 10);
    uint64_t t0 = host_clock_ticks();
    ASSERT_EQ(write(UART_RS232, std::string(20, '2')), 20);
    EXPECT_EQ(host_clock_ticks(), t0);  // did not wait for the first
    // Only the first send has started. The 20 bytes sit in the other buffer until the first
    // transmission completes, and then go out as a send of their own.
    EXPECT_EQ(chunk_sizes(UART_RS232), (std::vector<size_t>{10}));
    drain(UART_RS232);
    EXPECT_EQ(chunk_sizes(UART_RS232), (std::vector<size_t>{10, 20}));
}

TEST_F(UartTest, WriteChecks)
{
    // The error codes tell the causes apart: -22 for a null device or null data, -14 for a closed
    // device, -19 for a port index that does not exist.
    EXPECT_EQ(uart_write(nullptr, "a", 1, 0), -22);
    EXPECT_EQ(uart_write(uart_device(0), nullptr, 1, 0), -22);
    ASSERT_EQ(do_dev_ioctl(get_b4_uart(), DEV_IOCTL_CLOSE, nullptr, 0), 0);
    EXPECT_EQ(uart_write(get_b4_uart(), "a", 1, 0), -14);
    uart_port bad{};
    bad.index = 3;
    // The device is marked open and has a valid handler, so the index 3 is what gets it refused,
    // not the closed check that gives -14.
    device d{0, DEV_FLAG_OPEN, nullptr, uart_write, uart_ioctl, nullptr, nullptr, &bad};
    EXPECT_EQ(uart_write(&d, "a", 1, 0), -19);
    EXPECT_EQ(uart_ioctl(&d, CONSOLE_IOCTL_GET_SPEED, nullptr, 0), -19);
}

TEST_F(UartTest, CloseForgetsPendingBytes)
{
    // 255 bytes are being sent and 45 wait in the other buffer. Close must forget both: the port
    // has to be idle without the clock having moved.
    ASSERT_EQ(write(UART_RS232, std::string(300, 'q')), 300);
    ASSERT_EQ(do_dev_ioctl(uart_device(UART_RS232), DEV_IOCTL_CLOSE, nullptr, 0), 0);
    EXPECT_TRUE(uart_tx_idle(UART_RS232));
    EXPECT_EQ(uart_model_options(UART_RS232), HAL_UART_OPT_RESET_RX_FIFO | HAL_UART_OPT_RESET_TX_FIFO);
    // Closing a closed port succeeds and changes nothing the caller must handle.
    EXPECT_EQ(do_dev_ioctl(uart_device(UART_RS232), DEV_IOCTL_CLOSE, nullptr, 0), 0);
    ASSERT_EQ(do_dev_ioctl(uart_device(UART_RS232), DEV_IOCTL_OPEN, nullptr, 0), 0);
    // Opening again must restore the interrupt and FIFO options that close replaced, and arm
    // reception, or the port would stay deaf.
    EXPECT_EQ(uart_model_options(UART_RS232), HAL_UART_OPT_DATA_INTR | HAL_UART_OPT_FIFO_ENABLE);
    EXPECT_TRUE(uart_model_armed(UART_RS232));
}

// ---- requests ----

TEST_F(UartTest, Speeds)
{
    device* d = uart_device(UART_RS232);
    uint32_t baud = 0;
    ASSERT_EQ(do_dev_ioctl(get_b4_uart(), CONSOLE_IOCTL_GET_SPEED, &baud, 4), 0);
    EXPECT_EQ(baud, 76800u);
    EXPECT_EQ(uart_model_baud(UART_B4MOUNT), 76800u);
    // The order matters: 115200 is the last speed accepted, and the refused rows after it must
    // leave it in force for the checks below. 76800 is refused here although the lens mount port
    // runs at it.
    struct row {
        uint32_t baud;
        int rc;
    } rows[] = {{9600, 0}, {14400, 0}, {19200, 0}, {28800, 0}, {38400, 0}, {57600, 0}, {115200, 0},
                {76800, -22}, {0, -22}, {230400, -22}};
    for (const row& r : rows) {
        uint32_t v = r.baud;
        EXPECT_EQ(do_dev_ioctl(d, CONSOLE_IOCTL_SET_SPEED, &v, 4), r.rc) << r.baud;
        if (r.rc == 0) {
            EXPECT_EQ(uart_model_baud(UART_RS232), r.baud);
        }
    }
    uint32_t v = 115200;
    // From here the model refuses every format change, so success for the unchanged speed proves
    // the hardware was not touched.
    uart_model_fail_format(UART_RS232, true);
    EXPECT_EQ(do_dev_ioctl(d, CONSOLE_IOCTL_SET_SPEED, &v, 4), 0);  // unchanged: answered at once
    v = 9600;
    EXPECT_EQ(do_dev_ioctl(d, CONSOLE_IOCTL_SET_SPEED, &v, 4), -14);
    ASSERT_EQ(do_dev_ioctl(d, CONSOLE_IOCTL_GET_SPEED, &baud, 4), 0);
    // After the failed change the driver must still report the speed the line is really using.
    EXPECT_EQ(baud, 115200u);
}

TEST_F(UartTest, MalformedConsoleRequestsAreIgnored)
{
    uint32_t v = 5;
    uint8_t b = 0;
    // Each request is tried with a null argument and with a length of 2, which fits neither the
    // one-byte nor the four-byte arguments used in these tests. Both are answered with 0, so the
    // caller cannot learn from the result that nothing was done.
    for (uint32_t code = CONSOLE_IOCTL_GET_SPEED; code <= CONSOLE_IOCTL_SET_BC_ADDRESS; ++code) {
        EXPECT_EQ(do_dev_ioctl(uart_device(UART_RS485), code, nullptr, 4), 0) << code;
        EXPECT_EQ(do_dev_ioctl(uart_device(UART_RS485), code, code == 104 ? static_cast<void*>(&v) : &b, 2), 0)
            << code;
    }
    // Address 1 and broadcast 0 are the values the filter had before the loop.
    EXPECT_EQ(uart_rs485_filter()->own, 1u);
    EXPECT_EQ(uart_rs485_filter()->broadcast, 0u);
    EXPECT_EQ(do_dev_ioctl(uart_device(UART_RS485), 106, &v, 4), -22);
    // Address requests on other ports are accepted and ignored.
    EXPECT_EQ(do_dev_ioctl(uart_device(UART_RS232), CONSOLE_IOCTL_SET_ADDRESS, &v, 4), 0);
    EXPECT_EQ(uart_rs485_filter()->own, 1u);
}

TEST_F(UartTest, Termination)
{
    // 7 and not 1: a nonzero value must switch the termination on, whichever bits are set.
    uint8_t off = 0, on = 7;
    ASSERT_EQ(do_dev_ioctl(uart_device(UART_RS485), CONSOLE_IOCTL_SET_TERMINATION, &off, 1), 0);
    EXPECT_EQ(gpio_model_outputs() & (1u << 4), 0u);
    ASSERT_EQ(do_dev_ioctl(uart_device(UART_RS485), CONSOLE_IOCTL_SET_TERMINATION, &on, 1), 0);
    EXPECT_EQ(gpio_model_outputs() & (1u << 4), 1u << 4);
    // The request is accepted on RS232 but must not reach the RS485 termination pin, so bit 4
    // stays set.
    ASSERT_EQ(do_dev_ioctl(uart_device(UART_RS232), CONSOLE_IOCTL_SET_TERMINATION, &off, 1), 0);
    EXPECT_EQ(gpio_model_outputs() & (1u << 4), 1u << 4);
}

// ---- receive ----

TEST_F(UartTest, Rs232BytesReachConsoleZero)
{
    // The first line ends at the carriage return. "st" stays behind as an unfinished line, is not
    // returned by the second read, and becomes "status" once "atus\n" arrives. Either line end
    // character completes a line.
    uart_model_inject(UART_RS232, "help\rst");
    plat_interrupt_point();
    EXPECT_EQ(read_line(0), "help");
    EXPECT_EQ(read_line(0), "<none>");
    uart_model_inject(UART_RS232, "atus\n");
    plat_interrupt_point();
    EXPECT_EQ(read_line(0), "status");
}

TEST_F(UartTest, LongInputIsTakenInWholeBuffers)
{
    std::string line(120, 'z');
    // 242 bytes arrive at one interrupt point, several times the 32-byte receive buffer, so the
    // first line is put together from several buffers.
    uart_model_inject(UART_RS232, line + "\r" + line + "\r");
    plat_interrupt_point();
    EXPECT_EQ(read_line(0), line);
}

TEST_F(UartTest, DisabledLineDefersReception)
{
    ASSERT_EQ(xil_intc_disable_interrupt(IRQ_LINE_UART_RS232), 0);
    uart_model_inject(UART_RS232, "help\r");
    plat_interrupt_point();
    EXPECT_EQ(read_line(0), "<none>");
    // Enabling the line delivers what was pending: no further interrupt point is needed before the
    // read.
    ASSERT_EQ(xil_intc_enable_interrupt(IRQ_LINE_UART_RS232), 0);
    EXPECT_EQ(read_line(0), "help");
}

TEST_F(UartTest, Rs485AddressFilter)
{
    uint32_t own = 12, bc = 99;
    ASSERT_EQ(do_dev_ioctl(uart_device(UART_RS485), CONSOLE_IOCTL_SET_ADDRESS, &own, 4), 0);
    ASSERT_EQ(do_dev_ioctl(uart_device(UART_RS485), CONSOLE_IOCTL_SET_BC_ADDRESS, &bc, 4), 0);
    // Bus text, the line the console should see, and the broadcast flag. The header is a run of
    // digits and one space, and is removed. Leading zeros do not matter ("012" is 12), while "1 2
    // help" is for address 1. Address 100 is accepted too, without the broadcast flag.
    struct row {
        const char* bus;
        const char* line;   // "<none>" when dropped
        uint8_t flag;
    } rows[] = {
        {"12 help\r", "help", 0},
        {"7 help\r", "<none>", 0},
        {"100 help\r", "help", 0},
        {"99 help\r", "help", 1},
        {"012 help\n", "help", 0},
        {"12help\r", "<none>", 0},
        {"1 2 help\r", "<none>", 0},
        {"x12 help\r", "<none>", 0},
        {" help\r", "<none>", 0},
        // 4294967308 is 12 modulo 2^32: a long digit run must not wrap onto this camera.
        {"4294967308 help\r", "<none>", 0},
        {"99999999999999999999912 help\r", "<none>", 0},
        {"12 two words\r", "two words", 0},
    };
    for (const row& r : rows) {
        uart_model_inject(UART_RS485, std::string(r.bus));
        plat_interrupt_point();
        uint8_t flag = 0xEE;
        EXPECT_EQ(read_line(1, &flag), r.line) << r.bus;
        if (std::string(r.line) != "<none>") {
            EXPECT_EQ(flag, r.flag) << r.bus;
        }
        // A second read must find nothing, so that no remainder of this row can be taken for the
        // next one's result.
        EXPECT_EQ(read_line(1), "<none>") << r.bus;
    }
}

TEST_F(UartTest, Rs485LineAfterADroppedOne)
{
    // The filter still has its initial address 1. Dropping must stop at the carriage return, so
    // that the next header is examined afresh.
    uart_model_inject(UART_RS485, std::string("7 other\r1 help\r"));
    plat_interrupt_point();
    EXPECT_EQ(read_line(1), "help");
}

// A long line for another camera never reaches the ring; one for this
// camera is lost whole, its header's flag kept for the answer, and the line
// after it is read as ever.
TEST_F(UartTest, Rs485LongLinesForOthersAndForThisCamera)
{
    uint32_t own = 12, bc = 99;
    ASSERT_EQ(do_dev_ioctl(uart_device(UART_RS485), CONSOLE_IOCTL_SET_ADDRESS, &own, 4), 0);
    ASSERT_EQ(do_dev_ioctl(uart_device(UART_RS485), CONSOLE_IOCTL_SET_BC_ADDRESS, &bc, 4), 0);
    const std::string long_text(200, 'a');
    struct row {
        const char* address;
        // 5 is the result for "help", one more than its four characters. It is expected for
        // address 7 because the long foreign line took no room and the line after it was kept.
        int read;      // what the first read returns
        uint8_t flag;
    } rows[] = {
        {"7 ", 5, 0},
        {"12 ", CONSOLE_LINE_DROPPED, 0},
        {"99 ", CONSOLE_LINE_DROPPED, 1},
    };
    for (const row& r : rows) {
        // In pieces the size of the receive buffer, each taken by an interrupt.
        const std::string bus = r.address + long_text + "\r12 help\r";
        // For address 12 the text is 3 + 200 + 1 + 8 = 212 bytes: six pieces of 32 and one of 20.
        // Header, overflow and line end thus fall into different interrupts, and the filter must
        // carry its state across them.
        for (size_t at = 0; at < bus.size(); at += 32) {
            uart_model_inject(UART_RS485, bus.substr(at, 32));
            plat_interrupt_point();
        }
        char buf[128];
        uint8_t flag = 0xEE;
        console_file* file = nullptr;
        EXPECT_EQ(console_itf_readline(1, &flag, buf, sizeof buf, &file), r.read) << r.address;
        if (r.read == CONSOLE_LINE_DROPPED) {
            EXPECT_EQ(flag, r.flag) << r.address;
            // The file is filled in for a lost line as well, so the caller has somewhere to send
            // its answer.
            EXPECT_EQ(file, console_itf_get_file(1));
            // The line after it came while the ring was full.
            uart_model_inject(UART_RS485, std::string("12 help\r"));
            plat_interrupt_point();
            EXPECT_EQ(read_line(1, &flag), "help") << r.address;
        } else {
            EXPECT_STREQ(buf, "help");
        }
        EXPECT_EQ(read_line(1), "<none>") << r.address;
    }
}

// A line whose address (or more) arrived while the ring was full is lost
// whole: what comes of it after the ring was emptied is never read.
TEST_F(UartTest, Rs485LineBegunWhileTheRingIsFullIsNeverRead)
{
    uint32_t own = 12, bc = 99;
    ASSERT_EQ(do_dev_ioctl(uart_device(UART_RS485), CONSOLE_IOCTL_SET_ADDRESS, &own, 4), 0);
    ASSERT_EQ(do_dev_ioctl(uart_device(UART_RS485), CONSOLE_IOCTL_SET_BC_ADDRESS, &bc, 4), 0);
    // The second line is cut off either after some text or right after its header, for the own and
    // the broadcast address. In each case it begins while the ring is already full.
    for (const char* begun : {"12 xxxx ", "99 xxxx ", "12 ", "99 "}) {
        uart_model_inject(UART_RS485, "12 " + std::string(200, 'a') + "\r" + begun);
        plat_interrupt_point();
        char buf[128];
        uint8_t flag = 0xEE;
        console_file* file = nullptr;
        EXPECT_EQ(console_itf_readline(1, &flag, buf, sizeof buf, &file), CONSOLE_LINE_DROPPED) << begun;
        // This is the tail of the line begun above. Were it kept, "volatile 7" would be read as a
        // command of its own although its beginning was lost.
        uart_model_inject(UART_RS485, std::string("volatile 7\r"));
        plat_interrupt_point();
        EXPECT_EQ(read_line(1), "<none>") << begun;
        uart_model_inject(UART_RS485, std::string("12 help\r"));
        plat_interrupt_point();
        EXPECT_EQ(read_line(1, &flag), "help") << begun;
        // The flag belongs to the new line; a broadcast header from the lost one must not carry
        // over.
        EXPECT_EQ(flag, 0);
    }
}

TEST_F(UartTest, Rs485ZeroAddressWhenOwnIsZero)
{
    // A header without digits counts as address 0, so " help" is accepted here and dropped in the
    // filter test, where the own address is 12. Broadcast is set to 50 so that it cannot be what
    // matches.
    uint32_t own = 0, bc = 50;
    ASSERT_EQ(do_dev_ioctl(uart_device(UART_RS485), CONSOLE_IOCTL_SET_ADDRESS, &own, 4), 0);
    ASSERT_EQ(do_dev_ioctl(uart_device(UART_RS485), CONSOLE_IOCTL_SET_BC_ADDRESS, &bc, 4), 0);
    uart_model_inject(UART_RS485, std::string(" help\r"));
    plat_interrupt_point();
    EXPECT_EQ(read_line(1), "help");
}

// ---- RS485 driver enable ----

TEST_F(UartTest, DriverEnableCoversTheWholeTransmission)
{
    // Pin changes made during set-up are older than this and are filtered out, leaving exactly one
    // rise and one fall.
    uint64_t t0 = host_clock_ticks();
    ASSERT_EQ(write(UART_RS485, "abc"), 3);
    drain(UART_RS485);
    const auto& tl = gpio_model_timeline();
    std::vector<gpio_event> de;
    for (const gpio_event& e : tl)
        if (e.pin == 5 && e.ticks >= t0)
            de.push_back(e);
    ASSERT_EQ(de.size(), 2u);
    EXPECT_EQ(de[0].value, 1u);
    EXPECT_EQ(de[1].value, 0u);
    // Three characters plus the last one leaving the shift register, 10 bits each at 115200 baud.
    uint64_t four_chars = 4ull * 10 * 100000000 / 115200;
    // 4 x 10 x 100000000 / 115200 is 34722 ticks. Three characters alone take about 26042, so
    // releasing the bus as soon as the last byte enters the shift register would fail here.
    EXPECT_GE(de[1].ticks - de[0].ticks, four_chars);
    EXPECT_EQ(gpio_model_outputs() & (1u << 5), 0u);
}

// Termination (bit 4) and driver enable (bit 5) share one output register. If the completion
// interrupt clears bit 5 between the main loop's read and write, the stale value would set it
// again and the bus would stay driven.
TEST_F(UartTest, DriverEnableReleaseIsNotLostAgainstATerminationWrite)
{
    ASSERT_EQ(write(UART_RS485, "abc"), 3);
    EXPECT_NE(gpio_model_outputs() & (1u << 5), 0u);
    // The transmission completes exactly while the main loop is between the
    // read and the write of its termination change.
    static bool fired;
    fired = false;
    gpio_model_set_write_hook([](void*) {
        if (fired)
            return;
        // Set before the clock moves, because the completion run by advance_ms() writes the
        // outputs itself and can enter this hook again. 5 ms is ample for three characters, which
        // need well under 1 ms.
        fired = true;
        advance_ms(5);
    }, nullptr);
    uint8_t off = 0;
    ASSERT_EQ(do_dev_ioctl(uart_device(UART_RS485), CONSOLE_IOCTL_SET_TERMINATION, &off, 1), 0);
    gpio_model_set_write_hook(nullptr, nullptr);
    drain(UART_RS485);
    // Without this the test could pass with the race never having been played out.
    EXPECT_TRUE(fired);
    EXPECT_EQ(gpio_model_outputs() & (1u << 5), 0u);  // bus released
    EXPECT_EQ(gpio_model_outputs() & (1u << 4), 0u);  // termination off
}

TEST_F(UartTest, ClosingDuringATransmissionReleasesTheBus)
{
    // The clock is not advanced, so the port is closed with the driver still enabled. No
    // completion will follow to release the bus; close has to do it.
    ASSERT_EQ(write(UART_RS485, std::string(50, 'b')), 50);
    ASSERT_EQ(do_dev_ioctl(uart_device(UART_RS485), DEV_IOCTL_CLOSE, nullptr, 0), 0);
    EXPECT_EQ(gpio_model_outputs() & (1u << 5), 0u);
}

// ---- errors and traces ----

TEST_F(UartTest, ReceiveErrorsPerPort)
{
    // Sends the traces out of the RS232 port, where the model's output can be compared. An error
    // on another port therefore still needs RS232 drained.
    console_itf_set_tracer(CONSOLE_RS232, CONSOLE_RS232);
    uart_model_inject_error(UART_RS232, 0x2);
    plat_interrupt_point();
    drain(UART_RS232);
    EXPECT_EQ(uart_model_output(UART_RS232), "UART receive error occurred on uart 0, error: 2\r\n");
    // Reception must be armed again after an error, otherwise the port would receive nothing more.
    EXPECT_TRUE(uart_model_armed(UART_RS232));
    uart_model_clear_output(UART_RS232);

    uart_model_inject_error(UART_RS485, 0x8);
    plat_interrupt_point();
    drain(UART_RS232);
    // The wording differs per port, and this message ends in a space with no line end.
    EXPECT_EQ(uart_model_output(UART_RS232), "A UART receive error has occurred on uart 1, error: 8 ");
    EXPECT_TRUE(uart_model_armed(UART_RS485));
    uart_model_inject(UART_RS485, std::string("1 help\r"));
    plat_interrupt_point();
    EXPECT_EQ(read_line(1), "help");  // reception went on across the error
    uart_model_clear_output(UART_RS232);

    uart_model_inject_error(UART_B4MOUNT, 0x4);
    // Both events are pending at the same interrupt point; the error is reported before the modem
    // event.
    uart_model_inject_modem(UART_B4MOUNT, 0x11);
    plat_interrupt_point();
    drain(UART_RS232);
    EXPECT_EQ(uart_model_output(UART_RS232), "ERR IRQ\r\nUNEXPECTED IRQ\r\n");
    EXPECT_TRUE(uart_model_armed(UART_B4MOUNT));
}

TEST_F(UartTest, ModemEventOnRs232)
{
    console_itf_set_tracer(CONSOLE_RS232, CONSOLE_RS232);
    // The status is traced in decimal: 0x33 appears as 51.
    uart_model_inject_modem(UART_RS232, 0x33);
    plat_interrupt_point();
    drain(UART_RS232);
    EXPECT_EQ(uart_model_output(UART_RS232), "Unexpected MODEM event for UART 0, status: 51 320\r\n");
    uart_model_clear_output(UART_RS232);
    // The handler restarts the UART after a modem event. With the options refused, the restart
    // fails and a second line says so, while the trace itself still gets out.
    uart_model_fail_options(UART_RS232, true);
    uart_model_inject_modem(UART_RS232, 0x01);
    plat_interrupt_point();
    drain(UART_RS232);
    EXPECT_EQ(uart_model_output(UART_RS232),
              "Unexpected MODEM event for UART 0, status: 1 320\r\nCan not restart UART after MODEM event.\r\n");
}

TEST_F(UartTest, InterruptTraceWithBothBuffersFullDropsInsteadOfWaiting)
{
    console_itf_set_tracer(CONSOLE_RS232, CONSOLE_RS232);
    ASSERT_EQ(write(UART_RS232, std::string(255, 'a')), 255);  // being sent
    ASSERT_EQ(write(UART_RS232, std::string(255, 'b')), 255);  // fills the other buffer
    // Both buffers are taken, so the trace has nowhere to go. Waiting for room inside the
    // interrupt would move the clock; the driver counts the loss in dropped instead, and no part
    // of the message may appear between the a's and b's.
    uint64_t t0 = host_clock_ticks();
    uart_model_inject_error(UART_RS232, 0x2);
    plat_interrupt_point();
    EXPECT_EQ(host_clock_ticks(), t0);  // the interrupt did not wait
    EXPECT_GT(uart_port_record(UART_RS232)->dropped, 0u);
    drain(UART_RS232);
    EXPECT_EQ(uart_model_output(UART_RS232), std::string(255, 'a') + std::string(255, 'b'));
}

TEST_F(UartTest, InterruptTraceFitsWhenThereIsRoom)
{
    console_itf_set_tracer(CONSOLE_RS232, CONSOLE_RS232);
    // These ten bytes occupy one buffer only, so the trace goes into the free one and follows them
    // whole.
    ASSERT_EQ(write(UART_RS232, std::string(10, 'a')), 10);
    uart_model_inject_error(UART_RS232, 0x2);
    plat_interrupt_point();
    drain(UART_RS232);
    EXPECT_EQ(uart_port_record(UART_RS232)->dropped, 0u);
    EXPECT_EQ(uart_model_output(UART_RS232),
              std::string(10, 'a') + "UART receive error occurred on uart 0, error: 2\r\n");
}

TEST_F(UartTest, NulByteOnTheBusIsReported)
{
    console_itf_set_tracer(CONSOLE_RS232, CONSOLE_RS232);
    // The length 8 is needed: without it the string would end at the embedded NUL. The NUL is
    // reported and left out of the line, so "help" is still read.
    uart_model_inject(UART_RS485, std::string("1 he\0lp\r", 8));
    plat_interrupt_point();
    drain(UART_RS232);
    EXPECT_EQ(uart_model_output(UART_RS232), "RS485 UART: Byte 0 error");
    EXPECT_EQ(read_line(1), "help");
}

TEST_F(UartTest, LensMountSlotSeesSendsAndAnswers)
{
    struct lens {
        std::string seen;
    } peer;
    // The peer plays the lens: it records each send and answers with one byte. One answer in the
    // end therefore also shows that the three bytes left in a single send.
    uart_model_set_peer(UART_B4MOUNT, [](void* ctx, uint32_t, const uint8_t* d, uint32_t n) {
        static_cast<lens*>(ctx)->seen.append(reinterpret_cast<const char*>(d), n);
        uart_model_inject(UART_B4MOUNT, "\x06", 1);
    }, &peer);
    // Static because notify is a plain function pointer and its lambda cannot capture; cleared
    // because a static outlives the test.
    static std::string got;
    got.clear();
    get_b4_uart()->notify = [](device*, uint32_t, const void* d, uint32_t n) {
        got.append(static_cast<const char*>(d), n);
        return static_cast<int>(n);
    };
    ASSERT_EQ(write(UART_B4MOUNT, std::string("\x02\x10\x55", 3)), 3);
    drain(UART_B4MOUNT);
    EXPECT_EQ(peer.seen, std::string("\x02\x10\x55", 3));
    EXPECT_EQ(got, "\x06");
    get_b4_uart()->notify = nullptr;
}

TEST_F(UartTest, InitFailures)
{
    struct row {
        void (*fault)();
        int rc;
    } rows[] = {
        {[] { uart_model_set_present(0, false); }, -19},
        {[] { uart_model_fail_format(0, true); }, -22},
        {[] { uart_model_fail_options(0, true); }, -14},
    };
    for (const row& r : rows) {
        // The fixture has already initialised the ports, so each row starts from fresh models and
        // board state, and the fault is set after the reset that would otherwise wipe it.
        board_models_reset();
        board_layer_reset();
        ASSERT_EQ(xil_intc_init(), 0);
        r.fault();
        // A refused format gives -22 at initialisation, but -14 when a later speed change fails.
        EXPECT_EQ(uart_init(0), r.rc);
    }
    EXPECT_EQ(uart_init(3), -19);
}

}  // namespace
