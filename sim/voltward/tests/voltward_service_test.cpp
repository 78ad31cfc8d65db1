/*
 * Drives the power service over its real IPC channels below a temporary root and checks the log,
 * the backend and the replies. Most tests share a fixture with an in-memory backend; others use
 * the chip model's store or run the built program as a child process. Requests are handled on the
 * service's thread, so a test waits for a log line or a reply before it looks at results. A
 * ReplyListener has to exist before the request is sent, because the service dials the reply
 * channel once per message and drops the message when nobody listens.
 */
#include "libs_test_support.h"
#include "powermcu_power.h"
#include "voltward_service.h"
#include "vqe_common/bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <nng/nng.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vqe_common;
using vqe_testing::TestRoot;
using vqe_testing::waitUntil;

namespace {

// Upper limit for things that should happen, so a passing test rarely comes near it. Checks for
// silence use short timeouts instead, because they always wait them out.
constexpr int kWaitMs = 10000;

// The tools' side of the reply channel.
class ReplyListener {
public:
    ReplyListener() : socket_(openListenSocket(kCliChannel, ListenAccess::Open)) {}
    ~ReplyListener() { nng_close(socket_); }

    // The next envelope, or false when none came in time.
    bool receive(VqeBaseMsg& envelope, int timeout_ms)
    {
        // Set anew on each call, so one listener can wait long for a reply and only briefly for
        // silence.
        nng_socket_set_ms(socket_, NNG_OPT_RECVTIMEO, timeout_ms);
        char* body = nullptr;
        size_t size = 0;
        if (nng_recv(socket_, &body, &size, NNG_FLAG_ALLOC) != 0)
            return false;
        // A true result says only that a frame arrived; tests that care about its id or contents
        // check them afterwards.
        decodeFrame(body, size, envelope);
        nng_free(body, size);
        return true;
    }

private:
    nng_socket socket_;
};

// The message id is left at its default, which the log shows as RPC_COMMUNICATION.
VqeRpcMsg request(RpcCommands cmd, bool response)
{
    VqeRpcMsg message;
    message.set_appid(APPID_CLI);
    message.set_cmd(cmd);
    message.set_response_req(response);
    return message;
}

class VoltwardServiceTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body. After success the channel is already
    // open, so a test may send at once.
    void SetUp() override { ASSERT_EQ(service.start(), 0); }

    // The order of these members matters: the service is built from the root and the backend, and
    // is destroyed, with its thread joined, before either of them.
    TestRoot root;
    std::shared_ptr<sim::FixedPower> power = std::make_shared<sim::FixedPower>();
    sim::VoltwardService service{root.path(), power};
};

TEST_F(VoltwardServiceTest, LogsSystemAndRpcMessagesOneLineEach)
{
    VqeSystemMsg shutdown;
    shutdown.set_cmd(SYS_CMD_SHUTDOWN);
    shutdown.set_appid(APPID_VIDEO);
    ASSERT_EQ(sendSystemMessage(shutdown), 0);
    // Waiting here fixes the order of the two lines. Two messages sent without a pause come from
    // separate publishers and could arrive swapped.
    ASSERT_TRUE(service.waitForLines(1, kWaitMs));

    VqeRpcMsg fan = request(RPC_CMD_SET_FAN, false);
    fan.set_vint(50);
    // A quote, a newline and a control byte cover three escape paths: the log must show them as
    // \", \n and \x01 and stay on one line.
    fan.set_vstr("a\"b\n\x01");
    ASSERT_EQ(sendRpcMessage(fan, kSystemChannel), 0);
    ASSERT_TRUE(service.waitForLines(2, kWaitMs));

    const std::vector<std::string> expected{
        "SYS cmd=SYS_CMD_SHUTDOWN appid=APPID_VIDEO value=0 name=\"\"",
        "RPC id=RPC_COMMUNICATION cmd=RPC_CMD_SET_FAN appid=APPID_CLI response_req=0 vint=50 vfloat=0 "
        "vstr=\"a\\\"b\\n\\x01\"",
    };
    EXPECT_EQ(service.lines(), expected);
    EXPECT_EQ(root.readFile("sim/voltward.log"), expected[0] + "\n" + expected[1] + "\n");
    // No further wait is needed, since the backend is changed before the line is written.
    EXPECT_EQ(power->values().fan, 50);
}

TEST_F(VoltwardServiceTest, SetRequestsChangeTheBackendWithoutAnswer)
{
    ReplyListener replies;
    VqeRpcMsg temp = request(RPC_CMD_SET_TEMP, false);
    temp.set_vfloat(45.1f);
    ASSERT_EQ(sendRpcMessage(temp, kSystemChannel), 0);
    ASSERT_EQ(sendRpcMessage(request(RPC_CMD_CLEAR_BL_ERRORS, false), kSystemChannel), 0);
    ASSERT_EQ(sendRpcMessage(request(RPC_CMD_DISABLE_WD, false), kSystemChannel), 0);
    ASSERT_TRUE(service.waitForLines(3, kWaitMs));
    // Separate publishers may arrive in any order.
    const auto lines = service.lines();
    // 45.1f widened to double is about 45.0999985, which the log's six significant digits turn
    // back into 45.1. The spaces around the text make it match the whole field.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find(" vfloat=45.1 ") != std::string::npos; }),
              1);
    const auto values = power->values();
    EXPECT_FLOAT_EQ(values.temperature, 45.1f);
    EXPECT_EQ(values.error_log, "");
    EXPECT_FALSE(values.watchdog);
    VqeBaseMsg envelope;
    // None of the three requests asked for a response, so the full 300 ms must pass without a
    // message.
    EXPECT_FALSE(replies.receive(envelope, 300));
}

TEST_F(VoltwardServiceTest, AnswersEachGetWithItsCmdAndValue)
{
    struct Case {
        RpcCommands cmd;
        std::string vstr;
        int vint;
    };
    // The expected values are the defaults of FixedPower. A field the answer leaves unset reads as
    // "" or 0, so each case also checks that the other field was not filled.
    const Case cases[] = {
        {RPC_CMD_GET_BL_VERSION, "1.4.2\n", 0},
        {RPC_CMD_GET_BL_ERRORS, "E03 fan stalled\nE07 undervoltage 11.2V\n", 0},
        {RPC_CMD_GET_VOLT, "", 12040},
        {RPC_CMD_GET_FAN, "", 35},
    };
    ReplyListener replies;
    for (const Case& c : cases) {
        SCOPED_TRACE(RpcCommands_Name(c.cmd));
        ASSERT_EQ(sendRpcMessage(request(c.cmd, true), kSystemChannel), 0);
        VqeBaseMsg envelope;
        ASSERT_TRUE(replies.receive(envelope, kWaitMs));
        ASSERT_EQ(envelope.id(), BASE_MSG_RPC_CMD);
        VqeRpcMsg reply;
        ASSERT_TRUE(envelope.msg().UnpackTo(&reply));
        EXPECT_EQ(reply.cmd(), c.cmd);
        EXPECT_EQ(reply.appid(), APPID_VOLTWARD);
        EXPECT_EQ(reply.vstr(), c.vstr);
        EXPECT_EQ(reply.vint(), c.vint);
    }
}

TEST_F(VoltwardServiceTest, SilentServiceLogsButDoesNotAnswer)
{
    sim::VoltwardSwitches switches;
    switches.silent = true;
    service.setSwitches(switches);
    ReplyListener replies;
    ASSERT_EQ(sendRpcMessage(request(RPC_CMD_GET_FAN, true), kSystemChannel), 0);
    // The line proves that the request arrived, so the silence checked next comes from the switch
    // and not from a lost message.
    ASSERT_TRUE(service.waitForLines(1, kWaitMs));
    VqeBaseMsg envelope;
    EXPECT_FALSE(replies.receive(envelope, 500));
}

TEST_F(VoltwardServiceTest, OtherMessageComesBeforeTheAnswer)
{
    sim::VoltwardSwitches switches;
    switches.other_first = true;
    service.setSwitches(switches);
    ReplyListener replies;
    ASSERT_EQ(sendRpcMessage(request(RPC_CMD_GET_VOLT, true), kSystemChannel), 0);
    VqeBaseMsg first, second;
    ASSERT_TRUE(replies.receive(first, kWaitMs));
    ASSERT_TRUE(replies.receive(second, kWaitMs));
    EXPECT_EQ(first.id(), BASE_MSG_SYS_CMD);
    EXPECT_EQ(second.id(), BASE_MSG_RPC_CMD);
}

TEST_F(VoltwardServiceTest, LateAnswerWaitsItsPause)
{
    sim::VoltwardSwitches switches;
    switches.late_ms = 400;
    service.setSwitches(switches);
    ReplyListener replies;
    // Taken before sending, so the measured time includes the whole pause. Only the lower bound is
    // checked, as a busy machine may add any delay.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(sendRpcMessage(request(RPC_CMD_GET_FAN, true), kSystemChannel), 0);
    VqeBaseMsg envelope;
    ASSERT_TRUE(replies.receive(envelope, kWaitMs));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(400));
}

TEST_F(VoltwardServiceTest, DeafServiceStopsListening)
{
    sim::VoltwardSwitches switches;
    switches.deaf = true;
    service.setSwitches(switches);
    // The service thread sees the switch only on its next pass, which can take a whole receive
    // timeout, so the test has to poll.
    ASSERT_TRUE(waitUntil([&] { return !service.listening(); }, kWaitMs));
    // With the socket closed there is nobody to connect to, and the sender gets -1 instead of
    // losing the message silently.
    EXPECT_EQ(sendRpcMessage(request(RPC_CMD_DISABLE_WD, false), kSystemChannel), -1);
    service.setSwitches({});
    ASSERT_TRUE(waitUntil([&] { return service.listening(); }, kWaitMs));
    EXPECT_EQ(sendRpcMessage(request(RPC_CMD_DISABLE_WD, false), kSystemChannel), 0);
}

TEST(VoltwardOnThePowerMicrocontroller, AnswersAndChangesComeFromTheChip)
{
    TestRoot root;
    // This store and the one inside PowerMcuPower are separate objects that meet through the same
    // root. The test can therefore act as the chip while the service runs.
    sim::PowerMcuStore chip(root.path());
    sim::PowerMcuState initial;
    initial.fan = 20;
    initial.voltage_mv = 11870;
    chip.create(initial);
    sim::VoltwardService service(root.path(), std::make_shared<sim::PowerMcuPower>(root.path()));
    ASSERT_EQ(service.start(), 0);
    ReplyListener replies;
    auto ask = [&](RpcCommands cmd, VqeRpcMsg& reply, int timeout_ms) {
        // A failed send, a timeout and an answer of another type all give false.
        if (sendRpcMessage(request(cmd, true), kSystemChannel) != 0)
            return false;
        VqeBaseMsg envelope;
        return replies.receive(envelope, timeout_ms) && envelope.msg().UnpackTo(&reply);
    };
    VqeRpcMsg reply;
    ASSERT_TRUE(ask(RPC_CMD_GET_VOLT, reply, kWaitMs));
    EXPECT_EQ(reply.vint(), 11870);

    VqeRpcMsg fan = request(RPC_CMD_SET_FAN, false);
    fan.set_vint(80);
    ASSERT_EQ(sendRpcMessage(fan, kSystemChannel), 0);
    ASSERT_TRUE(service.waitForLines(2, kWaitMs));
    EXPECT_EQ(chip.read().fan, 80);

    // In its boot loader the chip answers nothing and takes no command.
    chip.modify([](sim::PowerMcuState& s) { s.boot_loader = true; });
    EXPECT_FALSE(ask(RPC_CMD_GET_FAN, reply, 500));
    ASSERT_EQ(sendRpcMessage(request(RPC_CMD_DISABLE_WD, false), kSystemChannel), 0);
    // Lines three and four are the unanswered fan request and this command. Both were received and
    // logged, so the watchdog stayed on because the boot loader state blocked the change.
    ASSERT_TRUE(service.waitForLines(4, kWaitMs));
    EXPECT_TRUE(chip.read().watchdog);
}

TEST(SwitchWords, ParsedFromText)
{
    // Words may be split by newlines or spaces, and the unknown "bogus" must not disturb the
    // others.
    const sim::VoltwardSwitches s = sim::parseSwitches("silent\nlate=250 other-first deaf bogus");
    EXPECT_TRUE(s.silent);
    EXPECT_EQ(s.late_ms, 250);
    EXPECT_TRUE(s.other_first);
    EXPECT_TRUE(s.deaf);
    const sim::VoltwardSwitches none = sim::parseSwitches("");
    EXPECT_FALSE(none.silent || none.other_first || none.deaf || none.late_ms);
}

TEST(VoltwardProgram, ServesARootUntilTerminatedAndReadsItsSwitchFile)
{
    TestRoot root;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(SIM_VOLTWARD_PROGRAM, SIM_VOLTWARD_PROGRAM, "--root", root.path().c_str(), "--fan", "77", nullptr);
        // Reached only when exec fails. _exit leaves without running the exit handlers inherited
        // from the test process, and the parent sees code 127.
        _exit(127);
    }
    // No start() call returns in this process to say that the service is ready, so the test waits
    // until the socket accepts connections.
    ASSERT_TRUE(vqe_testing::waitForUnixListener(root.file("tmp/channel_sys.ipc"), kWaitMs));
    {
        ReplyListener replies;
        ASSERT_EQ(sendRpcMessage(request(RPC_CMD_GET_FAN, true), kSystemChannel), 0);
        VqeBaseMsg envelope;
        ASSERT_TRUE(replies.receive(envelope, kWaitMs));
        VqeRpcMsg reply;
        ASSERT_TRUE(envelope.msg().UnpackTo(&reply));
        EXPECT_EQ(reply.vint(), 77);

        root.writeFile("sim/voltward.switches", "silent\n");
        // The file is read when the next request comes.
        ASSERT_EQ(sendRpcMessage(request(RPC_CMD_GET_FAN, true), kSystemChannel), 0);
        EXPECT_FALSE(replies.receive(envelope, 500));
    }
    // The first log line has no newline before it, so "\nRPC" is found only once the second
    // request has been logged too.
    EXPECT_TRUE(waitUntil([&] { return root.readFile("sim/voltward.log").find("\nRPC") != std::string::npos; }, kWaitMs));
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A process killed by SIGTERM would not count as exited; this and code 0 show that the program
    // caught the signal and shut down in order.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
