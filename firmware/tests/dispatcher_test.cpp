// What a console user sees from the dispatcher: the line grammar, the
// lookup, argument counts and query forms, the debug level gate and the
// reply endings, byte for byte as they leave the UART.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/errors.h"
#include "console_fixture.h"
#include "test_rows.h"

namespace {

class Dispatcher : public ConsoleFixture {
protected:
    void SetUp() override
    {
        ConsoleFixture::SetUp();
        // The test rows' handlers share this global log, so it is reset for each test. The 7 is
        // what a query of zz_value prints.
        zz_log = test_row_log{};
        zz_log.value = 7;
        attach(0);
    }
};

// The reply is the whole output including its first CR LF, and the result is what the dispatcher
// returns.
struct LineCase {
    const char *line;
    const char *reply;
    int result;
};

// "zz_rec_" fails because zz_rec_stop and zz_rec_mode both fit it, while "zz_rec" is a full name
// and wins at once. "zz_value 1 2" has too many arguments to set and falls back to the query;
// zz_once has no query, so the same mistake gives -FW_ERANGE. "zz_identify x" fails before the row
// can print its own newline, so that FAIL stands without one.
const LineCase line_cases[] = {
    // grammar
    {"", "", 0},
    {"# a comment zz_once", "", 0},
    {" \t  ", "\r\nFAIL\r\n", -FW_EFAULT},
    {"zz_args a\tb \t c", "\r\nargc=4\r\n[a]\r\n[b]\r\n[c]\r\nOK\r\n", 0},
    {"   zz_args  x   ", "\r\nargc=2\r\n[x]\r\nOK\r\n", 0},
    {"zz_args 'a b' c", "\r\nargc=3\r\n['a b']\r\n[c]\r\nOK\r\n", 0},
    {"zz_args 'a\tb'", "\r\nargc=2\r\n['a\tb']\r\nOK\r\n", 0},
    // glued text after a closing quote loses its first character
    {"zz_args 'a b'cd", "\r\nargc=3\r\n['a b']\r\n[d]\r\nOK\r\n", 0},
    // an unclosed quote runs to the end of the line as one token
    {"zz_args 'a b  c", "\r\nargc=2\r\n['a b  c]\r\nOK\r\n", 0},
    {"zz_args x 'y", "\r\nargc=3\r\n[x]\r\n['y]\r\nOK\r\n", 0},
    // lookup: exact name wins, unique prefix runs, ambiguous prefix fails
    {"zz_rec", "\r\nzz_rec\r\nOK\r\n", 0},
    {"zz_rec_", "\r\nFAIL\r\n", -FW_EOPNOTSUPP},
    {"zz_rec_s", "\r\nzz_rec_stop\r\nOK\r\n", 0},
    {"zz_rec_mode x", "\r\nzz_rec_mode\r\nOK\r\n", 0},
    {"nosuchword", "\r\nFAIL\r\n", -FW_EOPNOTSUPP},
    {"zz_recx", "\r\nFAIL\r\n", -FW_EOPNOTSUPP},
    // argument counts and query forms
    {"zz_val 12", "\r\nOK\r\n", 0},
    {"zz_value", "\r\nzz_value 7\r\nOK\r\n", 0},
    {"zz_value ?", "\r\nzz_value 7\r\nOK\r\n", 0},
    {"zz_value ?anything", "\r\nzz_value 7\r\nOK\r\n", 0},
    {"zz_value 1 2", "\r\nzz_value 7\r\nOK\r\n", 0},
    {"zz_plain", "\r\nplain\r\nOK\r\n", 0},
    {"zz_once x", "\r\nFAIL\r\n", -FW_ERANGE},
    {"zz_once ?", "\r\nFAIL\r\n", -FW_ERANGE},
    {"zz_nodump ?", "\r\nFAIL\r\n", -FW_ERANGE},
    {"zz_fps ?", "\r\nzz_fps 25\r\nOK\r\n", 0},
    {"zz_fps", "\r\nFAIL\r\n", -FW_EFAULT},
    // debug level gate (queries are not gated)
    {"zz_debug", "\r\nERROR: operation not supported\r\nFAIL\r\n", -FW_EOPNOTSUPP},
    {"zz_levelq 3", "\r\nERROR: operation not supported\r\nFAIL\r\n", -FW_EOPNOTSUPP},
    {"zz_levelq", "\r\nzz_levelq 7\r\nOK\r\n", 0},
    // the handler's own code is not passed on
    {"zz_fail", "\r\nERROR: param out of range\r\nFAIL\r\n", -FW_EFAULT},
    // a row that prints its own leading newline
    {"zz_identify", "\r\nid\r\nOK\r\n", 0},
    {"zz_identify x", "FAIL\r\n", -FW_ERANGE},
};

TEST_F(Dispatcher, LinesGiveExactReplies)
{
    for (const auto &c : line_cases) {
        // "zz_val 12" runs zz_value by prefix and stores 12, so the 7 that the queries expect is
        // put back for each case.
        zz_log.value = 7;
        // No case expects 1, so a result that was never written would show.
        int result = 1;
        EXPECT_EQ(run(c.line, 0, &result), c.reply) << "line: " << c.line;
        EXPECT_EQ(result, c.result) << "line: " << c.line;
    }
}

TEST_F(Dispatcher, SettingHandlerStoresValue)
{
    run("zz_value 0x20");
    // The 0x prefix is understood on input, and the query prints the value in decimal.
    EXPECT_EQ(zz_log.value, 32);
    EXPECT_EQ(run("zz_value"), "\r\nzz_value 32\r\nOK\r\n");
}

TEST_F(Dispatcher, QuoteCharacterComesFromCoreSettings)
{
    // With the double quote chosen, the single quote is an ordinary character. 'c d' therefore
    // splits at its blank, giving four tokens with the command name.
    g_core_settings.quote_char = '"';
    EXPECT_EQ(run("zz_args \"a b\" 'c d'"), "\r\nargc=4\r\n[\"a b\"]\r\n['c]\r\n[d']\r\nOK\r\n");
}

TEST_F(Dispatcher, TwentyTokensAtMostAndArgvEndsWithNull)
{
    std::string line = "zz_args";
    // Adds t1 to t24, which makes 25 tokens with the name. The name counts toward the limit of 20,
    // so t19 is the last one kept.
    for (int i = 1; i < 25; i++)
        line += " t" + std::to_string(i);
    std::string reply = run(line);
    EXPECT_EQ(zz_log.argc, 20);
    EXPECT_TRUE(zz_log.argv_terminated);
    EXPECT_NE(reply.find("[t19]\r\nOK\r\n"), std::string::npos);
    EXPECT_EQ(reply.find("t20"), std::string::npos);

    // Exactly 20 tokens with a trailing blank: the 20th still ends argv.
    line = "zz_args";
    // u1 to u19 and the name make exactly 20 tokens.
    for (int i = 1; i < 20; i++)
        line += " u" + std::to_string(i);
    run(line + "   ");
    EXPECT_EQ(zz_log.argc, 20);
    EXPECT_TRUE(zz_log.argv_terminated);
}

TEST_F(Dispatcher, TooManyTokensFallBackToQueryOrFail)
{
    std::string extra;
    // 24 arguments and the name exceed the token limit. The surplus still counts as too many
    // arguments: zz_value answers its query, and zz_once, which has none, fails.
    for (int i = 0; i < 24; i++)
        extra += " x";
    EXPECT_EQ(run("zz_value" + extra), "\r\nzz_value 7\r\nOK\r\n");
    int result = 0;
    EXPECT_EQ(run("zz_once" + extra, 0, &result), "\r\nFAIL\r\n");
    EXPECT_EQ(result, -FW_ERANGE);
}

TEST_F(Dispatcher, DebugLevelOpensLevelOneRows)
{
    // A row runs when its level is not above g_dbg_level, so 1 is just enough for zz_debug.
    g_dbg_level = 1;
    EXPECT_EQ(run("zz_debug"), "\r\nran\r\nOK\r\n");
    g_dbg_level = -1;
    EXPECT_EQ(run("zz_once"), "\r\nERROR: operation not supported\r\nFAIL\r\n"); // level 0 > -1
}

TEST_F(Dispatcher, ChainLinkedRowsRunOnBothChains)
{
    // The selected chain runs first and the other second, so selecting 1 gives "10". A failure in
    // the first run keeps the second from starting, and a failure in either gives FAIL. A fail_on
    // of -1 lets both succeed.
    struct {
        bool linked;
        uint32_t selected;
        int fail_on;
        const char *seen;
        const char *reply;
    } cases[] = {
        {false, 0, -1, "0", "\r\nOK\r\n"},
        {true, 0, -1, "01", "\r\nOK\r\n"},
        {true, 1, -1, "10", "\r\nOK\r\n"},
        {true, 0, 1, "01", "\r\nFAIL\r\n"},
        {true, 0, 0, "0", "\r\nFAIL\r\n"},
    };
    for (const auto &c : cases) {
        zz_log.seen.clear();
        zz_log.chain_fail_on = c.fail_on;
        g_system_settings.chains_linked = c.linked;
        g_chain_index = c.selected;
        EXPECT_EQ(run("zz_chain"), c.reply);
        EXPECT_EQ(zz_log.seen, c.seen);
        // The user's selected chain must be in place again after the command, also when a run
        // failed.
        EXPECT_EQ(g_chain_index, c.selected);
    }
}

// One list for both hooks: 1000 marks the in-hook, and the other entries are the results given to
// the out-hook, so order and values are checked together.
std::vector<int> hook_log;
int in_hook()
{
    hook_log.push_back(1000);
    return 0;
}
int out_hook(int result)
{
    hook_log.push_back(result);
    return 0;
}

TEST_F(Dispatcher, HooksFrameHandlersAndQueries)
{
    set_command_hooks(in_hook, out_hook);
    // The out-hook gets the handler's own result, -22 for zz_fail, although the dispatcher returns
    // -FW_EFAULT for that line. Lines stopped before a handler or query runs, by lookup, level or
    // argument count, call neither hook.
    struct {
        const char *line;
        std::vector<int> hooks;
    } cases[] = {
        {"zz_once", {1000, 0}},
        {"zz_fail", {1000, -22}},
        {"zz_value", {1000, 0}},
        {"nosuchword", {}},
        {"zz_debug", {}},
        {"zz_once x", {}},
        {"# comment", {}},
    };
    for (const auto &c : cases) {
        hook_log.clear();
        run(c.line);
        EXPECT_EQ(hook_log, c.hooks) << c.line;
    }
    g_system_settings.chains_linked = 1;
    hook_log.clear();
    run("zz_chain");
    EXPECT_EQ(hook_log, (std::vector<int>{1000, 0})); // in-hook once for both runs
}

// Splits at CR LF and drops it. A reply that ends in CR LF gives no empty line at the end.
std::vector<std::string> reply_lines(const std::string &reply)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < reply.size()) {
        size_t end = reply.find("\r\n", at);
        // Text without a final CR LF still counts as a line; at then moves past the end and stops
        // the loop.
        if (end == std::string::npos)
            end = reply.size();
        lines.push_back(reply.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

TEST_F(Dispatcher, HelpListsVisibleRowsInByteOrder)
{
    // A question mark or surplus arguments give the same full listing as plain help.
    for (const char *line : {"help", "help ?", "help a b"}) {
        std::string reply = run(line);
        ASSERT_EQ(reply.substr(0, 2), "\r\n") << line;
        auto lines = reply_lines(reply.substr(2));
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines.back(), "OK");
        // Taken off so that only help text is left, which the line count at the end of the loop
        // relies on.
        lines.pop_back();
        // A help text may run over more lines (ipv4's options): the rows'
        // first lines are in order.
        std::vector<std::string> firsts;
        for (const auto &l : lines)
            if (l.empty() || l[0] != '[')
                firsts.push_back(l);
        // Strictly ascending, so a row listed twice fails as well.
        for (size_t i = 1; i < firsts.size(); i++)
            EXPECT_LT(strcmp(firsts[i - 1].c_str(), firsts[i].c_str()), 0) << firsts[i];
        auto has = [&](const std::string &l) {
            for (const auto &x : lines)
                if (x == l)
                    return true;
            return false;
        };
        EXPECT_TRUE(has("help [command] - list the commands, or show the help of one"));
        EXPECT_TRUE(has("dump_settings - print every setting as the command that sets it"));
        EXPECT_TRUE(has("zz_args [args...] - print the tokens"));
        EXPECT_TRUE(has("zz_debug - needs debug level 1"));
        EXPECT_FALSE(has("zz_hidden - hidden, level 1"));
        EXPECT_FALSE(has("zz_hidden0 - hidden, level 0"));
        // every line of every visible row's help
        size_t visible = 0;
        // The expected count comes from the command table itself, so added rows need no change
        // here. Each newline in a help text stands for one listed line.
        for (const cmd_entry *e = cmd_table_begin(); e != cmd_table_end(); ++e)
            if (!(e->flags & CMD_FLAG_HIDDEN))
                visible += std::count(e->help, e->help + strlen(e->help), '\n');
        EXPECT_EQ(lines.size(), visible);
    }
}

TEST_F(Dispatcher, HelpOfOneCommand)
{
    // A name that is unknown, ambiguous or hidden at the stored level gives a bare OK and not
    // FAIL.
    struct {
        uint8_t stored_level;
        const char *line;
        const char *reply;
    } cases[] = {
        {0, "help zz_args", "\r\nzz_args [args...] - print the tokens\r\nOK\r\n"},
        {0, "help zz_rec_s", "\r\nzz_rec_stop - prefix family\r\nOK\r\n"},
        {0, "help zz_rec_", "\r\nOK\r\n"},
        {0, "help nosuch", "\r\nOK\r\n"},
        {0, "help zz_hidden", "\r\nOK\r\n"},
        {0, "help zz_hidden0", "\r\nzz_hidden0 - hidden, level 0\r\nOK\r\n"},
        {1, "help zz_hidden", "\r\nzz_hidden - hidden, level 1\r\nOK\r\n"},
        // the stored level decides, not the running one
        {0, "help zz_debug", "\r\nzz_debug - needs debug level 1\r\nOK\r\n"},
    };
    // The running level stays at 1 while the stored one varies. If help went by the running level,
    // zz_hidden would show even with a stored level of 0.
    g_dbg_level = 1;
    for (const auto &c : cases) {
        g_core_settings.debug_level = c.stored_level;
        EXPECT_EQ(run(c.line), c.reply) << c.line;
    }
}

TEST_F(Dispatcher, DumpSettingsListsSettingsWithOneOk)
{
    zz_log.value = 5;
    std::string reply = run("dump_settings");
    EXPECT_EQ(reply.substr(0, 2), "\r\n");
    // test rows sort last: the tail of the listing is theirs, in name order
    const std::string tail = "plain\r\nzz_value 5\r\nOK\r\n";
    // Keeps the unsigned subtraction below from wrapping when the reply is shorter than the tail.
    ASSERT_GE(reply.size(), tail.size());
    EXPECT_EQ(reply.substr(reply.size() - tail.size()), tail);
    size_t oks = 0;
    // A query run on its own ends with OK. In the listing those must be held back, leaving the
    // single one that closes it.
    for (size_t at = reply.find("OK\r\n"); at != std::string::npos; at = reply.find("OK\r\n", at + 1))
        oks++;
    EXPECT_EQ(oks, 1u);
    // The print mode is global, so the listing has to leave it at 0 for the commands that follow.
    EXPECT_EQ(g_print_mode, 0u);
    // the listing replays as commands
    EXPECT_EQ(run("zz_value 5"), "\r\nOK\r\n");
}

} // namespace
