/*
 * Checks the panelmon tool by the frames it publishes, the lines it logs and the status it
 * returns. Most tests call it in process, with a Capture on kErrorChannel standing for the daemon:
 * a plain one only collects frames, one with a callback also replies, mostly through answerGet.
 * The Capture has to exist before the tool runs, because a request nobody listens to fails with 1.
 * The last test starts the built program to see the status a parent process gets.
 */
#include "cli_common.h"
#include "cli_test_support.h"
#include "panelmon_cli.h"
#include "vqe_common/logger.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace vqe_common;
using cli_testing::Capture;
using cli_testing::runInProcess;
using cli_testing::runProgram;
using vqe_testing::LogCapture;
using vqe_testing::TestRoot;

namespace {

constexpr char kTable[] = "01    000042    (001)   A  x\n00    000007    (003)   P  disk\n";

class PanelmonCliTest : public cli_testing::ToolTest {
protected:
    PanelmonCliTest() : ToolTest(cli::panelmonCliMain) {}
};

// The display daemon's side of a get: the request's message back with the table.
void answerGet(const VqeBaseMsg& request, const std::string& table, mode_t* reply_mode = nullptr,
               const std::string& reply_socket = "")
{
    VqeRpcMsg rpc;
    // A clear or an error event asks for no answer and gets none.
    if (request.id() != BASE_MSG_RPC_CMD || !request.msg().UnpackTo(&rpc) || !rpc.response_req())
        return;
    if (reply_mode != nullptr) {
        // Read here, during the callback, because the tool is then still waiting on its reply
        // socket.
        struct stat st = {};
        stat(reply_socket.c_str(), &st);
        *reply_mode = st.st_mode & 0777;
    }
    // The rest of the request is sent back as it came; its cmd has to survive, since the tool
    // accepts an answer only by that.
    rpc.set_appid(APPID_PANELMON);
    rpc.set_vstr(table);
    VqeBaseMsg reply;
    reply.set_id(BASE_MSG_RPC_CMD);
    reply.mutable_msg()->PackFrom(rpc);
    cli_testing::publishReply(reply);
}

// Each case compares the one frame sent with a payload built by hand, then makes sure no second
// one follows.
TEST_F(PanelmonCliTest, EachOptionSetSendsItsOneMessage)
{
    VqeErrorEventMsg system;
    system.set_appid(APPID_CLI);
    system.set_event(ERROR_EVENT_SYSTEM);
    system.set_errorid(42);
    system.set_errorstr("x");
    VqeErrorEventMsg log_event;
    log_event.set_appid(APPID_CLI);
    log_event.set_event(ERROR_EVENT_LOG);
    VqeRpcMsg clear;
    clear.set_appid(APPID_CLI);
    clear.set_cmd(RPC_CMD_CLEAR_SYS_ERRORS);
    // Copied from `clear` to keep the appid; only the command and the reply flag differ.
    VqeRpcMsg get = clear;
    get.set_cmd(RPC_CMD_GET_SYS_ERRORS);
    get.set_response_req(true);

    struct Case {
        std::vector<std::string> args;
        BaseMsgId id;
        const google::protobuf::Message* payload;
        int status;
    };
    // Covers which option wins. An event beats -g or -c wherever it stands, a later -e replaces an
    // earlier one, and an unknown 9 does not undo the 1. Between -g and -c the last counts. The
    // get expects 1 because this Capture stays silent.
    const Case cases[] = {
        {{"-e", "1", "-i", "42", "-s", "x"}, BASE_MSG_REPORT_ERROR_EVENT, &system, 0},
        {{"--event", "0"}, BASE_MSG_REPORT_ERROR_EVENT, &log_event, 0},
        {{"-e", "1", "-g", "--id", "42", "--str", "x"}, BASE_MSG_REPORT_ERROR_EVENT, &system, 0},
        {{"-c", "-e", "2", "-e", "1", "-i", "42", "-s", "x"}, BASE_MSG_REPORT_ERROR_EVENT, &system, 0},
        {{"-e", "1", "-i", "42", "-s", "x", "-e", "9"}, BASE_MSG_REPORT_ERROR_EVENT, &system, 0},
        {{"-g", "-c"}, BASE_MSG_RPC_CMD, &clear, 0},
        {{"--clearerr", "--geterr"}, BASE_MSG_RPC_CMD, &get, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // New for each case, so the frame count starts at zero.
        Capture daemon(kErrorChannel);
        const auto result = run(c.args);
        EXPECT_EQ(result.status, c.status);
        const auto frames = daemon.frames(1);
        ASSERT_EQ(frames.size(), 1u);
        const std::string& frame = frames[0];
        // The first zero byte has to be the last byte, as the receiver stops at the first one.
        EXPECT_EQ(frame.find('\0'), frame.size() - 1);
        VqeBaseMsg envelope;
        // The closing zero byte is not part of the protobuf encoding and is left out.
        ASSERT_TRUE(envelope.ParseFromArray(frame.data(), static_cast<int>(frame.size() - 1)));
        EXPECT_EQ(envelope.id(), c.id);
        // Comparing encoded bytes also catches a field that was set but not expected.
        EXPECT_EQ(envelope.msg().value(), c.payload->SerializeAsString()) << c.payload->ShortDebugString();
        EXPECT_TRUE(daemon.quiet(100));
    }
}

// Event 2 stops right after its own warning. Event 7 is dropped while parsing, so run finds
// nothing chosen and adds the second line.
TEST_F(PanelmonCliTest, WarningsSendNothingAndEndWell)
{
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> logged;
    } cases[] = {
        {{"-e", "2", "-s", "frame lost"}, {"Invalid error event (2)"}},
        {{"-e", "7"}, {"unknown event id", "no valid rpc cmd found."}},
        {{"-v"}, {"no valid rpc cmd found."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Capture daemon(kErrorChannel);
        // Drops what earlier cases logged, so the next call returns this run's lines only.
        log.fresh();
        EXPECT_EQ(run(c.args).status, 0);
        EXPECT_EQ(log.fresh(), c.logged);
        EXPECT_TRUE(daemon.quiet(100));
    }
}

TEST_F(PanelmonCliTest, UsageAndConversionErrors)
{
    // The empty list reaches the usage through argc < 2, the others through the default branch of
    // parse_args; --help is simply an unknown long option.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"-h"}, {"--help"}, {"-e"}, {"-x"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        log.fresh();
        EXPECT_EQ(run(args).status, -1);
        const auto lines = log.fresh();
        // One line per row of print_usage; a different count means a row was added or split.
        ASSERT_EQ(lines.size(), 8u);
        EXPECT_EQ(lines[0], "Welcome to the cli for the panelmon app.");
        EXPECT_EQ(lines[1], "");
        EXPECT_EQ(lines[5], "str      -s  string that represents the error (default=\"none\")");
        EXPECT_EQ(lines[7], "clearerr -c  Clear the system error");
    }
    const struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"-i", "x"}, "exception caught: stoi\n"},
        {{"-e", "one"}, "exception caught: stoi\n"},
    };
    // The exception leaves parse_args before anything is sent. Its text is the what() of
    // libstdc++, which is just the function's name.
    for (const auto& c : cases) {
        Capture daemon(kErrorChannel);
        const auto result = run(c.args);
        EXPECT_EQ(result.status, -1);
        EXPECT_EQ(result.err, c.err);
        EXPECT_TRUE(daemon.quiet(100));
    }
}

TEST_F(PanelmonCliTest, GetPrintsTheTableAsOneInfoLine)
{
    // Written by the capture thread before it publishes the reply, so it is set once run has
    // received the answer.
    mode_t reply_mode = 0;
    const std::string reply_socket = root.file("tmp/channel_cli.ipc");
    Capture daemon(kErrorChannel, [&](const VqeBaseMsg& m) { answerGet(m, kTable, &reply_mode, reply_socket); });
    const auto result = run({"-g"});
    EXPECT_EQ(result.status, 0);
    const std::string raw = log.raw();
    ASSERT_NE(raw.find("INFO: "), std::string::npos);
    // Skips the six characters of "INFO: " to compare the rest of the log byte for byte, including
    // the table's own line breaks.
    EXPECT_EQ(raw.substr(raw.find("INFO: ") + 6), std::string("RPC_CMD_GET_SYS_ERRORS\n") + kTable);
    // The reply channel is for our own daemon only.
    EXPECT_EQ(reply_mode, 0600u);
}

// An empty table is still an answer: the heading is printed and the status is 0.
TEST_F(PanelmonCliTest, EmptyTablePrintsOnlyTheFirstLine)
{
    Capture daemon(kErrorChannel, [](const VqeBaseMsg& m) { answerGet(m, ""); });
    EXPECT_EQ(run({"-g"}).status, 0);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"RPC_CMD_GET_SYS_ERRORS"});
}

TEST_F(PanelmonCliTest, UndeliveredOrUnansweredRequestsFail)
{
    // Nobody listens: the firmware must not hear that the table was cleared.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-c"}, {"-g"}, {"-e", "1", "-i", "3"}}) {
        // No Capture exists yet, so each publish has no receiver.
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_EQ(run(args).status, 1);
    }
    // Now the request is delivered, but nothing replies; the failure comes from the reply wait
    // alone.
    Capture silent(kErrorChannel);
    log.fresh();
    EXPECT_EQ(run({"-g"}).status, 1);
    EXPECT_EQ(log.fresh(), std::vector<std::string>{"no answer from panelmon"});
}

TEST_F(PanelmonCliTest, AnswerOfAnotherKindIsNoAnswer)
{
    // Sends the request back with another cmd: a well-formed rpc answer that print_answer must
    // turn down.
    Capture daemon(kErrorChannel, [](const VqeBaseMsg& m) {
        VqeRpcMsg rpc;
        m.msg().UnpackTo(&rpc);
        rpc.set_cmd(RPC_CMD_GET_FAN);
        VqeBaseMsg reply;
        reply.set_id(BASE_MSG_RPC_CMD);
        reply.mutable_msg()->PackFrom(rpc);
        cli_testing::publishReply(reply);
    });
    log.fresh();
    EXPECT_EQ(run({"-g"}).status, 1);
    EXPECT_EQ(log.fresh(), std::vector<std::string>{"no answer from panelmon"});
}

TEST(PanelmonCliProgram, ExitStatusInTheShell)
{
    TestRoot root;
    // A process keeps only the low eight bits of its status, so the -1 for usage arrives as 255.
    EXPECT_EQ(runProgram(root, PANELMON_CLI, {}).status, 255);
    // Run before the Capture below exists, so the clear is not delivered.
    EXPECT_EQ(runProgram(root, PANELMON_CLI, {"-c"}).status, 1);
    Capture daemon(kErrorChannel, [](const VqeBaseMsg& m) { answerGet(m, kTable); });
    const auto result = runProgram(root, PANELMON_CLI, {"-g"});
    EXPECT_EQ(result.status, 0);
    // Searched for rather than compared whole, since the logger puts its prefix before the text.
    EXPECT_NE(result.out.find(std::string("RPC_CMD_GET_SYS_ERRORS\n") + kTable), std::string::npos);
}

} // namespace
