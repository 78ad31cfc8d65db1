// Many writes and reads on two buffer files at once: every callback exactly
// once, writes handed back in ring order, the right bytes read and written.
#include "fixture.h"

#include <deque>
#include <map>

using namespace fe_testing;

namespace {

class StressTest : public FileEngineTest {
public:
    using FileEngineTest::read_image;
};

// Keeps up to 16 writes and 16 reads in flight on two buffers. Descriptors come from the free
// queues, go out, and return to their queue in the callback loop, which checks each one as it
// arrives.
TEST_F(StressTest, RecordingBesidePlaybackKeepsEveryPromise)
{
    file_params p = default_params();
    p.nframes = 64;
    p.nbufs = 16;
    ASSERT_EQ(file_setparams(&p), 0);
    const uint64_t total = file_ringsize();
    // 64 x 4096 bytes of frames plus 16 x 8192 for requests. That is 48 writes a lap, so 300
    // writes go round the ring more than six times.
    ASSERT_EQ(total, 393216u);
    file_priv* rec = open_buffer(0);
    file_priv* play = open_buffer(1);
    ASSERT_TRUE(rec && play);

    // Buffer 1 holds a wrapped recording: 80 frames written, 64 kept.
    Frames pre(8, 2, 200);
    record(play, pre, 40, 1000);
    ASSERT_EQ(file_nframes(play), 64);
    ASSERT_EQ(file_setstate(play, PLAYING), 0);
    ASSERT_EQ(file_setstate(rec, RECORDING), 0);
    // Drops the callbacks of the preparation, so that seen can start at 0 and the final total can
    // be compared exactly.
    completions().clear();

    // The third argument is the first index: writes get 0 to 15 and reads 100 to 115, which is how
    // the loop below tells them apart.
    Frames w(16, 2, 0), r(16, 1, 100);
    std::deque<size_t> free_w, free_r;
    for (size_t i = 0; i < 16; ++i) {
        free_w.push_back(i);
        free_r.push_back(i);
    }
    // 1 while a descriptor is out and 0 once it is back. Anything but 1 at a callback means it
    // came twice or was never submitted.
    std::map<const videobuf_buffer*, int> in_flight;
    std::deque<const videobuf_buffer*> write_order;
    std::map<const videobuf_buffer*, uint64_t> read_frame;
    const size_t kWrites = 300, kReads = 300;
    size_t writes = 0, reads = 0, seen = 0, wdone = 0, rdone = 0;
    // A fixed seed, so each run reads the same sequence of frames.
    uint64_t lcg = 12345;
    while (wdone < kWrites || rdone < kReads) {
        while (writes < kWrites && !free_w.empty()) {
            size_t d = free_w.front();
            free_w.pop_front();
            w.fill(d, static_cast<uint32_t>(writes));
            ASSERT_EQ(file_write(rec, w[d]), 0);
            ++in_flight[w[d]];
            write_order.push_back(w[d]);
            ++writes;
        }
        while (reads < kReads && !free_r.empty()) {
            size_t d = free_r.front();
            free_r.pop_front();
            lcg = lcg * 6364136223846793005ull + 1442695040888963407ull;
            // Uses the higher bits because the lowest bits of such a generator repeat after very
            // few steps.
            r[d]->first_frame = (lcg >> 33) % 64;
            // Wipes the bytes of the previous read, which could otherwise pass for the result of
            // this one.
            r.clear(d);
            ASSERT_EQ(file_read(play, r[d]), 0);
            ++in_flight[r[d]];
            read_frame[r[d]] = r[d]->first_frame;
            ++reads;
        }
        ASSERT_TRUE(pump_until([&] { return completions().size() > seen; }));
        for (; seen < completions().size(); ++seen) {
            const Completion& c = completions()[seen];
            ASSERT_EQ(in_flight[c.buf], 1) << "descriptor " << c.index << " called back twice";
            in_flight[c.buf] = 0;
            EXPECT_EQ(c.error, 0);
            if (c.index < 100) {
                // Writes must come back in the order they were submitted. Reads are matched by
                // descriptor only and may return in any order.
                ASSERT_EQ(c.buf, write_order.front()) << "write out of ring order";
                write_order.pop_front();
                free_w.push_back(c.index);
                ++wdone;
            } else {
                size_t d = c.index - 100;
                // Of 80 frames the first 16 were overwritten, so frame 0 of playback is frame 16
                // as recorded. Frame 5 becomes 21, which is pattern(1010, 1).
                uint64_t g = 16 + read_frame[c.buf];
                EXPECT_EQ(std::vector<uint8_t>(r.data(d), r.data(d) + kFrame),
                          pattern(static_cast<uint32_t>(1000 + g / 2), static_cast<uint32_t>(g % 2)))
                    << "frame " << read_frame[c.buf];
                free_r.push_back(d);
                ++rdone;
            }
        }
    }
    EXPECT_EQ(completions().size(), kWrites + kReads);
    ASSERT_EQ(file_setstate(rec, IDLE), 0);
    EXPECT_EQ(file_nframes(rec), 64);

    // The kept frames of buffer 0 on the disks, where the mapping puts them.
    for (uint64_t n = kWrites - 32; n < kWrites; ++n) {
        // Write slots alternate between the two disks. Write 299 falls in slot 299 % 48 = 11,
        // which is disk 1 at offset 5 x 8192 = 40960.
        uint64_t k = (n * p.writesize % total) / p.writesize;
        auto bytes = read_image(static_cast<int>(k % 2), (k / 2) * p.writesize, p.writesize);
        for (uint32_t block = 0; block < 2; ++block)
            EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + block * kFrame, bytes.begin() + (block + 1) * kFrame),
                      pattern(static_cast<uint32_t>(n), block))
                << "write " << n;
    }
}

} // namespace
