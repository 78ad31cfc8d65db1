// dkx_cli as a shell runs it, against a scripted control server: the exact
// words each command line sends, what it makes of the replies, its exit
// statuses and texts.
#include "scripted_server.h"

#include "ctrl_client.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace dkx_testing;
using Words = std::vector<uint32_t>;

namespace {

struct CliRun {
    int status = -1;     // exit status; 128 + n when killed by signal n
    std::string err;
    std::string out;
};

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs dkx_cli to its end with stdin from /dev/null and both outputs going to files in a fresh
// directory. Files need no reader, so the client cannot block on a full pipe while this function
// only polls for its exit.
CliRun run_cli(const std::vector<std::string>& args)
{
    char dir[] = "/tmp/dkxcli.XXXXXX";
    EXPECT_NE(nullptr, mkdtemp(dir));
    const std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all = {DKX_CLI};
    all.insert(all.end(), args.begin(), args.end());
    // These pointers lead into the strings of `all`, which must stay unchanged until posix_spawn
    // has returned.
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(0, posix_spawn(&pid, DKX_CLI, &fa, nullptr, argv.data(), environ));
    posix_spawn_file_actions_destroy(&fa);
    CliRun r;
    int ws = 0;
    // A hung client is killed after a generous time.
    for (int i = 0; i < 3000; ++i) {
        if (waitpid(pid, &ws, WNOHANG) == pid)
            break;
        // The last of 3000 polls, 10 ms apart, comes after about 30 seconds. The blocking waitpid
        // after the kill reaps the child and fills `ws`, so the status below reads 128 + 9 = 137.
        if (i == 2999) {
            kill(pid, SIGKILL);
            waitpid(pid, &ws, 0);
            ADD_FAILURE() << "dkx_cli hung";
        }
        usleep(10000);
    }
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.out = slurp(out);
    r.err = slurp(err);
    // rmdir removes only an empty directory, so both files go first.
    unlink(out.c_str());
    unlink(err.c_str());
    rmdir(dir);
    return r;
}

const char k_usage[] =
    "Usage: dkx_cli <ipaddr> <port> cmd [args...]\n\n"
    "commands:\n"
    "    record_start <buf> [--once]\n"
    "    record_stop\n"
    "    clear <buf>\n"
    "    play_start [--once] [--speed <SPD>] [--buf <BUF>] [--frame <FRM>]\n"
    "    play_stop\n"
    "    play_pause\n"
    "    play_switch <BUFFER>\n"
    "    play_seek [+/-]<FrameIndex>\n"
    "    loglevel <LEVEL>\n"
    "    terminate\n\n";

// googletest builds a new fixture for each test, so each one starts with its own server, port and
// empty request list.
class CliTest : public ::testing::Test {
protected:
    CliRun cli(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"127.0.0.1", std::to_string(server_.port())});
        return run_cli(args);
    }
    ScriptedServer server_;
};

constexpr uint32_t u(int32_t v)
{
    return static_cast<uint32_t>(v);
}

// The cases share one server whose request list keeps growing, so each compares the length before
// and after its own run: exactly one request more, and that one is the last.
TEST_F(CliTest, EachCommandLineSendsItsWords)
{
    struct Case {
        std::vector<std::string> args;
        uint32_t cmd;
        Words words;
    };
    // The first word of play_start packs its options: the size of the speed from bit 6 up, 0x20
    // for a negative speed, 0x10 for --once. Without --speed it is 2 | (10 << 6) = 0x282. Sizes
    // above 100 are expected as 100, even for -2147483648, whose size does not fit an int32.
    // Numbers may be hexadecimal or octal too: 0x10 gives 16 and 010 gives 8.
    const Case cases[] = {
        {{"record_start", "3", "--once"}, 0x1001, {3, 1}},
        {{"record_start"}, 0x1001, {u(-1), 0}},
        {{"record_start", "0x10"}, 0x1001, {16, 0}},
        {{"record_start", "-o", "010"}, 0x1001, {8, 1}},
        {{"record_stop"}, 0x1002, {}},
        {{"clear", "1"}, 0x3003, {1}},
        {{"play_start"}, 0x2001, {0x282, u(-1), u(-1)}},
        {{"play_start", "--speed", "-25", "--once"}, 0x2001, {0x2 | 0x10 | 0x20 | (25u << 6), u(-1), u(-1)}},
        {{"play_start", "-s", "500"}, 0x2001, {0x2 | (100u << 6), u(-1), u(-1)}},
        {{"play_start", "-s", "-5", "-s", "7"}, 0x2001, {0x2 | 0x20 | (7u << 6), u(-1), u(-1)}},
        {{"play_start", "-s", "-2147483648"}, 0x2001, {0x2 | 0x20 | (100u << 6), u(-1), u(-1)}},
        {{"play_start", "--buf", "0", "--frame", "7"}, 0x2001, {0x282, 0, 7}},
        {{"play_stop"}, 0x2001, {1, 0, 0}},
        {{"play_pause"}, 0x2002, {}},
        {{"play_switch", "2"}, 0x2003, {2}},
        {{"loglevel", "4"}, 0x4001, {4}},
        {{"teminate"}, 0x4002, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.args[0] + (k.args.size() > 1 ? " " + k.args[1] : std::string()));
        server_.script({});
        const size_t before = server_.requests().size();
        const CliRun r = cli(k.args);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("", r.err);
        EXPECT_EQ("", r.out);
        const auto reqs = server_.requests();
        // ASSERT ends the test here, as back() would otherwise show an earlier case's request or
        // read an empty list.
        ASSERT_EQ(before + 1, reqs.size());
        EXPECT_EQ(k.cmd, reqs.back().cmd);
        EXPECT_EQ(k.cmd, reqs.back().tag);
        EXPECT_EQ(k.words, reqs.back().words);
    }
}

// A seek travels as one word, the number shifted left by two with its kind in the low bits: 0
// forward, 1 absolute, 2 backward. So -30 becomes (30 << 2) | 2 = 122. 1073741823 is 2^30 - 1, the
// largest number that keeps all its bits in the shift.
TEST_F(CliTest, SeekWordsAndTheirReplies)
{
    struct Case {
        const char* arg;
        uint32_t word;
    };
    for (const Case& k : {Case{"-30", (30u << 2) | 2}, Case{"+30", 30u << 2}, Case{"30", (30u << 2) | 1},
                          Case{"1073741823", (1073741823u << 2) | 1}, Case{"-0x10", (16u << 2) | 2}}) {
        SCOPED_TRACE(k.arg);
        server_.script({words({1, 2, 3})});
        const CliRun r = cli({"play_seek", k.arg});
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("", r.out);
        ASSERT_FALSE(server_.requests().empty());
        EXPECT_EQ(Words{k.word}, server_.requests().back().words);
    }
}

// Two kinds of failure are kept apart: a reply that refuses or has the wrong size ends with 1,
// while an exchange that breaks on the way ends with 255.
TEST_F(CliTest, RepliesDecideTheStatus)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Answer answer;
        int status;
        std::string err;
    };
    // A negative status -n is reported as error n. Two words where a seek needs three count as
    // error 90, and so does an empty reply. INT32_MIN has no positive int32 counterpart, hence
    // 2147483648 in brackets but 2147483647 in the text. raw_length(12, 4) announces 12 bytes,
    // sends 4 and ends the connection, which the client has to report as 104.
    const Case cases[] = {
        {"refused", {"record_stop"}, status(-22), 1, "remote host reported failure: Invalid argument (22).\n"},
        {"refused seek", {"play_seek", "5"}, status(-22), 1, "remote host reported failure: Invalid argument (22).\n"},
        {"status 0 for a seek", {"play_seek", "5"}, status(0), 0, ""},
        {"wrong size", {"play_seek", "5"}, words({1, 2}), 1, "remote host reported failure: Message too long (90).\n"},
        {"empty reply", {"record_stop"}, words({}), 1, "remote host reported failure: Message too long (90).\n"},
        {"smallest int", {"record_stop"}, status(INT32_MIN), 1,
         "remote host reported failure: Unknown error 2147483647 (2147483648).\n"},
        {"oversize reply", {"record_stop"}, raw_length(1005, 0), 255,
         "could not recv message payload from remote: 90 (Message too long)\n"},
        {"closed before the reply", {"record_stop"}, close_now(), 255,
         "could not recv message header from remote: 104 (Connection reset by peer)\n"},
        {"payload cut short", {"play_seek", "5"}, raw_length(12, 4), 255,
         "could not recv message payload from remote: 104 (Connection reset by peer)\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        server_.script({k.answer});
        const CliRun r = cli(k.args);
        EXPECT_EQ(k.status, r.status);
        EXPECT_EQ(k.err, r.err);
    }
}

// The reset can reach the client while it sends or while it receives, so several runs are made and
// only the start of the message is fixed. A client killed by SIGPIPE would show as 128 + 13 = 141
// instead of 255.
TEST_F(CliTest, AResetConnectionIsAFailedExchangeNotASignal)
{
    server_.reset_on_accept();
    for (int i = 0; i < 5; ++i) {
        const CliRun r = cli({"record_stop"});
        EXPECT_EQ(255, r.status) << r.err;
        EXPECT_EQ(0u, r.err.rfind("could not ", 0)) << r.err;
    }
}

// The cases bring their own address and port and so call run_cli directly. Several numbers sit
// just outside what is accepted: 1073741824 is 2^30, one more than a seek can carry, and
// 2147483648 is one above the largest int32.
TEST(CliCommandLine, BadCommandLinesSendNothing)
{
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string usage = k_usage;
    ScriptedServer server;
    const std::string port = std::to_string(server.port());
    const Case cases[] = {
        {{"127.0.0.1", port}, usage},
        {{"255.255.255.255", port, "record_stop"}, usage},
        {{"camera", port, "record_stop"}, usage},
        {{"127.0.0.1", "20x9", "record_stop"}, usage},
        {{"127.0.0.1", "", "record_stop"}, usage},
        {{"127.0.0.1", port, "terminate"}, "invalid command: 'terminate'\n"},
        {{"127.0.0.1", port, "record_stop", "1"}, usage},
        {{"127.0.0.1", port, "play_stop", "x"}, usage},
        {{"127.0.0.1", port, "record_start", "3x"}, "Failed to parse buffer index '3x' as number.\n"},
        {{"127.0.0.1", port, "record_start", "1", "2"}, "Buffer index given multiple times.\n"},
        {{"127.0.0.1", port, "record_start", "-o", "--once"}, "Option '--once' given multiple times.\n"},
        {{"127.0.0.1", port, "record_start", "4294967296"}, usage},
        {{"127.0.0.1", port, "clear"}, usage},
        {{"127.0.0.1", port, "clear", "2147483648"}, usage},
        {{"127.0.0.1", port, "clear", "-2147483649"}, usage},
        {{"127.0.0.1", port, "clear", ""}, usage},
        {{"127.0.0.1", port, "clear", "1", "2"}, usage},
        {{"127.0.0.1", port, "play_seek", "1073741824"}, usage},
        {{"127.0.0.1", port, "play_seek", "-1073741824"}, usage},
        {{"127.0.0.1", port, "play_seek"}, usage},
        {{"127.0.0.1", port, "play_start", "--speed"}, usage},
        {{"127.0.0.1", port, "play_start", "--buf", "x"}, usage},
        {{"127.0.0.1", port, "play_start", "--frame", "4294967295"}, usage},
        {{"127.0.0.1", port, "play_start", "--fast"}, "Unrecognized argument: --fast.\n" + usage},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.args.size() > 2 ? k.args[2] + " " + (k.args.size() > 3 ? k.args[3] : "") : "short");
        const CliRun r = run_cli(k.args);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(k.err, r.err);
        EXPECT_EQ("", r.out);
    }
    // The server records a request once it has read it whole, so this shows that none was sent,
    // not that no connection was made.
    EXPECT_TRUE(server.requests().empty());
}

TEST(CliCommandLine, NoServerIsAConnectionError)
{
    // A port nobody listens on: a server's, after it is gone.
    uint16_t port;
    {
        // The inner scope matters: its end runs the destructor, which closes the listening socket,
        // so the connection below is refused.
        ScriptedServer gone;
        port = gone.port();
    }
    const CliRun r = run_cli({"127.0.0.1", std::to_string(port), "record_stop"});
    // A failed connection ends with 1, unlike an exchange that fails once connected, which ends
    // with 255.
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("could not connect to remote: 111 (Connection refused)\n", r.err);
}

} // namespace
