// The websocket console bridge between a real websocket client on TCP and
// the scripted firmware end, run by the real mainloop.
#include "link_test_support.h"
#include "ws_bridge.h"
#include "ws_server.h"
#include "ws_test_client.h"

#include "vqe_common/logger.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace link_testing;
using sim::LinkMessage;

namespace {

// The scripted firmware sends console output under kWsReply, in print(). kWsRequest is the id by
// which requests() and lastRequest() pick console lines out of everything the firmware received.
constexpr uint16_t kWsReply = 89;
constexpr uint16_t kWsRequest = 112;

// ---- the collector on its own ----

struct CollectorCase {
    // Each piece goes to the collector in an add() of its own, so where the text is cut is part of
    // the case. `finished` is true when at least one of those calls reported the end of a reply.
    const char* what;
    std::vector<std::string> pieces;
    std::vector<std::string> messages;   // what the client gets, in order
    bool finished;
    std::string left;                    // still collected
};

TEST(WsCollector, ReplyEndsOnlyAtAWholeOkOrFailLine)
{
    // A piece need not match a line: "x\r\nOK" yields nothing and stays pending, and the "\r\n"
    // that follows releases "x\r\nOK\r\n" as one message. Error lines leave the collector without
    // finishing it, so in "ERROR: a\r\nERROR: b\r\npart" both lines go out together and "part"
    // stays behind.
    const CollectorCase cases[] = {
        {"text then OK", {"name Camera\r\n", "OK\r\n"}, {"name Camera\r\nOK\r\n"}, true, ""},
        {"OK alone", {"OK\r\n"}, {"OK\r\n"}, true, ""},
        {"OK without CR LF yet", {"x\r\nOK"}, {}, false, "x\r\nOK"},
        {"OK then its CR LF later", {"x\r\nOK", "\r\n"}, {"x\r\nOK\r\n"}, true, ""},
        {"a line merely ending in OK", {"name Camera OK\r\n"}, {}, false, "name Camera OK\r\n"},
        {"OK inside a later word", {"OK\r\n" "BOOKS\r\n"}, {}, false, "OK\r\nBOOKS\r\n"},
        {"FAIL line", {"\r\nFAIL\r\n"}, {"\r\nFAIL\r\n"}, true, ""},
        {"FAILED is no end", {"FAILED\r\n"}, {}, false, "FAILED\r\n"},
        {"bytes after the end are dropped", {"a\r\nOK\r\n=>junk"}, {"a\r\nOK\r\n"}, true, ""},
        {"prompt after an end is dropped", {"OK\r\n", "=>", "help\r\nOK\r\n"}, {"OK\r\n", "help\r\nOK\r\n"}, true,
         ""},
        {"prompt in two pieces", {"OK\r\n", "=", ">", "x\r\nOK\r\n"}, {"OK\r\n", "x\r\nOK\r\n"}, true, ""},
        {"prompt only right after an end", {"=>", "x\r\nOK\r\n"}, {"=>x\r\nOK\r\n"}, true, ""},
        {"text then prompt is text", {"OK\r\n", "a=>", "\r\nOK\r\n"}, {"OK\r\n", "a=>\r\nOK\r\n"}, true, ""},
        {"error line goes out at once", {"\r\nERROR: bad value\r\n"}, {"\r\nERROR: bad value\r\n"}, false, ""},
        {"error then FAIL: two messages", {"\r\nERROR: bad\r\n", "FAIL\r\n"}, {"\r\nERROR: bad\r\n", "FAIL\r\n"}, true,
         ""},
        {"error without CR LF waits", {"ERROR: x"}, {}, false, "ERROR: x"},
        {"error completed later", {"ERROR: x", " y\r\n"}, {"ERROR: x y\r\n"}, false, ""},
        {"ERROR: inside a line is text", {"no ERROR: here\r\n"}, {}, false, "no ERROR: here\r\n"},
        {"two error lines, rest kept", {"ERROR: a\r\nERROR: b\r\npart"}, {"ERROR: a\r\nERROR: b\r\n"}, false, "part"},
        {"one byte", {"O"}, {}, false, "O"},
    };
    for (const CollectorCase& c : cases) {
        SCOPED_TRACE(c.what);
        ws_reply_collector collector;
        std::vector<std::string> messages;
        bool finished = false;
        for (const std::string& piece : c.pieces) {
            auto r = collector.add(piece.data(), piece.size());
            if (!r.text.empty())
                messages.push_back(r.text);
            // Once set it stays set: a later piece that ends nothing must not hide an end already
            // reported.
            finished = finished || r.finished;
        }
        EXPECT_EQ(c.messages, messages);
        EXPECT_EQ(c.finished, finished);
        // What is left matters as much as what went out: a dropped prompt or dropped junk must not
        // stay here, or it would open the next reply.
        EXPECT_EQ(c.left, collector.pending());
    }
}

TEST(WsUtf8, InvalidBytesBecomeReplacementCharacters)
{
    // One U+FFFD (EF BF BD) stands for each invalid byte, not for each broken sequence: the three
    // bytes ED A0 80 become three replacement characters, while the lone C3 at the end becomes
    // one.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x93\xB7", "\xF0\x9F\x93\xB7"},
        {"\xFF\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a\xC3", "a\xEF\xBF\xBD"},                         // cut sequence
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},   // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},   // beyond U+10FFFF
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, ws_utf8_clean(c.first)) << c.first;
}

// ---- the server on its own ----

// A server with one client connected, and its connection.
class WsServerTest : public ::testing::Test {
protected:
    // Port 0 lets the kernel pick a free port, which is read back for the client. The promise
    // carries the connection id out of the open callback. It can be set only once, so the fixture
    // serves one client per test. The ASSERTs return from this helper alone, which is why tests
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    void start(size_t max_unsent)
    {
        ws_server::settings config;
        config.address = "127.0.0.1";
        config.port = 0;
        config.close_wait_ms = 200;
        config.max_unsent = max_unsent;
        ws_server::handlers callbacks;
        callbacks.open = [this](ws_server::conn_id id) {
            opened_.set_value(id);
            return true;
        };
        ASSERT_TRUE(server_.start(config, callbacks));
        ASSERT_NE(0, server_.port());
        ASSERT_TRUE(client_.connect(server_.port()));
        auto id_future = opened_.get_future();
        ASSERT_EQ(std::future_status::ready, id_future.wait_for(std::chrono::seconds(10)));
        id_ = id_future.get();
    }
    // Runs the sends on the server thread, in one task.
    std::vector<ws_server::send_result> sendAll(
        const std::vector<std::pair<std::string, ws_server::part>>& messages)
    {
        std::promise<std::vector<ws_server::send_result>> sent;
        // The task holds references to `sent`, `messages` and this fixture, so the function must
        // not return before it has run. Waiting on the future below ensures that and also brings
        // the results back.
        EXPECT_TRUE(server_.post([&] {
            std::vector<ws_server::send_result> results;
            for (const auto& m : messages)
                results.push_back(server_.send(id_, m.first, false, m.second));
            sent.set_value(results);
        }));
        auto results = sent.get_future();
        EXPECT_EQ(std::future_status::ready, results.wait_for(std::chrono::seconds(10)));
        return results.get();
    }
    // The callbacks capture this fixture, so the server is stopped before the members they use are
    // destroyed.
    void TearDown() override { server_.stop(); }

    ws_server::server server_;
    std::promise<ws_server::conn_id> opened_;
    ws_server::conn_id id_ = 0;
    WsClient client_;
};

using r = ws_server::send_result;
using part = ws_server::part;

// The limit counts all that is still unsent, not one message: the first send is accepted and stays
// whole, the second overruns the limit and is refused, and the third finds the connection gone.
// The client still gets the first message complete before the close.
TEST_F(WsServerTest, ClientThatDoesNotTakeItsBytesIsClosedWith1008AndToldWhy)
{
    ASSERT_NO_FATAL_FAILURE(start(1u << 20));
    // In one task on the server thread no write can finish in between: the
    // first is being written, the second goes past 1 MiB unsent.
    const std::string a(768 * 1024, 'a'), b(256 * 1024 + 1, 'b');
    EXPECT_EQ((std::vector<r>{r::ok, r::too_much, r::gone}),
              sendAll({{a, part::whole}, {b, part::whole}, {"c", part::whole}}));
    WsClient::Message m;
    ASSERT_TRUE(client_.receive(m, 10000));
    EXPECT_TRUE(m.data == a) << m.data.size() << " bytes";
    // No second message comes: the one that broke the limit is dropped whole, and the close frame
    // with its code and reason takes its place.
    EXPECT_FALSE(client_.receive(m, 10000));
    EXPECT_EQ(1008, client_.closeCode);
    EXPECT_EQ("reply not taken in time", client_.closeReason);
}

// A message begun with part::more stays open until part::last. "FAIL\n" is sent while it is open,
// so it is held back and arrives second, not in the middle. "after" is marked last with nothing
// open and so makes a message by itself.
TEST_F(WsServerTest, MessageInPiecesArrivesWholeAndOtherMessagesWaitForItsLastPiece)
{
    ASSERT_NO_FATAL_FAILURE(start(1u << 20));
    const std::string big(300 * 1024, 'x');
    EXPECT_EQ((std::vector<r>{r::ok, r::ok, r::ok, r::ok, r::ok}),
              sendAll({{"first ", part::more}, {"FAIL\n", part::whole}, {big, part::more}, {"end", part::last},
                        {"after", part::last}}));
    WsClient::Message m;
    ASSERT_TRUE(client_.receive(m, 10000));
    EXPECT_EQ(1, m.opcode);
    EXPECT_TRUE(m.data == "first " + big + "end") << m.data.size() << " bytes";
    ASSERT_TRUE(client_.receive(m, 10000));
    EXPECT_EQ("FAIL\n", m.data);
    ASSERT_TRUE(client_.receive(m, 10000));
    EXPECT_EQ("after", m.data);
}

// ---- the bridge over TCP ----

class WsBridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // State that outlives a single test is reset first, since all tests of the program share
        // one process and one mainloop.
        lumivant_reset_process_state();
        // Port 0 makes the kernel choose, so tests do not collide on a fixed port. It has to be in
        // the environment before start() calls ws_init().
        setenv("CAMERA_WS_PORT", "0", 1);
        ASSERT_EQ(0, mainloop_init());
        int pair[2];
        // SOCK_SEQPACKET keeps message boundaries, so one write by the firmware end is one read at
        // the recorder end. pair[0] belongs to the recorder's context and pair[1] to the scripted
        // firmware.
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair));
        priv_ = makeContext(pair[0]);
        firmware_.attach(pair[1]);
        ASSERT_EQ(0, poll_add(pair[0], MAINLOOP_DIR_IN, "rpmsg_handler", rpmsg_poll_cb, priv_));
        // Short times keep the timeout tests quick. A test that calls configure() passes a whole
        // new struct, so the fields it leaves alone have the struct's own defaults, not the values
        // set here.
        ws_bridge_settings s;
        s.wait_ms = 400;
        s.idle_timeout_ms = 2000;
        s.handshake_timeout_ms = 2000;
        configure(s);
    }
    // Tests that change settings do so before the bridge is started.
    void configure(const ws_bridge_settings& s)
    {
        ws_bridge_configure(s);
    }
    void start()
    {
        ws_fd_ = ws_init();
        ASSERT_GE(ws_fd_, 0);
        ASSERT_EQ(0, poll_add(ws_fd_, MAINLOOP_DIR_IN, "ws2rproc", ws2rproc_handler, priv_));
        // The port stays 0 until the server thread is listening, so it is polled for up to 500 x
        // 10 ms = 5 s before the test gives up.
        for (int i = 0; i < 500 && ws_bridge_port() == 0; ++i)
            usleep(10000);
        port_ = ws_bridge_port();
        ASSERT_NE(0, port_);
    }
    // Starts the bridge and connects the clients to it, in turn.
    void startWith(std::initializer_list<WsClient*> clients)
    {
        ASSERT_NO_FATAL_FAILURE(start());
        for (WsClient* c : clients)
            ASSERT_TRUE(c->connect(port_));
    }
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "recorder log:\n" << log_.raw();
        // The descriptor is -1 when the bridge was not started, or when the test has already taken
        // it out of the loop itself.
        if (ws_fd_ >= 0)
            poll_del(ws_fd_);
        ws_shutdown();
        // Settings, environment and log level belong to the process, not to the fixture, so each
        // is put back before the next test.
        ws_bridge_configure(ws_bridge_settings{});
        // The handler registered in SetUp() works on priv_, so its descriptor leaves the loop
        // before the context is freed.
        poll_del(priv_->link->msg_fd);
        freeContext(priv_);
        mainloop_destroy();
        unsetenv("CAMERA_WS_PORT");
        vqe_common::setLogLevel(vqe_common::LOG_LEVEL_INFO);
    }

    // Polls the log without running the mainloop.
    bool waitLog(const std::string& line, int timeout_ms = 3000)
    {
        for (int waited = 0; waited < timeout_ms; waited += 5) {
            if (hasLine(log_.texts(), line))
                return true;
            usleep(5000);
        }
        return false;
    }
    size_t requests() const { return firmware_.count_received(kWsRequest); }
    // Runs the loop until the firmware has seen `n` requests.
    bool awaitRequests(size_t n)
    {
        runUntil([&] { return requests() >= n; });
        return requests() == n;
    }
    // Later matches overwrite earlier ones. With no request received the result is a default
    // message, which then fails the caller's comparison of bytes.
    LinkMessage lastRequest() const
    {
        LinkMessage last;
        for (const LinkMessage& m : firmware_.received())
            if (m.id == kWsRequest)
                last = m;
        return last;
    }
    // The firmware prints, one RPMSG_WS_REPLY per piece, each answered.
    void print(uint16_t slot, const std::vector<std::string>& pieces)
    {
        for (const std::string& p : pieces) {
            int tag = firmware_.request(kWsReply, std::vector<uint8_t>(p.begin(), p.end()), slot);
            ASSERT_GE(tag, 0);
            // Waiting for the answer before the next piece keeps the pieces in order and runs the
            // mainloop, so the recorder has handled all of the output by the time print() returns.
            runUntil([&] { return firmware_.outstanding() == 0; });
            LinkMessage answer;
            ASSERT_TRUE(firmware_.answer(tag, answer, 1000));
            // Each piece is acknowledged with status 0 even when its text goes to nobody: the
            // firmware is not told about a client that has left or was closed.
            EXPECT_EQ(8u, answer.bytes.size());
            EXPECT_EQ(0, answer.status);
        }
    }
    std::string receiveText(WsClient& c, int timeout_ms = 3000)
    {
        WsClient::Message m;
        if (!c.receive(m, timeout_ms))
            return "<none>";
        EXPECT_EQ(1, m.opcode);
        return m.data;
    }
    // Sends from the client and waits until the server thread has taken it.
    void request(WsClient& c, const std::string& text, size_t expected_requests)
    {
        ASSERT_TRUE(c.send(text));
        ASSERT_TRUE(awaitRequests(expected_requests));
    }

    vqe_testing::TestRoot root_;
    // Built from root_, so it has to be declared after it.
    vqe_testing::LogCapture log_{root_};
    sim::ScriptedFirmware firmware_;
    lumivant_priv* priv_ = nullptr;
    int ws_fd_ = -1;
    uint16_t port_ = 0;
};

// The eight leading bytes carry the slot in the third, and the text follows without a terminating
// NUL. requestBytes(1, "name\n") is e1 00 01 00 00 00 00 00 and then the five characters, 13 bytes
// in all.
std::vector<uint8_t> requestBytes(uint16_t slot, const std::string& text)
{
    std::vector<uint8_t> m = {0xe1, 0x00, static_cast<uint8_t>(slot), 0, 0, 0, 0, 0};
    m.insert(m.end(), text.begin(), text.end());
    return m;
}

TEST_F(WsBridgeTest, LineGoesToFirmwareAndWholeReplyComesBackAsOneMessage)
{
    start();
    WsClient c;
    ASSERT_TRUE(c.connect(port_, "/any/path"));
    // permessage-deflate is never taken.
    EXPECT_EQ(std::string::npos, c.handshakeResponse.find("permessage-deflate"));
    request(c, "help\n", 1);
    EXPECT_EQ(requestBytes(0, "help\n"), lastRequest().bytes);
    print(0, {"help  - this text\r\n", "name  - the camera\r\n", "OK\r\n", "=>"});
    EXPECT_EQ("help  - this text\r\nname  - the camera\r\nOK\r\n", receiveText(c));
    // The prompt belonged to that reply: it does not open the next one.
    request(c, "bogus\n", 2);
    print(0, {"\r\nFAIL\r\n", "=>"});
    EXPECT_EQ("\r\nFAIL\r\n", receiveText(c));
}

// The prompt is dropped because it directly follows a reply end, whatever tag it carries. If it
// were taken as output of the tagged client, b's reply would begin with "=>".
TEST_F(WsBridgeTest, PromptAfterAReplyIsNeverCountedAsTheNextRequestsOutput)
{
    WsClient a, b;
    ASSERT_NO_FATAL_FAILURE(startWith({&a, &b}));
    request(a, "prompt 1\n", 1);
    ASSERT_TRUE(b.send("name\n"));
    // a's reply ends; b's line goes before the firmware prints its prompt,
    // which then carries b's tag.
    print(0, {"\r\n", "OK\r\n"});
    ASSERT_TRUE(awaitRequests(2));
    print(1, {"=>"});
    print(1, {"\r\nname Camera\r\n", "OK\r\n", "=>"});
    EXPECT_EQ("\r\nOK\r\n", receiveText(a));
    EXPECT_EQ("\r\nname Camera\r\nOK\r\n", receiveText(b));
    WsClient::Message m;
    // Both clients stay silent afterwards, so neither prompt was passed on as a message of its
    // own.
    EXPECT_FALSE(a.receive(m, 100));
    EXPECT_FALSE(b.receive(m, 100));
}

TEST_F(WsBridgeTest, EchoComesBackWithItsOpcodeAndNothingReachesTheFirmware)
{
    WsClient c;
    ASSERT_NO_FATAL_FAILURE(startWith({&c}));
    WsClient::Message m;
    ASSERT_TRUE(c.send("echo"));
    ASSERT_TRUE(c.receive(m));
    EXPECT_EQ(1, m.opcode);
    EXPECT_EQ("echo", m.data);
    ASSERT_TRUE(c.sendBinary("echo"));
    ASSERT_TRUE(c.receive(m));
    EXPECT_EQ(2, m.opcode);
    EXPECT_EQ("echo", m.data);
    // Gives the loop time in which a wrongly forwarded "echo" would show up.
    runFor(50);
    EXPECT_EQ(0u, requests());
    // Only the exact word is echoed. With a trailing space it is an ordinary line for the
    // firmware, and it is the first one counted.
    request(c, "echo ", 1);
    EXPECT_EQ(requestBytes(0, "echo \n"), lastRequest().bytes);
}

TEST(WsRequestLine, OneConsoleLineOfAtMost127CharactersWithItsEnd)
{
    const std::string longest(127, 'a');
    using c = ws_line_check;
    // The limit of 127 leaves out the line end, so 127 characters plus "\r\n" pass and 128
    // characters alone do not. "\r\n" counts as one ending and becomes "\n", a lone "\r" is kept,
    // and "\n\r" or a doubled end makes several lines. '*' and '#' matter only as the first
    // character, NUL anywhere. Texts with a NUL need an explicit length, as in 1 + 7 + 1 = 9, or
    // the string would stop at it.
    const struct {
        std::string text;
        ws_line_check check;
        std::string line;
    } cases[] = {
        {"version\n", c::ok, "version\n"},
        {"version", c::ok, "version\n"},
        {"version\r", c::ok, "version\r"},
        {"version\r\n", c::ok, "version\n"},
        {longest, c::ok, longest + "\n"},
        {longest + "\r\n", c::ok, longest + "\n"},
        {" ", c::ok, " \n"},
        {" *x", c::ok, " *x\n"},
        {"a#b", c::ok, "a#b\n"},
        {"", c::empty, ""},
        {"\n", c::empty, ""},
        {"\r", c::empty, ""},
        {"\r\n", c::empty, ""},
        {longest + "a", c::too_long, ""},
        {longest + "a\r\n", c::too_long, ""},
        {std::string(468, 'a'), c::too_long, ""},
        {"a\nb", c::several_lines, ""},
        {"a\nb\n", c::several_lines, ""},
        {"version\n\r", c::several_lines, ""},
        {"version\r\r\n", c::several_lines, ""},
        {"version\n\n", c::several_lines, ""},
        {"\n\n", c::several_lines, ""},
        {"a\rb", c::several_lines, ""},
        {std::string("\0", 1), c::unanswered, ""},
        {std::string("\0version\n", 9), c::unanswered, ""},
        {std::string("ver\0sion", 8), c::unanswered, ""},
        {"*abc", c::unanswered, ""},
        {"*", c::unanswered, ""},
        {"*\r\n", c::unanswered, ""},
        {"#comment", c::unanswered, ""},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(::testing::PrintToString(t.text));
        std::string line;
        EXPECT_EQ(t.check, ws_request_line(t.text, line));
        // The output line is empty for each refusal, so a caller has no usable text unless the
        // check is ok.
        EXPECT_EQ(t.line, line);
    }
}

TEST_F(WsBridgeTest, EachLineEndingGivesTheFirmwareOneLine)
{
    WsClient c;
    ASSERT_NO_FATAL_FAILURE(startWith({&c}));
    const std::pair<std::string, std::string> endings[] = {
        {"", "\n"}, {"\n", "\n"}, {"\r", "\r"}, {"\r\n", "\n"}};
    size_t n = 0;
    for (const auto& e : endings) {
        SCOPED_TRACE(::testing::PrintToString(e.first));
        // ++n keeps the running total that request() expects, as each round adds one request.
        request(c, "version" + e.first, ++n);
        EXPECT_EQ(requestBytes(0, "version" + e.second), lastRequest().bytes);
        print(0, {"\r\nVersion 1.0\r\n", "OK\r\n"});
        EXPECT_EQ("\r\nVersion 1.0\r\nOK\r\n", receiveText(c));
    }
}

TEST_F(WsBridgeTest, MessagesTheFirmwareWouldNotAnswerAreRefusedAndTheNextClientIsServedAtOnce)
{
    ws_bridge_settings s;
    // Much longer than the 10 s the test waits for each answer. A refusal that held the console or
    // queued behind something would therefore fail the test, not pass late.
    s.wait_ms = 20000;
    configure(s);
    WsClient c, next;
    ASSERT_NO_FATAL_FAILURE(startWith({&c, &next}));
    const std::string refused[] = {std::string("\0", 1), std::string("\0version", 8), "*abc", "*", "#x\n"};
    WsClient::Message m;
    for (const std::string& text : refused) {
        SCOPED_TRACE(::testing::PrintToString(text));
        ASSERT_TRUE(c.send(text));
        ASSERT_TRUE(c.receive(m, 10000));
        EXPECT_EQ(1, m.opcode);
        EXPECT_EQ("FAIL\n", m.data);
    }
    // The refusal comes back with the opcode of the message it answers, so a binary request gets a
    // binary "FAIL\n".
    ASSERT_TRUE(c.sendBinary(std::string("\0version\n", 9)));
    ASSERT_TRUE(c.receive(m, 10000));
    EXPECT_EQ(2, m.opcode);
    EXPECT_EQ("FAIL\n", m.data);
    // Nothing of them holds the console: the next line is the first sent.
    request(next, "version\n", 1);
    EXPECT_EQ(requestBytes(1, "version\n"), lastRequest().bytes);
    print(1, {"\r\nVersion 1.0\r\nOK\r\n"});
    EXPECT_EQ("\r\nVersion 1.0\r\nOK\r\n", receiveText(next));
}

TEST_F(WsBridgeTest, MessagesThatAreNotOneConsoleLineAreRefusedAtOnceAndNothingIsSent)
{
    ws_bridge_settings s;
    // Sets two limits apart: 1000 bytes is still an accepted message that fails only as a console
    // line and gets "FAIL\n", while 1001 bytes breaks the message limit and costs the client its
    // connection with 1009.
    s.max_message = 1000;
    s.wait_ms = 20000;
    configure(s);
    WsClient busy, c;
    ASSERT_NO_FATAL_FAILURE(startWith({&busy, &c}));
    // Refusals do not wait behind a request in flight.
    request(busy, "slow\n", 1);
    const std::string refused[] = {"", "\n", std::string(128, 'b'), std::string(200, 'b') + "\n", "a\nb\n",
                                   "version\n\r\n"};
    WsClient::Message m;
    for (const std::string& text : refused) {
        SCOPED_TRACE(::testing::PrintToString(text));
        ASSERT_TRUE(c.send(text));
        ASSERT_TRUE(c.receive(m, 10000));
        EXPECT_EQ(1, m.opcode);
        EXPECT_EQ("FAIL\n", m.data);
    }
    ASSERT_TRUE(c.sendBinary(std::string(1000, 'c')));
    ASSERT_TRUE(c.receive(m, 10000));
    EXPECT_EQ(2, m.opcode);
    EXPECT_EQ("FAIL\n", m.data);
    print(0, {"OK\r\n"});
    EXPECT_EQ("OK\r\n", receiveText(busy));
    // Nothing of them reached the firmware, nor stayed in flight.
    const std::string longest(127, 'a');
    // The total is 2, busy's line and this one. It is sent at the full 127 characters without a
    // line end, and the bridge adds the "\n".
    request(c, longest, 2);
    EXPECT_EQ(requestBytes(1, longest + "\n"), lastRequest().bytes);
    print(1, {"OK\r\n"});
    EXPECT_EQ("OK\r\n", receiveText(c));

    // Beyond the message limit the connection is closed.
    ASSERT_TRUE(c.send(std::string(1001, 'd')));
    EXPECT_TRUE(c.waitClosed());
    EXPECT_EQ(1009, c.closeCode);
}

TEST_F(WsBridgeTest, ClientThatCannotTakeItsReplyIsClosedLoggedAndTheConsoleGoesOn)
{
    ws_bridge_settings s;
    s.max_unsent = 64;
    configure(s);
    WsClient c, other;
    ASSERT_NO_FATAL_FAILURE(startWith({&c, &other}));
    request(c, "big\n", 1);
    // The reply is 100 + 2 + 4 = 106 bytes, above the limit of 64 set here. The log line below
    // carries the same 106, so the whole reply was offered in one send.
    print(0, {std::string(100, 'x') + "\r\n", "OK\r\n"});
    ASSERT_TRUE(waitLog("ws_send(0): ws->send() result 2 for msg: 106 bytes"));
    EXPECT_TRUE(c.waitClosed());
    EXPECT_EQ(1008, c.closeCode);
    // The reply still finished its request: the next one goes out.
    request(other, "small\n", 2);
    print(1, {"OK\r\n"});
    EXPECT_EQ("OK\r\n", receiveText(other));
}

TEST_F(WsBridgeTest, ReplyOfOverAMegabyteArrivesWholeAsOneMessage)
{
    // The client reads only at the end: no pings answered meanwhile.
    ws_bridge_settings s;
    s.idle_timeout_ms = 60000;
    configure(s);
    WsClient c, other;
    ASSERT_NO_FATAL_FAILURE(startWith({&c, &other}));
    request(c, "evt d\n", 1);
    // As the firmware prints a dump: lines of hexadecimal in pieces of at
    // most 488 bytes, then "OK".
    std::string expected = "\r\n";
    std::vector<std::string> pieces = {"\r\n"};
    // Each line is 64 + 2 + 62 + 2 = 130 bytes, with a two-byte character in the middle.
    const std::string line = std::string(64, 'a') + "\xC3\xA9" + std::string(62, '0') + "\r\n";
    std::string piece;
    // Past the 1 MiB that once was the most a client could be sent.
    while (expected.size() < 1200u * 1024) {
        expected += line;
        // Pieces cut anywhere, even inside a character.
        piece += line;
        // 487 and 130 have no common factor, so the cut moves through every position in the line
        // and sometimes falls between C3 and A9. Cleaning each piece on its own would turn both
        // halves into replacement characters, so the comparison at the end also proves that
        // characters are joined across pieces.
        while (piece.size() >= 487) {
            pieces.push_back(piece.substr(0, 487));
            piece.erase(0, 487);
        }
    }
    // The rest, shorter than 487 bytes, goes out before the closing "OK" so that no text is lost.
    pieces.push_back(piece);
    pieces.push_back("OK\r\n");
    expected += "OK\r\n";
    print(0, pieces);
    WsClient::Message m;
    ASSERT_TRUE(c.receive(m, 20000));
    EXPECT_EQ(1, m.opcode);
    EXPECT_EQ(expected.size(), m.data.size());
    EXPECT_TRUE(m.data == expected);
    // The console goes on.
    request(other, "version\n", 2);
    print(1, {"\r\nVersion 1.0\r\nOK\r\n"});
    EXPECT_EQ("\r\nVersion 1.0\r\nOK\r\n", receiveText(other));
}

TEST_F(WsBridgeTest, ErrorLinesGoOutAtOnceButOnlyFailFinishesTheRequest)
{
    WsClient a, b;
    ASSERT_NO_FATAL_FAILURE(startWith({&a, &b}));
    request(a, "set x\n", 1);
    print(0, {"\r\nERROR: bad value\r\n"});
    EXPECT_EQ("\r\nERROR: bad value\r\n", receiveText(a));
    // Still in flight: b waits.
    ASSERT_TRUE(b.send("get x\n"));
    // Kept well under the 400 ms wait from SetUp(), or b would be closed before a's request ends.
    runFor(100);
    EXPECT_EQ(1u, requests());
    print(0, {"FAIL\r\n"});
    // The error line has already gone out, so the end brings "FAIL\r\n" alone and does not repeat
    // it.
    EXPECT_EQ("FAIL\r\n", receiveText(a));
    ASSERT_TRUE(awaitRequests(2));
    EXPECT_EQ(requestBytes(1, "get x\n"), lastRequest().bytes);
    print(1, {"x 1\r\nOK\r\n"});
    EXPECT_EQ("x 1\r\nOK\r\n", receiveText(b));
}

TEST_F(WsBridgeTest, SecondClientWaitingTooLongIsClosedWith1013AndItsLineDropped)
{
    WsClient a, b;
    ASSERT_NO_FATAL_FAILURE(startWith({&a, &b}));
    request(a, "slow\n", 1);
    ASSERT_TRUE(b.send("waits\n"));
    // The condition never holds, so this simply runs the loop for half of b's 400 ms wait. The
    // time runs out in waitClosed().
    runUntil([&] { return false; }, 200);
    EXPECT_TRUE(b.waitClosed());
    EXPECT_EQ(1013, b.closeCode);
    // The loop gets another chance to send b's line. The count stays at 1, so closing the client
    // also removed what it had queued.
    runFor(100);
    EXPECT_EQ(1u, requests());
    EXPECT_TRUE(hasLine(log_.texts(), "ws message: ws waiting for s_in_progress_cv timeout"));
}

TEST_F(WsBridgeTest, SlowReplyStaysWithItsClientWhileAWaitingClientTimesOut)
{
    ws_bridge_settings s;
    s.wait_ms = 2000;
    configure(s);
    WsClient a, b, c;
    ASSERT_NO_FATAL_FAILURE(startWith({&a, &b, &c}));
    request(a, "log_copy\n", 1);
    // Collected but not delivered, as no line has ended. It has to survive b's timeout to appear
    // at the front of a's reply.
    print(0, {"copying "});
    ASSERT_TRUE(b.send("version\n"));
    EXPECT_TRUE(b.waitClosed(20000));
    EXPECT_EQ(1013, b.closeCode);
    // a's request is still owed: c waits behind it.
    vqe_common::setLogLevel(vqe_common::LOG_LEVEL_TRC);
    log_.fresh();
    ASSERT_TRUE(c.send("version\n"));
    ASSERT_TRUE(waitLog("ws message: ws waiting for s_in_progress_cv ...", 20000));
    EXPECT_EQ(1u, requests());
    // The firmware stamps its output with the newest request's tag.
    print(0, {"done\r\n", "OK\r\n"});
    EXPECT_EQ("copying done\r\nOK\r\n", receiveText(a, 10000));
    ASSERT_TRUE(awaitRequests(2));
    EXPECT_EQ(requestBytes(2, "version\n"), lastRequest().bytes);
    print(2, {"v1.0\r\nOK\r\n"});
    EXPECT_EQ("v1.0\r\nOK\r\n", receiveText(c, 10000));
    WsClient::Message m;
    EXPECT_FALSE(a.receive(m, 100));
}

TEST_F(WsBridgeTest, RequestWithoutReplyEndIsGivenUpAndItsLateOutputDropped)
{
    ws_bridge_settings s;
    s.reply_bound_ms = 300;
    // b must outlast the bound of 300 ms: with a shorter wait it would be closed with 1013 before
    // a's request is given up.
    s.wait_ms = 20000;
    configure(s);
    WsClient a, b;
    ASSERT_NO_FATAL_FAILURE(startWith({&a, &b}));
    request(a, "stuck\n", 1);
    print(0, {"partial "});
    ASSERT_TRUE(b.send("version\n"));
    // The bound passes: a hears FAIL, b's request goes.
    ASSERT_TRUE(awaitRequests(2));
    // The bridge's own "FAIL\n" has no "\r", unlike the firmware's "FAIL\r\n". The "partial "
    // collected so far is thrown away, not sent along.
    EXPECT_EQ("FAIL\n", receiveText(a, 10000));
    EXPECT_EQ(requestBytes(1, "version\n"), lastRequest().bytes);
    EXPECT_TRUE(hasLinePrefix(log_.texts(), "ws_send(0): no reply end after 300 ms, given up"));
    // The stuck command ends after all, stamped with b's tag: nobody gets it.
    print(1, {"rest\r\n", "ERROR: late\r\n", "OK\r\n"});
    print(1, {"v1.0\r\n", "OK\r\n"});
    EXPECT_EQ("v1.0\r\nOK\r\n", receiveText(b, 10000));
    WsClient::Message m;
    EXPECT_FALSE(a.receive(m, 100));
}

TEST_F(WsBridgeTest, ReplyStillComingIsNotGivenUpAtTheBound)
{
    ws_bridge_settings s;
    s.reply_bound_ms = 300;
    configure(s);
    WsClient c;
    ASSERT_NO_FATAL_FAILURE(startWith({&c}));
    request(c, "evt d\n", 1);
    // A long dump: output keeps coming for longer than the bound.
    std::string expected;
    // Six rounds of 100 ms run to twice the bound of 300 ms, but no gap between pieces comes near
    // it. The request survives only because the bound is measured from the latest output, not from
    // the start.
    for (int i = 0; i < 6; ++i) {
        print(0, {"0011223344\r\n"});
        expected += "0011223344\r\n";
        runFor(100);
    }
    print(0, {"OK\r\n"});
    EXPECT_EQ(expected + "OK\r\n", receiveText(c));
    EXPECT_FALSE(hasLinePrefix(log_.texts(), "ws_send(0): no reply end after"));
}

// Here no text was collected when the bound passed, so dropping cannot depend on having seen part
// of a reply. A request given up still owes one reply end, and output is discarded until it comes.
TEST_F(WsBridgeTest, RequestGivenUpWithoutAnyOutputStillHasItsLateReplyDropped)
{
    ws_bridge_settings s;
    s.reply_bound_ms = 300;
    s.wait_ms = 20000;
    configure(s);
    WsClient a, b;
    ASSERT_NO_FATAL_FAILURE(startWith({&a, &b}));
    // Console 0 holds the firmware's loop (a log copy): a's line waits in
    // console 2 with no output until the bound passes.
    request(a, "version\n", 1);
    runUntil([&] { return hasLinePrefix(log_.texts(), "ws_send(0): no reply end after 300 ms, given up"); });
    EXPECT_EQ("FAIL\n", receiveText(a, 10000));
    request(b, "name\n", 2);
    // The copy ends: a's line runs, then b's, all stamped with b's tag.
    print(1, {"\r\nVersion 1.0\r\n", "OK\r\n"});
    print(1, {"\r\nname Camera\r\n", "OK\r\n"});
    EXPECT_EQ("\r\nname Camera\r\nOK\r\n", receiveText(b, 10000));
    WsClient::Message m;
    EXPECT_FALSE(a.receive(m, 100));
}

// Uses send() and waitLog(), since request() would run the loop. The wait is timed on the server
// thread, so b and a are closed with 1013 though the main thread does nothing.
TEST_F(WsBridgeTest, StalledMainThreadStillSendsTheFirstRequestAndNothingElse)
{
    WsClient a, b;
    ASSERT_NO_FATAL_FAILURE(startWith({&a, &b}));
    // The main thread does not run: a's line waits, b times out, then a
    // sends again and waits behind its own first line.
    vqe_common::setLogLevel(vqe_common::LOG_LEVEL_DBG);
    ASSERT_TRUE(a.send("first\n"));
    ASSERT_TRUE(waitLog("ws message: ws[0] 6 bytes"));
    ASSERT_TRUE(b.send("second\n"));
    EXPECT_TRUE(b.waitClosed());
    EXPECT_EQ(1013, b.closeCode);
    ASSERT_TRUE(a.send("third\n"));
    EXPECT_TRUE(a.waitClosed());
    EXPECT_EQ(1013, a.closeCode);
    // Once the loop runs, only "first\n" goes out. It had already been given the console, so it is
    // sent even though its client has since been closed, while "second\n" and "third\n" were
    // dropped with their waits.
    ASSERT_TRUE(awaitRequests(1));
    runFor(100);
    EXPECT_EQ(1u, requests());
    EXPECT_EQ(requestBytes(0, "first\n"), lastRequest().bytes);
}

TEST_F(WsBridgeTest, ReplyGoesToTheConnectionThatAskedNotTheSlotsNewOwner)
{
    // a goes out of scope with its request still unanswered, which ends its connection and leaves
    // the reply without a receiver.
    start();
    {
        WsClient a;
        ASSERT_TRUE(a.connect(port_));
        request(a, "slow\n", 1);
    }
    WsClient c;
    ASSERT_TRUE(c.connect(port_));
    // The closed client's slot is free again; make sure c has it.
    runFor(100);
    log_.fresh();
    // "for a\r\nOK\r\n" is 11 bytes, the length in the log line expected below. Its tag 0 is now
    // c's slot, so a lookup by slot alone would deliver it to the wrong client.
    print(0, {"for a\r\nOK\r\n"});
    // The echo works as a marker: had the reply gone to c, it would come out here ahead of "echo".
    ASSERT_TRUE(c.send("echo"));
    EXPECT_EQ("echo", receiveText(c));
    runUntil([&] { return hasLine(log_.texts(), "ws_send(0): ws is a nullptr for msg: 11 bytes"); }, 1000);
    EXPECT_TRUE(hasLine(log_.texts(), "ws_send(0): ws is a nullptr for msg: 11 bytes"));
    // The reply nobody received still ended a's request, or this line would wait in vain.
    request(c, "mine\n", 2);
    EXPECT_EQ(requestBytes(0, "mine\n"), lastRequest().bytes);
}

TEST_F(WsBridgeTest, FifthClientIsClosedWith1013)
{
    start();
    WsClient c[5];
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(c[i].connect(port_));
    // The fifth handshake succeeds and the refusal follows as a close frame, so a websocket client
    // can read the code. This differs from the connection limit, which answers with plain HTTP.
    ASSERT_TRUE(c[4].connect(port_));
    EXPECT_TRUE(c[4].waitClosed());
    EXPECT_EQ(1013, c[4].closeCode);
    // The fourth still has its slot.
    request(c[3], "four\n", 1);
    EXPECT_EQ(requestBytes(3, "four\n"), lastRequest().bytes);
}

TEST_F(WsBridgeTest, ConnectionsOverTheLimitGet503)
{
    ws_bridge_settings s;
    s.max_connections = 2;
    configure(s);
    start();
    // Handshakes count.
    WsClient half1, half2, third;
    // Bare TCP connections that never send a handshake, to show that they take up the limit of 2.
    // The short sleep lets the server accept both before the third arrives.
    ASSERT_TRUE(half1.connectTcp(port_));
    ASSERT_TRUE(half2.connectTcp(port_));
    usleep(50000);
    EXPECT_FALSE(third.connect(port_));
    EXPECT_EQ(0u, third.handshakeResponse.find("HTTP/1.1 503")) << third.handshakeResponse;
}

TEST_F(WsBridgeTest, FiftyClientsAtOnceAllGetAnAnswer)
{
    start();
    const int kClients = 50;
    std::vector<std::unique_ptr<WsClient>> clients;
    const std::string upgrade =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // All handshakes are sent before any answer is read, so the server has the whole crowd at
    // once, not one client after another.
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<WsClient>());
        ASSERT_TRUE(clients.back()->connectTcp(port_));
        ASSERT_TRUE(clients.back()->sendRaw(upgrade));
    }
    int consoles = 0, busy = 0, refused = 0;
    for (auto& c : clients) {
        const std::string answer = c->readHead(10000);
        if (answer.compare(0, 12, "HTTP/1.1 101") == 0) {
            // A console, or closed with 1013 and why.
            WsClient::Message m;
            // A client that holds a console hears nothing, so receive() times out with no close
            // code. One that found all consoles taken has a code by then.
            if (c->receive(m, 300) || c->closeCode < 0) {
                ++consoles;
            } else {
                EXPECT_EQ(1013, c->closeCode);
                EXPECT_EQ("all consoles taken, try again later", c->closeReason);
                ++busy;
            }
        } else {
            EXPECT_EQ(0u, answer.find("HTTP/1.1 503")) << answer;
            ++refused;
        }
    }
    EXPECT_EQ(4, consoles);
    EXPECT_EQ(kClients, consoles + busy + refused);
    // At least one client has to hit the connection limit as well, so that all three outcomes
    // really occur.
    EXPECT_GT(refused, 0);
}

TEST_F(WsBridgeTest, EachWaitingClientsTimeCountsFromItsOwnRequest)
{
    ws_bridge_settings s;
    s.wait_ms = 1500;
    configure(s);
    WsClient a, b, c;
    ASSERT_NO_FATAL_FAILURE(startWith({&a, &b, &c}));
    request(a, "log_copy\n", 1);
    // Taken before either line is sent, so the measured time covers both waits in full.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(b.send("version\n"));
    ASSERT_TRUE(c.send("name\n"));
    EXPECT_TRUE(b.waitClosed(10000));
    EXPECT_TRUE(c.waitClosed(10000));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    // Not one wait after the other.
    EXPECT_LT(waited.count(), 2 * 1500);
    EXPECT_GE(waited.count(), 1500 - 50);
    EXPECT_EQ(1013, b.closeCode);
    EXPECT_EQ(1013, c.closeCode);
    EXPECT_EQ("console busy, try again later", c.closeReason);
    EXPECT_EQ(1u, requests());
}

TEST_F(WsBridgeTest, PingsKeepAnsweringClientsOpenAndSilentOnesAreClosed)
{
    ws_bridge_settings s;
    s.idle_timeout_ms = 400;
    configure(s);
    WsClient live, silent;
    ASSERT_NO_FATAL_FAILURE(startWith({&live, &silent}));
    // waitClosed() reads from the connection later on. Without this the client would answer the
    // pings it finds there and be kept open.
    silent.autoPong = false;
    WsClient::Message m;
    // Three idle periods long. False means only that no message came, so `ended` is checked as
    // well to tell a quiet connection from a closed one.
    EXPECT_FALSE(live.receive(m, 1200));
    EXPECT_GE(live.pings, 1);
    EXPECT_FALSE(live.ended);
    ASSERT_TRUE(live.send("echo"));
    EXPECT_EQ("echo", receiveText(live));
    EXPECT_TRUE(silent.waitClosed(3000));
    EXPECT_TRUE(silent.ended);
}

TEST_F(WsBridgeTest, InvalidUtf8FromAClientClosesWith1007AndFirmwareBytesAreMended)
{
    start();
    WsClient bad, good;
    ASSERT_TRUE(bad.connect(port_));
    ASSERT_TRUE(bad.send("name \xFF\n"));
    EXPECT_TRUE(bad.waitClosed());
    EXPECT_EQ(1007, bad.closeCode);
    ASSERT_TRUE(good.connect(port_));
    // The total is 1, so the bad client's line never reached the firmware.
    request(good, "inventory\n", 1);
    // Bad bytes from the firmware do not close anything: each is replaced, as a text message has
    // to be valid UTF-8.
    print(0, {"serial \xFF\xFF\r\n", "OK\r\n"});
    EXPECT_EQ("serial \xEF\xBF\xBD\xEF\xBF\xBD\r\nOK\r\n", receiveText(good));
}

TEST_F(WsBridgeTest, PlainHttpGets426)
{
    start();
    WsClient c;
    ASSERT_TRUE(c.connectTcp(port_));
    // A complete request without the Upgrade headers, so the answer is an HTTP error and not a
    // websocket close.
    ASSERT_TRUE(c.sendRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string response = c.readAll();
    EXPECT_EQ(0u, response.find("HTTP/1.1 426")) << response;
}

TEST_F(WsBridgeTest, PortInUseEndsTheServerThreadWithAnError)
{
    int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bound to port 0, so the kernel picks a free one. getsockname() then tells which, and the
    // bridge is pointed at that port, now surely taken.
    ASSERT_EQ(0, bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, listen(blocker, 1));
    socklen_t length = sizeof address;
    getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
    setenv("CAMERA_WS_PORT", std::to_string(ntohs(address.sin_port)).c_str(), 1);
    vqe_testing::HookRecorder hooks;
    // start() cannot be used, as it insists on a port. ws_init() itself succeeds: the failure to
    // listen happens on the server thread and reaches the test through the hook while the mainloop
    // runs.
    ws_fd_ = ws_init();
    ASSERT_GE(ws_fd_, 0);
    ASSERT_EQ(0, poll_add(ws_fd_, MAINLOOP_DIR_IN, "ws2rproc", ws2rproc_handler, priv_));
    runUntil([&] { return hooks.count() > 0; }, 3000);
    ASSERT_EQ(1u, hooks.count());
    EXPECT_EQ("ws_server", hooks.calls()[0].function);
    EXPECT_TRUE(hasLine(log_.texts(), "leaving thread"));
    close(blocker);
}

TEST_F(WsBridgeTest, FirmwareRestartKeepsClientsAndFinishesTheRequestTheOldFirmwareHad)
{
    WsClient a, b;
    ASSERT_NO_FATAL_FAILURE(startWith({&a, &b}));
    request(a, "lost\n", 1);
    print(0, {"partial "});
    ASSERT_TRUE(b.send("waits\n"));
    // Lets the server thread take b's line, so that it is already waiting when the link is
    // replaced.
    usleep(50000);
    // A new link comes up: same descriptor, same server, same port.
    poll_del(ws_fd_);
    EXPECT_EQ(ws_fd_, ws_init());
    ASSERT_EQ(0, poll_add(ws_fd_, MAINLOOP_DIR_IN, "ws2rproc", ws2rproc_handler, priv_));
    EXPECT_EQ(port_, ws_bridge_port());
    // The old firmware will never answer a: it is told so.
    EXPECT_EQ("FAIL\n", receiveText(a));
    ASSERT_TRUE(awaitRequests(2));
    EXPECT_EQ(requestBytes(1, "waits\n"), lastRequest().bytes);
    // Unlike a request given up at the bound, this one leaves no reply end owed, since the old
    // firmware is gone. The first reply under the new link is therefore b's and is not dropped.
    print(1, {"done\r\nOK\r\n"});
    EXPECT_EQ("done\r\nOK\r\n", receiveText(b));
    request(a, "again\n", 3);
    print(0, {"OK\r\n"});
    EXPECT_EQ("OK\r\n", receiveText(a));
}

// At the most detailed level used here, the marked word passes through a request, a delivered
// reply and output for slot 7, which has no client. The raw log is searched, so every line counts.
TEST_F(WsBridgeTest, ConsoleTextIsNeverLogged)
{
    vqe_common::setLogLevel(vqe_common::LOG_LEVEL_TRC);
    WsClient c;
    ASSERT_NO_FATAL_FAILURE(startWith({&c}));
    request(c, "invtry_erase s3cr3t\n", 1);
    print(0, {"s3cr3t echoed\r\n", "OK\r\n"});
    EXPECT_EQ("s3cr3t echoed\r\nOK\r\n", receiveText(c));
    print(7, {"s3cr3t to no slot\r\n"});
    EXPECT_EQ(std::string::npos, log_.raw().find("s3cr3t")) << log_.raw();
    // The log may give the length, here 12 + 1 + 6 + 1 = 20 bytes, but not the text.
    EXPECT_TRUE(hasLine(log_.texts(), "ws message: ws[0] 20 bytes"));
}

TEST_F(WsBridgeTest, ProgramEndClosesClientsWith1001)
{
    WsClient c;
    ASSERT_NO_FATAL_FAILURE(startWith({&c}));
    request(c, "x\n", 1);
    poll_del(ws_fd_);
    // Keeps TearDown() from removing the descriptor a second time. ws_shutdown() does run again
    // there, so it has to bear being called twice.
    ws_fd_ = -1;
    ws_shutdown();
    EXPECT_TRUE(c.waitClosed());
    EXPECT_EQ(1001, c.closeCode);
}

} // namespace
