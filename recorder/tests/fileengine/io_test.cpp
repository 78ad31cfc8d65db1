// Frames through real AIO: where they land on the two disks, the order in
// which writes retire, failed requests, the ring wrap and playback reads.
#include "aio_seam.h"
#include "fixture.h"

#include <cstring>
#include <set>

using namespace fe_testing;

namespace {

// The smallest geometry: 4 KiB frames, two frames per chunk, 3 frames kept,
// 4 requests: a ring of 49152 bytes, 24576 of them on each disk.
file_params small_params()
{
    // The 3 kept frames and the 4 requests of 2 frames each come to 11 frames; the ring holds 12,
    // which is 49152 bytes.
    file_params p = default_params();
    p.nframes = 3;
    p.nbufs = 4;
    return p;
}

// Chunk k of buffer b lies on disk k % 2 at b * total / 2 + (k / 2) * chunk.
void expect_chunk_on_disk(FileEngineTest* t, std::vector<uint8_t> (FileEngineTest::*read)(int, uint64_t, size_t),
                          int buffer, uint64_t total, uint64_t chunk, uint64_t k, uint32_t tag)
{
    // The buffer's region starts at half a ring per buffer on either disk, and every second chunk
    // moves one chunk further. Buffer 1, chunk 5 of a 49152-byte ring: 24576 + 2 * 8192 = 40960 on
    // disk 1.
    uint64_t at = buffer * (total / 2) + (k / 2) * chunk;
    auto bytes = (t->*read)(static_cast<int>(k % 2), at, chunk);
    // Comparing per 4 KiB block lets a failure name the block that is wrong; a chunk of 8192 bytes
    // has two.
    for (uint32_t block = 0; block < chunk / kFrame; ++block) {
        auto want = pattern(tag, block);
        EXPECT_EQ(0, std::memcmp(bytes.data() + block * kFrame, want.data(), kFrame))
            << "buffer " << buffer << " chunk " << k << " block " << block << " on disk " << k % 2
            << " at " << at;
    }
}

// The using-declaration makes the protected reader public here, so that a pointer to it can be
// handed to the free function expect_chunk_on_disk().
class LayoutTest : public FileEngineTest {
public:
    using FileEngineTest::read_image;
};

TEST_F(LayoutTest, ChunksAlternateBetweenDisksInsideEachBuffersRegion)
{
    file_params p = small_params();
    ASSERT_EQ(file_setparams(&p), 0);
    const uint64_t total = file_ringsize();
    ASSERT_EQ(total, 49152u);
    file_priv* b0 = open_buffer(0);
    file_priv* b1 = open_buffer(1);
    ASSERT_TRUE(b0 && b1);
    // The second set numbers its descriptors from 10, which keeps the completions of the two
    // buffers apart.
    Frames f0(4, 2, 0), f1(4, 2, 10);
    // Each buffer's whole ring once: six chunks.
    record(b0, f0, 6, 100);
    record(b1, f1, 6, 200);
    // Checked only after both buffers have recorded: a chunk of buffer 1 that strayed into buffer
    // 0's region would have overwritten tags 100 to 105 by now.
    for (uint64_t k = 0; k < 6; ++k) {
        expect_chunk_on_disk(this, &LayoutTest::read_image, 0, total, p.writesize, k, 100 + k);
        expect_chunk_on_disk(this, &LayoutTest::read_image, 1, total, p.writesize, k, 200 + k);
    }
    // In buffer 1, ring offset 8192 is at byte 24576 of the second disk and
    // ring offset 16384 at byte 32768 of the first.
    EXPECT_EQ(read_image(1, 24576, kFrame), pattern(201, 0));
    EXPECT_EQ(read_image(0, 32768, kFrame), pattern(202, 0));

    // The requests as the kernel saw them.
    std::set<int> fds;
    for (const auto& s : aio_seam::submissions()) {
        // In the Linux AIO interface, opcode 8 is a vectored write. The priority 0x4007 is class 2
        // (best effort) shifted left by 13 bits, plus level 7.
        EXPECT_EQ(s.opcode, 8);
        EXPECT_EQ(s.reqprio, 0x4007);
        EXPECT_EQ(s.flags, 3u); // RESFD | IOPRIO
        EXPECT_EQ(s.segments, 1u);
        EXPECT_EQ(s.length, 8192u);
        // Region starts are multiples of the chunk size too (24576 = 3 * 8192), so the rule holds
        // for both buffers.
        EXPECT_EQ(s.offset % 8192, 0);
        fds.insert(s.fd);
    }
    // Four combinations of buffer and disk, yet two descriptors: the buffers share one per disk.
    EXPECT_EQ(fds.size(), 2u);
}

TEST_F(FileEngineTest, ReadsAskForTheRealTimeClassAndOneFrame)
{
    file_params p = small_params();
    ASSERT_EQ(file_setparams(&p), 0);
    file_priv* priv = open_buffer(0);
    ASSERT_NE(priv, nullptr);
    Frames w(4, 2);
    // One write with tag 7 gives frames 0 and 1, and the buffer is left IDLE, from where playback
    // may start.
    record(priv, w, 1, 7);
    ASSERT_EQ(file_setstate(priv, PLAYING), 0);
    Frames r(1, 1, 50);
    r[0]->first_frame = 1;
    // Forgets the write just recorded, so that subs[0] below is the read.
    aio_seam::reset();
    // completions() keeps growing over the test and already holds the write's callback, hence the
    // wait for one more than now.
    const size_t before = completions().size();
    ASSERT_EQ(file_read(priv, r[0]), 0);
    ASSERT_TRUE(pump_completions(before + 1));
    EXPECT_EQ(completions().back().error, 0);
    EXPECT_EQ(std::vector<uint8_t>(r.data(0), r.data(0) + kFrame), pattern(7, 1));
    auto subs = aio_seam::submissions();
    ASSERT_GE(subs.size(), 1u);
    // Opcode 7 is a vectored read, and 0x2007 is class 1 (real time) at level 7, one class above
    // that of the writes.
    EXPECT_EQ(subs[0].opcode, 7);
    EXPECT_EQ(subs[0].reqprio, 0x2007);
    EXPECT_EQ(subs[0].flags, 3u);
    EXPECT_EQ(subs[0].length, kFrame);
    // Frame 1 is the second half of chunk 0, so it lies 4096 bytes into the first disk, and only
    // that frame is fetched rather than the whole chunk.
    EXPECT_EQ(subs[0].offset, static_cast<long long>(kFrame));
    // The request carries the descriptor's own pointer as its user data, which links a kernel
    // event to its descriptor.
    EXPECT_EQ(subs[0].data, r[0]);
}

TEST_F(FileEngineTest, WritesRetireInRingOrderBehindAHeldOne)
{
    file_params p = default_params();
    ASSERT_EQ(file_setparams(&p), 0);
    file_priv* priv = open_buffer(0);
    ASSERT_NE(priv, nullptr);
    Frames w(3, 2);
    ASSERT_EQ(file_setstate(priv, RECORDING), 0);
    // Must be armed before the first write, since it catches whichever request is submitted next.
    aio_seam::hold_next_submission();
    w.fill(0, 1);
    ASSERT_EQ(file_write(priv, w[0]), 0);
    // The other two writes are queued only once the first is known to be the held one; otherwise
    // the order under test would not be certain.
    ASSERT_TRUE(pump_until([] { return aio_seam::holding(); }));
    for (size_t i = 1; i < 3; ++i) {
        w.fill(i, 1 + i);
        ASSERT_EQ(file_write(priv, w[i]), 0);
    }
    // The later two complete in the kernel, yet nothing is handed back.
    ASSERT_TRUE(pump_until([] { return aio_seam::events_fetched() >= 2; }));
    EXPECT_TRUE(completions().empty());
    // The two counters part here: file_wframepos() already counts all 3 * 2 queued frames, while
    // file_nframes() counts a frame only once its write has retired, and the held write blocks all
    // three.
    EXPECT_EQ(file_nframes(priv), 0);
    EXPECT_EQ(file_wframepos(priv), 6);

    aio_seam::release_held();
    ASSERT_TRUE(pump_completions(3));
    std::vector<uint32_t> order;
    for (const auto& c : completions()) {
        order.push_back(c.index);
        EXPECT_EQ(c.error, 0);
    }
    // The kernel finished 1 and 2 before 0, so this order can only come from the engine's own
    // queueing.
    EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(file_nframes(priv), 6);
}

TEST_F(FileEngineTest, FailedWritesReachTheCallbackAndStillAdvance)
{
    file_params p = default_params();
    ASSERT_EQ(file_setparams(&p), 0);
    file_priv* priv = open_buffer(0);
    ASSERT_NE(priv, nullptr);
    Frames w(3, 2);
    // A descriptor one byte off the page: the disk refuses it (EINVAL).
    std::vector<uint8_t> raw(p.writesize + 4096);
    // A copy keeps the size and callback of w[1] while its address and index change; w[1] itself
    // is never queued.
    videobuf_buffer misaligned = *w[1];
    // Rounds up to the next page and adds one. An address 16 bytes into a page gives 4080 + 1 =
    // 4081; an aligned one gives 0 + 1, thanks to the outer modulo. The shift is at most 4096,
    // which the extra page of raw covers.
    misaligned.data = raw.data() + (4096 - reinterpret_cast<uintptr_t>(raw.data()) % 4096) % 4096 + 1;
    misaligned.index = 41;
    // This write succeeds or fails on the disk as it may; its completion reports EIO. The test
    // thus covers both a request refused for its address and one that fails on completion.
    aio_seam::fail_completion(w[2], EIO);

    ASSERT_EQ(file_setstate(priv, RECORDING), 0);
    ASSERT_EQ(file_write(priv, w[0]), 0);
    ASSERT_EQ(file_write(priv, &misaligned), 0);
    ASSERT_EQ(file_write(priv, w[2]), 0);
    ASSERT_TRUE(pump_completions(3));
    // The wait is for three callbacks; the exact count also rules out a second callback for a
    // failed write.
    ASSERT_EQ(completions().size(), 3u);
    EXPECT_EQ(completions()[0].index, 0u);
    EXPECT_EQ(completions()[0].error, 0);
    EXPECT_EQ(completions()[1].index, 41u);
    EXPECT_EQ(completions()[1].error, EINVAL) << "images on a filesystem without O_DIRECT alignment?";
    EXPECT_EQ(completions()[2].index, 2u);
    EXPECT_EQ(completions()[2].error, EIO);
    // Failed writes still take their place in the ring.
    EXPECT_EQ(file_nframes(priv), 6);
    EXPECT_EQ(file_wframepos(priv), 6);
}

// Expected byte positions after a number of 8192-byte writes. The write position is writes * 8192
// modulo the ring of 49152, and the read start lies the 16384 kept bytes behind it, also modulo
// the ring. For 13 writes: 106496 % 49152 = 8192, and 8192 - 16384 + 49152 = 40960.
struct WrapCase {
    size_t writes;
    uint64_t write_pos;
    uint64_t read_start;
};

class WrapTest : public FileEngineTest, public ::testing::WithParamInterface<WrapCase> {};

// GoogleTest finds this by its name and argument type and uses it to show the parameter in place
// of raw bytes.
void PrintTo(const WrapCase& c, std::ostream* os)
{
    *os << c.writes << " writes";
}

// 4 frames kept in a ring of 49152 bytes (12 frames).
TEST_P(WrapTest, FrameZeroIsTheOldestFrameKept)
{
    const WrapCase& c = GetParam();
    file_params p = default_params();
    p.nframes = 4;
    p.nbufs = 4;
    ASSERT_EQ(file_setparams(&p), 0);
    ASSERT_EQ(file_ringsize(), 49152u);
    file_priv* priv = open_buffer(0);
    ASSERT_NE(priv, nullptr);
    Frames w(4, 2);
    record(priv, w, c.writes, 1);
    EXPECT_EQ(file_nframes(priv), 4);

    // The record of the stopped recording, written by a worker, claims all.
    std::vector<uint8_t> meta;
    // Polled because a worker writes the file at its own pace. The size is checked before any
    // field is read, and a file of another size counts as claiming nothing. The bytes of the last
    // poll stay in meta for the checks below.
    ASSERT_TRUE(pump_until([&] {
        meta = meta_bytes(0);
        uint64_t claimed = 0;
        if (meta.size() == 96u)
            std::memcpy(&claimed, &meta[64], 8);
        return claimed == 16384u;
    }));
    uint64_t wpos, written, rstart;
    // The record keeps the write position at byte 56, the valid bytes at 64 and the read start at
    // 72.
    std::memcpy(&wpos, &meta[56], 8);
    std::memcpy(&written, &meta[64], 8);
    std::memcpy(&rstart, &meta[72], 8);
    EXPECT_EQ(wpos, c.write_pos);
    EXPECT_EQ(written, 16384u);
    EXPECT_EQ(rstart, c.read_start);

    ASSERT_EQ(file_setstate(priv, PLAYING), 0);
    Frames r(1, 1, 90);
    // With 10 writes the frames 0 to 19 were recorded and 16 to 19 are kept, so playback frame 0
    // is recorded frame 16. With 13 writes the kept frames occupy ring frames 10, 11, 0 and 1, and
    // the reads cross the ring end.
    const uint64_t oldest = 2 * c.writes - 4; // frame number since the start
    for (uint64_t f = 0; f < 4; ++f) {
        // Wipes the previous frame, so that a read which delivers nothing cannot pass on old
        // bytes.
        r.clear(0);
        r[0]->first_frame = f;
        const size_t before = completions().size();
        ASSERT_EQ(file_read(priv, r[0]), 0);
        ASSERT_TRUE(pump_completions(before + 1));
        EXPECT_EQ(completions().back().error, 0);
        // Write i, from 0, has tag 1 + i and holds frames 2i and 2i + 1. For g = 17 that is tag 9,
        // block 1.
        uint64_t g = oldest + f;
        EXPECT_EQ(std::vector<uint8_t>(r.data(0), r.data(0) + kFrame),
                  pattern(static_cast<uint32_t>(1 + g / 2), static_cast<uint32_t>(g % 2)))
            << "frame " << f;
    }

    // Beyond the kept frames: nothing is queued.
    const size_t subs = aio_seam::submissions().size();
    // Four frames are kept, numbered 0 to 3, so 4 is the first one out of range. The refusal is
    // -EAGAIN, unlike the -EINVAL for malformed requests.
    r[0]->first_frame = 4;
    fresh_log();
    EXPECT_EQ(file_read(priv, r[0]), -EAGAIN);
    EXPECT_EQ(fresh_log(), std::vector<std::string>{
                               "selected playback frames are not yet written. Want: 4 - 5, avail: 4."});
    EXPECT_EQ(aio_seam::submissions().size(), subs);
}

// The write position ends past the read start, at the ring end, and wrapped
// below the number of valid bytes.
INSTANTIATE_TEST_SUITE_P(Table, WrapTest,
                         ::testing::Values(WrapCase{10, 32768, 16384}, WrapCase{12, 0, 32768},
                                           WrapCase{13, 8192, 40960}),
                         [](const auto& info) { return std::to_string(info.param.writes) + "_writes"; });

TEST_F(FileEngineTest, RequestsThatCannotBeServedAreRefused)
{
    file_params p = default_params();
    ASSERT_EQ(file_setparams(&p), 0);
    file_priv* priv = open_buffer(0);
    ASSERT_NE(priv, nullptr);
    Frames w(1, 2), one(1, 1), three(1, 3);
    // One refused call: the function, its descriptor, the code and the single log line it must
    // leave.
    struct Row {
        int (*call)(file_priv*, videobuf_buffer*);
        videobuf_buffer* buf;
        int rc;
        const char* message;
    };
    fresh_log();
    // EMPTY: neither writes nor reads.
    for (const Row& row : {Row{file_write, w[0], -EINVAL, "Recording buffer is not recording currently."},
                           Row{file_read, one[0], -EINVAL, "Recording buffer is not playing currently."}}) {
        EXPECT_EQ(row.call(priv, row.buf), row.rc);
        EXPECT_EQ(fresh_log(), std::vector<std::string>{row.message});
    }
    // A write of anything but one chunk would straddle the disks.
    ASSERT_EQ(file_setstate(priv, RECORDING), 0);
    EXPECT_EQ(file_write(priv, one[0]), -EINVAL);
    EXPECT_EQ(fresh_log(), std::vector<std::string>{
                               "Write request of 4096 bytes does not match the write size of 8192 bytes."});
    // Recording can start only from EMPTY, and the buffer is still RECORDING after the refused
    // write; record() would fail without this reset.
    ASSERT_EQ(file_reset(priv), 0);
    // A single descriptor serves all three writes, each queued after the last one came back.
    // Frames 0 to 5 result, with tags 1 to 3.
    record(priv, w, 3, 1);
    ASSERT_EQ(file_setstate(priv, PLAYING), 0);
    fresh_log();
    // Frames 1 and 2 lie in different chunks; a descriptor must hold the frames.
    three[0]->first_frame = 1;
    three[0]->frames = 2;
    EXPECT_EQ(file_read(priv, three[0]), -EINVAL);
    // The frames exist and share a chunk, but the descriptor has memory for one frame only. A
    // count of zero is refused as well.
    one[0]->frames = 2;
    one[0]->first_frame = 0;
    EXPECT_EQ(file_read(priv, one[0]), -EINVAL);
    one[0]->frames = 0;
    EXPECT_EQ(file_read(priv, one[0]), -EINVAL);
    EXPECT_EQ(fresh_log().size(), 3u);
    // The three are the recorded writes: neither the short write nor the refused reads got as far
    // as the kernel.
    EXPECT_TRUE(aio_seam::submissions().size() == 3u);
    // Two frames of one chunk in one read are fine.
    three[0]->first_frame = 2;
    // Frames 2 and 3 fill chunk 1, which has tag 2; the second frame in memory is therefore its
    // block 1.
    three[0]->frames = 2;
    const size_t before = completions().size();
    EXPECT_EQ(file_read(priv, three[0]), 0);
    ASSERT_TRUE(pump_completions(before + 1));
    EXPECT_EQ(std::vector<uint8_t>(three.data(0) + kFrame, three.data(0) + 2 * kFrame), pattern(2, 1));
}

// ---- the state machine -----------------------------------------------------

struct StateRow {
    // One transition: the state to start from, the state asked for, the return code, the log line,
    // and the state the buffer must be in afterwards.
    int from;
    int to;
    int rc;
    const char* message; // nullptr: none
    int after;
};

void PrintTo(const StateRow& r, std::ostream* os)
{
    *os << r.from << "->" << r.to;
}

std::string state_name(int s)
{
    static const char* const names[] = {"EMPTY", "IDLE", "RECORDING", "PLAYING", "PAUSED"};
    // Test names may hold only letters, digits and underscores, so a minus sign must not appear.
    // Adding one turns the invalid state -1 into S0 and 5 into S6.
    return s >= 0 && s <= 4 ? std::string(names[s]) : "S" + std::to_string(s + 1);
}

std::string state_row_name(const ::testing::TestParamInfo<StateRow>& info)
{
    // GoogleTest needs a distinct name for each row, so a pair of states may occur only once in
    // the table.
    return state_name(info.param.from) + "_to_" + state_name(info.param.to);
}

class StateTable : public FileEngineTest, public ::testing::WithParamInterface<StateRow> {};

constexpr const char* kNoData = "Cannot switch buffer from EMPTY to IDLE state: no data available.";
constexpr const char* kNotEmpty = "Cannot record into a buffer that is not EMPTY.";
constexpr const char* kNoPlay = "Cannot switch to playback from EMPTY or RECORDING state.";

TEST_P(StateTable, GivesItsCodeAndMessage)
{
    const StateRow& row = GetParam();
    file_params p = default_params();
    ASSERT_EQ(file_setparams(&p), 0);
    file_priv* priv = open_buffer(0);
    ASSERT_NE(priv, nullptr);
    Frames w(2, 2);
    // One write gives the buffer data and leaves it IDLE, the starting point for all the other
    // states but EMPTY.
    if (row.from != EMPTY)
        record(priv, w, 1);
    // RECORDING cannot be entered with data present, so the buffer is emptied first. It then
    // records without a single frame, which the row from RECORDING to IDLE relies on to end in
    // EMPTY.
    if (row.from == RECORDING) {
        ASSERT_EQ(file_reset(priv), 0);
        ASSERT_EQ(file_setstate(priv, RECORDING), 0);
    } else if (row.from != EMPTY && row.from != IDLE) {
        ASSERT_EQ(file_setstate(priv, row.from), 0);
    }
    ASSERT_EQ(file_getstate(priv), row.from);
    // Drops the lines of the preparation, so that only the transition under test is judged.
    fresh_log();
    EXPECT_EQ(file_setstate(priv, row.to), row.rc);
    auto lines = fresh_log();
    // A row without a message demands silence. The first line is streamed only when that check
    // fails, so front() is not called on an empty list.
    if (row.message)
        EXPECT_EQ(lines, std::vector<std::string>{row.message});
    else
        EXPECT_TRUE(lines.empty()) << lines.front();
    // Checked for refused transitions too: these must leave the state as it was.
    EXPECT_EQ(file_getstate(priv), row.after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StateTable,
    ::testing::Values(StateRow{EMPTY, IDLE, -EINVAL, kNoData, EMPTY},
                      StateRow{EMPTY, RECORDING, 0, nullptr, RECORDING},
                      StateRow{EMPTY, PLAYING, -EINVAL, kNoPlay, EMPTY},
                      StateRow{EMPTY, PAUSED, -EINVAL, kNoPlay, EMPTY},
                      StateRow{IDLE, IDLE, 0, nullptr, IDLE},
                      StateRow{IDLE, RECORDING, -EBUSY, kNotEmpty, IDLE},
                      StateRow{IDLE, PLAYING, 0, nullptr, PLAYING},
                      StateRow{IDLE, PAUSED, 0, nullptr, PAUSED},
                      // The recording got no frame: nothing to keep.
                      StateRow{RECORDING, IDLE, 0, nullptr, EMPTY},
                      StateRow{RECORDING, RECORDING, -EBUSY, kNotEmpty, RECORDING},
                      StateRow{RECORDING, PLAYING, -EINVAL, kNoPlay, RECORDING},
                      StateRow{RECORDING, PAUSED, -EINVAL, kNoPlay, RECORDING},
                      StateRow{PLAYING, IDLE, 0, nullptr, IDLE},
                      StateRow{PLAYING, RECORDING, -EBUSY, kNotEmpty, PLAYING},
                      StateRow{PLAYING, PLAYING, 0, nullptr, PLAYING},
                      StateRow{PLAYING, PAUSED, 0, nullptr, PAUSED},
                      StateRow{PAUSED, PLAYING, 0, nullptr, PLAYING},
                      StateRow{PAUSED, IDLE, 0, nullptr, IDLE},
                      StateRow{PAUSED, RECORDING, -EBUSY, kNotEmpty, PAUSED},
                      StateRow{IDLE, EMPTY, -EINVAL, "Invalid buffer state argument 0 passed to file_setstate().",
                               IDLE},
                      StateRow{EMPTY, 5, -EINVAL, "Invalid buffer state argument 5 passed to file_setstate().",
                               EMPTY},
                      StateRow{EMPTY, -1, -EINVAL, "Invalid buffer state argument -1 passed to file_setstate().",
                               EMPTY}),
    state_row_name);

TEST_F(FileEngineTest, NullBufferFileIsRefusedWithTheHistoricMessage)
{
    fresh_log();
    EXPECT_EQ(file_setstate(nullptr, IDLE), -EINVAL);
    // The text names file_setmode() although the call is file_setstate(). The comparison is exact,
    // so changing the wording in the engine breaks this test.
    EXPECT_EQ(fresh_log(), std::vector<std::string>{"file_setmode() called with NULL file_priv pointer."});
}

} // namespace
