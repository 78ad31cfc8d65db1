// The metadata file of a recording that never stopped: rewritten while the
// buffer records, it describes only frames that the writes after it cannot
// reach, and a crash while it is replaced leaves the old record.
#include "fixture.h"

#include "mainloop.h"
#include "utilities.h"
#include "vqe_common/system.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

using namespace fe_testing;

namespace {

// Set in the process that is to die at the rename of a metadata file.
bool g_kill_at_rename = false;

} // namespace

extern "C" {
int __real_rename(const char* from, const char* to);

int __wrap_rename(const char* from, const char* to)
{
    if (g_kill_at_rename)
        raise(SIGKILL);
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

// The process dies after the new record reached its temporary file and
// before the rename: the old record stays as it was and is restored.
TEST_F(RecordingMetaTest, AKillBeforeTheRenameLeavesTheOldRecord)
{
    if (getenv(kRestartRootEnv)) {
        file_priv* priv = open_buffer(0);
        ASSERT_NE(priv, nullptr);
        g_kill_at_rename = true;
        file_setmarks(priv, 1, 2);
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
