// Fixtures of the bus tools' tests: the tool run in process with its
// standard output and error captured, a capture subscriber standing for the
// tools' peer, and the built program run as a child.
#pragma once

#include "libs_test_support.h"
#include "vqe_common/bus.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <nng/nng.h>
#include <string>
#include <vector>

namespace cli_testing {

struct ToolRun {
    int status = 0;
    std::string out; // standard output (the logger goes to its capture file)
    std::string err;
};

// Runs a tool's main in this process.
ToolRun runInProcess(const vqe_testing::TestRoot& root, int (*tool)(int, char**),
                     const std::vector<std::string>& args);

// Runs a built program with the test's CAMERA_ROOT; killed after timeout_ms.
ToolRun runProgram(const vqe_testing::TestRoot& root, const std::string& program,
                   const std::vector<std::string>& args, int timeout_ms = 20000);

// A subscriber on a (rooted) channel that keeps every frame it receives;
// `answer` runs for each frame and may reply.
class Capture {
public:
    explicit Capture(const char* address,
                     std::function<void(const vqe_common::VqeBaseMsg&)> answer = nullptr);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Frames received so far, after waiting until at least `count` came
    // (or the time is up).
    std::vector<std::string> frames(size_t count = 0, int timeout_ms = 5000);
    // Waits for a further frame that would arrive within `quiet_ms`.
    bool quiet(int quiet_ms = 300);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Publishes one reply on the tools' reply channel.
void publishReply(const vqe_common::VqeBaseMsg& envelope);

// A tool's tests: a root and log capture of their own, short reply waits,
// and run() calling the tool's main in process.
class ToolTest : public ::testing::Test {
protected:
    explicit ToolTest(int (*tool)(int, char**)) : tool_(tool) {}
    void SetUp() override;
    void TearDown() override;

    ToolRun run(const std::vector<std::string>& args) { return runInProcess(root, tool_, args); }

    vqe_testing::TestRoot root;
    vqe_testing::LogCapture log{root};

private:
    int (*tool_)(int, char**);
};

} // namespace cli_testing
