// dkx-videobuf-app's network console as users meet it: websocket clients on
// its port, the program running under a camera root, and a firmware end that
// answers late, stamping its output with the newest request's tag as the
// firmware does. Each test says which client got which bytes.
#include "in_process_board.h"
#include "libs_test_support.h"
#include "scripted_firmware.h"
#include "ws_test_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using link_testing::WsClient;
using vqe_testing::TestRoot;

namespace {

constexpr uint16_t kLinkOpen = 110;
constexpr uint16_t kWsReply = 89;
constexpr uint16_t kWsRequest = 112;
// Generous: the machine may be a busy two-core one.
constexpr int kWait = 30000;
const std::string kVersionReply = "Version 1.0\r\nOK\r\n";

class WsConsoleProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("DKX_CTRL_LISTEN", "127.0.0.1:0", 1);
        // The scripted firmware never pings.
        setenv("DKX_PING_WATCHDOG_MS", "600000", 1);
        unsetenv("CAMERA_WS_PORT");
        std::string error;
        board_ = sim::start_in_process_board(root_, firmware_, &error);
        ASSERT_NE(nullptr, board_) << error;
    }
    void TearDown() override
    {
        stop();
        if (HasFailure())
            std::cerr << "dkx-videobuf-app output:\n" << vqe_testing::readWholeFile(out_path()) << "\n"
                      << vqe_testing::readWholeFile(root_.file("tmp/app.err"));
        unsetenv("DKX_PING_WATCHDOG_MS");
        unsetenv("DKX_WS_REPLY_BOUND_MS");
    }

    std::string out_path() const { return root_.file("tmp/app.out"); }

    // Starts the program (debug lines on, so it names its port) and waits
    // until the link is up and the console listens.
    void start()
    {
        root_.makeDirs("tmp");
        std::vector<std::string> args = {DKX_VIDEOBUF_APP, "-v"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        const std::string err = root_.file("tmp/app.err");
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int rc = posix_spawn(&pid_, DKX_VIDEOBUF_APP, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(0, rc) << strerror(rc);
        ASSERT_TRUE(firmware_.wait_received(kLinkOpen, 1, kWait));
        const std::string listening = "ws app: listening on port ";
        ASSERT_TRUE(vqe_testing::waitUntil(
            [&] { return vqe_testing::readWholeFile(out_path()).find(listening) != std::string::npos; }, kWait));
        const std::string out = vqe_testing::readWholeFile(out_path());
        port_ = static_cast<uint16_t>(std::stoul(out.substr(out.find(listening) + listening.size())));
        ASSERT_NE(0, port_);
    }
    // Starts the program and connects the clients to its console, in turn.
    void startWith(std::initializer_list<WsClient*> clients)
    {
        ASSERT_NO_FATAL_FAILURE(start());
        for (WsClient* c : clients)
            ASSERT_TRUE(c->connect(port_));
    }
    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        int status = 0;
        if (!vqe_testing::waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 90000)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            ADD_FAILURE() << "the program did not end";
        }
        pid_ = -1;
    }

    std::vector<sim::LinkMessage> requests() const
    {
        std::vector<sim::LinkMessage> out;
        for (const sim::LinkMessage& m : firmware_.received())
            if (m.id == kWsRequest)
                out.push_back(m);
        return out;
    }
    std::string requestText(size_t i) const
    {
        const std::vector<uint8_t> b = requests().at(i).bytes;
        return std::string(b.begin() + 8, b.end());
    }
    uint16_t requestTag(size_t i) const { return requests().at(i).tag; }
    // Console output, one RPMSG_WS_REPLY per piece, stamped with the newest
    // request's tag; each piece is answered before the next goes.
    void print(const std::vector<std::string>& pieces)
    {
        const uint16_t tag = requestTag(requests().size() - 1);
        for (const std::string& p : pieces) {
            const int sent = firmware_.request(kWsReply, std::vector<uint8_t>(p.begin(), p.end()), tag);
            ASSERT_GE(sent, 0);
            sim::LinkMessage answer;
            ASSERT_TRUE(firmware_.answer(sent, answer, kWait));
            EXPECT_EQ(0, answer.status);
        }
    }
    static std::string receive(WsClient& c)
    {
        WsClient::Message m;
        if (!c.receive(m, kWait))
            return c.closeCode >= 0 ? "<closed " + std::to_string(c.closeCode) + ">" : "<nothing>";
        return m.data;
    }

    TestRoot root_;
    sim::ScriptedFirmware firmware_;
    std::unique_ptr<sim::Board> board_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

TEST_F(WsConsoleProgramTest, SlowReplyReachesOnlyItsClientWhileAWaitingClientIsClosedWith1013)
{
    WsClient slow, waiting, next;
    ASSERT_NO_FATAL_FAILURE(startWith({&slow, &waiting, &next}));
    ASSERT_TRUE(slow.send("log_copy\n"));
    ASSERT_TRUE(firmware_.wait_received(kWsRequest, 1, kWait));
    // The copy takes longer than the 5 s a waiting client is given.
    ASSERT_TRUE(waiting.send("version\n"));
    EXPECT_TRUE(waiting.waitClosed(kWait));
    EXPECT_EQ(1013, waiting.closeCode);
    // The copy is still owed to its client: the next request waits.
    ASSERT_TRUE(next.send("version\n"));
    EXPECT_FALSE(firmware_.wait_received(kWsRequest, 2, 300));
    print({"log copied\r\n", "OK\r\n"});
    EXPECT_EQ("log copied\r\nOK\r\n", receive(slow));
    ASSERT_TRUE(firmware_.wait_received(kWsRequest, 2, kWait));
    EXPECT_EQ("version\n", requestText(1));
    print({kVersionReply});
    EXPECT_EQ(kVersionReply, receive(next));
    EXPECT_EQ(2u, requests().size());
}

TEST_F(WsConsoleProgramTest, MessageWithoutLineEndIsOneLineAndTheNextClientGetsItsOwnVersion)
{
    WsClient first, second;
    ASSERT_NO_FATAL_FAILURE(startWith({&first, &second}));
    ASSERT_TRUE(first.send("version"));
    ASSERT_TRUE(firmware_.wait_received(kWsRequest, 1, kWait));
    // Console 2 answers complete lines only.
    ASSERT_EQ("version\n", requestText(0));
    print({kVersionReply});
    EXPECT_EQ(kVersionReply, receive(first));
    ASSERT_TRUE(second.send("version\n"));
    ASSERT_TRUE(firmware_.wait_received(kWsRequest, 2, kWait));
    EXPECT_EQ("version\n", requestText(1));
    EXPECT_NE(requestTag(0), requestTag(1));
    print({kVersionReply});
    EXPECT_EQ(kVersionReply, receive(second));
}

TEST_F(WsConsoleProgramTest, LongEmptyOrManyLineMessagesAnswerFailAtOnceAndReachNothing)
{
    WsClient busy, c;
    ASSERT_NO_FATAL_FAILURE(startWith({&busy, &c}));
    ASSERT_TRUE(busy.send("log_copy\n"));
    ASSERT_TRUE(firmware_.wait_received(kWsRequest, 1, kWait));
    // Not kept waiting behind the request in flight, and not closed.
    for (const std::string& text : {std::string(200, 'x'), std::string(), std::string("version\nversion\n")}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(c.send(text));
        EXPECT_EQ("FAIL\n", receive(c));
    }
    print({"OK\r\n"});
    EXPECT_EQ("OK\r\n", receive(busy));
    ASSERT_TRUE(c.send("version\n"));
    ASSERT_TRUE(firmware_.wait_received(kWsRequest, 2, kWait));
    EXPECT_EQ("version\n", requestText(1));
    EXPECT_EQ(2u, requests().size());
    print({kVersionReply});
    EXPECT_EQ(kVersionReply, receive(c));
}

TEST_F(WsConsoleProgramTest, ReplyThatNeverEndsIsGivenUpAndItsLateOutputReachesNobody)
{
    setenv("DKX_WS_REPLY_BOUND_MS", "500", 1);
    WsClient stuck, next;
    ASSERT_NO_FATAL_FAILURE(startWith({&stuck, &next}));
    ASSERT_TRUE(stuck.send("log_copy\n"));
    ASSERT_TRUE(firmware_.wait_received(kWsRequest, 1, kWait));
    print({"copying "});
    EXPECT_EQ("FAIL\n", receive(stuck));
    ASSERT_TRUE(next.send("version\n"));
    ASSERT_TRUE(firmware_.wait_received(kWsRequest, 2, kWait));
    // The copy ends after all, stamped with the next client's tag.
    print({"done\r\n", "OK\r\n"});
    print({kVersionReply});
    EXPECT_EQ(kVersionReply, receive(next));
    WsClient::Message m;
    EXPECT_FALSE(stuck.receive(m, 200));
}

} // namespace
