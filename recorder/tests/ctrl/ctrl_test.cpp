// The control server through a plain socket client whose bytes each test
// spells itself, against a double of the videobuf engine: what each request
// calls, what the client gets back, and that no client can hold the loop.
#include "ctrl_client.h"
#include "mainloop_pump.h"
#include "engine_calls.h"

#include "ctrl.h"
#include "mainloop.h"

#include "libs_test_support.h"
#include "vqe_common/logger.h"
#include "vqe_common/system.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using namespace ctrl_testing;

namespace {

using Words = std::vector<uint32_t>;
// Gives the unsigned word a negative status turns into on the wire: -22 becomes 4294967274, or
// 0xFFFFFFEA, which is what a reply's words are compared with.
constexpr uint32_t kMinus(int v)
{
    return static_cast<uint32_t>(v);
}

// Timer callback that makes the mainloop_run() it fires in return, so a test gets control back
// without waiting for socket traffic.
void stop_pass(uint64_t, void*)
{
    mainloop_exit(MAINLOOP_EXIT_BIT_TERMINATE);
}

// Fixture with a live control server on loopback and the engine double behind it. Server and
// client share one thread: the server makes progress only while the loop is pumped, so a test that
// waits for a reply has to pump.
class CtrlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = std::make_unique<vqe_testing::TestRoot>();
        log_ = std::make_unique<vqe_testing::LogCapture>(*root_);
        vqe_common::setLogLevel(vqe_common::LOG_LEVEL_INFO);
        // The double keeps its calls and scripts in globals, which outlive a test, so they are
        // cleared before the server can reach them.
        engine_calls::reset();
        // The timing is set without naming a server, so it goes back to the defaults here in case
        // an earlier test shortened it.
        ctrl_set_timing(ctrl_timing{});
        ASSERT_EQ(0, mainloop_init());
        engine_ = engine_calls::handle();
        // Port 0 lets the kernel pick a free one, and ctrl_port() then tells which. Nothing
        // collides with a server already running on the machine.
        const ctrl_address any_port{htonl(INADDR_LOOPBACK), 0};
        // The server gets the address of the member, not the engine itself. A test can therefore
        // take the engine away or bring it back by assigning engine_.
        server_ = ctrl_init(&engine_, &any_port);
        ASSERT_NE(nullptr, server_);
        port_ = ctrl_port(server_);
    }

    // Undoes SetUp in reverse: the server goes before the loop it was started on. The log is
    // printed first, so it ends where the failure happened and not with the shutdown lines.
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "recorder log:\n" << log_->raw();
        ctrl_destroy(server_);
        mainloop_destroy();
        // One test changes the process-wide level through the socket; this keeps that from
        // reaching the next test.
        vqe_common::setLogLevel(vqe_common::LOG_LEVEL_INFO);
    }

    // Runs the loop until the condition holds or the time is up. Client reads belong inside the
    // condition, because the replies are only produced between its evaluations.
    bool pumpUntil(const std::function<bool()>& condition, int timeout_ms = 20000)
    {
        return recorder_testing::pumpMainloop(condition, timeout_ms);
    }

    // One pass of the loop over what is already in the sockets.
    void onePass()
    {
        timer_add(0, "test_pass", stop_pass, nullptr);
        mainloop_run();
    }

    // "TAG : text" lines of the log.
    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        for (const auto& l : log_->lines())
            out.push_back(l.tag + ": " + l.text);
        return out;
    }

    // Compares whole lines, tag included, which is why the expected texts start with "ERR : " or
    // "INFO: ". Lines holding a client's port need a prefix search instead.
    bool logged(const std::string& line)
    {
        auto t = lines();
        return std::find(t.begin(), t.end(), line) != t.end();
    }

    // A connected client whose session the server has started.
    std::unique_ptr<Client> connectClient()
    {
        auto c = std::make_unique<Client>(port_);
        // Counting after the connect is sound: the kernel completes the handshake from the listen
        // queue, but the server accepts only when the loop runs, which is in the pump below.
        const size_t sessions = sessionsStarted();
        EXPECT_TRUE(pumpUntil([&] { return sessionsStarted() > sessions; }));
        return c;
    }

    // Matches by prefix, as the client's port follows and differs each time. The count covers the
    // whole test so far, so callers compare it with an earlier count or with the total they
    // expect.
    size_t sessionsStarted()
    {
        auto t = log_->texts();
        return static_cast<size_t>(std::count_if(t.begin(), t.end(), [](const std::string& s) {
            return s.rfind("CONTROL: session started with 127.0.0.1:", 0) == 0;
        }));
    }

    // Sends one request and pumps until a reply is complete or the peer closes. The reply is
    // looked for before the close, so one that arrives together with the close still counts. If
    // the session ends without one, the returned Reply is empty and the caller's comparison of its
    // words fails too.
    Reply exchange(Client& c, const std::vector<uint8_t>& request)
    {
        c.send(request);
        Reply r;
        EXPECT_TRUE(pumpUntil([&] {
            c.poll();
            return takeReply(c.in, &r) || c.closed;
        })) << "no reply";
        return r;
    }

    // Bytes that arrive before the close stay in the client's buffer, so a test can check
    // afterwards that no reply was sent.
    bool waitClosed(Client& c)
    {
        return pumpUntil([&] { return c.poll(); });
    }

    // The log capture is built on the root, so it is declared after it and destroyed before it.
    std::unique_ptr<vqe_testing::TestRoot> root_;
    std::unique_ptr<vqe_testing::LogCapture> log_;
    videobuf_engine* engine_ = nullptr;
    ctrl_server* server_ = nullptr;
    uint16_t port_ = 0;
};

// One row of the table: the payload words sent, the engine calls expected in order, and the
// reply's words. An empty call list means the request has to be refused before it reaches the
// engine.
struct CommandCase {
    const char* name;
    uint32_t cmd;
    Words request;
    std::vector<std::string> calls;
    Words reply;
};

// Runs the whole table over one connection, so it also shows that a refused request leaves the
// session usable for the next.
TEST_F(CtrlTest, EachCommandCallsTheEngineWithItsWordsAndAnswers)
{
    // The switch case depends on this state: the server reads it and starts playback with the same
    // flags and frame but the new buffer. 0x00A00012 is 10485778 in the expected call, with frame
    // 17 and buffer 3.
    engine_calls::play_state.flags = 0x00A00012;
    engine_calls::play_state.buffer = 0;
    engine_calls::play_state.frame = 17;
    engine_calls::seek_result = {5, 25, 100};
    // The 64-bit ring size takes two words, high half first: 0x123456789A goes out as 0x12 and
    // 0x3456789A, so eight fields make nine reply words.
    engine_calls::file_info = {1, 4, 900, 1000, 0x123456789AULL, 42, 10, 800};
    engine_calls::script("videobuf_record_start", 1);  // the chosen buffer is not reported
    engine_calls::script("videobuf_getfiles", 2);
    // The expected calls print numbers in decimal: 0x00140002 shows as 1310722 and the seek word
    // 0x29 as 41. The buffer word 0xFFFFFFFF reaches the engine as -1. A wrong payload size
    // answers -22, an unknown code -95, and neither calls the engine.
    const CommandCase cases[] = {
        {"record into buffer 2 once", CTRL_RECORD_START, {2, 1}, {"videobuf_record_start(flags=1 buffer=2 user=0)"}, {0}},
        {"record continuously into the first empty", CTRL_RECORD_START, {kMinus(-1)},
         {"videobuf_record_start(flags=0 buffer=-1 user=0)"}, {0}},
        {"once word 0 is continuous", CTRL_RECORD_START, {1, 0}, {"videobuf_record_start(flags=0 buffer=1 user=0)"}, {0}},
        {"record start with 12 bytes", CTRL_RECORD_START, {1, 1, 1}, {}, {kMinus(-22)}},
        {"record start without payload", CTRL_RECORD_START, {}, {}, {kMinus(-22)}},
        {"record stop", CTRL_RECORD_STOP, {}, {"videobuf_record_stop()"}, {0}},
        {"record stop with a word", CTRL_RECORD_STOP, {0}, {}, {kMinus(-22)}},
        {"play start", CTRL_PLAY_START, {0x00140002, 1, 5}, {"videobuf_play_start(flags=1310722 buffer=1 frame=5)"}, {0}},
        {"play start with 8 bytes", CTRL_PLAY_START, {2, 1}, {}, {kMinus(-22)}},
        {"pause", CTRL_PLAY_PAUSE, {}, {"videobuf_play_pause()"}, {0}},
        {"switch keeps speed and position", CTRL_PLAY_SWITCH, {3},
         {"videobuf_play_getstate()", "videobuf_play_start(flags=10485778 buffer=3 frame=17)"}, {0}},
        {"seek", CTRL_PLAY_SEEK, {0x29}, {"videobuf_play_seek(41)"}, {5, 25, 100}},
        {"mark-in", CTRL_PLAY_MARK, {0}, {"videobuf_play_mark(buffer=0 type=0 position=-1)"}, {0}},
        {"mark-out marks the buffer played", CTRL_PLAY_MARK, {1}, {"videobuf_play_mark(buffer=0 type=1 position=-1)"}, {0}},
        {"get state", CTRL_PLAY_GETSTATE, {}, {"videobuf_play_getstate()"}, {0x00A00012, 0, 17}},
        {"files", CTRL_GET_FILES, {}, {"videobuf_getfiles()"}, {2}},
        {"file info", CTRL_GET_FILEINFO, {1}, {"videobuf_getfileinfo(1)"}, {1, 4, 900, 1000, 0x12, 0x3456789A, 42, 10, 800}},
        {"file reset", CTRL_FILE_RESET, {1}, {"videobuf_file_reset(1)"}, {0}},
        {"file reset without index", CTRL_FILE_RESET, {}, {}, {kMinus(-22)}},
        {"unknown command", 0x5000, {}, {}, {kMinus(-95)}},
        {"the unused code", 0x2006, {1}, {}, {kMinus(-95)}},
    };
    auto c = connectClient();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Clears only the recorded calls. A full reset would also drop the scripts and the
        // prepared records that later rows rely on.
        engine_calls::reset_calls();
        const Reply r = exchange(*c, message(k.cmd, k.cmd, k.request));
        EXPECT_EQ(k.cmd, r.tag);
        EXPECT_EQ(k.cmd, r.cmd);
        EXPECT_EQ(k.reply, r.words);
        EXPECT_EQ(k.calls, engine_calls::calls());
    }
    EXPECT_FALSE(c->closed);
}

TEST_F(CtrlTest, LogLevelAndTerminate)
{
    auto c = connectClient();
    EXPECT_EQ(Words{0}, exchange(*c, message(1, CTRL_SET_LOGLEVEL, {5})).words);
    EXPECT_EQ(vqe_common::LOG_LEVEL_TRC, vqe_common::getLogLevel());
    // Terminate takes no payload, so a stray word gets it refused and the session goes on.
    EXPECT_EQ(Words{kMinus(-22)}, exchange(*c, message(1, CTRL_TERMINATE, {1})).words);

    // The reply goes out first; the loop ends at the start of its next pass.
    c->send(message(7, CTRL_TERMINATE));
    int flags = 0;
    for (int i = 0; i < 1000 && !(flags & MAINLOOP_EXIT_TERMINATE); ++i) {
        timer_add(5, "test_pass", stop_pass, nullptr);
        flags = mainloop_run();
        c->poll();
    }
    Reply r;
    ASSERT_TRUE(takeReply(c->in, &r));
    EXPECT_EQ(Words{0}, r.words);
    // Both commands are handled by the server itself and never touch the engine.
    EXPECT_TRUE(engine_calls::calls().empty());
}

// Checks how a failed engine call becomes a status. A specific negative result is sent as it is,
// even if errno says otherwise: -ENOENT wins over EBADF. A plain -1 is replaced by the errno the
// call set, and by -EINVAL if it set none.
TEST_F(CtrlTest, FailuresAnswerTheEngineErrorElseErrnoElseEinval)
{
    struct Case {
        const char* name;
        const char* function;
        int result;
        int errno_set;  // by the engine call, 0 for a warning only
        uint32_t cmd;
        Words request;
        int32_t status;
    };
    const Case cases[] = {
        {"engine error number", "videobuf_play_pause", -ENOENT, EBADF, CTRL_PLAY_PAUSE, {}, -ENOENT},
        {"plain refusal with errno", "videobuf_record_start", -1, ENOSPC, CTRL_RECORD_START, {0}, -ENOSPC},
        {"plain refusal, warning only", "videobuf_record_start", -1, 0, CTRL_RECORD_START, {7}, -EINVAL},
        {"file info not started", "videobuf_getfileinfo", -EINVAL, 0, CTRL_GET_FILEINFO, {0}, -EINVAL},
        {"file info refused", "videobuf_getfileinfo", -1, 0, CTRL_GET_FILEINFO, {9}, -EINVAL},
        {"state refused", "videobuf_play_getstate", -EINVAL, 0, CTRL_PLAY_GETSTATE, {}, -EINVAL},
        {"seek refused", "videobuf_play_seek", -EINVAL, 0, CTRL_PLAY_SEEK, {4}, -EINVAL},
        {"files not started", "videobuf_getfiles", -EINVAL, 0, CTRL_GET_FILES, {}, -EINVAL},
    };
    auto c = connectClient();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        engine_calls::reset();
        // The script stays in the double's table after this iteration, so the action holds its own
        // copy of the number instead of a reference to the row.
        const int e = k.errno_set;
        engine_calls::script(k.function, k.result, [e] {
            if (e != 0)
                errno = e;
            else
                vqe_common::logWarn("a warning\n");
        });
        // If the server did not clear errno before calling the engine, the rows that set none
        // could answer -EBADF instead of -EINVAL.
        errno = EBADF;  // stale
        const Reply r = exchange(*c, message(k.cmd, k.cmd, k.request));
        // A status, never an unfilled record.
        EXPECT_EQ(Words{static_cast<uint32_t>(k.status)}, r.words);
    }

    // A stale errno left by the first call of a switch is not the second's.
    engine_calls::reset();
    engine_calls::script("videobuf_play_getstate", 0, [] { errno = EBADF; });
    engine_calls::script("videobuf_play_start", -1);
    EXPECT_EQ(Words{kMinus(-EINVAL)}, exchange(*c, message(1, CTRL_PLAY_SWITCH, {1})).words);
}

// The server looks the engine up through the pointer at each command, so clearing the member has
// the effect of a freed engine while the session stays open.
TEST_F(CtrlTest, WithoutAnEngineEveryEngineCommandIsRefused)
{
    auto c = connectClient();
    const videobuf_engine* saved = engine_;
    engine_ = nullptr;  // the link freed it: a stop, then before the next configuration
    for (uint32_t cmd : {CTRL_RECORD_STOP, CTRL_PLAY_PAUSE, CTRL_PLAY_GETSTATE, CTRL_GET_FILES})
        EXPECT_EQ(Words{kMinus(-22)}, exchange(*c, message(cmd, cmd)).words) << cmd;
    // Sent with a valid index, so that the refusal comes from the absent engine and not from the
    // payload size.
    EXPECT_EQ(Words{kMinus(-22)}, exchange(*c, message(1, CTRL_GET_FILEINFO, {0})).words);
    EXPECT_TRUE(engine_calls::calls().empty());
    // The next configuration's engine is found at the next command.
    engine_ = const_cast<videobuf_engine*>(saved);
    // A count of 3 cannot be mistaken for the double's default result of 0, so it proves the call
    // got through.
    engine_calls::script("videobuf_getfiles", 3);
    EXPECT_EQ(Words{3}, exchange(*c, message(1, CTRL_GET_FILES)).words);
}

// Covers how bytes become messages: a request in pieces, the code that gets no answer, and the
// upper size limit.
TEST_F(CtrlTest, FramingSingleBytesTagsAndCodeZero)
{
    auto c = connectClient();
    // One byte at a time, a pass between each.
    const auto request = message(0xDEADBEEF, CTRL_PLAY_PAUSE);
    // The request is a bare header of 20 bytes, so it takes 20 passes. The server has to keep the
    // partial header from one pass to the next.
    for (uint8_t b : request) {
        c->send({b});
        onePass();
    }
    Reply r;
    ASSERT_TRUE(pumpUntil([&] {
        c->poll();
        return takeReply(c->in, &r);
    }));
    EXPECT_EQ(0xDEADBEEFu, r.tag);
    EXPECT_EQ(uint32_t{CTRL_PLAY_PAUSE}, r.cmd);
    EXPECT_EQ(Words{0}, r.words);

    // Code 0 gets no reply; the next message is answered as usual.
    c->send(message(5, 0, {1, 2}));
    // Had code 0 been answered, its reply with tag 5 would be taken here first. The tag of 0 and
    // the empty buffer afterwards show there was none.
    r = exchange(*c, message(0, CTRL_PLAY_PAUSE));
    EXPECT_EQ(0u, r.tag);
    EXPECT_TRUE(c->in.empty());
    EXPECT_TRUE(logged("ERR : ctrl_reply() called without an inbound message."));

    // The largest message is taken (its size is wrong for the command).
    std::vector<uint8_t> largest = header(9, CTRL_PLAY_PAUSE, 1004);
    // 20 header bytes plus the announced 1004 make exactly 1024, the limit. The filler's content
    // does not matter, since pause accepts no payload.
    largest.resize(1024, 0xAA);
    r = exchange(*c, largest);
    EXPECT_EQ(9u, r.tag);
    EXPECT_EQ(Words{kMinus(-22)}, r.words);
}

// A bad header differs from a bad payload size: the latter is answered with a status, while here
// the session is closed without a word.
TEST_F(CtrlTest, ProtocolErrorsCloseTheSessionWithoutReply)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string line;
    };
    // The limit applies to header plus payload, so 1005 is reported as 1025. For 0xFFFFFFF0 the
    // sum is 4294967300; in 32 bits it would wrap to 4 and pass as a short message, so the sum has
    // to be wider.
    const Case cases[] = {
        {"bad magic", message(1, CTRL_PLAY_PAUSE, {}, "DKXCTRL-"), "ERR : CONTROL: invalid MAGIC in request."},
        {"one byte over", header(1, CTRL_PLAY_PAUSE, 1005), "ERR : CONTROL: invalid total message length 1025 detected."},
        {"length near 2^32", header(1, CTRL_PLAY_PAUSE, 0xFFFFFFF0u),
         "ERR : CONTROL: invalid total message length 4294967300 detected."},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Each row needs its own connection because the previous one was closed, which also shows
        // that the slot is free again.
        auto c = connectClient();
        c->send(k.bytes);
        EXPECT_TRUE(waitClosed(*c));
        EXPECT_TRUE(c->in.empty());
        EXPECT_TRUE(logged(k.line));
    }
    EXPECT_TRUE(engine_calls::calls().empty());
}

// One message per pass keeps a client with a long queue from holding the loop; the rest waits for
// later passes and keeps its order.
TEST_F(CtrlTest, OneMessagePerPassOfPipelinedRequests)
{
    auto c = connectClient();
    std::vector<uint8_t> three;
    for (uint32_t tag : {1u, 2u, 3u}) {
        auto m = message(tag, CTRL_PLAY_PAUSE);
        three.insert(three.end(), m.begin(), m.end());
    }
    c->send(three);
    onePass();
    // All three requests were in the socket before the pass, yet only the first has been carried
    // out.
    EXPECT_EQ(1u, engine_calls::calls().size());
    std::vector<uint32_t> tags;
    ASSERT_TRUE(pumpUntil([&] {
        c->poll();
        Reply r;
        // One poll can bring several replies, so the buffer is emptied before the pump goes on.
        while (takeReply(c->in, &r))
            tags.push_back(r.tag);
        return tags.size() == 3;
    }));
    EXPECT_EQ((Words{1, 2, 3}), tags);
}

TEST_F(CtrlTest, FurtherClientsAreClosedAtOnceWhileTheFirstIsServed)
{
    auto first = connectClient();
    std::vector<std::unique_ptr<Client>> others;
    for (int i = 0; i < 3; ++i)
        others.push_back(std::make_unique<Client>(port_));
    // These connects succeed through the listen queue even though a session is active. The
    // rejection shows only as a close, once the loop has accepted and dropped them.
    for (auto& o : others)
        EXPECT_TRUE(waitClosed(*o));
    EXPECT_TRUE(logged("INFO: rejecting incoming connection: another session is already active."));
    EXPECT_EQ(Words{0}, exchange(*first, message(1, CTRL_PLAY_PAUSE)).words);

    // Once it leaves, the next client gets the session.
    first.reset();
    // Dropping the pointer above destroys the client and closes its socket. The next connect has
    // to wait for the log line that ends the session, or the server might still count the old one
    // as active and reject it.
    ASSERT_TRUE(pumpUntil([&] {
        auto t = log_->texts();
        return std::any_of(t.begin(), t.end(),
                           [](const std::string& s) { return s.find("CONTROL: session with 127.0.0.1:") != std::string::npos; });
    }));
    auto next = connectClient();
    EXPECT_EQ(Words{0}, exchange(*next, message(2, CTRL_PLAY_PAUSE)).words);
}

TEST_F(CtrlTest, AResetMidPayloadFreesTheSlot)
{
    auto c = connectClient();
    auto partial = header(1, CTRL_PLAY_START, 12);
    // Five of the twelve announced bytes, enough to leave the server in the middle of a payload
    // when the reset comes.
    partial.insert(partial.end(), {0, 0, 0, 2, 0});
    c->send(partial);
    onePass();
    c->reset();
    auto next = std::make_unique<Client>(port_);
    // Two in total: the client that was reset and this one.
    ASSERT_TRUE(pumpUntil([&] { return sessionsStarted() == 2; }));
    EXPECT_EQ(Words{0}, exchange(*next, message(2, CTRL_PLAY_PAUSE)).words);
    // The unfinished play start must not reach the engine; only the new client's pause does.
    EXPECT_EQ(std::vector<std::string>{"videobuf_play_pause()"}, engine_calls::calls());
}

TEST_F(CtrlTest, AStalledHalfMessageTimesOut)
{
    ctrl_timing t;
    // Shortened so that the test does not sit through the default timeout.
    t.message_timeout_ms = 200;
    ctrl_set_timing(t);
    auto c = connectClient();
    auto half = header(1, CTRL_PLAY_PAUSE, 0);
    // Eleven of the header's 20 bytes: the magic is complete, the tag is not.
    half.resize(11);
    c->send(half);
    EXPECT_TRUE(waitClosed(*c));
    EXPECT_TRUE(c->in.empty());
    const auto all = lines();
    // The client's port stands in the middle of the line, so its start and its end are matched
    // separately.
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const std::string& s) {
        return s.rfind("ERR : CONTROL: message from 127.0.0.1:", 0) == 0 &&
               s.find("not complete within 200 ms, closing the session.") != std::string::npos;
    }));
    auto next = connectClient();
    EXPECT_EQ(Words{0}, exchange(*next, message(2, CTRL_PLAY_PAUSE)).words);

    // A slow but steady client is not cut: the deadline is per message.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Words{0}, exchange(*next, message(3, CTRL_PLAY_PAUSE)).words);
}

// Checks the socket options instead of waiting for a dead peer. With these values a silent peer is
// given up after about 60 + 3 * 10 = 90 seconds.
TEST_F(CtrlTest, APeerThatVanishesIsFoundByKeepAlive)
{
    auto c = connectClient();
    const int fd = ctrl_session_socket(server_);
    ASSERT_GE(fd, 0);
    struct Option {
        int level, name, value;
    };
    for (const Option& o : {Option{SOL_SOCKET, SO_KEEPALIVE, 1}, Option{IPPROTO_TCP, TCP_KEEPIDLE, 60},
                            Option{IPPROTO_TCP, TCP_KEEPINTVL, 10}, Option{IPPROTO_TCP, TCP_KEEPCNT, 3}}) {
        int value = -1;
        socklen_t len = sizeof value;
        ASSERT_EQ(0, getsockopt(fd, o.level, o.name, &value, &len));
        EXPECT_EQ(o.value, value) << o.name;
    }
}

// Rearms itself on every call, so the count keeps growing for as long as the loop gets round to
// its timers.
void count_tick(uint64_t id, void* user)
{
    ++*static_cast<int*>(user);
    timer_rearm(id, 1);
}

TEST_F(CtrlTest, AClientThatNeverReadsLosesItsSessionAndTheLoopGoesOn)
{
    // A small receive buffer fills quickly with unread replies, so the server's writes back up
    // sooner.
    auto c = std::make_unique<Client>(port_, 4096);
    ASSERT_TRUE(pumpUntil([&] { return sessionsStarted() == 1; }));
    int ticks = 0;
    const uint64_t ticker = timer_add(1, "test_ticker", count_tick, &ticks);
    const auto request = message(1, CTRL_GET_FILEINFO, {0});
    size_t sent = 0;
    // Requests go out whenever the socket takes them; replies are never read.
    const bool closed = pumpUntil(
        [&] {
            // The limit hands control back to the loop even if the socket would take more.
            for (int i = 0; i < 64; ++i) {
                // Resumes inside a request after a short send, so the framing stays intact and the
                // session cannot end over a bad header instead. With 24-byte requests and 30 bytes
                // sent, the offset is 6 and 18 bytes are left. MSG_NOSIGNAL turns a write to a
                // closed session into an error instead of a signal that would kill the test.
                const ssize_t n = ::send(c->fd(), request.data() + sent % request.size(),
                                         request.size() - sent % request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
            return logged("ERR : failed to write to session control socket.");
        },
        60000);
    // The timer points at a counter on this stack frame, so it is removed before the test returns.
    timer_del(ticker);
    EXPECT_TRUE(closed);
    EXPECT_GT(ticks, 0);
    EXPECT_TRUE(pumpUntil([&] {
        auto t = log_->texts();
        return std::any_of(t.begin(), t.end(),
                           [](const std::string& s) { return s.find("CONTROL: session with 127.0.0.1:") != std::string::npos; });
    }));
}

TEST(CtrlAddress, ListenSettingForms)
{
    struct Case {
        const char* text;
        int rc;
        const char* addr;
        uint16_t port;
    };
    // Port numbers must fit 16 bits. Cutting 65536 down would give 0, which is a valid port here,
    // so it has to be refused rather than truncated.
    const Case cases[] = {
        {"127.0.0.1:2049", 0, "127.0.0.1", 2049},
        {"0.0.0.0:0", 0, "0.0.0.0", 0},
        {"10.1.2.3:65535", 0, "10.1.2.3", 65535},
        {"127.0.0.1:65536", -EINVAL, nullptr, 0},
        {"127.0.0.1:", -EINVAL, nullptr, 0},
        {":2049", -EINVAL, nullptr, 0},
        {"127.0.0.1", -EINVAL, nullptr, 0},
        {"localhost:2049", -EINVAL, nullptr, 0},
        {"127.0.0.1:20x9", -EINVAL, nullptr, 0},
        {"127.0.0.1:-1", -EINVAL, nullptr, 0},
        {"127.0.0.1:99999999999999999999", -EINVAL, nullptr, 0},
        {"", -EINVAL, nullptr, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        // Preset to 1 so that a successful parse has to write both fields; the row of zeros would
        // otherwise pass on untouched values.
        ctrl_address a{1, 1};
        ASSERT_EQ(k.rc, ctrl_parse_address(k.text, &a));
        if (k.rc == 0) {
            char text[INET_ADDRSTRLEN];
            // The parsed address is in network byte order, as inet_ntop expects, while the port is
            // in host order and is compared directly.
            inet_ntop(AF_INET, &a.addr, text, sizeof text);
            EXPECT_STREQ(k.addr, text);
            EXPECT_EQ(k.port, a.port);
        }
    }
    // By default only this machine reaches the socket.
    ctrl_address a{};
    ASSERT_EQ(0, ctrl_parse_address(CTRL_LISTEN_DEFAULT, &a));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), a.addr);
    EXPECT_EQ(2049, a.port);
}

// Fixture without a server: the test starts its own through ctrl_start(), which takes the address
// from the environment.
class CtrlStartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = std::make_unique<vqe_testing::TestRoot>();
        log_ = std::make_unique<vqe_testing::LogCapture>(*root_);
        ASSERT_EQ(0, mainloop_init());
    }
    void TearDown() override
    {
        // The environment belongs to the process, so a leftover setting would change where a later
        // test listens.
        unsetenv(CTRL_LISTEN_ENV);
        mainloop_destroy();
    }
    std::unique_ptr<vqe_testing::TestRoot> root_;
    std::unique_ptr<vqe_testing::LogCapture> log_;
    videobuf_engine* engine_ = nullptr;
};

TEST_F(CtrlStartTest, TheSettingChoosesTheAddressAndBadOnesLeaveNoSocket)
{
    unsetenv(CTRL_LISTEN_ENV);
    ctrl_server* dflt = ctrl_start(&engine_);
    // Port 2049 may be taken by a camera running on this machine.
    if (dflt != nullptr) {
        EXPECT_EQ(2049, ctrl_port(dflt));
        EXPECT_EQ("CONTROL: listening on 127.0.0.1:2049.", log_->fresh().back());
        ctrl_destroy(dflt);
    }
    // Takes the lines of the attempt above, however it ended, so the next check sees only new
    // ones.
    log_->fresh();

    setenv(CTRL_LISTEN_ENV, "127.0.0.1:0", 1);
    ctrl_server* s = ctrl_start(&engine_);
    ASSERT_NE(nullptr, s);
    const uint16_t port = ctrl_port(s);
    EXPECT_NE(0, port);
    EXPECT_EQ("CONTROL: listening on 127.0.0.1:" + std::to_string(port) + ".", log_->fresh().back());

    // The port is taken now.
    setenv(CTRL_LISTEN_ENV, ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    // The first server still holds the port, so this start has to fail; that is why it is
    // destroyed only afterwards.
    EXPECT_EQ(nullptr, ctrl_start(&engine_));
    EXPECT_EQ("could not bind the listening socket to given address/port: Address already in use",
              log_->fresh().back());
    ctrl_destroy(s);

    setenv(CTRL_LISTEN_ENV, "everywhere", 1);
    // A setting that cannot be parsed means no server at all, not a fall back to the default
    // address.
    EXPECT_EQ(nullptr, ctrl_start(&engine_));
    EXPECT_EQ("CONTROL: DKX_CTRL_LISTEN=\"everywhere\" is not ADDR:PORT; running without the control socket.",
              log_->fresh().back());
}

} // namespace
