// Playback of the videobuf engine: buffers recorded from the simulated
// device's frame source onto disk images are read back into the read ring
// and shown by the device's slow-motion reader, stepped by the test. What
// is checked is what the reader shows (the source's frame stamps), the
// register writes in order, the buffer states and page 041.
#include "engine_fixture.h"

#include "file_engine.h"
#include "mainloop.h"

#include "vqe_common/device.h"

#include <algorithm>
#include <cerrno>
#include <map>

using namespace vb_testing;
namespace pf = wire::play_flags;

namespace {

constexpr uint32_t SM = VB_BLOCK_SLOMO;
constexpr uint32_t SYS = VB_BLOCK_SYSCTRL;
constexpr uint32_t OUT = VB_BLOCK_PLAYOUT;

wire::videobuf_play_params play(uint32_t mode, uint32_t speed, int buffer, int frame = -1, bool once = false,
                                bool back = false)
{
    wire::videobuf_play_params p;
    p.flags = pf::make(mode, speed, once, back);
    p.buffer = buffer;
    p.frame = frame;
    return p;
}

class PlaybackTest : public EngineTest {
protected:
    // Records `frames` frames (even) into buffer `index`; the counter of
    // the source's frame that became the buffer's frame 0.
    uint64_t record(int index, unsigned frames)
    {
        wire::videobuf_record_params params;
        params.buffer = index;
        params.user_data = 0x5500 + static_cast<uint64_t>(index);
        EXPECT_EQ(index, videobuf_record_start(engine_, &params));
        interrupt(1);
        const uint64_t base = device_->frames_produced();
        for (unsigned done = 0; done < frames; done += 8) {
            interrupt(std::min(4u, (frames - done) / 2));
            EXPECT_TRUE(drain());
        }
        EXPECT_EQ(0, videobuf_record_stop(engine_));
        EXPECT_TRUE(drain());
        bases_[index] = base;
        return base;
    }

    // Every read submitted so far has completed.
    bool settle()
    {
        return pumpUntil([this] {
            for (videobuf_buffer* slot : engine_->rd_ring)
                if (slot == nullptr)
                    return false;
            return true;
        });
    }

    // One frame period: the reader steps, the engine takes its interrupt,
    // the reads it submits complete. The buffer frame shown (-1: none, -2:
    // a frame of no recording).
    int64_t step(int buffer = 0)
    {
        sim::ShownFrame f = device_->step_reader();
        videobuf_irq_handler(engine_->fd, engine_);
        EXPECT_TRUE(settle());
        last_ = f;
        if (f.output != sim::VideobufOutput::Playback || f.counter == UINT64_MAX)
            return -1;
        EXPECT_TRUE(f.intact) << "frame " << f.counter << " damaged";
        const uint64_t base = bases_[buffer];
        return f.counter >= base ? static_cast<int64_t>(f.counter - base) : -2;
    }

    std::vector<int64_t> steps(int n, int buffer = 0)
    {
        std::vector<int64_t> out;
        for (int i = 0; i < n; ++i)
            out.push_back(step(buffer));
        return out;
    }

    int state(int index)
    {
        wire::videobuf_fileinfo info;
        EXPECT_EQ(0, videobuf_getfileinfo(engine_, static_cast<uint32_t>(index), &info));
        return static_cast<int>(info.state);
    }

    std::string page41() { return root_->readFile("tmp/display/041.txt"); }

    std::map<int, uint64_t> bases_;
    sim::ShownFrame last_{};
};

} // namespace

TEST_F(PlaybackTest, TestPatternAndLiveViewSwitchTheOutputInRegisterOrder)
{
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    writes_.clear();
    wire::videobuf_play_params p = play(pf::MODE_TEST_PATTERN, 10, -1);
    ASSERT_EQ(0, videobuf_play_start(engine_, &p, nullptr));
    // The reader is held already; only what changes is written.
    EXPECT_EQ((std::vector<RegWrite>{{OUT + 0x100, 1u << 31}, {SYS + 0x004, 0}}), writes_);
    EXPECT_EQ(sim::VideobufOutput::TestPattern, device_->step_reader().output);
    wire::videobuf_play_params now;
    ASSERT_EQ(0, videobuf_play_getstate(engine_, &now));
    EXPECT_EQ(pf::MODE_TEST_PATTERN, pf::mode_of(now.flags));
    EXPECT_EQ(-1, now.buffer);

    writes_.clear();
    p = play(pf::MODE_LIVE, 10, -1);
    ASSERT_EQ(0, videobuf_play_start(engine_, &p, nullptr));
    EXPECT_EQ((std::vector<RegWrite>{{OUT + 0x100, 0}, {SYS + 0x004, 1}}), writes_);
    sim::ShownFrame f = device_->step_reader();
    EXPECT_EQ(sim::VideobufOutput::LiveView, f.output);
    EXPECT_FALSE(f.moved) << "live view holds the reader";
    EXPECT_EQ(0, device_->irq_users(3));
    EXPECT_EQ("", page41());
}
