// The recorder answers the firmware from the real bus tools: switching the
// power controller's watchdog off and clearing the system error table fail
// while nobody listens, and the watchdog request succeeds once the power
// service is there.
#include "in_process_board.h"
#include "libs_test_support.h"
#include "scripted_firmware.h"
#include "voltward_service.h"

#include "wire/rpmsg.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs the real recorder against an in-process board, with the real voltward and panelmon
// command-line tools copied into the root's usr/bin. The scripted firmware sends a request, the
// recorder carries it out through a tool, and the status in its answer shows how that went. The
// test asks first with no service listening, then starts the power service and repeats the
// watchdog request to the same running recorder.
extern char** environ;

using sim::LinkMessage;
using vqe_testing::TestRoot;

namespace {

constexpr int kWait = 20000;

class RecorderToolsE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::BoardOptions o;
        // Switched off so that the recorder meets the real tools copied in below.
        o.host.standin_tools = false;
        std::string error;
        board_ = sim::start_in_process_board(root_, firmware_, &error, o);
        ASSERT_NE(nullptr, board_) << error;
        // The real tools where the recorder looks for them.
        namespace fs = std::filesystem;
        // Done once the board has set up its root and before the recorder starts. filename() drops
        // the build directory, so each tool keeps its plain name.
        for (const char* tool : {VOLTWARD_CLI, PANELMON_CLI})
            fs::copy_file(tool, fs::path(root_.file("usr/bin")) / fs::path(tool).filename(),
                          fs::copy_options::overwrite_existing);

        std::string program = DKX_VIDEOBUF_APP;
        char* argv[] = {program.data(), nullptr};
        const std::string out = root_.file("tmp/app.out");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        ASSERT_EQ(0, posix_spawn(&app_, program.c_str(), &actions, nullptr, argv, environ));
        posix_spawn_file_actions_destroy(&actions);
        // Requests make sense only once the link is open; if it does not open, the recorder's own
        // log is shown.
        ASSERT_TRUE(firmware_.wait_received(wire::RPMSG_LINK_OPEN, 1, kWait)) << root_.readFile("tmp/app.out");
    }
    void TearDown() override
    {
        // app_ is still -1 if SetUp stopped before the spawn, and kill() must not be called with
        // that.
        if (app_ > 0) {
            kill(app_, SIGKILL);
            waitpid(app_, nullptr, 0);
        }
        board_.reset();
    }

    // The answer is looked up by the tag that request() returned, which ties it to this request
    // and not to an earlier one.
    int32_t ask(uint16_t id, const std::vector<uint8_t>& payload = {})
    {
        const int tag = firmware_.request(id, payload);
        LinkMessage answer;
        EXPECT_TRUE(firmware_.answer(tag, answer, kWait)) << "no answer to " << id;
        return answer.status;
    }

    TestRoot root_;
    sim::ScriptedFirmware firmware_;
    std::unique_ptr<sim::Board> board_;
    pid_t app_ = -1;
};

TEST_F(RecorderToolsE2E, WatchdogOffAndClearFailWhileNobodyListens)
{
    EXPECT_NE(0, ask(wire::RPMSG_DISABLE_WATCHDOG, {1}));
    EXPECT_NE(0, ask(wire::RPCMSG_SYSERR_CLEAR));

    // A local object, so the service is gone again before TearDown stops the recorder and the
    // board.
    sim::VoltwardService power(root_.path(), std::make_shared<sim::FixedPower>());
    ASSERT_EQ(0, power.start());
    EXPECT_EQ(0, ask(wire::RPMSG_DISABLE_WATCHDOG, {1}));
    // Makes sure there is a first line before lines()[0] is read.
    ASSERT_TRUE(power.waitForLines(1, kWait));
    // Position 0 makes this a prefix check. APPID_CLI shows that the request came through the
    // command-line tool.
    EXPECT_EQ(0u, power.lines()[0].find("RPC id=RPC_COMMUNICATION cmd=RPC_CMD_DISABLE_WD appid=APPID_CLI"));
}

} // namespace
