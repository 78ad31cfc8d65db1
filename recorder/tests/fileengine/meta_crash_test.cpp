// The metadata file of a recording that never stopped: rewritten while the
// buffer records, it describes only frames that the writes after it cannot
// reach, and a crash while it is replaced leaves the old record.
#include "aio_seam.h"
#include "fixture.h"

#include "mainloop.h"
#include "utilities.h"
#include "vqe_common/system.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

using namespace fe_testing;

namespace {

// Set in the process that is to die at the rename of a metadata file.
std::atomic<bool> g_kill_at_rename{false};

// Every record renamed into place, as it landed.
std::mutex g_landed_mutex;
std::vector<std::vector<uint8_t>> g_landed;

std::vector<std::vector<uint8_t>> landed()
{
    std::lock_guard<std::mutex> lock(g_landed_mutex);
    return g_landed;
}

} // namespace

extern "C" {
int __real_rename(const char* from, const char* to);

int __wrap_rename(const char* from, const char* to)
{
    if (g_kill_at_rename.load())
        raise(SIGKILL);
    const std::string bytes = vqe_testing::readWholeFile(from);
    {
        std::lock_guard<std::mutex> lock(g_landed_mutex);
        g_landed.emplace_back(bytes.begin(), bytes.end());
    }
    return __real_rename(from, to);
}
}

namespace {

constexpr int kIntervalMs = 50;
// Waits for one completion or one record: far beyond their idle times.
constexpr int kWaitMs = 20000;

bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

class RecordingMetaTest : public FileEngineTest {
protected:
    void SetUp() override
    {
        FileEngineTest::SetUp();
        if (IsSkipped())
            return;
        file_set_timing({50, 1, 50, kIntervalMs});
        params_ = default_params();
        params_.nframes = 64;
        ASSERT_EQ(file_setparams(&params_), 0);
        total_ = file_ringsize();
    }

    // A record of `claimed` frames that end at ring frame `end`.
    MetaFields claim(uint64_t end, uint64_t claimed)
    {
        MetaFields m = meta_for(params_, total_);
        m.write_pos = end * kFrame % total_;
        m.bytes_written = claimed * kFrame;
        m.read_start = (end - claimed) * kFrame % total_;
        m.mark_in = 0;
        m.mark_out = static_cast<uint32_t>(claimed - 1);
        return m;
    }

    bool wait_for_record(const MetaFields& m)
    {
        const auto want = encode_meta(m);
        return pump_until([&] { return meta_bytes(0) == want; }, kWaitMs);
    }

    file_params params_;
    uint64_t total_ = 0;
};

// 64 frames of 4 KiB, two per write, 8 requests: an 80-frame ring.
TEST_F(RecordingMetaTest, WhileRecordingTheRecordFollowsTheRetiredWrites)
{
    file_priv* priv = open_buffer(0);
    ASSERT_NE(priv, nullptr);
    ASSERT_EQ(file_setmarks(priv, 5, 6), 0);
    Frames w(4, 2);
    ASSERT_EQ(file_setstate(priv, RECORDING), 0);
    write_on(priv, w, 4, 1, kWaitMs);
    EXPECT_TRUE(wait_for_record(claim(8, 8))) << testing::PrintToString(meta_bytes(0));
    write_on(priv, w, 4, 5, kWaitMs);
    EXPECT_TRUE(wait_for_record(claim(16, 16))) << testing::PrintToString(meta_bytes(0));
    EXPECT_EQ(file_getstate(priv), RECORDING);
    EXPECT_FALSE(exists(meta_path(0) + ".tmp"));

    // What a restart finds, the buffer's own marks untouched meanwhile.
    uint32_t in = 0, out = 0;
    ASSERT_EQ(file_getmarks(priv, &in, &out), 0);
    EXPECT_EQ(in, 5u);
    EXPECT_EQ(out, 6u);
    close_buffer(priv);
    priv = open_buffer(0);
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(file_getstate(priv), IDLE);
    EXPECT_EQ(file_nframes(priv), 16);
}

// Past the data limit the record claims the newest frames but those that the
// writes of two intervals at 50 fps (5 frames) may overwrite before the next
// record: 59 of the 64. The record written after 36 writes (72 frames)
// claims ring frames 13 to 71. Then the recording runs on for what may be
// written before the next record, the 8 requests of the ring's spare room
// and 5 frames (10 writes), over ring frames 72 to 79 and 0 to 11, and the
// process dies. The claimed frames still hold what they held.
TEST_F(RecordingMetaTest, AWrappingRecordingClaimsOnlyFramesTheNextWritesCannotReach)
{
    file_priv* priv = open_buffer(0);
    ASSERT_NE(priv, nullptr);
    Frames w(4, 2);
    ASSERT_EQ(file_setstate(priv, RECORDING), 0);
    write_on(priv, w, 36, 1, kWaitMs);
    const MetaFields at_kill = claim(72, 59);
    ASSERT_TRUE(wait_for_record(at_kill)) << testing::PrintToString(meta_bytes(0));
    write_on(priv, w, 10, 37, kWaitMs);
    close_buffer(priv);
    // The record as the kill left it, whatever the timer wrote since.
    write_meta(0, encode_meta(at_kill));

    priv = open_buffer(0);
    ASSERT_NE(priv, nullptr);
    ASSERT_EQ(file_getstate(priv), IDLE);
    ASSERT_EQ(file_nframes(priv), 59);
    ASSERT_EQ(file_setstate(priv, PLAYING), 0);
    Frames r(1, 1, 70);
    for (uint64_t f : {0, 1, 30, 58}) {
        SCOPED_TRACE(f);
        r[0]->first_frame = f;
        const size_t before = completions().size();
        ASSERT_EQ(file_read(priv, r[0]), 0);
        ASSERT_TRUE(pump_completions(before + 1, kWaitMs));
        // Ring frame 13 + f came with write (13 + f) / 2 of the first 36.
        const uint64_t frame = 13 + f;
        EXPECT_EQ(std::vector<uint8_t>(r.data(0), r.data(0) + kFrame),
                  pattern(static_cast<uint32_t>(1 + frame / 2), static_cast<uint32_t>(frame % 2)));
    }
}

// The ring frames that a landed record claims, oldest first, as frame
// numbers of the recording (write w holds frames 2(w - 1) and 2(w - 1) + 1).
std::vector<uint64_t> claimed_frames(const std::vector<uint8_t>& rec, uint64_t total,
                                     const std::function<std::vector<uint8_t>(int, uint64_t, size_t)>& read)
{
    uint64_t bytes = 0, read_start = 0;
    std::memcpy(&bytes, &rec[64], 8);
    std::memcpy(&read_start, &rec[72], 8);
    std::vector<uint64_t> frames;
    for (uint64_t k = 0; k < bytes / kFrame; ++k) {
        const uint64_t ring = (read_start + k * kFrame) % total;
        const uint64_t chunk = ring / (2 * kFrame);
        const auto block = read(static_cast<int>(chunk % 2), (chunk / 2) * 2 * kFrame + ring % (2 * kFrame), 8);
        uint32_t tag = 0, half = 0;
        std::memcpy(&tag, &block[0], 4);
        std::memcpy(&half, &block[4], 4);
        frames.push_back(2 * (static_cast<uint64_t>(tag) - 1) + half);
    }
    return frames;
}

// The disk stalls while a record is on its way: the recording goes on round
// the ring and over frames that record claims. It must not land then; the
// record on disk, overtaken too, goes, and the next record lands once the
// disk is back. Every record that lands claims frames that still hold what
// they held when it was built: one run of consecutive frames.
TEST_F(RecordingMetaTest, ARecordDelayedByTheDiskNeverLandsOverFramesWrittenSince)
{
    file_priv* priv = open_buffer(0);
    ASSERT_NE(priv, nullptr);
    Frames w(4, 2);
    ASSERT_EQ(file_setstate(priv, RECORDING), 0);
    write_on(priv, w, 36, 1, kWaitMs);
    ASSERT_TRUE(wait_for_record(claim(72, 59))) << testing::PrintToString(meta_bytes(0));

    aio_seam::hold_file_fsyncs();
    const size_t before = landed().size();
    write_on(priv, w, 2, 37, kWaitMs);
    ASSERT_TRUE(pump_until([] { return aio_seam::fsyncs_waiting() > 0; }, kWaitMs));
    // Frames 76 to 99: ring frames 76 to 79 and 0 to 19.
    write_on(priv, w, 12, 39, kWaitMs);
    fresh_log();
    aio_seam::release_fsyncs();
    ASSERT_TRUE(wait_for_record(claim(100, 59))) << testing::PrintToString(meta_bytes(0));
    EXPECT_TRUE(logged("Buffer metadata file " + meta_path(0) + " fell behind the recording, deleting."));

    const auto records = landed();
    ASSERT_GT(records.size(), before);
    auto read = [this](int disk, uint64_t offset, size_t length) { return read_image(disk, offset, length); };
    for (size_t i = before; i < records.size(); ++i) {
        SCOPED_TRACE(testing::PrintToString(records[i]));
        ASSERT_EQ(records[i].size(), 96u);
        const auto frames = claimed_frames(records[i], total_, read);
        ASSERT_FALSE(frames.empty());
        for (size_t k = 1; k < frames.size(); ++k)
            ASSERT_EQ(frames[k], frames[0] + k) << "claimed frame " << k;
    }
}

// A reset while the metadata worker still writes a record of the old
// recording (the disk stalls), then the new recording's first record, made
// in place of the reset's deletion, fails to reach the disk. The old
// recording's record must not stay for a restart to bring back.
TEST_F(RecordingMetaTest, AResetIsNotUndoneByARecordThatFailsInItsPlace)
{
    file_priv* priv = open_buffer(0);
    ASSERT_NE(priv, nullptr);
    Frames w(4, 2);
    record(priv, w, 4);
    ASSERT_TRUE(wait_for_record(claim(8, 8))) << testing::PrintToString(meta_bytes(0));

    aio_seam::hold_file_fsyncs();
    ASSERT_EQ(file_setmarks(priv, 1, 2), 0);
    ASSERT_TRUE(pump_until([] { return aio_seam::fsyncs_waiting() > 0; }, kWaitMs));
    ASSERT_EQ(file_reset(priv), 0);
    ASSERT_EQ(file_setstate(priv, RECORDING), 0);
    write_on(priv, w, 2, 20, kWaitMs);
    // A record of the new recording now, in place of the deletion.
    ASSERT_EQ(file_setmarks(priv, 0, 1), 0);
    aio_seam::fail_file_fsyncs(1);
    aio_seam::release_fsyncs();
    ASSERT_TRUE(pump_until([this] { return logged("Failed to write to buffer metadata file: 5 (Input/output error)."); },
                           kWaitMs));
    EXPECT_FALSE(exists(meta_path(0)));
    EXPECT_FALSE(exists(meta_path(0) + ".tmp"));

    // The next record of the new recording lands.
    write_on(priv, w, 1, 22, kWaitMs);
    EXPECT_TRUE(wait_for_record(claim(6, 6))) << testing::PrintToString(meta_bytes(0));
}

// The process dies after the new record reached its temporary file and
// before the rename: the old record stays as it was and is restored.
TEST_F(RecordingMetaTest, AKillBeforeTheRenameLeavesTheOldRecord)
{
    if (getenv(kRestartRootEnv)) {
        file_priv* priv = open_buffer(0);
        ASSERT_NE(priv, nullptr);
        // The record is written by a worker: this process dies there.
        g_kill_at_rename = true;
        file_setmarks(priv, 1, 2);
        pump_until([] { return false; }, kWaitMs);
        g_kill_at_rename = false;
        return;
    }
    file_priv* priv = open_buffer(0);
    ASSERT_NE(priv, nullptr);
    Frames w(4, 2);
    record(priv, w, 2);
    close_buffer(priv);
    const MetaFields old_record = claim(4, 4);
    ASSERT_EQ(meta_bytes(0), encode_meta(old_record));

    const int status = run_current_test_in_fresh_process(root_->path());
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child was to die at the rename: " << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(meta_bytes(0), encode_meta(old_record));
    // The new record had reached its temporary file whole.
    MetaFields new_record = old_record;
    new_record.mark_in = 1;
    new_record.mark_out = 2;
    const std::string temp = vqe_testing::readWholeFile(meta_path(0) + ".tmp");
    EXPECT_EQ(std::vector<uint8_t>(temp.begin(), temp.end()), encode_meta(new_record));

    priv = open_buffer(0);
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(file_getstate(priv), IDLE);
    EXPECT_EQ(file_nframes(priv), 4);
    uint32_t in = 9, out = 9;
    ASSERT_EQ(file_getmarks(priv, &in, &out), 0);
    EXPECT_EQ(in, 0u);
    EXPECT_EQ(out, 3u);
}

} // namespace
