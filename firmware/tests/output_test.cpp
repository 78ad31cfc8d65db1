// Console output: the reply and error texts, the 79-character print limit,
// fwrite, the debug level accessors, and printing from interrupt context.

#include <string>

#include "base/errors.h"
#include "console_fixture.h"
#include "platform.h"

namespace {

// These tests print through the firmware's own stdio-style calls and read back what reached two
// fake consoles. file(n) is the handle to print to, and con[n].take() hands over the text received
// since the last take. Console 0 carries the replies under test, while console 1 receives the
// error trace in the interrupt test. Newlines arrive as CR LF, but return values count the
// characters before that expansion.
class Output : public ConsoleFixture {
protected:
    void SetUp() override
    {
        // The base fixture is set up before any console is attached to it.
        ConsoleFixture::SetUp();
        attach(0);
        attach(1);
    }
};

TEST_F(Output, FormattedPrintStopsAt79Characters)
{
    std::string hundred(100, 'q');
    // The result is the number of characters kept, 79, not the 100 the full text would need.
    EXPECT_EQ(fprintf(file(0), "%s", hundred.c_str()), 79);
    EXPECT_EQ(con[0].take(), std::string(79, 'q'));
    EXPECT_EQ(fprintf(file(0), "%d-%s\n", 42, "x"), 5);
    EXPECT_EQ(con[0].take(), "42-x\r\n");
}

TEST_F(Output, ErrorMessagesByCode)
{
    // Codes without a text of their own, 0 among them, still end in FAIL. The command name passed
    // in does not appear in the output.
    struct {
        int code;
        const char *text;
    } cases[] = {
        {-FW_EINVAL, "ERROR: param out of range\r\nFAIL\r\n"},
        {-FW_EOPNOTSUPP, "ERROR: operation not supported\r\nFAIL\r\n"},
        {-FW_ERANGE, "ERROR: invalid number of params\r\nFAIL\r\n"},
        {-FW_EBUSY, "ERROR: resource busy\r\nFAIL\r\n"},
        {-FW_ENODEV, "ERROR: no device\r\nFAIL\r\n"},
        {-FW_EFAULT, "FAIL\r\n"},
        {0, "FAIL\r\n"},
        {-FW_EIO, "FAIL\r\n"},
    };
    for (const auto &c : cases) {
        print_command_errmsg(file(0), "cmd", c.code);
        EXPECT_EQ(con[0].take(), c.text) << c.code;
    }
}

TEST_F(Output, FixedMessagesByType)
{
    // Types 2 and 6 and the negative one print nothing at all.
    struct {
        int type;
        const char *text;
    } cases[] = {
        {0, "ERROR: param out of range\r\n"},
        {1, "ERROR: operation not supported\r\n"},
        {2, ""},
        {3, "ERROR: invalid chain\r\n"},
        {4, "ERROR: gen-lock error\r\n"},
        {5, "ERROR: no device\r\n"},
        {6, ""},
        {-1, ""},
    };
    for (const auto &c : cases) {
        print_msg(file(0), c.type);
        EXPECT_EQ(con[0].take(), c.text) << c.type;
    }
    print_command_ok(file(0));
    EXPECT_EQ(con[0].take(), "OK\r\n");
    // The constants hold a bare newline; the carriage return is added only on the way to the
    // console.
    EXPECT_STREQ(msg_busy, "ERROR: resource busy\n");
    EXPECT_STREQ(msg_invalid_no_of_args, "ERROR: invalid number of params\n");
}

TEST_F(Output, NullConsoleIsHarmless)
{
    console_file *none = nullptr;
    EXPECT_EQ(fputc('x', none), -1);
    EXPECT_EQ(fputs("x", none), -1);
    EXPECT_EQ(fprintf(none, "x"), -1);
    // fwrite returns an unsigned size, so its failure value is -1 converted to size_t, the largest
    // value.
    EXPECT_EQ(fwrite("x", 1, 1, none), static_cast<size_t>(-1));
    // These three return nothing to check, so the test is that they come back at all.
    print_msg(nullptr, 0);
    print_command_errmsg(nullptr, "x", -22);
    print_command_ok(nullptr);
}

TEST_F(Output, CharactersAndStrings)
{
    EXPECT_EQ(fputc('A', file(0)), 'A');
    EXPECT_EQ(fputs("bc\n", file(0)), 3);
    EXPECT_EQ(con[0].take(), "Abc\r\n");
    // Makes the fake console fail its writes; callers see -1, not the driver's own code.
    con[0].write_result = -FW_EIO;
    EXPECT_EQ(fputc('A', file(0)), -1);
    EXPECT_EQ(fputs("bc", file(0)), -1);
    EXPECT_EQ(fprintf(file(0), "bc"), -1);
    con[0].write_result = 0;
    console_itf_set_silent_mode(0, 1);
    // A silenced console is not an error: fputc still returns its character, while fputs reports 0
    // characters.
    EXPECT_EQ(fputc('A', file(0)), 'A');
    EXPECT_EQ(fputs("bc", file(0)), 0);
    EXPECT_EQ(con[0].take(), "");
}

TEST_F(Output, FwriteWritesTextOfByteItemsOnly)
{
    // Items larger than one byte are refused outright, before anything is written.
    EXPECT_EQ(fwrite("OK\n", 2, 3, file(0)), static_cast<size_t>(-1));
    EXPECT_EQ(con[0].take(), "");
    EXPECT_EQ(fwrite("OK\n", 1, 3, file(0)), 3u);
    EXPECT_EQ(con[0].take(), "OK\r\n");
    // stops at the NUL ...
    EXPECT_EQ(fwrite("ab\0cd", 1, 5, file(0)), 5u);
    EXPECT_EQ(con[0].take(), "ab");
    // ... and never reads past the count (the text as written runs to a NUL)
    const char unterminated[4] = {'w', 'x', 'y', 'z'};
    // The count stops one short of the array, so a read past it would show up as a z.
    EXPECT_EQ(fwrite(unterminated, 1, 3, file(0)), 3u);
    EXPECT_EQ(con[0].take(), "wxy");
    // not bound by the print buffer
    std::string long_text(200, 'l');
    // 200 characters exceed the 79 of a formatted print, yet all of them arrive.
    EXPECT_EQ(fwrite(long_text.c_str(), 1, long_text.size(), file(0)), 200u);
    EXPECT_EQ(con[0].take(), long_text);
}

TEST_F(Output, DebugLevelAccessors)
{
    // The rows depend on their order: 0, 5 and -1 are rejected and leave the 4 set before them, so
    // the setter returns the level in force.
    struct {
        int set;
        int result;
    } cases[] = {{1, 1}, {4, 4}, {0, 4}, {5, 4}, {-1, 4}, {2, 2}};
    g_dbg_level = 0;
    for (const auto &c : cases) {
        EXPECT_EQ(set_debug_level(c.set), c.result) << c.set;
        EXPECT_EQ(get_debug_level(), c.result);
    }
}

TEST_F(Output, SyslogWithoutLinkReportsNoDevice)
{
    EXPECT_EQ(syslog(0, "%s", "text"), -FW_ENODEV);
}

// ---- printing from interrupt context ----

const char main_text[] = "a reply line the main loop is sending, byte by byte";
// Carries the handler's print result out to the test, since a handler has no return value.
int isr_busy_result;

void uart_error_isr(void *ctx)
{
    ConsoleFixture *t = static_cast<ConsoleFixture *>(ctx);
    (void)t;
    // Goes to the other console, which is idle, so this text gets through in the middle of the
    // main loop's line.
    fprintf(trace_error, "A UART receive error has occurred on uart %d, error: %d ", 0, 4);
    // the console the main loop is writing is busy: dropped, not waited for
    isr_busy_result = fprintf(console_itf_get_file(0), "%s", "never");
}

// Literal behaviour: one shared format buffer, so the interrupt's text
// overwrites the main loop's while it is still being sent.
TEST_F(Output, InterruptPrintKeepsMainLoopTextIntact)
{
    // Gives the fake console an interrupt point at each byte, so the handler can run in the middle
    // of the line.
    con[0].interrupt_point_per_byte = true;
    host_irq_connect(41, uart_error_isr, this);
    host_irq_set_priority(41, 0x20);
    host_irq_enable(41);
    host_irq_raise(41); // taken at the first interrupt point inside the write
    // Cleared first, so the -1 expected below proves both that the handler ran and that its print
    // was dropped.
    isr_busy_result = 0;
    EXPECT_EQ(fprintf(file(0), "%s", main_text), static_cast<int>(sizeof main_text - 1));
    EXPECT_EQ(con[0].take(), main_text);
    EXPECT_EQ(con[1].take(), "A UART receive error has occurred on uart 0, error: 4 ");
    EXPECT_EQ(isr_busy_result, -1);
    // The line was taken once and is not left waiting for a later interrupt point.
    EXPECT_FALSE(host_irq_pending(41));
}

} // namespace
