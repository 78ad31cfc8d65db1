// The metadata file: what a stopped recording leaves behind, what a restart
// takes from it, and which files are refused.
#include "aio_seam.h"
#include "fixture.h"

#include "utilities.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

using namespace fe_testing;

namespace {

// Only tests that the path is there. Contents are compared through meta_bytes() and wait_meta(),
// so a true result says nothing about whether a record is complete.
bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Sets the default parameters before each test, since open_buffer() returns null without them. The
// helpers build the record a test expects, which is then compared byte for byte with the file.
class MetaTest : public FileEngineTest {
protected:
    void SetUp() override
    {
        // A skip inside the base SetUp returns from that function only, so IsSkipped() has to be
        // asked here before the parameters are used.
        FileEngineTest::SetUp();
        if (IsSkipped())
            return;
        params_ = default_params();
        ASSERT_EQ(file_setparams(&params_), 0);
        // Read after file_setparams() has succeeded, because the ring size follows from the
        // parameters and becomes part of each expected record.
        total_ = file_ringsize();
    }

    // The record of a recording of `frames` frames from the ring start.
    MetaFields recorded(uint64_t frames)
    {
        // Needs at least one frame, as frames - 1 would wrap for zero, and a recording that has
        // not wrapped, as read_start is fixed at 0. Ten frames of 4096 bytes give write_pos 40960
        // and marks 0 to 9.
        MetaFields m = meta_for(params_, total_);
        m.write_pos = frames * kFrame;
        m.bytes_written = frames * kFrame;
        m.read_start = 0;
        m.mark_in = 0;
        m.mark_out = static_cast<uint32_t>(frames - 1);
        return m;
    }

    void write_meta_named(const std::string& name)
    {
        // writeFile() takes a path relative to the temporary root, so the root's prefix is cut off
        // product_dir. The single byte "x" is no valid record; the callers care about the file
        // name only.
        root_->writeFile(std::string(product_dir).substr(root_->path().size()) + "/" + name, "x");
    }

    file_params params_;
    uint64_t total_ = 0;
};

// Four writes complete, the fifth is held at the seam, and the stop comes while it is out. The
// record may appear only once that write has retired, and must then count its two frames: 5 writes
// of 2 frames make 10.
TEST_F(MetaTest, LastRetiredWriteOfAStoppedRecordingWritesTheRecord)
{
    file_priv* priv = open_buffer(0);
    ASSERT_NE(priv, nullptr);
    const uint64_t user = 0x1122334455667788ull;
    ASSERT_EQ(file_set_userdata(priv, &user), 0);
    Frames w(5, 2);
    ASSERT_EQ(file_setstate(priv, RECORDING), 0);
    for (size_t i = 0; i < 4; ++i) {
        w.fill(i, 1 + i);
        ASSERT_EQ(file_write(priv, w[i]), 0);
    }
    // The first four must be finished before the hold is armed, otherwise the hold could catch one
    // of them instead of the fifth write. The count is a running total, which is why 5 is expected
    // after the release.
    ASSERT_TRUE(pump_completions(4));
    aio_seam::hold_next_submission();
    w.fill(4, 5);
    ASSERT_EQ(file_write(priv, w[4]), 0);
    // Waits until the write has really reached the seam. Without this the stop below could come
    // before the submission and the test would not cover a write in flight.
    ASSERT_TRUE(pump_until([] { return aio_seam::holding(); }));
    ASSERT_EQ(file_setstate(priv, IDLE), 0);
    // A write is still out: the record waits for it.
    EXPECT_FALSE(exists(meta_path(0)));
    aio_seam::release_held();
    ASSERT_TRUE(pump_completions(5));

    MetaFields m = recorded(10);
    m.user_data = user;
    EXPECT_TRUE(wait_meta(0, encode_meta(m))) << testing::PrintToString(meta_bytes(0));

    // New marks are kept as given and rewrite the record.
    ASSERT_EQ(file_setmarks(priv, 2, 7), 0);
    // Only the two marks differ from the earlier record. Positions, byte count and user data must
    // come through the rewrite unchanged.
    m.mark_in = 2;
    m.mark_out = 7;
    EXPECT_TRUE(wait_meta(0, encode_meta(m))) << testing::PrintToString(meta_bytes(0));
}

// A recording of 10 frames with marks and user data; then the engine of a
// new process restores it from the record alone and plays the same bytes.
TEST_F(MetaTest, AFreshProcessRestoresTheRecordingAndPlaysTheSameBytes)
{
    const uint64_t user = 0xfeedull;
    // The body runs in two processes. Without the variable it records, starts itself again on the
    // same root and returns; the restarted run skips this block and does the restoring and
    // playing.
    if (!getenv(kRestartRootEnv)) {
        file_priv* priv = open_buffer(0);
        ASSERT_NE(priv, nullptr);
        Frames w(4, 2);
        record(priv, w, 5, 30);
        ASSERT_EQ(file_setmarks(priv, 3, 8), 0);
        ASSERT_EQ(file_set_userdata(priv, &user), 0);
        // Closing comes before the child starts, so that the child opens a buffer this process has
        // finished with. The record must be complete by then; the damage test also reads it
        // straight after a close.
        close_buffer(priv);
        int status = run_current_test_in_fresh_process(root_->path());
        // The exit status has a meaning only if the child ended normally. A failed check in the
        // child reaches the parent solely through that status.
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        return;
    }
    file_priv* priv = open_buffer(0);
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(file_getstate(priv), IDLE);
    EXPECT_EQ(file_nframes(priv), 10);
    // The starting zeros differ from the expected 3, 8 and user value, so a getter that stored
    // nothing would be noticed.
    uint32_t in = 0, out = 0;
    uint64_t data = 0;
    ASSERT_EQ(file_getmarks(priv, &in, &out), 0);
    ASSERT_EQ(file_get_userdata(priv, &data), 0);
    EXPECT_EQ(in, 3u);
    EXPECT_EQ(out, 8u);
    EXPECT_EQ(data, user);

    ASSERT_EQ(file_setstate(priv, PLAYING), 0);
    Frames r(1, 1, 70);
    // Each write held two frames and the patterns count up from 30. Frame 5 is therefore block 1
    // of the third write, pattern(32, 1), and frame 9 is block 1 of the fifth, pattern(34, 1).
    for (uint64_t f : {0, 5, 9}) {
        r[0]->first_frame = f;
        const size_t before = completions().size();
        ASSERT_EQ(file_read(priv, r[0]), 0);
        ASSERT_TRUE(pump_completions(before + 1));
        EXPECT_EQ(std::vector<uint8_t>(r.data(0), r.data(0) + kFrame),
                  pattern(static_cast<uint32_t>(30 + f / 2), static_cast<uint32_t>(f % 2)));
    }
}

// One table row: start from a good record, apply change, encode it, cut it to size and expect
// outcome. A new row should offend one rule only, or it cannot tell which check refused the file.
struct Damage {
    const char* name;
    std::function<void(MetaFields&)> change;
    // When false, the check word is computed over the changed fields, so the file passes that
    // check and the damage itself has to be found.
    bool bad_check;
    // Length of the file as written. The whole record is 96 bytes; 95 loses the last byte and 0
    // leaves an empty file.
    size_t size;
    // The three first outcomes delete the file and leave the buffer EMPTY, each with its own log
    // line. MARKS_RESET keeps file and recording and logs nothing.
    enum { DELETED_INVALID, DELETED_INCONSISTENT, SHORT, MARKS_RESET } outcome;
};

// Found by googletest through the namespace of Damage. Without it a failing row would be printed
// as raw bytes of the struct.
void PrintTo(const Damage& d, std::ostream* os)
{
    *os << d.name;
}

class DamagedMeta : public MetaTest, public ::testing::WithParamInterface<Damage> {};

// A buffer with 10 frames recorded (write position 40960 in a 131072-byte
// ring), then its record damaged as the row says.
TEST_P(DamagedMeta, IsRefusedOrRepaired)
{
    const Damage& d = GetParam();
    file_priv* priv = open_buffer(0);
    ASSERT_NE(priv, nullptr);
    Frames w(4, 2);
    record(priv, w, 5, 30);
    close_buffer(priv);
    MetaFields m = recorded(10);
    // Proves that the undamaged record is exactly m, so whatever happens after the reopen comes
    // from the row's change alone.
    ASSERT_EQ(meta_bytes(0), encode_meta(m));
    d.change(m);
    auto bytes = encode_meta(m, !d.bad_check);
    bytes.resize(d.size);
    write_meta(0, bytes);

    // Drops the log lines and submissions of the recording, so that the checks below see only what
    // the reopening caused.
    fresh_log();
    aio_seam::reset();
    // Opening succeeds for every row: a bad record costs the old recording, not the use of the
    // buffer.
    priv = open_buffer(0);
    ASSERT_NE(priv, nullptr);
    auto lines = fresh_log();
    const std::string path = meta_path(0);
    switch (d.outcome) {
    case Damage::DELETED_INVALID:
        EXPECT_EQ(lines, std::vector<std::string>{"Invalid contents of buffer metadata file " + path + ", deleting."});
        EXPECT_FALSE(exists(path));
        break;
    case Damage::DELETED_INCONSISTENT:
        EXPECT_EQ(lines, std::vector<std::string>{"Inconsistent buffer metadata file " + path + ", deleting."});
        EXPECT_FALSE(exists(path));
        break;
    case Damage::SHORT:
        EXPECT_EQ(lines, std::vector<std::string>{"Short buffer metadata file " + path + " (" +
                                                  std::to_string(d.size) + " of 96 bytes), deleting."});
        EXPECT_FALSE(exists(path));
        break;
    // Marks go back to the whole recording, 0 to 9 for ten frames. This case returns early because
    // the checks after the switch expect an EMPTY buffer, while this one is still IDLE.
    case Damage::MARKS_RESET: {
        EXPECT_TRUE(lines.empty());
        EXPECT_EQ(file_getstate(priv), IDLE);
        EXPECT_EQ(file_nframes(priv), 10);
        uint32_t in = 1, out = 1;
        ASSERT_EQ(file_getmarks(priv, &in, &out), 0);
        EXPECT_EQ(in, 0u);
        EXPECT_EQ(out, 9u);
        EXPECT_TRUE(exists(path));
        return;
    }
    }
    EXPECT_EQ(file_getstate(priv), EMPTY);
    EXPECT_EQ(file_nframes(priv), 0);
    // Nothing to play, so nothing can be read from anywhere on the disks.
    EXPECT_EQ(file_setstate(priv, PLAYING), -EINVAL);
    EXPECT_TRUE(aio_seam::submissions().empty());
}

// Has to equal the ring size that default_params() leads to. The rows are built outside any
// fixture, so they cannot use total_; if the defaults change, this value must follow.
const uint64_t kRing = 131072;

// In the position rows, read_start is mostly moved along so that it still equals write_pos minus
// bytes_written around the ring. That leaves one broken rule for the check to find. Row names
// become test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, DamagedMeta,
    ::testing::Values(
        Damage{"check_word", [](MetaFields&) {}, true, 96, Damage::DELETED_INVALID},
        Damage{"first_magic", [](MetaFields& m) { m.magic = 0x7d341228; }, false, 96, Damage::DELETED_INVALID},
        Damage{"second_magic", [](MetaFields& m) { m.magic2 = 0; }, false, 96, Damage::DELETED_INVALID},
        Damage{"short_file", [](MetaFields&) {}, false, 95, Damage::SHORT},
        Damage{"empty_file", [](MetaFields&) {}, false, 0, Damage::SHORT},
        Damage{"frame_size", [](MetaFields& m) { m.framesize = 8192; }, false, 96, Damage::DELETED_INCONSISTENT},
        Damage{"video_format", [](MetaFields& m) { m.vformat = 8; }, false, 96, Damage::DELETED_INCONSISTENT},
        Damage{"ring_size", [](MetaFields& m) { m.total += 16384; }, false, 96, Damage::DELETED_INCONSISTENT},
        Damage{"data_limit", [](MetaFields& m) { m.datalimit -= 4096; }, false, 96, Damage::DELETED_INCONSISTENT},
        Damage{"request_count", [](MetaFields& m) { m.nbufs = 9; }, false, 96, Damage::DELETED_INCONSISTENT},
        // Positions that would read outside the buffer's region.
        Damage{"write_pos_at_ring_end",
               [](MetaFields& m) {
                   // Valid positions end below 131072. read_start becomes 90112, still 40960
                   // behind, so the distance fits and just the range is wrong.
                   m.write_pos = kRing;
                   m.read_start = kRing - 40960;
               },
               false, 96, Damage::DELETED_INCONSISTENT},
        Damage{"write_pos_far_out",
               [](MetaFields& m) {
                   m.write_pos = 1ull << 40;
                   m.read_start = (1ull << 40) - 40960;
               },
               false, 96, Damage::DELETED_INCONSISTENT},
        Damage{"read_start_out", [](MetaFields& m) { m.read_start = kRing + 4096; }, false, 96,
               Damage::DELETED_INCONSISTENT},
        Damage{"read_start_mismatch", [](MetaFields& m) { m.read_start = 4096; }, false, 96,
               Damage::DELETED_INCONSISTENT},
        Damage{"write_pos_off_frame",
               [](MetaFields& m) {
                   // 41472 less 40960 is 512, so the three values agree with each other; what is
                   // wrong is that 512 and 41472 are no multiples of the 4096-byte frame.
                   m.write_pos += 512;
                   m.read_start = 512;
               },
               false, 96, Damage::DELETED_INCONSISTENT},
        Damage{"bytes_off_frame",
               [](MetaFields& m) {
                   // The byte count drops to 40448, which is no whole number of frames, and 40960
                   // less 40448 gives the matching read_start of 512.
                   m.bytes_written -= 512;
                   m.read_start = 512;
               },
               false, 96, Damage::DELETED_INCONSISTENT},
        Damage{"bytes_beyond_limit",
               [](MetaFields& m) {
                   // The write position wraps to 0. The byte count is 69632, one frame over the
                   // limit of 65536, and read_start is 61440, so position and distance are both in
                   // order.
                   m.write_pos = 2 * 65536;
                   m.write_pos %= kRing;
                   m.bytes_written = 65536 + 4096;
                   m.read_start = (kRing - m.bytes_written) % kRing;
               },
               false, 96, Damage::DELETED_INCONSISTENT},
        // Marks alone are repaired; the recording stays.
        Damage{"mark_in_after_out",
               [](MetaFields& m) {
                   // Both marks lie within frames 0 to 9; just their order is wrong.
                   m.mark_in = 6;
                   m.mark_out = 5;
               },
               false, 96, Damage::MARKS_RESET},
        Damage{"mark_out_beyond_frames", [](MetaFields& m) { m.mark_out = 10; }, false, 96,
               Damage::MARKS_RESET}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MetaTest, ResetEmptiesTheBufferAndDeletesItsRecord)
{
    file_priv* priv = open_buffer(0);
    ASSERT_NE(priv, nullptr);
    Frames w(2, 2);
    record(priv, w, 3);
    // The record must exist before the reset, or wait_no_meta() below would be satisfied without
    // any deletion.
    ASSERT_TRUE(wait_meta(0, encode_meta(recorded(6))));
    ASSERT_EQ(file_reset(priv), 0);
    EXPECT_EQ(file_getstate(priv), EMPTY);
    EXPECT_EQ(file_nframes(priv), 0);
    // Start at 1 so that the zeros expected below must have been stored by file_getmarks().
    uint32_t in = 1, out = 1;
    file_getmarks(priv, &in, &out);
    EXPECT_EQ(in, 0u);
    EXPECT_EQ(out, 0u);
    EXPECT_TRUE(wait_no_meta(0));
    close_buffer(priv);
    fresh_log();
    priv = open_buffer(0);
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(file_getstate(priv), EMPTY);
    EXPECT_EQ(fresh_log(), std::vector<std::string>{
                               "Could not open buffer (0) metadata file for reading: 2 (No such file or directory)."});
    // The next recording starts at the ring start again.
    record(priv, w, 1, 9);
    // Two frames from position 0 give write_pos 8192. Had the reset kept the old position of
    // 24576, the record would say 32768.
    EXPECT_TRUE(wait_meta(0, encode_meta(recorded(2))));

    EXPECT_EQ(file_reset(nullptr), -EINVAL);
}

// A name counts as stale when it is "buffer_", then digits only, then nothing or ".tmp", with a
// decimal value of at least the count. Leading zeros do not matter: "buffer_007" is 7.
TEST_F(MetaTest, StaleRecordsAtOrAboveTheCountAreRemoved)
{
    // A half-written record of a buffer that is kept is its worker's.
    const std::vector<std::string> stale = {"buffer_2", "buffer_02", "buffer_10", "buffer_007", "buffer_02.tmp"};
    // The near misses: numbers below 2, no digits at all, a letter or a sign in the number, other
    // endings, another prefix. A looser match would delete files that are not old records.
    const std::vector<std::string> kept = {"buffer_0", "buffer_01", "buffer_1", "buffer_",
                                           "buffer_2a", "buffer_-3", "buffer_01.tmp", "buffer_.tmp",
                                           "buffer_02.tmpx", "buffer_02.old", "buffers_5", "config_core_settings"};
    for (const auto& name : stale)
        write_meta_named(name);
    for (const auto& name : kept)
        write_meta_named(name);
    fresh_log();
    file_remove_stale_meta(2);
    for (const auto& name : stale)
        EXPECT_FALSE(exists(std::string(product_dir) + "/" + name)) << name;
    for (const auto& name : kept)
        EXPECT_TRUE(exists(std::string(product_dir) + "/" + name)) << name;
    auto lines = fresh_log();
    // Directory order is not defined, so both lists are sorted. Comparing them whole also shows
    // that each deletion was logged once and nothing else was.
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> want;
    for (const auto& name : stale)
        want.push_back("Deleting old buffer metadata file: " + std::string(product_dir) + "/" + name);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines, want);
}

} // namespace

namespace {

// Every change of the metadata file while buffers record: marks and user
// data of the recording buffer and of another one, a stop with a write
// still out and that write's retirement, a reset. The disk stalls meanwhile,
// and none of it waits for the disk on the main thread.
TEST_F(MetaTest, MetadataFileWorkNeverFlushesOnTheMainThread)
{
    file_set_timing({50, 1, 50, 20});
    file_priv* priv = open_buffer(0);
    file_priv* other = open_buffer(1);
    ASSERT_NE(priv, nullptr);
    ASSERT_NE(other, nullptr);
    Frames w(5, 2), v(2, 2, 10);
    // Finished before the fsyncs are held, so buffer 1 is idle with a complete recording of 4
    // frames when its marks change.
    record(other, v, 2, 50);
    ASSERT_EQ(file_setstate(priv, RECORDING), 0);
    write_on(priv, w, 4, 1);
    // From here on file fsyncs stall until release_fsyncs(). Calls below that waited for one on
    // this thread could not get as far as the release.
    aio_seam::hold_file_fsyncs();

    const uint64_t user = 0xabcdull;
    ASSERT_EQ(file_setmarks(priv, 1, 2), 0);
    ASSERT_EQ(file_set_userdata(priv, &user), 0);
    ASSERT_EQ(file_setmarks(other, 1, 2), 0);
    ASSERT_EQ(file_set_userdata(other, &user), 0);
    aio_seam::hold_next_submission();
    w.fill(4, 5);
    ASSERT_EQ(file_write(priv, w[4]), 0);
    ASSERT_TRUE(pump_until([] { return aio_seam::holding(); }));
    ASSERT_EQ(file_setstate(priv, IDLE), 0);
    aio_seam::release_held();
    ASSERT_TRUE(pump_completions(completions().size() + 1));
    // The workers wait for the disk; the main thread went on.
    EXPECT_TRUE(pump_until([] { return aio_seam::fsyncs_waiting() > 0; }, 20000));
    // Has to come before the waits for the records, which cannot be finished while the fsyncs are
    // held.
    aio_seam::release_fsyncs();

    // The marks 1 and 2 set during the recording are not expected here: the stop sets them to the
    // whole recording, 0 to 9. The user data set at the same time stays.
    MetaFields m = recorded(10);
    m.user_data = user;
    EXPECT_TRUE(wait_meta(0, encode_meta(m))) << testing::PrintToString(meta_bytes(0));
    MetaFields o = recorded(4);
    // This buffer was idle when its marks were set, so they stand.
    o.mark_in = 1;
    o.mark_out = 2;
    o.user_data = user;
    EXPECT_TRUE(wait_meta(1, encode_meta(o))) << testing::PrintToString(meta_bytes(1));
    ASSERT_EQ(file_reset(other), 0);
    EXPECT_TRUE(wait_no_meta(1));
    EXPECT_EQ(aio_seam::flushes_on_reset_thread(), std::vector<std::string>{});
    // An empty list above would also come from a seam that saw no flush whatever, so some must
    // have happened on other threads.
    EXPECT_FALSE(aio_seam::flushes().empty());
}

// A recording that ends before its first frame leaves nothing to keep or
// play: the buffer is EMPTY and free for the next recording at once. A
// stop while the first write is still out keeps the buffer for it.
TEST_F(MetaTest, ARecordingEndedBeforeItsFirstFrameLeavesTheBufferEmpty)
{
    file_priv* priv = open_buffer(0);
    ASSERT_NE(priv, nullptr);
    ASSERT_EQ(file_setstate(priv, RECORDING), 0);
    // The stop itself succeeds, but the state becomes EMPTY rather than IDLE, and RECORDING is
    // accepted again without closing the buffer.
    EXPECT_EQ(file_setstate(priv, IDLE), 0);
    EXPECT_EQ(file_getstate(priv), EMPTY);
    EXPECT_EQ(file_nframes(priv), 0);
    EXPECT_EQ(file_setstate(priv, PLAYING), -EINVAL);
    ASSERT_EQ(file_setstate(priv, RECORDING), 0);

    Frames w(1, 2);
    aio_seam::hold_next_submission();
    w.fill(0, 7);
    ASSERT_EQ(file_write(priv, w[0]), 0);
    ASSERT_TRUE(pump_until([] { return aio_seam::holding(); }));
    ASSERT_EQ(file_setstate(priv, IDLE), 0);
    // Differs from the stop above only by the write still out: its frames will count, so the
    // buffer must not be treated as empty.
    EXPECT_EQ(file_getstate(priv), IDLE);
    aio_seam::release_held();
    ASSERT_TRUE(pump_completions(1));
    EXPECT_EQ(file_getstate(priv), IDLE);
    EXPECT_EQ(file_nframes(priv), 2);
    EXPECT_TRUE(wait_meta(0, encode_meta(recorded(2))));
    close_buffer(priv);
    EXPECT_FALSE(exists(meta_path(0) + ".tmp"));
}

// A record that a crash left half written beside the metadata file is
// removed when the buffer opens; the record itself is restored.
TEST_F(MetaTest, ALeftOverTemporaryRecordIsRemovedAtOpen)
{
    file_priv* priv = open_buffer(0);
    ASSERT_NE(priv, nullptr);
    Frames w(2, 2);
    record(priv, w, 2);
    close_buffer(priv);
    // The name must be that of buffer 0 with two digits, matching meta_path(0) plus ".tmp" as
    // checked below.
    write_meta_named("buffer_00.tmp");
    fresh_log();
    priv = open_buffer(0);
    ASSERT_NE(priv, nullptr);
    EXPECT_FALSE(exists(meta_path(0) + ".tmp"));
    // One line and no more: the real record beside it was read without complaint.
    EXPECT_EQ(fresh_log(), std::vector<std::string>{"Deleting old buffer metadata file: " + meta_path(0) + ".tmp"});
    EXPECT_EQ(file_getstate(priv), IDLE);
    EXPECT_EQ(file_nframes(priv), 4);
}

} // namespace
