// The receive path, replies and the ping watchdog against a scripted
// firmware end on a socket pair, run by the real mainloop.
#include "link_test_support.h"

#include "alloc_probe.h"

#include "vqe_common/system.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <poll.h>
#include <gtest/gtest.h>
#include <iostream>
#include <sys/socket.h>
#include <unistd.h>

using namespace link_testing;
using sim::link_message;
using sim::LinkMessage;

namespace {

// Each test gets its own mainloop and socket pair. The recorder's context holds pair[0], which
// rpmsg_poll_cb reads, and the scripted firmware holds pair[1]. Messages move only while a test
// runs the loop or calls the callback itself.
class RpmsgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The count of missed pings belongs to the process, not to the context, so it has to be
        // cleared before each test.
        lumivant_reset_process_state();
        ASSERT_EQ(0, mainloop_init());
        int pair[2];
        // SOCK_SEQPACKET keeps message boundaries, so a message of 7 bytes is read as 7 and never
        // joined to the next. SOCK_NONBLOCK makes a read from an empty socket fail with EAGAIN
        // instead of hanging, which the spurious wake-up tests rely on.
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair));
        priv_ = makeContext(pair[0]);
        firmware_.attach(pair[1]);
        ASSERT_EQ(0, poll_add(pair[0], MAINLOOP_DIR_IN, "rpmsg_handler", rpmsg_poll_cb, priv_));
    }
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "recorder log:\n" << log_.raw();
        // The poll entry and the timer both carry priv_ as their argument, so they are taken out
        // while the mainloop still exists and before the context is freed.
        poll_del(priv_->link->msg_fd);
        // A test whose timer has already done its work sets the field to RPMSG_TIMER_NONE, so that
        // no stale id is deleted here.
        if (priv_->rpmsg_timer != RPMSG_TIMER_NONE)
            timer_del(priv_->rpmsg_timer);
        freeContext(priv_);
        mainloop_destroy();
        // Handlers, clocks and timings set by a test outlive the fixture. They are put back here,
        // the handlers for all ids from 0 to 127, or the next test would run with them.
        for (int id = 0; id < 128; ++id)
            rpmsg_set_handler(static_cast<uint16_t>(id), nullptr);
        rpmsg_set_clock(nullptr);
        mainloop_set_clock(nullptr);
        lumivant_set_timing(lumivant_timing{});
    }

    // Exit flags gather over the runs of one mainloop: a fresh one for each
    // run whose flags count.
    void freshLoop()
    {
        // The poll entry goes with the old loop and is added again here. A timer goes the same
        // way, but the caller has to add it anew. The socket pair stays, so messages already sent
        // are still waiting for the new loop.
        mainloop_destroy();
        ASSERT_EQ(0, mainloop_init());
        ASSERT_EQ(0, poll_add(priv_->link->msg_fd, MAINLOOP_DIR_IN, "rpmsg_handler", rpmsg_poll_cb, priv_));
    }

    // One request, the mainloop until its answer is back.
    LinkMessage exchange(uint16_t id, const std::vector<uint8_t>& payload = {})
    {
        // The wait ends when no request at all is outstanding, so requests a test sent earlier are
        // answered as well. The checks do not abort: after a failure the caller gets a default
        // LinkMessage.
        int tag = firmware_.request(id, payload);
        EXPECT_GT(tag, 0);
        runUntil([&] { return firmware_.outstanding() == 0; });
        LinkMessage answer;
        EXPECT_TRUE(firmware_.answer(tag, answer, 1000)) << "no answer to id " << id;
        return answer;
    }

    vqe_testing::TestRoot root_;
    vqe_testing::LogCapture log_{root_};
    sim::ScriptedFirmware firmware_;
    lumivant_priv* priv_ = nullptr;
};

// One row of the refusal test: the bytes to send, the status expected back and the log line
// expected with it. A null log means that no line is checked.
struct Refusal {
    const char* what;
    std::vector<uint8_t> message;
    int status;              // the answer's status; -1: no answer at all
    const char* log;
};

// The id takes the upper 15 bits and the request flag bit 0. Id 80 gives 0xa1 as a request and
// 0xa0 as an answer; 32767 is the largest id that fits.
uint16_t cmdOf(unsigned id, bool request)
{
    return static_cast<uint16_t>((id << 1) | (request ? 1 : 0));
}

// Writes command and tag low byte first and leaves the rest zero. The command for a request of id
// 200 is 401, or 0x191, so the message starts with 0x91, 0x01. The size must be at least 4, as the
// first four bytes are written without a check.
std::vector<uint8_t> raw(uint16_t cmd, uint16_t tag, size_t size)
{
    std::vector<uint8_t> m(size, 0);
    m[0] = static_cast<uint8_t>(cmd);
    m[1] = static_cast<uint8_t>(cmd >> 8);
    m[2] = static_cast<uint8_t>(tag);
    m[3] = static_cast<uint8_t>(tag >> 8);
    return m;
}

} // namespace

TEST_F(RpmsgTest, PingIsAnsweredWithItsTagAndStatusZero)
{
    int tag = firmware_.request(80, {}, 0x1234);
    runUntil([&] { return firmware_.outstanding() == 0; });
    LinkMessage answer;
    ASSERT_TRUE(firmware_.answer(tag, answer, 1000));
    // Id 80 shifted left with the request bit clear is 0xa0, the tag 0x1234 comes back low byte
    // first, and the last four bytes are the status.
    EXPECT_EQ(std::vector<uint8_t>({0xa0, 0x00, 0x34, 0x12, 0, 0, 0, 0}), answer.bytes);
    EXPECT_TRUE(firmware_.problems().empty());
}

TEST_F(RpmsgTest, RefusedMessagesAreAnsweredOnceOrDropped)
{
    // Every id has its handler now: one stands in for a missing one.
    rpmsg_set_handler(91, handle_unbuilt);
    // On Linux 95 is EOPNOTSUPP, 90 is EMSGSIZE and 22 is EINVAL. For an id of variable length,
    // such as 64, the "expected" number in the log line is the minimum, 12, and not an exact size.
    const Refusal cases[] = {
        {"id without handler", raw(cmdOf(5, true), 7, 8), 95, "invalid LumiVant request: 5."},
        {"id past the table", raw(cmdOf(200, true), 8, 8), 95, "invalid LumiVant request: 200."},
        {"last id of the table", raw(cmdOf(127, true), 18, 8), 95, "invalid LumiVant request: 127."},
        {"largest id the header holds", raw(cmdOf(32767, true), 19, 8), 95, "invalid LumiVant request: 32767."},
        {"Linux's own id", raw(cmdOf(110, true), 9, 8), 95, "invalid LumiVant request: 110."},
        {"answer instead of request", raw(cmdOf(80, false), 10, 8), -1, "invalid LumiVant response: 80."},
        {"PLAY one byte short", raw(cmdOf(32, true), 11, 19), 90,
         "invalid LumiVant request size: cmd 32, size 19, expected 20."},
        {"RECORD_START one short", raw(cmdOf(16, true), 12, 23), 90,
         "invalid LumiVant request size: cmd 16, size 23, expected 24."},
        {"RECORD_START one long", raw(cmdOf(16, true), 13, 25), 90,
         "invalid LumiVant request size: cmd 16, size 25, expected 24."},
        {"CONFIG_INFO without its fixed fields", raw(cmdOf(64, true), 14, 10), 90,
         "invalid LumiVant request size: cmd 64, size 10, expected 12."},
        {"CONFIG_LOAD without its offset", raw(cmdOf(65, true), 15, 12), 90,
         "invalid LumiVant request size: cmd 65, size 12, expected 16."},
        {"CONFIG_SAVE of 8 bytes passes to its handler", raw(cmdOf(67, true), 16, 8), 22, nullptr},
        {"handler not built yet", raw(cmdOf(91, true), 17, 8), 95, nullptr},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        log_.fresh();
        // Both branches end with exactly one more message than this: the refusal itself, or only
        // the ping's answer where the refused message gets none.
        size_t before = firmware_.all_received().size();
        ASSERT_EQ(0, firmware_.send_raw(c.message));
        if (c.status >= 0) {
            runUntil([&] { return firmware_.all_received().size() == before + 1; });
            auto all = firmware_.all_received();
            ASSERT_EQ(before + 1, all.size());
            const LinkMessage& a = all.back();
            // Header only, the request's id and tag, request bit clear.
            EXPECT_EQ(8u, a.bytes.size());
            EXPECT_FALSE(a.request);
            // Puts the id together again from the two command bytes. For id 200 they are 0x91 and
            // 0x01, giving 72 | 128 = 200. The shift binds tighter than the OR, so the first half
            // needs no brackets.
            EXPECT_EQ(c.message[0] >> 1 | (c.message[1] << 7), a.id);
            // The low byte is enough here, since every tag in the table is below 256.
            EXPECT_EQ(c.message[2], a.tag);
            EXPECT_EQ(c.status, a.status);
        } else {
            // Followed by a ping: its answer proves the refusal was not answered.
            exchange(80);
            EXPECT_EQ(before + 1, firmware_.all_received().size());
        }
        if (c.log != nullptr) {
            EXPECT_TRUE(hasLine(log_.fresh(), c.log));
        }
    }
    EXPECT_TRUE(firmware_.problems().empty());
}

TEST_F(RpmsgTest, TwoMessagesWaitingAreBothAnsweredInOrder)
{
    // Every id has its handler now: one stands in for a missing one.
    rpmsg_set_handler(91, handle_unbuilt);
    // Both requests are in the socket before the loop runs, so the second is already waiting while
    // the first is handled. Their different statuses, 0 and 95, show that each answer belongs to
    // its own request.
    int first = firmware_.request(80);
    int second = firmware_.request(91);
    runUntil([&] { return firmware_.outstanding() == 0; });
    auto all = firmware_.all_received();
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ(first, all[0].tag);
    EXPECT_EQ(0, all[0].status);
    EXPECT_EQ(second, all[1].tag);
    EXPECT_EQ(95, all[1].status);
}

TEST_F(RpmsgTest, ShortReadAndEndOfFileEndTheLoopWithError)
{
    // A ping request cut to 7 bytes, one short of the 8-byte header. It stays in the socket while
    // freshLoop replaces the loop.
    firmware_.send_raw({0xa1, 0, 0, 0, 0, 0, 0});
    freshLoop();
    // The condition never holds, so the run ends either through the exit flag or after 2000 ms,
    // and in the second case the check fails. The mask leaves other flags out of the comparison.
    EXPECT_EQ(MAINLOOP_EXIT_ERROR, runUntil([] { return false; }, 2000) & MAINLOOP_EXIT_ERROR);
    EXPECT_TRUE(hasLine(log_.fresh(), "Invalid short read of size 7 from LumiVant."));

    firmware_.detach();
    freshLoop();
    EXPECT_EQ(MAINLOOP_EXIT_ERROR, runUntil([] { return false; }, 2000) & MAINLOOP_EXIT_ERROR);
    EXPECT_TRUE(hasLinePrefix(log_.fresh(), "Failed to read RPMsg from LumiVant: "));
}

TEST_F(RpmsgTest, EndOfFileIsReportedWithoutALeftoverErrno)
{
    firmware_.detach();
    // The end of the link reaches the endpoint through the board's relay.
    pollfd end{priv_->link->msg_fd, POLLIN, 0};
    // Waits until the closed end can be seen on the descriptor. Without this the callback could
    // find an empty socket and take the "no data" path instead.
    ASSERT_EQ(1, poll(&end, 1, 10000)) << "the end of the link never came";
    // If the callback logged errno as it found it, the line would name ENOENT instead of "Success
    // (0)".
    errno = ENOENT;  // left by some earlier call; the read at end-of-file sets none
    rpmsg_poll_cb(priv_->link->msg_fd, priv_);
    EXPECT_TRUE(hasLine(log_.fresh(), "Failed to read RPMsg from LumiVant: Success (0)."));
}

TEST_F(RpmsgTest, SpuriousWakeUpIsOnlyAWarning)
{
    // Called by hand with nothing in the socket, so the read fails with EAGAIN. That must neither
    // end the loop nor be logged as an error.
    rpmsg_poll_cb(priv_->link->msg_fd, priv_);
    auto lines = log_.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("WARN", lines.back().tag);
    EXPECT_EQ("rpmsg_handler(): 'no data' condition occured", lines.back().text);
    // The mutex was released: a write goes through.
    exchange(80);
}

namespace {
// Reports whatever get_error() makes of errno at that moment, without a failed call of its own.
// Like the handlers below, it passes the received buffer as both request and answer and sends only
// the 8-byte header.
void answerWithGetError(lumivant_priv* priv, uint8_t* message, size_t)
{
    rpmsg_reply(priv, message, message, get_error(), 8);
}
void answerMinus22(lumivant_priv* priv, uint8_t* message, size_t)
{
    rpmsg_reply(priv, message, message, -22, 8);
}
void answer13(lumivant_priv* priv, uint8_t* message, size_t)
{
    rpmsg_reply(priv, message, message, 13, 8);
}
uint64_t g_fake_ms = 0;
// Each reading is 600 ms after the one before, so a reading before and one after a handler are 600
// ms apart, however fast it really ran.
uint64_t slowClock()
{
    return g_fake_ms += 600;
}
} // namespace

TEST_F(RpmsgTest, StatusesTravelAsAbsoluteValues)
{
    struct Case {
        rpmsg_handler_fn handler;
        int32_t status;
    } cases[] = {{answerMinus22, 22}, {answer13, 13}};
    for (const Case& c : cases) {
        rpmsg_set_handler(81, c.handler);
        EXPECT_EQ(c.status, exchange(81).status);
    }
}

TEST_F(RpmsgTest, AFailureWithoutSystemErrorIsAnswered22NotAStaleErrno)
{
    // A spurious wake-up leaves EAGAIN (11) behind.
    rpmsg_poll_cb(priv_->link->msg_fd, priv_);
    // Makes sure that the stale value is really there; otherwise the 22 below would prove nothing.
    // An answer of 11 would mean that the leftover errno had been sent.
    ASSERT_EQ(EAGAIN, errno);
    rpmsg_set_handler(81, answerWithGetError);
    EXPECT_EQ(22, exchange(81).status);
}

TEST_F(RpmsgTest, SlowHandlerIsReported)
{
    rpmsg_set_clock(slowClock);
    exchange(80);
    EXPECT_TRUE(hasLine(log_.fresh(), "Lumivant Command RPMSG_PING took 600 ms."));
}

TEST_F(RpmsgTest, QueueFullAndWriteErrorsLoseTheMessageWithTheirLines)
{
    // Nobody reads the firmware's end: the queue fills.
    firmware_.detach();
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair));
    // A link of its own, so filling and closing it leaves the fixture's context alone. rpmsg_reply
    // and rpmsg_send take the bare link here.
    rpmsg_link link;
    link.msg_fd = pair[0];
    std::vector<uint8_t> ping = link_message(80, true);
    // Writes pings until the socket takes no more. The loop ends only because the socket is
    // non-blocking, and the check after it makes sure that a full queue was the reason.
    while (write(pair[0], ping.data(), ping.size()) > 0) {
    }
    ASSERT_EQ(EAGAIN, errno);
    log_.fresh();
    rpmsg_reply(link, ping.data(), ping.data(), 0, 8);
    EXPECT_TRUE(hasLine(log_.fresh(), "Message queue towards LumiVant firmware is full. Dropping reponse."));
    std::vector<uint8_t> open_message = link_message(110, true);
    rpmsg_send(link, open_message.data(), open_message.size());
    EXPECT_TRUE(hasLine(log_.fresh(), "Message queue towards LumiVant firmware is full."));

    // With the far end gone a write fails for another reason than a full queue, and that has a log
    // line of its own.
    close(pair[1]);
    rpmsg_send(link, open_message.data(), open_message.size());
    EXPECT_TRUE(hasLinePrefix(log_.fresh(), "Error sending message towards LumiVant firmware: "));
    close(pair[0]);

    // A closed link drops with a warning and writes nothing.
    link.closed = true;
    rpmsg_send(link, open_message.data(), open_message.size());
    EXPECT_TRUE(hasLine(log_.fresh(), "Link to LumiVant firmware is closed, dropping message 110."));
}

TEST_F(RpmsgTest, PingsRearmTheWatchdogAndTheFifthMissEndsTheProgram)
{
    lumivant_timing timing;
    timing.watchdog_ms = 150;
    lumivant_set_timing(timing);
    priv_->rpmsg_timer = timer_add(timing.watchdog_ms, "rpmsg_timer", rpmsg_timeout, priv_);

    // Pings every 40 ms for 400 ms: no miss.
    for (int i = 0; i < 10; ++i) {
        // Ten rounds take at least 400 ms, more than twice the 150 ms period. Without rearming the
        // watchdog would have expired, while the gaps of about 40 ms stay well below it.
        exchange(80);
        runFor(40);
    }
    EXPECT_EQ(0, rpmsg_missed_pings());

    std::vector<int> flags;
    int last_error = 0;
    for (int cycle = 0; cycle < 5; ++cycle) {
        freshLoop();
        priv_->rpmsg_timer = timer_add(timing.watchdog_ms, "rpmsg_timer", rpmsg_timeout, priv_);
        // A ping in between lowers nothing.
        exchange(80);
        // Nothing but the watchdog is meant to end this run, 150 ms after the last ping and long
        // before the 3000 ms are over.
        flags.push_back(runUntil([] { return false; }, 3000) & (MAINLOOP_EXIT_RESTART_FW | MAINLOOP_EXIT_ERROR));
        last_error = mainloop_exit_error();
    }
    // The exit message names what ended the run, not "0 (Success)".
    EXPECT_EQ(ETIMEDOUT, last_error);
    priv_->rpmsg_timer = RPMSG_TIMER_NONE;
    // The first four misses ask for a firmware restart, 8, and the fifth ends the program with the
    // error flag, 0x20. The count goes on over new loops and over the ping in each cycle.
    EXPECT_EQ(std::vector<int>({8, 8, 8, 8, 0x20}), flags);
    EXPECT_EQ(5, rpmsg_missed_pings());
    auto texts = log_.texts();
    EXPECT_EQ(4, std::count(texts.begin(), texts.end(), "No ping received from remote for 150 ms!"));
    EXPECT_EQ(1, std::count(texts.begin(), texts.end(), "No ping received from remote for 150 ms, rebooting system!"));
}

namespace {

// The clock of the loop and of the receive path: the system's, plus the
// time that handlers spent holding the loop.
std::atomic<uint64_t> g_held_ms{0};
// Adding to g_held_ms moves this clock forward at once, so a handler can seem to hold the loop for
// a second without sleeping.
uint64_t heldClock()
{
    return vqe_common::getMonotonicTimeMs() + g_held_ms.load();
}
// Holds the loop for a second.
void answerAfterASecond(lumivant_priv* priv, uint8_t* message, size_t)
{
    // The 1000 ms are far more than the 150 ms watchdog period, so the timer is overdue as soon as
    // the handler returns.
    g_held_ms += 1000;
    rpmsg_reply(priv, message, message, 0, RPMSG_HEADER_SIZE);
}
// Each answer comes with the firmware's next request of the same id: a
// stream of requests and no ping.
sim::ScriptedFirmware* g_streaming = nullptr;
void answerAndAskAgain(lumivant_priv* priv, uint8_t* message, size_t)
{
    // The new request is sent from inside the handler, so when one request is done the next is
    // already on its way and the firmware never falls silent.
    rpmsg_reply(priv, message, message, 0, RPMSG_HEADER_SIZE);
    g_streaming->request(92);
}

} // namespace

TEST_F(RpmsgTest, PingsThatWaitedBehindAHandlerHoldingTheLoopKeepTheFirmware)
{
    lumivant_timing timing;
    timing.watchdog_ms = 150;
    lumivant_set_timing(timing);
    g_held_ms = 0;
    // The loop's timers and the receive path have to read the same clock. If only one of them
    // jumped, they would disagree on how late the watchdog is.
    mainloop_set_clock(heldClock);
    rpmsg_set_clock(heldClock);
    rpmsg_set_handler(90, answerAfterASecond);
    rpmsg_set_handler(91, handle_unbuilt);
    // Must be set before the handler for id 92 can run, as that handler uses the pointer without a
    // check.
    g_streaming = &firmware_;
    rpmsg_set_handler(92, answerAndAskAgain);

    struct Case {
        const char* what;
        std::vector<uint16_t> behind;  // requests waiting behind the one that holds the loop
        bool missed;
    };
    const Case cases[] = {
        {"pings waiting", {80, 80}, false},
        {"a ping behind another request", {91, 80}, false},
        {"nothing waiting", {}, true},
        {"only another request waiting", {91}, true},
        // Judged one period after the expiry, however long the stream.
        {"a stream of requests and no ping", {92}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the count of misses, so each case expects 0 or 1 and not a running total.
        lumivant_reset_process_state();
        freshLoop();
        priv_->rpmsg_timer = timer_add(timing.watchdog_ms, "rpmsg_timer", rpmsg_timeout, priv_);
        log_.fresh();
        // Id 90 goes first and the others queue up behind it before the loop starts. When its
        // handler returns, the timer is overdue and the rest is still unread, which is the
        // situation under test.
        ASSERT_GT(firmware_.request(90), 0);
        for (uint16_t id : c.behind)
            ASSERT_GT(firmware_.request(id), 0);
        // Where no miss is expected, the run ends once everything is answered. Where one is
        // expected, the condition stays false, so only the watchdog's exit flag can end the run
        // before 3000 ms.
        const int flags = runUntil([&] { return !c.missed && firmware_.outstanding() == 0; }, 3000);
        priv_->rpmsg_timer = RPMSG_TIMER_NONE;
        EXPECT_EQ(c.missed ? MAINLOOP_EXIT_RESTART_FW : 0, flags & (MAINLOOP_EXIT_RESTART_FW | MAINLOOP_EXIT_ERROR));
        EXPECT_EQ(c.missed ? 1 : 0, rpmsg_missed_pings());
        EXPECT_EQ(c.missed, hasLine(log_.fresh(), "No ping received from remote for 150 ms!"));
        // Whatever is left over goes before the next case.
        rpmsg_set_handler(92, handle_unbuilt);
        freshLoop();
        runUntil([&] { return firmware_.outstanding() == 0; });
        rpmsg_set_handler(92, answerAndAskAgain);
    }
    EXPECT_TRUE(firmware_.problems().empty());
}

TEST_F(RpmsgTest, ReceivePathDoesNotAllocate)
{
    // A plain pair and no fixture thread: nothing else allocates meanwhile.
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair));
    lumivant_priv* priv = makeContext(pair[0]);
    std::vector<uint8_t> ping = link_message(80, true, 3);
    uint8_t answer[16];
    ASSERT_EQ(8, write(pair[1], ping.data(), ping.size()));
    ASSERT_EQ(8, write(pair[1], ping.data(), ping.size()));
    rpmsg_poll_cb(pair[0], priv); // warm up
    // Read directly before and after the second call, with nothing in between that could add to
    // the count. The first call has already made any allocation that happens only once.
    uint64_t before = recorder_testing::allocationCount();
    rpmsg_poll_cb(pair[0], priv);
    EXPECT_EQ(before, recorder_testing::allocationCount());
    // The buffer holds 16 bytes, so an answer longer than the 8-byte header would show in the
    // result.
    EXPECT_EQ(8, read(pair[1], answer, sizeof answer));
    EXPECT_EQ(8, read(pair[1], answer, sizeof answer));
    EXPECT_EQ(0xa0, answer[0]);
    freeContext(priv);
    close(pair[1]);
}
