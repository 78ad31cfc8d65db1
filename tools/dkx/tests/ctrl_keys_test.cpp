// dkx_ctrl under a pseudo-terminal, against a scripted control server: the
// requests single keys send, the lines they print, and the terminal as it
// was after every way out.
#include "scripted_server.h"

#include "ctrl_client.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace dkx_testing;
using Words = std::vector<uint32_t>;

namespace {

// Monotonic time, so a change of the wall clock cannot stretch or cut the deadlines built on it.
uint64_t now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

// Runs dkx_ctrl on a pseudo-terminal. The test types and reads at the master end; it also keeps
// the slave end open, so the settings can still be read after the client has exited.
class Terminal {
public:
    explicit Terminal(const std::vector<std::string>& args)
    {
        EXPECT_EQ(0, openpty(&master_, &slave_, nullptr, nullptr, nullptr));
        tcgetattr(slave_, &original_);
        pid_ = fork();
        if (pid_ == 0) {
            // TIOCSCTTY needs a session leader without a controlling terminal, so setsid comes
            // first. With the pseudo-terminal as controlling terminal, closing the master hangs up
            // on the client.
            setsid();
            ioctl(slave_, TIOCSCTTY, 0);
            dup2(slave_, 0);
            dup2(slave_, 1);
            dup2(slave_, 2);
            // The child's copy must go, or the master would stay open in the client after hangUp()
            // closes the test's own.
            close(master_);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(DKX_CTRL));
            for (auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(DKX_CTRL, argv.data());
            // _exit skips the exit handlers and the buffered output that the child copied from the
            // test process.
            _exit(127);
        }
        // Makes read() return at once when no output is waiting, which is how drain() ends.
        fcntl(master_, F_SETFL, O_NONBLOCK);
        // Keys typed before the client is in raw mode would be echoed.
        const uint64_t deadline = now_ms() + 20000;
        termios t;
        // A client that refuses its arguments never leaves canonical mode, so its exit ends the
        // wait too; exited() keeps the status for waitExit().
        while (now_ms() < deadline && tcgetattr(slave_, &t) == 0 && (t.c_lflag & ICANON) != 0 && !exited())
            usleep(2000);
    }

    ~Terminal()
    {
        // Only an unreaped child is killed: once waitpid has returned its status, the pid may
        // belong to another process.
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            close(master_);
        close(slave_);
    }

    // Each byte is its own write, so the client may read an escape sequence in several pieces.
    void type(const std::string& keys)
    {
        for (char c : keys)
            ASSERT_EQ(1, write(master_, &c, 1));
    }

    // Output so far without the terminal's carriage returns, once `text` is in it.
    std::string waitFor(const std::string& text, int timeout_ms = 20000)
    {
        // The search covers all output since the client started, so a text printed earlier matches
        // at once. After the deadline the test is marked failed, but the output is still returned.
        const uint64_t deadline = now_ms() + static_cast<uint64_t>(timeout_ms);
        while (out_.find(text) == std::string::npos && now_ms() < deadline) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0)
                drain();
        }
        EXPECT_NE(std::string::npos, out_.find(text)) << "output: " << out_;
        return out_;
    }

    // Reaps the child once and keeps the result, since a second waitpid on it would fail. A
    // status_ of 0 or more means that it has ended.
    bool exited()
    {
        if (status_ >= 0)
            return true;
        int ws = 0;
        if (waitpid(pid_, &ws, WNOHANG) != pid_)
            return false;
        status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        return true;
    }

    // Output is drained while waiting, as a client blocked on a full terminal buffer could not
    // exit. The last drain fetches what it wrote just before its end. Returns -1 when the client
    // still runs at the deadline.
    int waitExit(int timeout_ms = 20000)
    {
        const uint64_t deadline = now_ms() + static_cast<uint64_t>(timeout_ms);
        while (!exited() && now_ms() < deadline) {
            drain();
            usleep(2000);
        }
        drain();
        return status_;
    }

    // Compares the local, input and output flags, the groups that hold echo, line mode and newline
    // handling.
    bool restored()
    {
        termios t;
        tcgetattr(slave_, &t);
        return t.c_lflag == original_.c_lflag && t.c_iflag == original_.c_iflag && t.c_oflag == original_.c_oflag;
    }

    void hangUp()
    {
        close(master_);
        // Tells drain() and the destructor that the master is already closed.
        master_ = -1;
    }
    pid_t pid() const { return pid_; }
    std::string out() { drain(); return out_; }

private:
    // Reads until nothing is waiting. The terminal can turn "\n" into "\r\n" on output, so
    // carriage returns are dropped to let the tests compare plain lines.
    void drain()
    {
        if (master_ < 0)
            return;
        char buf[4096];
        ssize_t n;
        while ((n = read(master_, buf, sizeof buf)) > 0)
            for (ssize_t i = 0; i < n; ++i)
                if (buf[i] != '\r')
                    out_.push_back(buf[i]);
    }
    int master_ = -1;
    int slave_ = -1;
    termios original_{};
    pid_t pid_ = -1;
    int status_ = -1;
    std::string out_;
};

constexpr uint32_t u(int32_t v)
{
    return static_cast<uint32_t>(v);
}

struct Sent {
    uint32_t cmd;
    Words words;
    bool operator==(const Sent& o) const { return cmd == o.cmd && words == o.words; }
};

std::ostream& operator<<(std::ostream& os, const Sent& s)
{
    os << std::hex << s.cmd << "{";
    for (auto w : s.words)
        os << w << ",";
    return os << "}";
}

class CtrlKeysTest : public ::testing::Test {
protected:
    std::unique_ptr<Terminal> start()
    {
        return std::make_unique<Terminal>(std::vector<std::string>{"127.0.0.1", std::to_string(server_.port())});
    }
    std::vector<Sent> sent()
    {
        std::vector<Sent> out;
        for (const auto& r : server_.requests())
            out.push_back({r.cmd, r.words});
        return out;
    }
    ScriptedServer server_;
};

const uint32_t kState = 0x2007, kStart = 0x2001;

// Each case starts a client of its own on the shared server, types the keys, waits for the last
// line if there is one, quits with q and then compares just the requests added since `before`.
TEST_F(CtrlKeysTest, KeysSendTheirRequestsAndPrintTheirLines)
{
    struct Case {
        const char* name;
        std::string keys;
        std::vector<Answer> answers;
        std::vector<Sent> requests;
        std::string last_line;
    };
    const Words state = {2 | (10u << 6), 1, 40};  // playing buffer 1 at speed 10, frame 40
    // A start request carries flags, a buffer and a frame. The low bits of the flags are the mode:
    // 0 TPG, 1 live, 2 playing, 3 paused; up on 3 | (25 << 6) therefore asks for 2 | (25 << 6) and
    // keeps the speed. Seek lines count frames from 1: left on the reply {600, 100, 1000} prints
    // 601 -> 101. In "R x 7" the x ends the number entry and acts as a key itself.
    const Case cases[] = {
        {"r", "r", {}, {{0x1001, {u(-1), 0}}}, "Started recording.\n"},
        {"M then r", "Mr", {}, {{0x1001, {u(-1), 1}}}, "Changed recording mode to ONCE.\nStarted recording.\n"},
        {"R7", "R7", {}, {{0x1001, {7, 0}}}, "Enter number of buffer to record\nStarted recording into buffer 7.\n"},
        {"R space 7", "R 7", {}, {{0x1001, {7, 0}}}, "Started recording into buffer 7.\n"},
        {"R x 7", "Rx7", {words(state)}, {{kState, {}}, {kStart, {(10u << 6) | 0, u(-1), 40}}},
         "Changed playback mode to: TPG\n"},
        {"refused record", "R3", {status(-16)}, {{0x1001, {3, 0}}},
         "remote host reported failure: 16 (Device or resource busy)\n"
         "Failed to record into buffer index 3: Device or resource busy (16).\n"},
        {"s", "s", {}, {{0x1002, {}}}, "Stopped recording.\n"},
        {"c2", "c2", {}, {{0x3003, {2}}}, "Cleared buffer 2.\n"},
        {"p3", "p3", {words({1, 0, 5})}, {{kState, {}}, {kStart, {2, 3, u(-1)}}}, "Changed playback buffer to: 3.\n"},
        {"a", "a", {}, {{0x2005, {0}}}, ""},
        {"b marks out", "b", {}, {{0x2005, {1}}}, ""},
        {"up", "\x1B[A", {words({3 | (25u << 6), 1, 7})}, {{kState, {}}, {kStart, {2 | (25u << 6), u(-1), 7}}},
         "Changed playback mode to: Slo-Mo\n"},
        {"down cut in pieces", "\x1B[B", {words(state)}, {{kState, {}}, {kStart, {3 | (10u << 6), u(-1), 40}}},
         "Changed playback mode to: PAUSE\n"},
        {"l", "l", {words(state)}, {{kState, {}}, {kStart, {1 | (10u << 6), u(-1), 40}}}, "Changed playback mode to: LIVE\n"},
        {"shift right", "\x1B[1;2C", {words({4, 5, 100})}, {{0x2004, {1u << 2}}}, "Playback seek: (5 -> 6) / 100\n"},
        {"left", "\x1B[D", {words({600, 100, 1000})}, {{0x2004, {(500u << 2) | 2}}}, "Playback seek: (601 -> 101) / 1000\n"},
        {"pgdn from buffer 0", "\x1B[6~", {words({2, 0, 9})}, {{kState, {}}, {kStart, {2, 0, u(-1)}}},
         "Changed playback buffer to: 0.\n"},
        {"pgup while live", "\x1B[5~", {words({1, 0, 0})}, {{kState, {}}}, "Playback not enabled currently.\n"},
        {"m", "m", {words(state)}, {{kState, {}}, {kStart, {state[0] | 0x10, u(-1), u(-1)}}},
         "changed playback mode to once\n"},
        {"refused state", "\x1B[A", {status(-22)}, {{kState, {}}}, "Failed to switch play mode: Invalid argument (22).\n"},
        {"refused start", "x", {words(state), status(-22)}, {{kState, {}}, {kStart, {10u << 6, u(-1), 40}}},
         "Failed to switch play mode: Invalid argument (22).\n"},
        {"broken sequences", "\x1B[x\x1B" "a", {}, {}, ""},
        {"minus from 10", "-", {words(state)}, {{kState, {}}, {kStart, {2 | (9u << 6), 1, 40}}},
         "Changed playback speed to: 9\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        server_.script(k.answers);
        const size_t before = server_.requests().size();
        auto t = start();
        t->type(k.keys);
        std::string out;
        if (!k.last_line.empty())
            out = t->waitFor(k.last_line);
        // q is typed behind the keys under test, so cases without a line to wait for need no
        // delay; the client's exit marks the end of its requests.
        t->type("q");
        EXPECT_EQ(0, t->waitExit());
        EXPECT_TRUE(t->restored());
        auto all = sent();
        std::vector<Sent> got(all.begin() + static_cast<long>(before), all.end());
        EXPECT_EQ(k.requests, got);
    }
}

// Every state reply in the script names speed 10, yet the expected list climbs on from 20 to 100,
// so the client has to step from the speed it last set.
TEST_F(CtrlKeysTest, TheSpeedLadder)
{
    std::vector<Answer> answers;
    // The answers come in pairs, a state and then the status of a start request; 40 pairs are more
    // than the 32 keys typed below.
    for (int i = 0; i < 40; ++i) {
        answers.push_back(words({2 | (10u << 6), 1, 40}));
        answers.push_back(status(0));
    }
    server_.script(answers);
    auto t = start();
    // Up from 10 to the top, where nothing more is sent, then down past zero.
    t->type("++++++++++++");
    t->waitFor("Changed playback speed to: 100\n");
    // Nine steps lead from 100 to 10, nine more to 1, and the last two to -1 and -2; zero is left
    // out.
    t->type(std::string(20, '-'));
    t->waitFor("Changed playback speed to: -2\n");
    t->type("q");
    EXPECT_EQ(0, t->waitExit());
    std::vector<int> speeds;
    for (const auto& r : server_.requests())
        if (r.cmd == kStart) {
            // Undoes the packing of the flags: 2 | 0x20 | (2 << 6) = 162 gives 162 >> 6 = 2, and
            // the set 0x20 makes it -2.
            const int magnitude = static_cast<int>(r.words[0] >> 6);
            speeds.push_back((r.words[0] & 0x20) ? -magnitude : magnitude);
        }
    const std::vector<int> expected = {20, 30, 40, 50, 60, 70, 80, 90, 100, 90, 80, 70, 60, 50, 40, 30, 20,
                                       10, 9,  8,  7,  6,  5,  4,  3,  2,   1,  -1, -2};
    EXPECT_EQ(expected, speeds);
}

// The first reply is the number of files, the second holds nine words for each buffer. 50000000 of
// 60000000 must give 83%, although 50000000 * 100 does not fit 32 bits, and a total of 0 must give
// 0% rather than a division by zero.
TEST_F(CtrlKeysTest, TheListing)
{
    server_.script({words({2}), words({0, 1, 50000000, 60000000, 0, 1 << 20, 7, 0, 49999999}),
                    words({1, 2, 3, 0, 0, 0, 0, 0, 0})});
    auto t = start();
    t->type("i");
    const std::string out = t->waitFor("    Buffer 1 (recording)");
    EXPECT_NE(std::string::npos,
              out.find("File Information: (2 files)\n"
                       "    Buffer 0 (idle): 50000000 / 60000000 frames (83%) current: 7, mark-in: 0, mark-out: 49999999.\n"
                       "    Buffer 1 (recording): 3 / 0 frames (0%) current: 0, mark-in: 0, mark-out: 0.\n"));
    server_.script({status(-22)});
    t->type("i");
    t->waitFor("File Information: (-22 files)\n");
    t->type("q");
    EXPECT_EQ(0, t->waitExit());
    // Two requests for each press of i, even when the first of them is refused.
    EXPECT_EQ(4u, server_.requests().size());
}

// exited() maps a death by signal n to 128 + n, the same number as a plain exit with that status,
// so the signal cases accept either. Ctrl-C is expected to act as a key and end with 0, not 130.
TEST_F(CtrlKeysTest, EveryWayOutRestoresTheTerminal)
{
    struct Case {
        const char* name;
        std::string keys;
        int signal;
        int status;
    };
    const Case cases[] = {
        {"q", "q", 0, 0},
        {"Ctrl-C", "\x03", 0, 0},
        {"Ctrl-D", "\x04", 0, 0},
        {"ESC ESC", "\x1B\x1B", 0, 0},
        {"SIGTERM", "", SIGTERM, 128 + SIGTERM},
        {"SIGHUP", "", SIGHUP, 128 + SIGHUP},
        {"Q", "Q", 0, 255},
        {"refused seek", "\x1B[C", 0, 255},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        server_.script({status(std::string(k.name) == "refused seek" ? -22 : 0)});
        auto t = start();
        t->type(k.keys);
        // The constructor has waited for raw mode, so the signal finds settings that need
        // restoring.
        if (k.signal != 0)
            kill(t->pid(), k.signal);
        EXPECT_EQ(k.status, t->waitExit());
        EXPECT_TRUE(t->restored());
    }
}

TEST_F(CtrlKeysTest, HangUpAndAResetConnection)
{
    {
        // The terminal is gone: the client ends instead of spinning on it.
        auto t = start();
        t->hangUp();
        // Either an exit or a death by SIGHUP will do here; -1 means that the deadline passed.
        EXPECT_NE(-1, t->waitExit());
    }
    server_.reset_on_accept();
    auto t = start();
    t->type("r");
    // A failed exchange, not a SIGPIPE death.
    EXPECT_EQ(255, t->waitExit());
    EXPECT_NE(std::string::npos, t->out().find("could not "));
    EXPECT_TRUE(t->restored());
}

TEST_F(CtrlKeysTest, UsageTexts)
{
    auto t = start();
    t->type("h");
    // Waiting for the last line makes `out` hold the whole text; comparing all of it also shows
    // that nothing else was printed since the start.
    const std::string out = t->waitFor("  Q                quit the remote application.\n\n");
    const std::string usage =
        "Usage: dkx_ctrl [<ipaddr> [<port>]]\n\nkey bindings:\n"
        "  r                start recording into next free buffer\n"
        "  R<X>             start recording into indicated buffer\n"
        "  M                record toggle once/continuous mode\n"
        "  s                stop recording\n"
        "  c<X>             clear indicated buffer\n\n"
        "  p<X>             play indicated buffer <X>\n"
        "  <UP>             play start\n"
        "  <DN>             play pause\n"
        "  <RIGHT>          play seek forward\n"
        "  <LEFT>           play seek backward\n"
        "  <SHIFT><RIGHT>   play next frame\n"
        "  <SHIFT><LEFT>    play prev frame\n"
        "  <PGUP>           play next buffer\n"
        "  <PGDN>           play prev buffer\n"
        "  +                play increase speed\n"
        "  -                play reduce speed\n\n"
        " a                 set mark-in position\n"
        "  b                set mark-out position\n\n"
        "  l                play live view\n"
        "  x                play show TPG\n"
        "  m                play toggle once/continuous mode\n\n"
        "  i                print current file info.\n"
        "  q                quit this application.\n"
        "  Q                quit the remote application.\n\n";
    EXPECT_EQ(usage, out);
    t->type("q");
    EXPECT_EQ(0, t->waitExit());

    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"127.0.0.1", "0"}, {"127.0.0.1", "65536"}, {"127.0.0.1", "20x9"}, {"127.0.0.1", "1", "2"},
             {"255.255.255.255"}}) {
        Terminal bad(args);
        EXPECT_EQ(1, bad.waitExit());
        EXPECT_EQ(usage, bad.out());
    }
}

} // namespace
