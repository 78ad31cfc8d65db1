// The main loop as the consoles see it: start-up drain, one line per console
// per pass in turn, the prompt, RS485 broadcast silence, the heartbeat.

#include <string>

#include "board/board.h"
#include "board/uart.h"
#include "console_fixture.h"
#include "host/board_models.h"
#include "test_rows.h"

namespace {

class MainLoop : public ConsoleFixture {
protected:
    void SetUp() override
    {
        ConsoleFixture::SetUp();
        // The board comes up without its UARTs: the consoles stay on the
        // memory devices.
        board_models_reset();
        board_layer_reset();
        for (uint32_t port = 0; port < UART_PORTS; port++)
            uart_model_set_present(port, false);
        zz_log = test_row_log{};
        attach(0);
        attach(1);
        attach(2);
        firmware_startup();
        // No link socket here: the link's bring-up report on the error
        // trace console is not what these tests look at.
        con[1].take();
    }
};

TEST_F(MainLoop, LinesTypedDuringStartUpAreDiscarded)
{
    con[0].receive("zz_once\r");
    con[1].receive("zz_once\rzz_once\r");
    con[2].receive("zz_once\rzz_once\rpartial");
    firmware_startup();
    con[1].take();
    // The network console's client waits for one answer per line: each
    // discarded line is answered FAIL there. The wires stay silent.
    EXPECT_EQ(con[2].take(), "\r\nFAIL\r\n\r\nFAIL\r\n");
    passes(3);
    EXPECT_EQ(zz_log.runs, 0);
    EXPECT_EQ(con[0].take() + con[1].take() + con[2].take(), "");
    // the unfinished line is not lost: it completes after start-up
    con[2].receive("\r");
    passes();
    EXPECT_EQ(con[2].take(), "\r\nFAIL\r\n");
}

TEST_F(MainLoop, NetworkLineLostDuringStartUpIsAnsweredToo)
{
    // Longer than the ring: lost whole.
    con[2].receive(std::string(200, 'x') + "\r");
    con[0].receive(std::string(200, 'x') + "\r");
    firmware_startup();
    con[1].take();
    EXPECT_EQ(con[2].take(), "\r\nFAIL\r\n");
    passes(6);
    EXPECT_EQ(con[0].take() + con[2].take(), "");
    con[2].receive("zz_once\r");
    passes(3);
    EXPECT_EQ(zz_log.runs, 1);
}

TEST_F(MainLoop, OneLinePerConsolePerPassInTurn)
{
    con[0].receive("zz_rec\rzz_rec\r");
    con[2].receive("zz_rec_mode\rzz_rec_mode\r");
    const char *expect[][3] = {
        {"\r\nzz_rec\r\nOK\r\n", "", ""},
        {"", "", ""},
        {"", "", "\r\nzz_rec_mode\r\nOK\r\n"},
        {"\r\nzz_rec\r\nOK\r\n", "", ""},
        {"", "", ""},
        {"", "", "\r\nzz_rec_mode\r\nOK\r\n"},
        {"", "", ""},
    };
    for (const auto &step : expect) {
        EXPECT_TRUE(main_loop_pass() == (step[0][0] || step[2][0]));
        for (unsigned i = 0; i < 3; i++)
            EXPECT_EQ(con[i].take(), step[i]) << "console " << i;
    }
}

TEST_F(MainLoop, PromptFollowsEveryLineThatReachedTheDispatcher)
{
    g_core_settings.flags |= CORE_FLAG_PROMPT;
    struct {
        const char *line;
        const char *reply;
    } cases[] = {
        {"\r", "=>"},
        {"# comment\r", "=>"},
        {"zz_once\r", "\r\nOK\r\n=>"},
        {"nosuch\r", "\r\nFAIL\r\n=>"},
    };
    for (const auto &c : cases) {
        con[0].receive(c.line);
        passes();
        EXPECT_EQ(con[0].take(), c.reply) << c.line;
    }
    g_core_settings.flags &= ~CORE_FLAG_PROMPT;
    con[0].receive("\r");
    passes();
    EXPECT_EQ(con[0].take(), "");
}

TEST_F(MainLoop, BroadcastLinesRunSilentlyUnlessBroadcastMaster)
{
    g_core_settings.flags |= CORE_FLAG_PROMPT;
    struct {
        int addressed; // -1 no header, else the flag
        uint8_t master;
        const char *reply;
    } cases[] = {
        {1, 0, ""},
        {1, 1, "\r\nOK\r\n=>"},
        {0, 0, "\r\nOK\r\n=>"},
        {-1, 0, "\r\nOK\r\n=>"},
    };
    for (const auto &c : cases) {
        zz_log.runs = 0;
        g_core_settings.bc_master = c.master;
        if (c.addressed >= 0)
            con[1].addressed(static_cast<uint8_t>(c.addressed));
        con[1].receive("zz_once\r");
        passes();
        EXPECT_EQ(zz_log.runs, 1);
        EXPECT_EQ(con[1].take(), c.reply) << c.addressed << " " << int(c.master);
        EXPECT_EQ(con[1].dev.flags & DEV_FLAG_SILENT, 0u); // silent only for the one line
    }
}

TEST_F(MainLoop, EachLineWaits100MicrosecondsOfVirtualTime)
{
    uint64_t t0 = host_clock_ticks();
    passes();
    EXPECT_EQ(host_clock_ticks(), t0);
    con[0].receive("zz_once\r");
    passes();
    EXPECT_EQ(host_clock_ticks() - t0, 10000u);
}

// Each line gets exactly one reply whatever its line end: the LF of a CR LF
// behind a line that filled the ring ends that line and is no new one.
TEST_F(MainLoop, LongestLinesRunLongerOnesFail)
{
    struct {
        unsigned console;
        bool header;
        size_t length;
        bool runs;
    } cases[] = {
        {0, false, 126, true},
        {0, false, 127, true},
        {0, false, 128, false},
        {2, false, 126, true},
        {2, false, 127, true},
        {2, false, 128, false},
        {1, true, 123, true}, // the RS485 header takes three bytes of the ring
        {1, true, 124, true},
        {1, true, 125, false},
    };
    for (const auto &c : cases) {
        for (const char *end : {"\r", "\n", "\r\n"}) {
            const std::string what = std::to_string(c.console) + " " + std::to_string(c.length) + " " +
                                     (end[1] ? "CR LF" : end[0] == '\r' ? "CR" : "LF");
            zz_log.runs = 0;
            std::string line = "zz_once" + std::string(c.length - 7, ' ');
            if (c.header)
                con[c.console].addressed(0);
            con[c.console].receive(line + end);
            passes(2);
            EXPECT_EQ(zz_log.runs, c.runs ? 1 : 0) << what;
            EXPECT_EQ(con[c.console].take(), c.runs ? "\r\nOK\r\n" : "\r\nFAIL\r\n") << what;
            // whatever happened, the next line is served and answered alone
            if (c.header)
                con[c.console].addressed(0);
            con[c.console].receive("zz_once\r");
            passes(2);
            EXPECT_EQ(con[c.console].take(), "\r\nOK\r\n") << what;
            con[1].take();
        }
    }
}

// A line too long for the ring is answered like a failed command, where its
// console would answer one; the rest of it, arriving after the ring was
// emptied, never runs as a line of its own.
TEST_F(MainLoop, LostLineIsAnsweredAsAFailedCommand)
{
    struct {
        unsigned console;
        int addressed; // -1 no header, else the flag
        uint8_t master;
        bool prompt;
        bool split; // the line's end arrives after the pass that answered it
        const char *reply;
    } cases[] = {
        {0, -1, 0, false, false, "\r\nFAIL\r\n"},
        {0, -1, 0, true, false, "\r\nFAIL\r\n=>"},
        {0, -1, 0, false, true, "\r\nFAIL\r\n"},
        {2, -1, 0, false, false, "\r\nFAIL\r\n"},
        {2, -1, 0, false, true, "\r\nFAIL\r\n"},
        {1, 0, 0, false, false, "\r\nFAIL\r\n"},
        {1, 0, 0, true, true, "\r\nFAIL\r\n=>"},
        {1, 1, 0, true, false, ""}, // a broadcast: only the master answers
        {1, 1, 0, false, true, ""},
        {1, 1, 1, false, false, "\r\nFAIL\r\n"},
    };
    for (const auto &c : cases) {
        const std::string what = std::to_string(c.console) + " " + std::to_string(c.addressed) + " " +
                                 std::to_string(c.master) + " " + std::to_string(c.prompt) + " " +
                                 std::to_string(c.split);
        zz_log.runs = 0;
        g_core_settings.bc_master = c.master;
        if (c.prompt)
            g_core_settings.flags |= CORE_FLAG_PROMPT;
        else
            g_core_settings.flags &= ~CORE_FLAG_PROMPT;
        if (c.addressed >= 0)
            con[c.console].addressed(static_cast<uint8_t>(c.addressed));
        // 200 characters, whose last seven would run if they became a line.
        const std::string head = "zz_once" + std::string(186, ' ');
        const std::string tail = "zz_once\r";
        con[c.console].receive(c.split ? head : head + tail);
        passes();
        EXPECT_EQ(con[c.console].take(), c.reply) << what;
        EXPECT_EQ(con[c.console].dev.flags & DEV_FLAG_SILENT, 0u) << what;
        if (c.split) {
            con[c.console].receive(tail);
            passes();
            EXPECT_EQ(con[c.console].take(), "") << what;
        }
        EXPECT_EQ(zz_log.runs, 0) << what;
        // The next line works as ever.
        if (c.addressed >= 0)
            con[c.console].addressed(0);
        con[c.console].receive("zz_once\r");
        passes();
        EXPECT_EQ(zz_log.runs, 1) << what;
        EXPECT_EQ(con[c.console].take(), c.prompt ? "\r\nOK\r\n=>" : "\r\nOK\r\n") << what;
        con[1].take();
    }
}

// Bytes dropped while the ring is full belong to lost lines: a line begun
// then (its RS485 header, or its first characters) is skipped to its end
// even when the rest comes after the ring was emptied, so no tail of it
// runs as a command of its own.
TEST_F(MainLoop, LineBegunWhileTheRingIsFullNeverRuns)
{
    struct {
        unsigned console;
        int next_header; // the next line's header flag, -1 none
        const char *begun; // what of the next line arrives with the long one
    } cases[] = {
        {0, -1, "xxxx "},
        {2, -1, "xxxx "},
        {1, 0, "xxxx "},
        {1, 1, "xxxx "},
        {1, 0, ""}, // its header alone
        {1, 1, ""}, // a broadcast's header alone: its tail must not run as an answered line
    };
    for (const auto &c : cases) {
        const std::string what = std::to_string(c.console) + " " + std::to_string(c.next_header) + " '" +
                                 c.begun + "'";
        run("volatile 0");
        if (c.console == 1)
            con[1].addressed(0);
        con[c.console].receive(std::string(200, 'a') + "\r");
        if (c.next_header >= 0)
            con[c.console].addressed(static_cast<uint8_t>(c.next_header));
        con[c.console].receive(c.begun);
        passes();
        EXPECT_EQ(con[c.console].take(), "\r\nFAIL\r\n") << what;
        con[c.console].receive("volatile 7\r");
        passes(2);
        EXPECT_EQ(con[c.console].take(), "") << what;
        if (c.console == 1)
            con[1].addressed(0);
        con[c.console].receive("volatile\r");
        passes();
        EXPECT_EQ(con[c.console].take(), "\r\nvolatile 0\r\nOK\r\n") << what;
        con[1].take();
    }
}

// A broken header empties the ring with whatever is pending, the start of
// a line still arriving included: the rest of that line is skipped to its
// end, never run as a command of its own.
TEST_F(MainLoop, LineArrivingWhenABrokenHeaderEmptiesTheRingNeverRuns)
{
    struct {
        unsigned console;
        const char *arrived; // the broken line and what followed it
    } cases[] = {
        {0, "*ab volatile 7\rxxxx "},
        {2, "*ab volatile 7\rxxxx "},
        {0, "*\rxxxx "},   // a header ending at its flag
        {0, "*ab\r*7%"},   // the next line's header alone
        {2, "*ab\r*ab"},   // the next header, broken too, not yet complete
    };
    for (const auto &c : cases) {
        const std::string what = std::to_string(c.console) + " '" + c.arrived + "'";
        run("volatile 0");
        con[c.console].receive(c.arrived);
        passes();
        EXPECT_EQ(con[c.console].take(), "") << what;
        con[c.console].receive("volatile 7\r");
        passes(2);
        EXPECT_EQ(con[c.console].take(), "") << what;
        // The line after it runs as ever.
        con[c.console].receive("volatile\r");
        passes();
        EXPECT_EQ(con[c.console].take(), "\r\nvolatile 0\r\nOK\r\n") << what;
        con[1].take();
    }
}

// NUL is no part of a line: a line holding one is refused whole with FAIL
// (silently where the console is silent) and nothing before or after the
// NUL runs.
TEST_F(MainLoop, LineHoldingANulIsRefusedWhole)
{
    const std::string lines[] = {
        std::string("volatile\0 7", 11),
        std::string("\0version", 8),
        std::string("ver\0\0sion", 9),
    };
    struct {
        unsigned console;
        int header; // -1 none, else the flag
        bool prompt;
        const char *reply;
    } cases[] = {
        {0, -1, false, "\r\nFAIL\r\n"},
        {0, -1, true, "\r\nFAIL\r\n=>"},
        {2, -1, false, "\r\nFAIL\r\n"},
        {1, 0, false, "\r\nFAIL\r\n"},
        {1, 1, false, ""}, // a broadcast, and this camera is no broadcast master
    };
    for (const auto &c : cases) {
        if (c.prompt)
            g_core_settings.flags |= CORE_FLAG_PROMPT;
        else
            g_core_settings.flags &= ~CORE_FLAG_PROMPT;
        for (const auto &line : lines) {
            const std::string what = std::to_string(c.console) + " " + std::to_string(c.header) + " " +
                                     std::to_string(c.prompt) + " " + line.substr(0, 3);
            run("volatile 0");
            if (c.header >= 0)
                con[c.console].addressed(static_cast<uint8_t>(c.header));
            con[c.console].receive(line + "\r");
            passes();
            EXPECT_EQ(con[c.console].take(), c.reply) << what;
            EXPECT_EQ(con[c.console].dev.flags & DEV_FLAG_SILENT, 0u) << what;
            g_core_settings.flags &= ~CORE_FLAG_PROMPT;
            con[c.console].receive("volatile\r");
            passes();
            EXPECT_EQ(con[c.console].take(), "\r\nvolatile 0\r\nOK\r\n") << what;
            if (c.prompt)
                g_core_settings.flags |= CORE_FLAG_PROMPT;
            con[1].take();
        }
    }
}

int beats;
int count_beat()
{
    return ++beats;
}

TEST_F(MainLoop, HeartbeatOnEveryPass)
{
    beats = 0;
    heartbeat_func = count_beat;
    con[0].receive("zz_once\r");
    passes(2);
    EXPECT_EQ(beats, 6);
}

// Without any console device the loop keeps going and prints nowhere.
TEST_F(MainLoop, RunsWithoutConsoles)
{
    for (unsigned i = 0; i < CONSOLE_COUNT; i++)
        console_itf_unregister_device(i);
    firmware_startup();
    passes(3);
    EXPECT_EQ(main_loop_console_index(), 0u);
}

} // namespace
