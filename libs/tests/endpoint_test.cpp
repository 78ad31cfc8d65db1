/*
 * Exercises the message channel between processes from both ends: sending system, RPC and error
 * messages, and receiving them through a CommHandler. A payload is packed into an envelope,
 * encoded as a frame, sent over a socket under the test's own root, and handed by the receiving
 * side to the callback that fits its id and type. Failures are observed through log lines and
 * calls of the error hook. A listener has to be up before anything is sent, so most tests wait for
 * its socket first, and they stop the handler before reading what its thread collected.
 */
#include "libs_test_support.h"
#include "vqe_common/bus.h"
#include "vqe_common/camera_root.h"
#include "vqe_common/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nng/protocol/pubsub0/pub.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vqe_common;
using vqe_testing::HookRecorder;
using vqe_testing::LogCapture;
using vqe_testing::NngCat;
using vqe_testing::TestRoot;
using vqe_testing::waitUntil;

namespace {

// An upper limit for slow machines, not a fixed delay: a wait ends as soon as its condition holds.
constexpr int kWaitMs = 10000;

class EndpointTest : public ::testing::Test {
protected:
    // The hook and the log level are process-wide, so a test that changes them would otherwise
    // affect the next one.
    void TearDown() override
    {
        setErrorHook(nullptr);
        setLogLevel(LOG_LEVEL_INFO);
    }

    // The same channel in two forms: the socket's file path, for waiting, stat and chmod, and
    // below it the address that is dialled or listened on.
    std::string errorSocket() const { return root.file("tmp/channel_err.ipc"); }
    std::string rootedError() const { return rootedAddress(kErrorChannel); }

    // Builds a frame by hand, with the id and the payload chosen independently, so a test can pair
    // an id with the wrong payload type. PackFrom stores the type's name next to the data, which
    // is how a mismatch can be noticed.
    static std::string frameOf(BaseMsgId id, const google::protobuf::Message& payload)
    {
        VqeBaseMsg envelope;
        envelope.set_id(id);
        envelope.set_timestamp(1);
        envelope.mutable_msg()->PackFrom(payload);
        return encodeFrame(envelope);
    }

    static VqeErrorEventMsg event(uint32_t error_id, const std::string& text = "")
    {
        VqeErrorEventMsg e;
        e.set_appid(APPID_VIDEO);
        e.set_event(ERROR_EVENT_SYSTEM);
        e.set_errorid(error_id);
        e.set_errorstr(text);
        return e;
    }

    // Declared before the log capture, which is built from it and has to be destroyed first.
    TestRoot root;
    LogCapture log{root};
};

bool startsWith(const std::string& text, const std::string& prefix)
{
    // A text shorter than the prefix compares as unequal, so no length check is needed.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Collects what a CommHandler's callbacks receive.
struct Received {
    // Callbacks of a started handler run on its thread while the test polls the counts, so both
    // sides take this lock.
    std::mutex mutex;
    std::vector<VqeSystemMsg> system;
    std::vector<VqeRpcMsg> rpc;
    std::vector<VqeErrorEventMsg> events;
    // Gets one entry per message of whatever kind, in order of arrival. Its size is therefore the
    // total over the three lists.
    std::vector<std::chrono::steady_clock::time_point> times;

    // The callbacks keep a pointer to this object, so it has to stay alive until the handler is
    // stopped. The tests attach before starting the handler, so no message finds the callbacks
    // half set.
    void attach(CommHandler& handler)
    {
        handler.systemCallback = [this](VqeSystemMsg& m) { add(system, m); };
        handler.rpcCallback = [this](VqeRpcMsg& m) { add(rpc, m); };
        handler.errorEventCallback = [this](VqeErrorEventMsg& m) { add(events, m); };
    }
    template <typename T> void add(std::vector<T>& list, T& message)
    {
        // The message and its time are added under one lock, so a reader sees both or neither.
        std::lock_guard<std::mutex> lock(mutex);
        list.push_back(message);
        times.push_back(std::chrono::steady_clock::now());
    }
    size_t eventCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events.size();
    }
    size_t total()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return times.size();
    }
};

} // namespace

TEST_F(EndpointTest, ErrorEventReachesAnOutsideListener)
{
    NngCat listener(root);
    listener.start({"--sub", "--listen", rootedError(), "--raw", "--count", "1", "--recv-timeout", "10"});
    // The sender dials and fails at once when nobody listens, so the socket has to be ready first.
    ASSERT_TRUE(vqe_testing::waitForUnixListener(errorSocket(), kWaitMs));

    const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    // The "SEND MSG" line checked at the end is written at debug level only.
    setLogLevel(LOG_LEVEL_DBG);
    ASSERT_EQ(sendErrorEvent(event(12, "fw restart")), 0);
    const int status = listener.wait(kWaitMs);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const std::string frame = listener.output();
    ASSERT_FALSE(frame.empty());
    EXPECT_EQ(frame.back(), '\0');
    // The first zero byte is also the last byte: the frame is the serialised envelope plus one
    // terminator, which is cut off before parsing.
    EXPECT_EQ(frame.find('\0'), frame.size() - 1);
    VqeBaseMsg envelope;
    ASSERT_TRUE(envelope.ParseFromString(frame.substr(0, frame.size() - 1)));
    EXPECT_EQ(envelope.id(), BASE_MSG_REPORT_ERROR_EVENT);
    EXPECT_GE(envelope.timestamp(), before);
    // The timestamp is in milliseconds of the system clock. The minute of slack allows for a slow
    // machine.
    EXPECT_LE(envelope.timestamp(), before + 60000);
    VqeErrorEventMsg back;
    ASSERT_TRUE(envelope.msg().UnpackTo(&back));
    // Protobuf messages have no equality operator, so their serialised bytes are compared.
    EXPECT_EQ(back.SerializeAsString(), event(12, "fw restart").SerializeAsString());

    // The debug line shows the envelope; protobuf's text form itself is not pinned.
    const auto texts = log.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(startsWith(texts[0], "SEND MSG: ")) << texts[0];
    EXPECT_NE(texts[0].find(std::to_string(envelope.timestamp())), std::string::npos) << texts[0];
}

TEST_F(EndpointTest, NoListenerFailsWithOneLineAndOneHookCall)
{
    HookRecorder hook;
    EXPECT_EQ(sendErrorEvent(event(1)), -1);
    const auto texts = log.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(startsWith(texts[0], "cmd (id:3) handler exception caught: nng_dial: ")) << texts[0];
    // One failed send means one log line and one hook call. The id in the line names the message
    // kind: 3 for an error event, 1 for a system message, 2 for an RPC.
    ASSERT_EQ(hook.count(), 1u);
    EXPECT_EQ(hook.calls()[0].function, "sendMessage");

    VqeSystemMsg shutdown;
    shutdown.set_cmd(SYS_CMD_SHUTDOWN);
    EXPECT_EQ(sendSystemMessage(shutdown), -1);
    EXPECT_TRUE(startsWith(log.texts().back(), "cmd (id:1) handler exception caught: nng_dial: "));
    EXPECT_EQ(sendRpcMessage(VqeRpcMsg(), kVideoChannel), -1);
    EXPECT_TRUE(startsWith(log.texts().back(), "cmd (id:2) handler exception caught: nng_dial: "));
    EXPECT_EQ(hook.count(), 3u);
}

TEST_F(EndpointTest, TooLongSocketPathIsAnOrdinaryFailure)
{
    HookRecorder hook;
    // The path alone is 129 characters before the root is added, more than a Unix socket address
    // can hold (108 bytes on Linux).
    const std::string address = "ipc:///tmp/" + std::string(120, 'a') + ".ipc";
    EXPECT_EQ(sendRpcMessage(VqeRpcMsg(), address.c_str()), -1);
    ASSERT_EQ(log.texts().size(), 1u);
    EXPECT_TRUE(startsWith(log.texts()[0], "cmd (id:2) handler exception caught: nng_dial: ")) << log.texts()[0];

    CommHandler handler;
    // Starting succeeds because listening happens later on the handler's thread. The failure then
    // shows up as the second hook call, after the one from the send.
    ASSERT_EQ(handler.startCommHandler(address), 0);
    ASSERT_TRUE(waitUntil([&] { return hook.count() == 2; }, kWaitMs));
    handler.stopCommHandler();
    // Third line: the failed send and the handler's start line come before it.
    EXPECT_TRUE(startsWith(log.texts()[2], "cmd handler exception caught: nng_listen: ")) << log.texts()[2];
}

TEST_F(EndpointTest, PublishingHookThatFailsIsNotReentered)
{
    int results = 0;
    // The hook itself sends an event, and with no listener that send fails and is reported in
    // turn. Without a guard against re-entry this would recurse without end.
    HookRecorder hook([&](const char* function, unsigned long line) {
        results += sendErrorEvent(event(0, std::string(function) + ":" + std::to_string(line)));
    });
    reportError("first failure\n");
    // The inner failure is logged but does not call the hook again, so the count stays 1, and
    // results holds the -1 of a single send.
    EXPECT_EQ(hook.count(), 1u);
    EXPECT_EQ(results, -1);
    auto texts = log.texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "first failure");
    EXPECT_TRUE(startsWith(texts[1], "cmd (id:3) handler exception caught: nng_dial: "));

    // Here the hook runs before the message is logged, so the dial failure comes first in the log.
    // With reportError above the order is the other way round.
    EXPECT_EQ(logErrno("someHandler", 77, -5, "second failure\n"), -5);
    // errno takes the value exactly as passed, sign included, even though the hook's failing send
    // ran in between.
    EXPECT_EQ(errno, -5);
    EXPECT_EQ(hook.count(), 2u);
    texts = log.texts();
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_TRUE(startsWith(texts[2], "cmd (id:3) handler exception caught: nng_dial: "));
    EXPECT_EQ(texts[3], "second failure");
}

TEST_F(EndpointTest, PublishingHookReachesTheErrorChannel)
{
    // The display daemon's side: a listener on the error channel.
    CommHandler display;
    Received received;
    received.attach(display);
    ASSERT_EQ(display.startCommHandler(kErrorChannel), 0);
    ASSERT_TRUE(vqe_testing::waitForUnixListener(errorSocket(), kWaitMs));

    // Turns each report into an event whose text is function and line, here "videobuf_start:321".
    HookRecorder hook([](const char* function, unsigned long line) {
        VqeErrorEventMsg e;
        e.set_appid(APPID_VIDEO);
        e.set_event(ERROR_EVENT_LOG);
        e.set_errorstr(std::string(function) + ":" + std::to_string(line));
        sendErrorEvent(e);
    });
    EXPECT_EQ(logErrno("videobuf_start", 321, -16, "busy\n"), -16);
    ASSERT_TRUE(waitUntil([&] { return received.eventCount() == 1; }, kWaitMs));
    // Stopping ends the thread that fills the lists, so they can be read below without the lock.
    display.stopCommHandler();
    EXPECT_EQ(received.events[0].errorstr(), "videobuf_start:321");
    EXPECT_EQ(received.events[0].event(), ERROR_EVENT_LOG);
}

TEST_F(EndpointTest, BurstOfEventsAllArrive)
{
    constexpr int kEvents = 100;
    NngCat listener(root);
    listener.start({"--sub", "--listen", rootedError(), "--quoted", "--count", std::to_string(kEvents),
                    "--recv-timeout", "10"});
    ASSERT_TRUE(vqe_testing::waitForUnixListener(errorSocket(), kWaitMs));
    for (int i = 0; i < kEvents; ++i)
        ASSERT_EQ(sendErrorEvent(event(static_cast<uint32_t>(i + 1))), 0);
    const int status = listener.wait(kWaitMs);
    const std::string output = listener.output();
    // With --quoted each message is printed on a line of its own, so the newlines count the
    // messages. The listener ends at the hundredth, or by its timeout if one is lost.
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), kEvents);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(EndpointTest, OutsidePublisherDrivesTheCallbacks)
{
    CommHandler handler;
    Received received;
    received.attach(handler);
    ASSERT_EQ(handler.startCommHandler(kErrorChannel), 0);
    ASSERT_TRUE(vqe_testing::waitForUnixListener(errorSocket(), kWaitMs));

    VqeRpcMsg request;
    request.set_appid(APPID_CLI);
    request.set_cmd(RPC_CMD_GET_SYS_ERRORS);
    request.set_response_req(true);
    const std::string frame_file = root.writeFile("tmp/frame.bin", frameOf(BASE_MSG_RPC_CMD, request));

    // Repeated until one arrives: a publisher drops what it sends before its
    // pipe is up.
    NngCat publisher(root);
    // Sends the same frame once a second, up to ten times.
    publisher.start({"--pub", "--dial", rootedError(), "--file", frame_file, "--interval", "1", "--count",
                     "10"});
    ASSERT_TRUE(waitUntil([&] { return received.total() > 0; }, kWaitMs));
    publisher.kill();
    handler.stopCommHandler();

    std::lock_guard<std::mutex> lock(received.mutex);
    // Only the first request is compared, because several copies may have arrived before the
    // publisher was killed.
    ASSERT_FALSE(received.rpc.empty());
    EXPECT_TRUE(received.system.empty());
    EXPECT_TRUE(received.events.empty());
    EXPECT_EQ(received.rpc[0].SerializeAsString(), request.SerializeAsString());
}

TEST_F(EndpointTest, DispatchFollowsIdAndPayloadType)
{
    VqeSystemMsg system;
    system.set_cmd(SYS_CMD_REBOOT);
    VqeRpcMsg rpc;
    rpc.set_cmd(RPC_CMD_GET_FAN);
    VqeErrorEventMsg error = event(14);

    struct Case {
        const char* name;
        std::string frame;
        bool with_callbacks;
        size_t system, rpc, events;
        bool unknown;
    };
    // A wrong payload under id 1 or 2 is dropped silently, while under id 3 it counts as unknown,
    // like an id outside 1 to 3. A missing callback is not an error. An empty frame and a lone
    // zero byte are reported just as id 0 is.
    const Case cases[] = {
        {"system", frameOf(BASE_MSG_SYS_CMD, system), true, 1, 0, 0, false},
        {"system without callback", frameOf(BASE_MSG_SYS_CMD, system), false, 0, 0, 0, false},
        {"rpc under id 1", frameOf(BASE_MSG_SYS_CMD, rpc), true, 0, 0, 0, false},
        {"rpc", frameOf(BASE_MSG_RPC_CMD, rpc), true, 0, 1, 0, false},
        {"event under id 2", frameOf(BASE_MSG_RPC_CMD, error), true, 0, 0, 0, false},
        {"event", frameOf(BASE_MSG_REPORT_ERROR_EVENT, error), true, 0, 0, 1, false},
        {"event without callback", frameOf(BASE_MSG_REPORT_ERROR_EVENT, error), false, 0, 0, 0, false},
        {"system under id 3", frameOf(BASE_MSG_REPORT_ERROR_EVENT, system), true, 0, 0, 0, true},
        {"id 0", frameOf(BASE_MSG_UNSPECIFIED, system), true, 0, 0, 0, true},
        {"id 9", frameOf(static_cast<BaseMsgId>(9), system), true, 0, 0, 0, true},
        {"empty frame", std::string(), true, 0, 0, 0, true},
        {"only the zero byte", std::string(1, '\0'), true, 0, 0, 0, true},
    };
    for (const auto& c : cases) {
        // Each case has its own root, log and hook recorder, so its counts start from zero.
        TestRoot case_root;
        LogCapture case_log(case_root);
        HookRecorder hook;
        CommHandler handler;
        Received received;
        if (c.with_callbacks)
            received.attach(handler);
        // Called directly, without socket or thread, so the results are complete when it returns.
        handler.handleMsg(c.frame);
        EXPECT_EQ(received.system.size(), c.system) << c.name;
        EXPECT_EQ(received.rpc.size(), c.rpc) << c.name;
        EXPECT_EQ(received.events.size(), c.events) << c.name;
        const auto expected_lines = c.unknown ? std::vector<std::string>{"received unknown BASE_MSG"}
                                              : std::vector<std::string>{};
        EXPECT_EQ(case_log.texts(), expected_lines) << c.name;
        EXPECT_EQ(hook.count(), c.unknown ? 1u : 0u) << c.name;
        // Looks at the call only if there is one. The count check above does not end the test, and
        // calls()[0] on an empty list would be out of bounds.
        if (c.unknown && hook.count() == 1) {
            EXPECT_EQ(hook.calls()[0].function, "handleMsg");
        }
    }
    // What arrives is what was sent.
    CommHandler handler;
    Received received;
    received.attach(handler);
    handler.handleMsg(frameOf(BASE_MSG_SYS_CMD, system));
    ASSERT_EQ(received.system.size(), 1u);
    EXPECT_EQ(received.system[0].cmd(), SYS_CMD_REBOOT);
}

TEST_F(EndpointTest, ThrowingCallbackIsCaughtAndReported)
{
    HookRecorder hook;
    CommHandler handler;
    handler.errorEventCallback = [](VqeErrorEventMsg&) { throw std::runtime_error("boom"); };
    // The exception must not leave handleMsg, or it would end the test here. On the handler's
    // thread it would end the process.
    handler.handleMsg(frameOf(BASE_MSG_REPORT_ERROR_EVENT, event(3)));
    EXPECT_EQ(log.texts(), std::vector<std::string>{"uncaught exception in command handler"});
    ASSERT_EQ(hook.count(), 1u);
    EXPECT_EQ(hook.calls()[0].function, "handleMsg");
}

TEST_F(EndpointTest, FramesArrivingTogetherAreHandledWithoutThePause)
{
    CommHandler handler;
    Received received;
    received.attach(handler);
    ASSERT_EQ(handler.startCommHandler(kErrorChannel), 0);
    ASSERT_TRUE(vqe_testing::waitForUnixListener(errorSocket(), kWaitMs));

    nng_socket publisher;
    ASSERT_EQ(nng_pub0_open(&publisher), 0);
    // Without flags the dial blocks until the connection is made, and reports failure through its
    // return value.
    ASSERT_EQ(nng_dial(publisher, rootedError().c_str(), nullptr, 0), 0);
    // Until the listener's side of the pipe is up, frames may be dropped:
    // repeat a probe until one arrives, then send the burst.
    const std::string probe = frameOf(BASE_MSG_RPC_CMD, VqeRpcMsg());
    ASSERT_TRUE(waitUntil(
        [&] {
            // Without the alloc flag nng copies the data, so the buffer stays the caller's and the
            // const_cast changes nothing in it.
            nng_send(publisher, const_cast<char*>(probe.data()), probe.size(), 0);
            return received.total() > 0;
        },
        kWaitMs));
    // Let the loop fall idle, so that the burst lands during its pause.
    ASSERT_TRUE(waitUntil([&] { return false; }, 250) == false);
    // The probes are RPC messages and do not show up in this count, but they do have entries in
    // received.times.
    const size_t before = received.eventCount();
    // Five at once: a loop that paused between them would spread them over
    // at least 400 ms, far more than a busy machine delays a thread.
    constexpr uint32_t kBurst = 5;
    for (uint32_t id = 1; id <= kBurst; ++id) {
        const std::string frame = frameOf(BASE_MSG_REPORT_ERROR_EVENT, event(id));
        ASSERT_EQ(nng_send(publisher, const_cast<char*>(frame.data()), frame.size(), 0), 0);
    }
    ASSERT_TRUE(waitUntil([&] { return received.eventCount() == before + kBurst; }, kWaitMs));
    nng_close(publisher);
    handler.stopCommHandler();

    std::lock_guard<std::mutex> lock(received.mutex);
    // Takes the last five times, because the probes come before them. With 3 probes and 5 events
    // the list has 8 entries, and the burst starts at index 3.
    const auto spread = received.times.back() - received.times[received.times.size() - kBurst];
    // The limit lies well below the 400 ms that four pauses would add up to, and leaves room for
    // scheduling delays.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(spread).count(), 250);
    for (uint32_t id = 1; id <= kBurst; ++id)
        EXPECT_EQ(received.events[before + id - 1].errorid(), id);
}

TEST_F(EndpointTest, StartStopLogsBothLinesAndFreesTheAddress)
{
    {
        CommHandler handler;
        ASSERT_EQ(handler.startCommHandler(kErrorChannel), 0);
        // A second start while running is refused with -1 and adds no log line. The second stop
        // below does nothing either, so just two lines are expected.
        EXPECT_EQ(handler.startCommHandler(kErrorChannel), -1);
        handler.stopCommHandler();
        handler.stopCommHandler();
    }
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"CommHandler Thread started", "CommHandler Thread stopped"}));

    // Nobody listens any more, and the address can be taken again.
    HookRecorder hook;
    EXPECT_EQ(sendErrorEvent(event(1)), -1);
    CommHandler again;
    ASSERT_EQ(again.startCommHandler(kErrorChannel), 0);
    ASSERT_TRUE(vqe_testing::waitForUnixListener(errorSocket(), kWaitMs));
    EXPECT_EQ(sendErrorEvent(event(2)), 0);
    again.stopCommHandler();
    // The one call comes from the send while nobody listened. The restart and the second send
    // added none.
    EXPECT_EQ(hook.count(), 1u);

    // Destroying a running endpoint stops it.
    {
        CommHandler running;
        ASSERT_EQ(running.startCommHandler(kErrorChannel), 0);
    }
    const auto texts = log.texts();
    // No stop was called in the block above, so this line comes from the destructor.
    EXPECT_EQ(texts.back(), "CommHandler Thread stopped");
}

TEST_F(EndpointTest, SecondListenerOnAUsedAddressReportsAndStillStops)
{
    CommHandler first;
    ASSERT_EQ(first.startCommHandler(kErrorChannel), 0);
    ASSERT_TRUE(vqe_testing::waitForUnixListener(errorSocket(), kWaitMs));

    HookRecorder hook;
    CommHandler second;
    // Returns 0 although the address is taken, as the listen fails only later, on the second
    // handler's thread.
    ASSERT_EQ(second.startCommHandler(kErrorChannel), 0);
    ASSERT_TRUE(waitUntil([&] { return hook.count() == 1; }, kWaitMs));
    // Has to return even though this handler's listen failed.
    second.stopCommHandler();
    // The report comes from inside a lambda, whose function name is "operator()".
    EXPECT_EQ(hook.calls()[0].function, "operator()");

    bool found = false;
    // Two handlers write to this log, so the line is searched for instead of expected at a fixed
    // place.
    for (const auto& text : log.texts())
        found = found || startsWith(text, "cmd handler exception caught: nng_listen: ");
    EXPECT_TRUE(found) << log.raw();

    // The first one still serves.
    Received received;
    EXPECT_EQ(sendErrorEvent(event(5)), 0);
    first.stopCommHandler();
    // Still only the failed listen: the send to the first handler succeeded without a report.
    EXPECT_EQ(hook.count(), 1u);
}

// Listeners of the library accept only root and their own user: the socket
// file is 0600, and a peer that still gets through (the file's mode widened)
// is refused by its uid.
TEST_F(EndpointTest, PublishersOfAnotherUserDeliverNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to publish as another user";
    // The other user must reach the frame file and the socket directory.
    chmod(root.path().c_str(), 0755);
    // Both directories need the search bit for others. Without it the dial would fail on the path,
    // before the socket's own mode matters.
    chmod(root.file("tmp").c_str(), 0755);

    CommHandler handler;
    Received received;
    received.attach(handler);
    ASSERT_EQ(handler.startCommHandler(kErrorChannel), 0);
    ASSERT_TRUE(vqe_testing::waitForUnixListener(errorSocket(), kWaitMs));
    struct stat st;
    ASSERT_EQ(stat(errorSocket().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The two ids tell the publishers apart: 666 must not arrive, 1 must.
    const std::string foreign = root.writeFile("tmp/foreign.bin", frameOf(BASE_MSG_REPORT_ERROR_EVENT, event(666)));
    const std::string own = root.writeFile("tmp/own.bin", frameOf(BASE_MSG_REPORT_ERROR_EVENT, event(1)));
    // Changes uid and gid to 65534 and drops the supplementary groups, which could otherwise still
    // grant root's access.
    const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};

    // The file mode alone keeps the other user out: its dial is refused.
    NngCat refused(root);
    refused.start({"--pub", "--dial", rootedError(), "--file", foreign, "--count", "1"}, as_nobody);
    const int status = refused.wait(kWaitMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;

    // With the mode widened the connection is made, and the uid refuses it.
    ASSERT_EQ(chmod(errorSocket().c_str(), 0666), 0);
    NngCat widened(root);
    widened.start({"--pub", "--dial", rootedError(), "--file", foreign, "--interval", "1", "--count", "10"},
                  as_nobody);
    // Waits for the refusal to be logged, which proves that the connection got past the file mode
    // and was turned away by its uid.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& line : log.lines())
                if (line.tag == "WARN" && line.text == "Refused bus peer with uid 65534")
                    return true;
            return false;
        },
        kWaitMs))
        << log.raw();

    // Root's publisher, and one with the listener's own uid, are served.
    NngCat accepted(root);
    // The refused publisher is still running at this point, so the handler has to serve one peer
    // while turning the other away.
    accepted.start({"--pub", "--dial", rootedError(), "--file", own, "--interval", "1", "--count", "10"});
    ASSERT_TRUE(waitUntil([&] { return received.eventCount() > 0; }, kWaitMs));
    widened.kill();
    accepted.kill();
    handler.stopCommHandler();

    std::lock_guard<std::mutex> lock(received.mutex);
    // Several copies of the accepted frame may have arrived, so each event's id is checked instead
    // of their number.
    for (const auto& e : received.events)
        EXPECT_EQ(e.errorid(), 1u);
}

TEST_F(EndpointTest, OpenListenerKeepsTheDefaultFileMode)
{
    CommHandler handler(ListenAccess::Open);
    ASSERT_EQ(handler.startCommHandler(kCliChannel), 0);
    const std::string path = root.file("tmp/channel_cli.ipc");
    ASSERT_TRUE(vqe_testing::waitForUnixListener(path, kWaitMs));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The default mode depends on the process's umask, so the test only requires that it is not
    // the restricted 0600.
    EXPECT_NE(st.st_mode & 0777, 0600u);
    handler.stopCommHandler();
}
