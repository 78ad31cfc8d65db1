/*
 * Tests the peer from the other end of its socket. The fixture listens on a socket in a temporary
 * directory, lets the peer connect, and then plays the firmware by hand: a test sends one encoded
 * request and compares the bytes, status or size of what comes back. bind() has to come first,
 * because it accepts the connection and takes the opening message that would otherwise be read as
 * the first answer. Rules are set through script lines or direct calls, and the peer's records are
 * read back to see what it noticed. The Store tests add the settings files, checked both over the
 * link and on disk.
 */
#include "linkpeer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace wire;
using linkpeer::Peer;

namespace {

using Bytes = std::vector<uint8_t>;

// mkdtemp replaces the XXXXXX in the string itself, which is why it gets a writable pointer and
// why t afterwards holds the real path. An unset or empty TMPDIR falls back to /tmp.
std::string make_temp_dir()
{
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/linkpeer-XXXXXX";
    char* d = ::mkdtemp(&t[0]);
    EXPECT_NE(d, nullptr);
    return t;
}

// Puts a request header in front of the payload. The payload size is not checked, so that tests
// can also build messages the catalogue forbids.
Bytes request(uint16_t id, const Bytes& payload = {}, uint16_t tag = 0)
{
    Bytes out(kHeaderSize + payload.size());
    rpmsg_header::request(id, tag).encode(mut_bytes(out.data(), out.size()));
    std::copy(payload.begin(), payload.end(), out.begin() + kHeaderSize);
    return out;
}

// Builds the payload of a settings request. The value is the file size in the size form and the
// offset in the offset form; flags 1 selects the persistent directory. The name is passed by
// pointer and length, so it must outlive the encode call, which the parameter does.
Bytes config_req(config_req_form form, const std::string& name, uint32_t value = 0, uint8_t flags = 0)
{
    rpmsg_config_req r;
    r.form = form;
    r.flags = flags;
    r.value = value;
    r.name = name.c_str();
    r.name_len = name.size();
    Bytes p(r.encoded_size());
    EXPECT_EQ(r.encode(mut_bytes(p.data(), p.size())), p.size());
    return p;
}

// The firmware's end of the socket, driven by the test.
class FakeFirmware : public ::testing::Test {
protected:
    // The socket listens before the peer exists, so connect() finds it at once and the kernel
    // queues the connection until accept(). That lets one thread do both ends in bind().
    // SOCK_SEQPACKET keeps message boundaries: one recv is one message. The store directory is
    // named here but not created.
    void SetUp() override
    {
        dir_ = make_temp_dir();
        path_ = dir_ + "/link";
        listen_fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        ASSERT_GE(listen_fd_, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path_.c_str());
        ASSERT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listen_fd_, 2), 0);
        linkpeer::Options o;
        o.link_path = path_;
        o.store_dir = dir_ + "/store";
        o.connect_timeout_ms = 2000;
        peer_.reset(new Peer(o));
    }

    // The peer goes first, which ends its serving thread before the sockets are closed and the
    // directory is removed. fd_ is still -1 when the test did not bind or closed it itself.
    void TearDown() override
    {
        peer_.reset();
        if (fd_ >= 0)
            ::close(fd_);
        ::close(listen_fd_);
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // Connects the peer and takes its RPMSG_LINK_OPEN.
    void bind()
    {
        ASSERT_EQ(peer_->connect(), 0);
        fd_ = ::accept(listen_fd_, nullptr, nullptr);
        ASSERT_GE(fd_, 0);
        Bytes open = receive();
        // A message starts with eight header bytes, little-endian: a 16-bit command, a 16-bit tag
        // and a 32-bit status. Here tag and status are zero and there is no payload.
        ASSERT_EQ(open, Bytes({0xdd, 0, 0, 0, 0, 0, 0, 0}));
    }

    void send(const Bytes& m) { ASSERT_EQ(::send(fd_, m.data(), m.size(), 0), static_cast<ssize_t>(m.size())); }

    // The next message from the peer; empty after the time-out.
    Bytes receive(int timeout_ms = 2000)
    {
        pollfd p{fd_, POLLIN, 0};
        // Bounds the wait, so that a missing answer fails the test instead of hanging it.
        if (::poll(&p, 1, timeout_ms) <= 0)
            return {};
        // Larger than the largest message, 496 bytes, and its oversize variant of 497; a
        // sequenced-packet recv would silently cut off what does not fit.
        Bytes b(4096);
        const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        // End of file and errors also give an empty result, so a caller cannot tell them from a
        // time-out.
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }

    // Expects one answer per request and nothing left unread before it; a leftover message would
    // be taken for this answer and shift the later ones.
    Bytes exchange(const Bytes& m)
    {
        send(m);
        return receive();
    }

    static rpmsg_header header_of(const Bytes& b)
    {
        rpmsg_header h;
        EXPECT_TRUE(h.decode(const_bytes(b.data(), b.size())));
        return h;
    }

    // The message must hold at least a full header, as the range starts eight bytes in.
    static Bytes payload_of(const Bytes& b) { return Bytes(b.begin() + kHeaderSize, b.end()); }

    std::string dir_, path_;
    int listen_fd_ = -1;
    // The accepted connection; -1 outside the time between bind() and a close.
    int fd_ = -1;
    // A pointer, so that TearDown can destroy the peer before the sockets it talks to.
    std::unique_ptr<Peer> peer_;
};

TEST_F(FakeFirmware, OpensTheChannelAndAnswersPing)
{
    bind();
    EXPECT_EQ(exchange(request(RPMSG_PING)), Bytes({0xa0, 0, 0, 0, 0, 0, 0, 0}));
    const auto recs = peer_->records();
    // The opening message, the ping and its answer: the peer records both directions.
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].name, "RPMSG_LINK_OPEN");
    EXPECT_FALSE(recs[0].from_firmware);
    EXPECT_EQ(recs[1].name, "RPMSG_PING");
    EXPECT_TRUE(recs[1].from_firmware);
    EXPECT_TRUE(recs[1].problem.empty());
    EXPECT_FALSE(recs[2].from_firmware);
    EXPECT_EQ(peer_->problem_count(), 0u);
}

TEST_F(FakeFirmware, DefaultAnswersFollowTheCatalogue)
{
    bind();
    struct Case {
        uint16_t id;
        Bytes payload;
        size_t answer;
    };
    // Each request carries the payload size the catalogue asks for, since a wrong size would be
    // answered with status 90 instead of the default. The last column is the payload size of the
    // answer without its header.
    const Case cases[] = {
        {RPMSG_MAC_ADDRESS, {}, 12},
        {RPMSG_RECORD_INFO, {}, 12},
        {RPMSG_PLAY, Bytes(12), 8},
        {RPMSG_GET_IPV4_ADDR, {}, 80},
        {RPMSG_SSD_SELFTEST, Bytes(405), 405},
        {RPMSG_VBUF_START, {}, 0},
        {RPCMSG_SYSERR, {}, 0},
        {RPMSG_OS_VERSION, {}, 32},
    };
    for (const Case& c : cases) {
        const Bytes a = exchange(request(c.id, c.payload));
        ASSERT_GE(a.size(), kHeaderSize) << c.id;
        EXPECT_EQ(header_of(a).cmd, cmd_of(c.id, false));
        EXPECT_EQ(header_of(a).status, 0);
        EXPECT_EQ(a.size() - kHeaderSize, c.answer) << id_name(c.id);
    }
    const Bytes v = exchange(request(RPMSG_LOADER_VERSION));
    version_text t;
    ASSERT_TRUE(t.decode(const_bytes(v.data() + 8, v.size() - 8)));
    EXPECT_STREQ(t.text, "lumivant-sim loader 1.0");
    // The buffer configuration the recorder gives without inventory or
    // "rbuf_count": 4 buffers, 30000 frames.
    EXPECT_EQ(payload_of(exchange(request(RPMSG_GET_BUFFER_CONFIG))), Bytes({4, 0, 0x30, 0x75, 0, 0}));
    // The hex is little-endian, a 16-bit buffer count and a 32-bit frame count: 0200 is 2 and
    // 10270000 is 0x2710, or 10000. In the default above, 0x30 0x75 is 0x7530, or 30000.
    ASSERT_EQ(peer_->run_script_line("payload RPMSG_GET_BUFFER_CONFIG 020010270000"), "");
    EXPECT_EQ(payload_of(exchange(request(RPMSG_GET_BUFFER_CONFIG))), Bytes({2, 0, 0x10, 0x27, 0, 0}));
    EXPECT_EQ(peer_->problem_count(), 0u);
}

TEST_F(FakeFirmware, ChecksEachMessageAgainstTheCatalogue)
{
    bind();
    // Unknown id: answered as the recorder does (95), recorded as a problem.
    Bytes a = exchange(request(5));
    EXPECT_EQ(header_of(a).status, 95);
    // A size the catalogue does not allow: 90.
    a = exchange(request(RPMSG_RECORD_START, Bytes(15)));
    EXPECT_EQ(header_of(a).id(), RPMSG_RECORD_START);
    EXPECT_EQ(header_of(a).status, 90);
    // Below the name form's minimum.
    a = exchange(request(RPMSG_CONFIG_INFO, Bytes(3)));
    EXPECT_EQ(header_of(a).status, 90);
    // An id that only Linux sends.
    a = exchange(request(RPMSG_WS_REQUEST));
    EXPECT_EQ(header_of(a).status, 95);
    // The firmware never answers: an answer is recorded and not answered.
    Bytes ans(8);
    rpmsg_header::answer(RPMSG_PING, 0, 0).encode(mut_bytes(ans.data(), 8));
    send(ans);
    // Silence can only be shown by waiting; a short time-out keeps the test quick.
    EXPECT_TRUE(receive(100).empty());
    // Tag and status belong to answers.
    Bytes tagged = request(RPMSG_PING, {}, 7);
    a = exchange(tagged);
    // A nonzero tag is recorded as a problem, yet the request is still answered and the tag comes
    // back in the answer.
    EXPECT_EQ(header_of(a).tag, 7);

    const auto recs = peer_->records();
    std::vector<std::string> problems;
    for (const auto& r : recs)
        if (r.from_firmware)
            problems.push_back(r.problem);
    // One entry for each of the six firmware messages, in the order sent. The sizes include the
    // 8-byte header: 15 + 8 = 23 and 3 + 8 = 11.
    EXPECT_EQ(problems, (std::vector<std::string>{"unknown id", "wrong size 23", "wrong size 11",
                                                  "sent by the firmware but only Linux sends it",
                                                  "request bit clear", "nonzero tag"}));
    // The same six as above, so the peer's own messages added no problem.
    EXPECT_EQ(peer_->problem_count(), 6u);
}

TEST_F(FakeFirmware, SecondRequestInFlightIsFlagged)
{
    bind();
    // The delay holds back just the ping's answer and does not block serving. The second request
    // therefore arrives while the first is still owed an answer, and its own answer overtakes the
    // ping's.
    ASSERT_EQ(peer_->run_script_line("delay RPMSG_PING 200"), "");
    send(request(RPMSG_PING));
    send(request(RPMSG_COPY_LOG));
    // Both are still answered, each once, in order.
    const Bytes first = receive();
    const Bytes second = receive();
    EXPECT_EQ(header_of(second).id(), RPMSG_PING);
    EXPECT_EQ(header_of(first).id(), RPMSG_COPY_LOG);
    const auto recs = peer_->records();
    size_t flagged = 0;
    for (const auto& r : recs)
        if (r.problem == "second request in flight")
            ++flagged;
    // The flag goes to the request that arrived too early, not to the one it overlapped.
    EXPECT_EQ(flagged, 1u);
}

TEST_F(FakeFirmware, ScriptedAnswers)
{
    bind();
    struct Case {
        const char* line;
        uint16_t id;
        Bytes req_payload;
        uint16_t answer_cmd;
        int32_t status;
        size_t payload_len;
        int copies;
    };
    // A scripted payload or text is sent as it stands, not padded to the catalogue's size: 3 bytes
    // where 12 are usual, and "v9" as 2 bytes without a NUL. The oversize answer is the default
    // plus one byte, 12 + 1 = 13. An id may be given by number, as 81 here.
    const Case cases[] = {
        {"status RPMSG_PING 2", RPMSG_PING, {}, cmd_of(RPMSG_PING, false), 2, 0, 1},
        {"payload 81 010203", RPMSG_MAC_ADDRESS, {}, cmd_of(RPMSG_MAC_ADDRESS, false), 0, 3, 1},
        {"text RPMSG_OS_VERSION v9", RPMSG_OS_VERSION, {}, cmd_of(RPMSG_OS_VERSION, false), 0, 2, 1},
        {"wrongid RPMSG_COPY_LOG RPMSG_PING", RPMSG_COPY_LOG, {}, cmd_of(RPMSG_PING, false), 0, 0, 1},
        {"wrongdir RPMSG_VBUF_TERM", RPMSG_VBUF_TERM, {}, cmd_of(RPMSG_VBUF_TERM, true), 0, 0, 1},
        {"oversize RPMSG_MAC_ADDRESS", RPMSG_MAC_ADDRESS, {}, cmd_of(RPMSG_MAC_ADDRESS, false), 0, 13, 1},
        {"duplicate RPMSG_PLAY_PAUSE", RPMSG_PLAY_PAUSE, {}, cmd_of(RPMSG_PLAY_PAUSE, false), 0, 0, 2},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(peer_->run_script_line(c.line), "") << c.line;
        send(request(c.id, c.req_payload));
        for (int i = 0; i < c.copies; ++i) {
            const Bytes a = receive();
            ASSERT_FALSE(a.empty()) << c.line;
            EXPECT_EQ(header_of(a).cmd, c.answer_cmd) << c.line;
            EXPECT_EQ(header_of(a).status, c.status) << c.line;
            EXPECT_EQ(a.size() - kHeaderSize, c.payload_len) << c.line;
        }
        // Nothing may follow the expected copies, which proves that the count is exact and leaves
        // the socket empty for the next case.
        EXPECT_TRUE(receive(50).empty()) << c.line;
        // Rules stand until they are reset, so one case would otherwise leak into the next.
        ASSERT_EQ(peer_->run_script_line("reset all"), "");
    }

    // No answer at all; the oversize answer of the largest payload passes 496.
    ASSERT_EQ(peer_->run_script_line("noanswer RPMSG_PING"), "");
    send(request(RPMSG_PING));
    EXPECT_TRUE(receive(100).empty());
    ASSERT_EQ(peer_->run_script_line("reset RPMSG_PING"), "");
    ASSERT_EQ(peer_->run_script_line("oversize RPMSG_CONFIG_LOAD"), "");
    // The largest payload is 488 bytes, so one more byte and the header make 488 + 1 + 8 = 497.
    // The rule applies even though the store has no file "x".
    const Bytes big = exchange(request(RPMSG_CONFIG_LOAD, config_req(config_req_form::offset, "x")));
    EXPECT_EQ(big.size(), kMaxMessage + 1);
}

TEST_F(FakeFirmware, QueuedAnswersComeOnceEachBeforeTheRule)
{
    bind();
    // The standing rule is set first to show that queued answers still go ahead of it. Expected
    // order: 0101, status 5, 0303, then 0909 for as long as requests come.
    ASSERT_EQ(peer_->run_script_line("payload RPMSG_MAC_ADDRESS 0909"), "");
    ASSERT_EQ(peer_->run_script_line("once RPMSG_MAC_ADDRESS payload 0101"), "");
    ASSERT_EQ(peer_->run_script_line("once RPMSG_MAC_ADDRESS status 5"), "");
    linkpeer::Rule third;
    third.set_payload = true;
    third.payload = {3, 3};
    peer_->queue_answer(RPMSG_MAC_ADDRESS, third);
    EXPECT_EQ(peer_->queued_answers(RPMSG_MAC_ADDRESS), 3u);
    EXPECT_EQ(payload_of(exchange(request(RPMSG_MAC_ADDRESS))), Bytes({1, 1}));
    const Bytes second = exchange(request(RPMSG_MAC_ADDRESS));
    EXPECT_EQ(header_of(second).status, 5);
    // The queued status 5 comes without a payload, although the id's default answer has 12 bytes.
    EXPECT_EQ(second.size(), kHeaderSize);
    // Other ids keep their own answers.
    EXPECT_EQ(header_of(exchange(request(RPMSG_PING))).status, 0);
    // The ping in between did not use up an entry, as each id has its own queue.
    EXPECT_EQ(payload_of(exchange(request(RPMSG_MAC_ADDRESS))), Bytes({3, 3}));
    EXPECT_EQ(payload_of(exchange(request(RPMSG_MAC_ADDRESS))), Bytes({9, 9}));
    EXPECT_EQ(payload_of(exchange(request(RPMSG_MAC_ADDRESS))), Bytes({9, 9}));

    ASSERT_EQ(peer_->run_script_line("once RPMSG_MAC_ADDRESS text ab"), "");
    ASSERT_EQ(peer_->run_script_line("reset RPMSG_MAC_ADDRESS"), "");
    EXPECT_EQ(peer_->queued_answers(RPMSG_MAC_ADDRESS), 0u);
    // Back to the 12-byte default: the reset removed both the queued text and the standing 0909.
    EXPECT_EQ(payload_of(exchange(request(RPMSG_MAC_ADDRESS))).size(), 12u);
    // A queued answer can be a payload, a status or a text; a delay is refused, and so is a line
    // without an action.
    EXPECT_NE(peer_->run_script_line("once RPMSG_PING delay 5"), "");
    EXPECT_NE(peer_->run_script_line("once RPMSG_PING"), "");
}

TEST_F(FakeFirmware, ScriptRefusesBadLines)
{
    EXPECT_NE(peer_->run_script_line("status RPMSG_NOPE 1"), "");
    EXPECT_NE(peer_->run_script_line("status RPMSG_PING x"), "");
    EXPECT_NE(peer_->run_script_line("payload RPMSG_PING 0g"), "");
    // Each byte needs two hex digits, so an odd count is refused just like the "g" above.
    EXPECT_NE(peer_->run_script_line("payload RPMSG_PING 012"), "");
    EXPECT_NE(peer_->run_script_line("frobnicate RPMSG_PING"), "");
    EXPECT_NE(peer_->run_script_line("status 128 0"), "");
    // Comments and blank lines do nothing and count as success, so script files may contain them.
    EXPECT_EQ(peer_->run_script_line("# a comment"), "");
    EXPECT_EQ(peer_->run_script_line("   "), "");
    EXPECT_EQ(peer_->run_script_line("status 80 2 # trailing comment"), "");
}

TEST_F(FakeFirmware, SendsLinuxSideMessages)
{
    bind();
    ASSERT_EQ(peer_->run_script_line("wstag 3 help"), "");
    // The tag 3 sits in bytes 2 and 3, and the script command ends the text with the "\r" that
    // completes a console line.
    EXPECT_EQ(receive(), Bytes({0xe1, 0, 3, 0, 0, 0, 0, 0, 'h', 'e', 'l', 'p', '\r'}));
    ASSERT_EQ(peer_->run_script_line("close"), "");
    EXPECT_EQ(receive(), Bytes({0xdf, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(peer_->run_script_line("stray RPMSG_PING 5 ff"), "");
    // Status 5 fills bytes 4 to 7, low byte first, and the payload follows.
    EXPECT_EQ(receive(), Bytes({0xa0, 0, 0, 0, 5, 0, 0, 0, 0xff}));
    ASSERT_EQ(peer_->run_script_line("raw 0102"), "");
    // Raw bytes go out without a header, even when they are too short to be a message.
    EXPECT_EQ(receive(), Bytes({1, 2}));
    // The text has its own limit, below that of the link: 8 + 469 = 477 bytes would fit in a
    // 496-byte message. The end of file read below also shows that nothing of it was sent.
    EXPECT_EQ(peer_->send_ws_request(std::string(469, 'x')), -EMSGSIZE);

    ASSERT_EQ(peer_->run_script_line("hangup"), "");
    Bytes b(16);
    // Calls recv directly, because receive() returns the same empty result for end of file and for
    // a time-out.
    EXPECT_EQ(::recv(fd_, b.data(), b.size(), 0), 0);
}

TEST_F(FakeFirmware, CollectsConsoleRepliesWithTheirTags)
{
    bind();
    const std::string text = "help\r\nOK\r\n";
    Bytes p(text.begin(), text.end());
    Bytes a = exchange(request(RPMSG_WS_REPLY, p, 2));
    EXPECT_EQ(header_of(a).tag, 2);
    a = exchange(request(RPMSG_WS_REPLY, {'x'}, 1));
    // Texts are joined without a separator. Reading them right after exchange() relies on the peer
    // storing a text before it sends the answer.
    EXPECT_EQ(peer_->ws_text(), text + "x");
    EXPECT_EQ(peer_->ws_tags(), (std::vector<uint16_t>{2, 1}));
}

TEST_F(FakeFirmware, FirmwareHangUpIsSeen)
{
    bind();
    ::close(fd_);
    // Keeps TearDown from closing the same descriptor number a second time.
    fd_ = -1;
    // The peer sees the end of file on its own thread, so the test has to wait for it.
    EXPECT_TRUE(peer_->wait_until([](const Peer& p) { return p.firmware_hung_up(); }, 2000));
    EXPECT_FALSE(peer_->connected());
}

class Store : public FakeFirmware {
protected:
    // Returns -1 when no full header came back, which matches none of the statuses the tests
    // expect.
    int32_t status_of(const Bytes& m)
    {
        const Bytes a = exchange(m);
        EXPECT_GE(a.size(), kHeaderSize);
        return a.size() >= kHeaderSize ? header_of(a).status : -1;
    }

    // A missing file reads as an empty string.
    std::string read_file(const std::string& p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Writes `data` as the firmware does: open, 488-byte chunks, activate.
    int32_t write(const std::string& name, const std::string& data, uint8_t flags, size_t send_bytes)
    {
        // Announces the full data size even when send_bytes is smaller; that is how a test makes
        // an incomplete write. send_bytes must not exceed data.size(). The first nonzero status
        // ends the sequence and is returned.
        int32_t st = status_of(request(RPMSG_CONFIG_OPEN,
                                       config_req(config_req_form::size, name,
                                                  static_cast<uint32_t>(data.size()), flags)));
        if (st)
            return st;
        for (size_t off = 0; off < send_bytes; off += kMaxPayload) {
            const size_t n = std::min(kMaxPayload, send_bytes - off);
            st = status_of(request(RPMSG_CONFIG_SAVE, Bytes(data.begin() + off, data.begin() + off + n)));
            if (st)
                return st;
        }
        return status_of(request(RPMSG_CONFIG_ACTIVATE));
    }
};

TEST_F(Store, WriteThenReadBack)
{
    bind();
    std::string data(4640, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    ASSERT_EQ(write("chain_settings", data, 0, data.size()), 0);
    EXPECT_EQ(read_file(dir_ + "/store/product/config_chain_settings"), data);
    // Nine full chunks make 9 * 488 = 4392 bytes and the tenth carries the other 248.
    EXPECT_EQ(peer_->requests_seen(RPMSG_CONFIG_SAVE), 10u);

    Bytes a = exchange(request(RPMSG_CONFIG_INFO, config_req(config_req_form::name, "chain_settings")));
    EXPECT_EQ(header_of(a).status, 0);
    // The file size as a little-endian 32-bit number: 0x1220 is 4640.
    EXPECT_EQ(payload_of(a), Bytes({0x20, 0x12, 0, 0}));

    // Starts at the last chunk, so the answer is cut to the 248 bytes left in the file.
    a = exchange(request(RPMSG_CONFIG_LOAD, config_req(config_req_form::offset, "chain_settings", 4392)));
    EXPECT_EQ(payload_of(a), Bytes(data.begin() + 4392, data.end()));
    // At the end of the file: 22, no payload.
    a = exchange(request(RPMSG_CONFIG_LOAD, config_req(config_req_form::offset, "chain_settings", 4640)));
    EXPECT_EQ(header_of(a).status, 22);
    EXPECT_EQ(a.size(), kHeaderSize);
}

TEST_F(Store, PersistentFlagChoosesTheDirectory)
{
    bind();
    ASSERT_EQ(write("runtime", "0123456789", 1, 10), 0);
    EXPECT_EQ(read_file(dir_ + "/store/persistent/config_runtime"), "0123456789");
    // The same name without the flag looks in the product directory, where the file does not
    // exist: status 2.
    EXPECT_EQ(status_of(request(RPMSG_CONFIG_INFO, config_req(config_req_form::name, "runtime"))), 2);
    EXPECT_EQ(status_of(request(RPMSG_CONFIG_INFO, config_req(config_req_form::name, "runtime", 0, 1))), 0);
}

TEST_F(Store, IncompleteWriteLeavesTheOldFile)
{
    bind();
    ASSERT_EQ(write("core_settings", std::string(72, 'a'), 0, 72), 0);
    // 40 of the 72 announced bytes arrive, so the activation is refused and the old contents stay
    // in place.
    EXPECT_EQ(write("core_settings", std::string(72, 'b'), 0, 40), 22);
    EXPECT_EQ(read_file(dir_ + "/store/product/config_core_settings"), std::string(72, 'a'));
    // The refused activation also ended the write: another activation or chunk finds none in
    // progress and gets 22.
    EXPECT_EQ(status_of(request(RPMSG_CONFIG_ACTIVATE)), 22);
    EXPECT_EQ(status_of(request(RPMSG_CONFIG_SAVE, {1})), 22);
}

TEST_F(Store, RefusesNamesThatLeaveTheDirectory)
{
    bind();
    ::mkdir((dir_ + "/store").c_str(), 0755);
    std::ofstream(dir_ + "/store/secret") << "x";
    for (const char* name : {"..", ".", "../secret", "a/b", ""}) {
        // Status 22 means that the name itself is refused; a name that is merely absent gets 2, as
        // "missing" does below.
        EXPECT_EQ(status_of(request(RPMSG_CONFIG_INFO, config_req(config_req_form::name, name))), 22) << name;
        EXPECT_EQ(status_of(request(RPMSG_CONFIG_OPEN, config_req(config_req_form::size, name, 1))), 22) << name;
    }
    EXPECT_EQ(status_of(request(RPMSG_CONFIG_INFO, config_req(config_req_form::name, "missing"))), 2);
    // A name without NUL runs to the end of the message.
    Bytes p = {0, 0, 0, 0, 'm', 'i', 's', 's'};
    // The name starts after four bytes and ends with the message. Status 2 shows that it was
    // accepted and looked up.
    EXPECT_EQ(status_of(request(RPMSG_CONFIG_INFO, p)), 2);
}

} // namespace
