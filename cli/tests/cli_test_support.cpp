/*
 * Runs the bus tools under test and plays their peer. A tool runs either as a call in this
 * process, with descriptors 1 and 2 pointed at files, or as a forked child; both ways end in a
 * ToolRun. Capture receives on its own thread, stores frames under a mutex and passes each decoded
 * envelope to an optional callback, which can reply through publishReply. ToolTest shortens the
 * process-wide reply wait before each test and restores it afterwards.
 */
#include "cli_test_support.h"

#include "cli_common.h"
#include "vqe_common/logger.h"

#include "vqe_common/camera_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <nng/protocol/pubsub0/pub.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace cli_testing {

using namespace vqe_common;

namespace {

// Points a standard descriptor at a file for the life of the object.
class Redirect {
public:
    Redirect(int fd, const std::string& path) : fd_(fd)
    {
        // Text buffered so far belongs to the old target and must leave before the switch.
        fflush(fd == 1 ? stdout : stderr);
        saved_ = dup(fd);
        const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(file, fd);
        close(file);
    }
    ~Redirect()
    {
        // Flushed while the descriptor still points at the file; after the dup2 the tool's last
        // output would land in the test's own.
        fflush(fd_ == 1 ? stdout : stderr);
        dup2(saved_, fd_);
        close(saved_);
    }

private:
    int fd_;
    int saved_;
};

// The pointers lead into the strings of `args`, which must outlive the result and not be changed
// meanwhile.
std::vector<char*> argvOf(std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    return argv;
}

} // namespace

ToolRun runInProcess(const vqe_testing::TestRoot& root, int (*tool)(int, char**),
                     const std::vector<std::string>& args)
{
    // Stands for argv[0], so an empty `args` gives the tool argc 1.
    std::vector<std::string> all{"tool"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv = argvOf(all);
    ToolRun run;
    {
        Redirect out(1, root.file("tmp/tool.out"));
        Redirect err(2, root.file("tmp/tool.err"));
        run.status = tool(static_cast<int>(all.size()), argv.data());
    }
    // The block above has ended both redirections, so the output is flushed and complete here.
    run.out = root.readFile("tmp/tool.out");
    run.err = root.readFile("tmp/tool.err");
    return run;
}

ToolRun runProgram(const vqe_testing::TestRoot& root, const std::string& program,
                   const std::vector<std::string>& args, int timeout_ms)
{
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv = argvOf(all);
    const std::string out = root.file("tmp/program.out");
    const std::string err = root.file("tmp/program.err");
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
        // from the parent.
        _exit(127);
    }
    ToolRun run;
    int status = 0;
    // Polls without blocking so the time limit can apply; the successful call also reaps the
    // child.
    const bool done = vqe_testing::waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms);
    if (!done) {
        kill(pid, SIGKILL);
        // Blocks until the killed child is reaped, which fills `status` for the decoding below.
        waitpid(pid, &status, 0);
        ADD_FAILURE() << program << " did not end in time";
    }
    // Death by a signal reads as in a shell: SIGKILL gives 128 + 9 = 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = vqe_testing::readWholeFile(out);
    run.err = vqe_testing::readWholeFile(err);
    return run;
}

struct Capture::State {
    nng_socket socket = NNG_SOCKET_INITIALIZER;
    std::function<void(const VqeBaseMsg&)> answer;
    std::thread thread;
    std::atomic<bool> running{true};
    std::mutex mutex;
    std::vector<std::string> frames;
};

Capture::Capture(const char* address, std::function<void(const VqeBaseMsg&)> answer) : state_(std::make_unique<State>())
{
    state_->answer = std::move(answer);
    state_->socket = openListenSocket(address, ListenAccess::OwnerOnly);
    // Lets the receive loop wake every 50 ms to look at `running`; without it the destructor's
    // join could block forever.
    nng_socket_set_ms(state_->socket, NNG_OPT_RECVTIMEO, 50);
    state_->thread = std::thread([s = state_.get()] {
        while (s->running) {
            char* body = nullptr;
            size_t size = 0;
            if (nng_recv(s->socket, &body, &size, NNG_FLAG_ALLOC) != 0)
                continue;
            // Built with the size, so zero bytes in the frame are kept.
            std::string frame(body, size);
            nng_free(body, size);
            {
                std::lock_guard<std::mutex> lock(s->mutex);
                s->frames.push_back(frame);
            }
            // Runs on the capture thread after the lock is released, so the callback may call
            // frames() without a deadlock.
            if (s->answer) {
                VqeBaseMsg envelope;
                decodeFrame(frame, envelope);
                s->answer(envelope);
            }
        }
    });
}

Capture::~Capture()
{
    // The thread must have ended before its socket is closed and the State freed.
    state_->running = false;
    state_->thread.join();
    nng_close(state_->socket);
}

std::vector<std::string> Capture::frames(size_t count, int timeout_ms)
{
    vqe_testing::waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(state_->mutex);
            return state_->frames.size() >= count;
        },
        timeout_ms);
    // Locked anew, as more frames may have come since the wait; the caller gets a copy, possibly
    // with more or fewer than `count`.
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->frames;
}

bool Capture::quiet(int quiet_ms)
{
    // Frames already received do not count; only growth beyond this number breaks the quiet.
    const size_t before = frames().size();
    return !vqe_testing::waitUntil([&] { return frames().size() > before; }, quiet_ms);
}

void publishReply(const VqeBaseMsg& envelope)
{
    const std::string address = rootedAddress(kCliChannel);
    nng_socket socket = NNG_SOCKET_INITIALIZER;
    if (nng_pub0_open(&socket) != 0)
        return;
    // Without NNG_FLAG_NONBLOCK the dial waits for the connection; a pub socket drops what it
    // sends while no subscriber is connected.
    if (nng_dial(socket, address.c_str(), nullptr, 0) == 0) {
        std::string frame = encodeFrame(envelope);
        nng_send(socket, frame.data(), frame.size(), 0);
    }
    nng_close(socket);
}

void ToolTest::SetUp()
{
    // Three attempts 20 ms apart: an unanswered request gives up after about 60 ms instead of a
    // second.
    cli::replyWait() = {3, 20};
}

void ToolTest::TearDown()
{
    cli::replyWait() = {};
    // The tool ran in this process, so a -v would otherwise stay in force for the next test.
    vqe_common::setLogLevel(vqe_common::LOG_LEVEL_INFO);
}

} // namespace cli_testing
