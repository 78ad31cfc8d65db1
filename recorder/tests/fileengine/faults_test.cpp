// Faults: refused submissions, requests given up by a reset or a close,
// events and wake-ups that match no request, missing real-time rights.
#include "aio_seam.h"
#include "fixture.h"

#include "vqe_common/system.h"

#include <dirent.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace fe_testing;

namespace {

// Searches the raw log, so part of a line is enough, where logged() wants the whole text of one.
bool log_contains(vqe_testing::LogCapture& log, const std::string& text)
{
    return log.raw().find(text) != std::string::npos;
}

// The kernel lists one directory per thread of the process here; "." and ".." are left out of the
// count.
int thread_count()
{
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

class FaultTest : public FileEngineTest {
protected:
    void SetUp() override
    {
        FileEngineTest::SetUp();
        // A skip in the base SetUp() returns from that function alone, so it has to be asked for
        // before the engine is touched.
        if (IsSkipped())
            return;
        file_params p = default_params();
        ASSERT_EQ(file_setparams(&p), 0);
    }

    // Opens buffer 0 and starts recording with one write done, so that the
    // engine's eventfd is known to the seam.
    file_priv* recording_with_one_write(Frames& w)
    {
        file_priv* priv = open_buffer(0);
        EXPECT_NE(priv, nullptr);
        if (!priv)
            return nullptr;
        EXPECT_EQ(file_setstate(priv, RECORDING), 0);
        w.fill(0, 1);
        EXPECT_EQ(file_write(priv, w[0]), 0);
        EXPECT_TRUE(pump_completions(completions().size() + 1));
        return priv;
    }

    // Writes the frames [from, to) and waits for as many completions again. Frame i carries the
    // tag 1 + i, in line with the tag 1 that recording_with_one_write() gives frame 0.
    void write_and_wait(file_priv* priv, Frames& w, size_t from, size_t to)
    {
        const size_t before = completions().size();
        for (size_t i = from; i < to; ++i) {
            w.fill(i, static_cast<uint32_t>(1 + i));
            ASSERT_EQ(file_write(priv, w[i]), 0);
        }
        ASSERT_TRUE(pump_completions(before + (to - from)));
    }
};

// rc is what the wrapped io_submit returns, error what the completion must then carry. A negative
// rc is a negated errno; 0, no request accepted, has to come out as EBUSY.
struct SubmitRefusal {
    int rc;
    int error;
    const char* message;
};

// Found by GoogleTest through the argument's namespace, so that a failure names the result code
// instead of dumping bytes.
void PrintTo(const SubmitRefusal& r, std::ostream* os)
{
    *os << "io_submit " << r.rc;
}

class SubmitRefused : public FaultTest, public ::testing::WithParamInterface<SubmitRefusal> {};

// libaio reports a refusal as its result, not in errno: the write that never
// reached the disk must not retire as a success.
TEST_P(SubmitRefused, WriteRetiresInTurnWithTheError)
{
    const SubmitRefusal& r = GetParam();
    file_priv* priv = open_buffer(0);
    ASSERT_NE(priv, nullptr);
    Frames w(3, 2);
    ASSERT_EQ(file_setstate(priv, RECORDING), 0);
    aio_seam::fail_submissions(r.rc, 1);
    // Called for its side effect: it moves the log position past the setup lines, so the last
    // check sees what the refusal logged.
    fresh_log();
    ASSERT_EQ(file_write(priv, w[0]), 0);
    ASSERT_TRUE(pump_completions(1));
    for (size_t i = 1; i < 3; ++i)
        ASSERT_EQ(file_write(priv, w[i]), 0);
    ASSERT_TRUE(pump_completions(3));
    std::vector<int> errors;
    std::vector<uint32_t> order;
    for (const auto& c : completions()) {
        errors.push_back(c.error);
        order.push_back(c.index);
    }
    // The refused write must keep its place in the order, and the two writes after it must not
    // inherit its error.
    EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(errors, (std::vector<int>{r.error, 0, 0}));
    // The failed write still took its place: the next two follow it.
    EXPECT_EQ(file_nframes(priv), 6);
    EXPECT_EQ(fresh_log(), std::vector<std::string>{r.message});
}

// Test names may not contain a minus sign, so the code is negated: -EAGAIN gives rc_11, and 0
// gives rc_0.
INSTANTIATE_TEST_SUITE_P(
    Table, SubmitRefused,
    ::testing::Values(SubmitRefusal{0, EBUSY, "Failed to submit AIO job: 16 (Device or resource busy)."},
                      SubmitRefusal{-EAGAIN, EAGAIN,
                                    "Failed to submit AIO job: 11 (Resource temporarily unavailable)."},
                      SubmitRefusal{-EBADF, EBADF, "Failed to submit AIO job: 9 (Bad file descriptor)."}),
    [](const auto& info) { return "rc_" + std::to_string(-info.param.rc); });

TEST_F(FaultTest, RefusedReadReportsItsError)
{
    file_priv* priv = open_buffer(0);
    ASSERT_NE(priv, nullptr);
    Frames w(2, 2), r(1, 1);
    record(priv, w, 1);
    ASSERT_EQ(file_setstate(priv, PLAYING), 0);
    aio_seam::fail_submissions(-EAGAIN, 1);
    // The recording left completions of its own in the list, so the read is waited for relative to
    // this count.
    const size_t before = completions().size();
    ASSERT_EQ(file_read(priv, r[0]), 0);
    ASSERT_TRUE(pump_completions(before + 1));
    EXPECT_EQ(completions().back().error, EAGAIN);
}

// A reset that gave up on a write must not keep the buffer from recording
// its metadata ever after.
TEST_F(FaultTest, RecordingAfterAResetThatGaveUpStillWritesItsRecord)
{
    Frames w(4, 2);
    file_priv* priv = recording_with_one_write(w);
    ASSERT_NE(priv, nullptr);
    aio_seam::hold_next_submission();
    ASSERT_EQ(file_write(priv, w[1]), 0);
    // Wait until the seam has the request, so that the reset below meets a write that is really
    // out. As it cannot complete, the reset has to run into its limit.
    ASSERT_TRUE(pump_until([] { return aio_seam::holding(); }));

    ASSERT_EQ(file_reset(priv), 0);
    EXPECT_TRUE(log_contains(*log_, "file_sync(): stop waiting for outstanding events => no reboot"));
    EXPECT_EQ(file_getstate(priv), EMPTY);

    // A new recording while the given-up write is still out.
    ASSERT_EQ(file_setstate(priv, RECORDING), 0);
    write_and_wait(priv, w, 2, 4);
    ASSERT_EQ(file_setstate(priv, IDLE), 0);
    // Two writes of two frames. Neither the write from before the reset nor the given-up one may
    // count.
    EXPECT_EQ(file_nframes(priv), 4);

    aio_seam::release_held();
    // The fourth completion after frames 0, 2 and 3 is the late one: frame 1 still reports to its
    // owner, and without an error.
    ASSERT_TRUE(pump_completions(4));
    EXPECT_EQ(completions().back().index, 1u);
    EXPECT_EQ(completions().back().error, 0);
    MetaFields m = meta_for(default_params(), file_ringsize());
    // The record must describe the new recording alone: 2 writes x 2 frames = 4 frames, the last
    // of them number 3. The late completion must not move the position.
    m.write_pos = m.bytes_written = 4 * kFrame;
    m.mark_out = 3;
    EXPECT_TRUE(wait_meta(0, encode_meta(m))) << testing::PrintToString(meta_bytes(0));
}

TEST_F(FaultTest, EventOfNoQueuedRequestIsCountedAndReported)
{
    // The stray frame has the index 99, which no other frame here uses, so the log line can be
    // tied to it.
    Frames w(3, 2), stray(1, 2, 99);
    file_priv* priv = recording_with_one_write(w);
    ASSERT_NE(priv, nullptr);
    aio_seam::inject_stray_event(stray[0]);
    ASSERT_TRUE(pump_until([this] { return logged("Got completion event for unqueued buffer  99."); }, 10000));
    write_and_wait(priv, w, 1, 3);
    std::vector<uint32_t> order;
    for (const auto& c : completions())
        order.push_back(c.index);
    EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(file_nframes(priv), 6);
    // The stray had an event behind its tick, so the fetch must not have come back empty.
    EXPECT_FALSE(log_contains(*log_, "io_getevents didn't return any completed events."));
    EXPECT_FALSE(log_contains(*log_, "handler took"));
}

TEST_F(FaultTest, WakeUpWithoutAnEventCostsOneBoundedWait)
{
    Frames w(6, 2);
    file_priv* priv = recording_with_one_write(w);
    ASSERT_NE(priv, nullptr);
    const uint64_t start = vqe_common::getMonotonicTimeMs();
    // The eventfd becomes readable with nothing to fetch, so the engine wakes up and its
    // io_getevents has to time out.
    aio_seam::inject_stray_tick();
    ASSERT_TRUE(pump_until([this] { return logged("io_getevents didn't return any completed events."); }, 10000));
    // The fetch is bounded at 50 ms here; far below the mainloop's 500.
    EXPECT_LT(vqe_common::getMonotonicTimeMs() - start, 450u);
    // Five more writes show that the engine still matches ticks and events after the empty fetch:
    // 1 + 5 writes of 2 frames make the 12 below.
    write_and_wait(priv, w, 1, 6);
    EXPECT_EQ(file_nframes(priv), 12);
    EXPECT_FALSE(log_contains(*log_, "handler took"));
}

TEST_F(FaultTest, CloseWithARequestHeldPastTheSyncLimitReturns)
{
    Frames w(2, 2);
    file_priv* priv = recording_with_one_write(w);
    ASSERT_NE(priv, nullptr);
    // Counted while the buffer is open, so the difference after closing is that buffer's own
    // threads, five of them.
    const int threads = thread_count();
    aio_seam::hold_next_submission();
    ASSERT_EQ(file_write(priv, w[1]), 0);
    ASSERT_TRUE(pump_until([] { return aio_seam::holding(); }));
    // close_buffer() also takes the handle off the fixture's list; with a bare file_close()
    // TearDown() would close it again.
    close_buffer(priv);
    EXPECT_TRUE(log_contains(*log_, "file_sync(): stop waiting for outstanding events => no reboot"));
    // Workers joined; nothing left behind (the sanitizer checks memory).
    EXPECT_EQ(thread_count(), threads - 5);
    // The request belonged to the closed buffer, so its pointer must not reach the kernel any
    // more.
    aio_seam::drop_held();
    // The buffer can be opened again.
    EXPECT_NE(open_buffer(0), nullptr);
}

TEST_F(FaultTest, RefusedRealTimeReadsFallBackToBestEffort)
{
    file_priv* priv = open_buffer(0);
    ASSERT_NE(priv, nullptr);
    Frames w(2, 2), r(1, 1);
    // Two writes of two frames: frames 0 and 1 carry the tag 40, frames 2 and 3 the tag 41.
    record(priv, w, 2, 40);
    ASSERT_EQ(file_setstate(priv, PLAYING), 0);
    // Empties the submission log of the recording's writes, so that the priorities checked below
    // are those of the reads.
    aio_seam::reset();
    aio_seam::refuse_realtime_reads(true);
    // Frame 1 is the second block of the first write (tag 40, block 1), frame 2 the first block of
    // the second (tag 41, block 0).
    for (uint64_t f : {1, 2}) {
        r[0]->first_frame = f;
        const size_t before = completions().size();
        ASSERT_EQ(file_read(priv, r[0]), 0);
        ASSERT_TRUE(pump_completions(before + 1));
        EXPECT_EQ(completions().back().error, 0);
        EXPECT_EQ(std::vector<uint8_t>(r.data(0), r.data(0) + kFrame),
                  pattern(static_cast<uint32_t>(40 + f / 2), static_cast<uint32_t>(f % 2)));
    }
    std::vector<int> prios;
    for (const auto& s : aio_seam::submissions())
        prios.push_back(s.reqprio);
    // Two reads make three submissions: the first is refused in the real-time class (0x2007) and
    // repeated as best-effort (0x4007), the second starts at best-effort. The engine must remember
    // the refusal.
    EXPECT_EQ(prios, (std::vector<int>{0x2007, 0x4007, 0x4007}));
    // First and last match are at the same place, so the warning is not repeated; the next check
    // shows that it is there at all.
    EXPECT_EQ(log_->raw().find("Real-time I/O priority refused") ,
              log_->raw().rfind("Real-time I/O priority refused"));
    EXPECT_TRUE(logged("Real-time I/O priority refused, reading at best-effort priority."));
}

TEST_F(FaultTest, BufferWithoutAnAioContextRefusesEveryRequest)
{
    // Armed before the open, because the failure hits the next io_setup. The open still returns a
    // handle, and the requests on it are what gets refused.
    aio_seam::fail_setup(-EAGAIN);
    fresh_log();
    file_priv* priv = open_buffer(0);
    ASSERT_NE(priv, nullptr);
    EXPECT_TRUE(logged("Failed to create an AIO context for 8 jobs: 11 (Resource temporarily unavailable)."));
    Frames w(1, 2), r(1, 1);
    ASSERT_EQ(file_setstate(priv, RECORDING), 0);
    fresh_log();
    EXPECT_EQ(file_write(priv, w[0]), -EINVAL);
    EXPECT_EQ(file_read(priv, r[0]), -EINVAL);
    EXPECT_EQ(file_nframes(priv), 0);
    EXPECT_EQ(fresh_log(), (std::vector<std::string>{
                               "Calling file_write() with incomplete file_priv pointer.",
                               "Calling file_read() with incomplete file_priv pointer.",
                               "Calling file_nframes() with incomplete file_priv pointer.",
                           }));
    // The refusal must come before any request is handed to libaio.
    EXPECT_TRUE(aio_seam::submissions().empty());
}

// ---- a process without real-time rights -------------------------------------

constexpr int kChildSkip = 77;

// CAP_SYS_NICE overrides RLIMIT_RTPRIO, and without the capability a non-zero limit would still
// allow real-time scheduling, so both have to go. Clearing the permitted set keeps the process
// from raising the capabilities again.
bool drop_realtime_rights()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    const uint32_t drop = (1u << CAP_SYS_NICE) | (1u << CAP_SYS_ADMIN);
    // Both capabilities have numbers below 32, so their bits are in the first of the two data
    // words that version 3 uses.
    data[0].effective &= ~drop;
    data[0].permitted &= ~drop;
    data[0].inheritable &= ~drop;
    if (syscall(SYS_capset, &header, data) != 0)
        return false;
    struct rlimit none = {0, 0};
    if (setrlimit(RLIMIT_RTPRIO, &none) != 0)
        return false;
    // Proof that the kernel now refuses SCHED_FIFO.
    struct sched_param sp {};
    sp.sched_priority = 1;
    return sched_setscheduler(0, SCHED_FIFO, &sp) != 0 && errno == EPERM;
}

TEST_F(FaultTest, WithoutRealTimeRightsItRecordsAndPlays)
{
    // The rights cannot be taken back once dropped, so a child gives them up and the later tests
    // keep theirs. The buffer is opened after the fork, since threads do not survive into the
    // child.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child leaves through _exit() on each path, so it never returns into the test runner
        // and does not run TearDown().
        if (!drop_realtime_rights())
            _exit(kChildSkip);
        file_priv* priv = file_open(0);
        Frames w(2, 2), r(1, 1);
        if (priv) {
            record(priv, w, 2, 60);
            EXPECT_EQ(file_nframes(priv), 4);
            EXPECT_EQ(file_setstate(priv, PLAYING), 0);
            // Frame 3 is the second block of the second write: tag 60 + 1, block 1.
            r[0]->first_frame = 3;
            EXPECT_EQ(file_read(priv, r[0]), 0);
            // Counted from the start of the test: two writes and one read.
            EXPECT_TRUE(pump_completions(3));
            EXPECT_EQ(completions().back().error, 0);
            EXPECT_EQ(std::vector<uint8_t>(r.data(0), r.data(0) + kFrame), pattern(61, 1));
            file_close(priv);
        }
        // Failed expectations in the child do not reach the parent's results, so they travel in
        // the exit status: 0 passed, 1 failed, 77 rights could not be dropped.
        _exit(priv && !HasFailure() ? 0 : 1);
    }
    int status = 0;
    const uint64_t deadline = vqe_common::getMonotonicTimeMs() + 100000;
    pid_t done = 0;
    // Polled with WNOHANG so that a hanging child is killed at the deadline instead of blocking
    // the whole run.
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && vqe_common::getMonotonicTimeMs() < deadline)
        usleep(10000);
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "child did not finish";
    }
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kChildSkip)
        GTEST_SKIP() << "cannot drop real-time rights here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent has opened no buffer, so these lines come from the child.
    EXPECT_TRUE(logged("Real-time scheduling refused, I/O workers run at normal priority."));
    EXPECT_TRUE(logged("Real-time I/O priority refused, reading at best-effort priority."));
}

} // namespace
