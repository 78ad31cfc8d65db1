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
#include <functional>
#include <map>

using namespace vb_testing;
namespace pf = wire::play_flags;

namespace {

constexpr uint32_t SM = VB_BLOCK_SLOMO;
constexpr uint32_t SYS = VB_BLOCK_SYSCTRL;
constexpr uint32_t OUT = VB_BLOCK_PLAYOUT;

// Builds the request the tests send. The speed is in tenths, so 10 is real time and 25 is 2.5x;
// frame -1 asks for no position.
wire::videobuf_play_params play(uint32_t mode, uint32_t speed, int buffer, int frame = -1, bool once = false,
                                bool back = false)
{
    wire::videobuf_play_params p;
    p.flags = pf::make(mode, speed, once, back);
    p.buffer = buffer;
    p.frame = frame;
    return p;
}

// Adds known recordings and a hand-turned clock to the engine fixture. record() notes in bases_
// which source frame became a buffer's frame 0; step() subtracts that base from the counter the
// reader shows, so the tests compare plain frame numbers within a buffer.
class PlaybackTest : public EngineTest {
protected:
    // Records `frames` frames (even) into buffer `index`; the counter of
    // the source's frame that became the buffer's frame 0.
    uint64_t record(int index, unsigned frames)
    {
        wire::videobuf_record_params params;
        params.buffer = index;
        params.user_data = 0x5500 + static_cast<uint64_t>(index);
        // EXPECT instead of ASSERT, because a fatal assertion can be used only in a function that
        // returns void.
        EXPECT_EQ(index, videobuf_record_start(engine_, &params));
        interrupt(1);
        // The interrupt before this only found the writer, so the next frame the source produces
        // is the buffer's frame 0. Taken earlier or later, the base would shift the numbers step()
        // returns.
        const uint64_t base = device_->frames_produced();
        // At most four descriptors or 8 frames a round, so 120 frames take 15 rounds. Draining
        // after each one keeps descriptors free, so no frame is skipped and counter minus base
        // stays the frame's number. An odd count would lose its last frame in the division by two.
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
            // A slot is null while its descriptor is out for a read, and the completion puts the
            // pointer back. A ring without a null slot has no read open.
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
        // The handler is called directly and not through the main loop, so the order of reader
        // step, interrupt and completions is fixed. Tests that want reads left open make the same
        // two calls without settle().
        videobuf_irq_handler(engine_->fd, engine_);
        EXPECT_TRUE(settle());
        last_ = f;
        // Live view and the test pattern are no frames of a recording, and a counter of UINT64_MAX
        // would otherwise pass for a huge frame number.
        if (f.output != sim::VideobufOutput::Playback || f.counter == UINT64_MAX)
            return -1;
        EXPECT_TRUE(f.intact) << "frame " << f.counter << " damaged";
        // operator[] gives 0 for a buffer that was not recorded, so its frames would come out as
        // raw source counters.
        const uint64_t base = bases_[buffer];
        // The comparison keeps the unsigned difference from wrapping. A frame from a buffer
        // recorded earlier has a lower counter and becomes -2; one recorded later gives a number
        // past this buffer's end.
        return f.counter >= base ? static_cast<int64_t>(f.counter - base) : -2;
    }

    std::vector<int64_t> steps(int n, int buffer = 0)
    {
        std::vector<int64_t> out;
        for (int i = 0; i < n; ++i)
            out.push_back(step(buffer));
        return out;
    }

    int64_t position(int index)
    {
        wire::videobuf_fileinfo info;
        EXPECT_EQ(0, videobuf_getfileinfo(engine_, static_cast<uint32_t>(index), &info));
        return info.position;
    }

    int state(int index)
    {
        wire::videobuf_fileinfo info;
        EXPECT_EQ(0, videobuf_getfileinfo(engine_, static_cast<uint32_t>(index), &info));
        return static_cast<int>(info.state);
    }

    std::string page41() { return root_->readFile("tmp/display/041.txt"); }

    std::map<int, uint64_t> bases_;
    // What the last step() saw, for checks on the output and on whether the reader moved.
    sim::ShownFrame last_{};
};

} // namespace

TEST_F(PlaybackTest, TestPatternAndLiveViewSwitchTheOutputInRegisterOrder)
{
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    // Drops the writes of the set-up, which left the output on live view and the reader held.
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

    // Back to live view, the same two registers are written in the same order with their values
    // swapped round: the pattern goes off before live view comes on.
    writes_.clear();
    p = play(pf::MODE_LIVE, 10, -1);
    ASSERT_EQ(0, videobuf_play_start(engine_, &p, nullptr));
    EXPECT_EQ((std::vector<RegWrite>{{OUT + 0x100, 0}, {SYS + 0x004, 1}}), writes_);
    sim::ShownFrame f = device_->step_reader();
    EXPECT_EQ(sim::VideobufOutput::LiveView, f.output);
    EXPECT_FALSE(f.moved) << "live view holds the reader";
    // The reader's interrupts are wanted for playback; neither live view nor the test pattern
    // enables them.
    EXPECT_EQ(0, device_->irq_users(3));
    EXPECT_EQ("", page41());
}

TEST_F(PlaybackTest, ReadSequencesPerSpeedAndDirection)
{
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    // The rows share this recording. A stop after each returns the buffer to IDLE, and each start
    // names its own frame, so they do not depend on one another.
    record(0, 120);
    struct Case {
        const char* what;
        uint32_t speed;
        bool back;
        int from;
        uint32_t mark_in, mark_out;
        // At 2.5x the half frame is carried over, which gives 100, 102, 105, 107, 110. At 3x
        // backward, 2 - 3 is -1: inside the marks 0..119 that wraps to mark-out 119, outside the
        // marks 10..50 it is taken modulo 120, which is 119 as well. At 1000x a step is 100
        // frames: 5, 105, then past mark-out and back to 0.
        std::vector<int64_t> shown;
    } cases[] = {
        {"real time", 10, false, 10, 0, 119, {10, 11, 12, 13, 14}},
        {"2.5x: 2, 3, 2, 3 frames a step", 25, false, 100, 0, 119, {100, 102, 105, 107, 110}},
        {"half speed: every frame twice", 5, false, 7, 0, 119, {7, 7, 8, 8, 9, 9}},
        {"forward past mark-out wraps to mark-in, mark-out not shown", 10, false, 117, 0, 119, {117, 118, 0, 1}},
        {"backward shows mark-in, then wraps to mark-out", 10, true, 1, 0, 119, {1, 0, 119, 118}},
        {"3x backward inside the marks wraps to mark-out", 30, true, 2, 0, 119, {2, 119, 116, 113}},
        {"3x backward outside the marks wraps at the buffer's start", 30, true, 2, 10, 50, {2, 119, 116}},
        {"1000x is read at 100x", 10000, false, 5, 0, 119, {5, 105, 0, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The marks have to be in place before the start, because reads run ahead of the picture
        // and their frames are chosen from the marks.
        ASSERT_EQ(0, file_setmarks(engine_->files->file, c.mark_in, c.mark_out));
        wire::videobuf_play_params p = play(pf::MODE_PLAYING, c.speed, 0, c.from, false, c.back);
        ASSERT_EQ(0, videobuf_play_start(engine_, &p, nullptr));
        ASSERT_TRUE(settle());
        EXPECT_EQ(c.shown, steps(static_cast<int>(c.shown.size())));
        // videobuf_play_stop() counts buffers from 1, so this names the buffer started as 0.
        wire::videobuf_play_params stop = play(pf::MODE_LIVE, 10, 1);
        ASSERT_EQ(0, videobuf_play_stop(engine_, &stop));
        // Reads still open at the stop land here, so that the next row begins with a full ring.
        ASSERT_TRUE(settle());
    }
    EXPECT_FALSE(logged("underrun"));
    EXPECT_FALSE(logged("failed"));
}

TEST_F(PlaybackTest, TopSpeedKeepsEveryReadInsideTheBuffer)
{
    // 120 frames, marks 10..20, starting outside them: at the largest speed
    // the flags hold, each read jumps the capped 100 frames, modulo the
    // buffer however far that reaches.
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    record(0, 120);
    ASSERT_EQ(0, file_setmarks(engine_->files->file, 10, 20));
    // Forward, 30 + 100 is 130, modulo 120 frame 10. That lies inside the marks, where 110 is past
    // mark-out and wraps to mark-in 10 from then on. Backward, 30 - 100 is -70, which is frame 50,
    // then 70 and 90; these stay outside 10..20, so the marks do not catch them.
    struct Case {
        bool back;
        std::vector<int64_t> shown;
    } cases[] = {
        {false, {30, 10, 10, 10}},
        {true, {30, 50, 70, 90}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.back ? "backward" : "forward");
        wire::videobuf_play_params p = play(pf::MODE_PLAYING, pf::kSpeedMax, 0, 30, false, c.back);
        ASSERT_EQ(0, videobuf_play_start(engine_, &p, nullptr));
        ASSERT_TRUE(settle());
        EXPECT_EQ(c.shown, steps(4));
        wire::videobuf_play_params stop = play(pf::MODE_LIVE, 10, 1);
        ASSERT_EQ(0, videobuf_play_stop(engine_, &stop));
        ASSERT_TRUE(settle());
    }
    EXPECT_FALSE(logged("not yet written"));
    // The search text has to match the engine's message letter for letter; otherwise this check
    // would pass whatever happens.
    EXPECT_FALSE(logged("subsmission failed"));

    // A buffer no longer than one step stands still.
    record(1, 40);
    // Speed 1000 is 100 frames a step, more than the 40 recorded, so the position stays on 7
    // instead of wrapping to some other frame.
    wire::videobuf_play_params p = play(pf::MODE_PLAYING, 1000, 1, 7);
    ASSERT_EQ(0, videobuf_play_start(engine_, &p, nullptr));
    ASSERT_TRUE(settle());
    EXPECT_EQ((std::vector<int64_t>{7, 7, 7}), steps(3, 1));
}

TEST_F(PlaybackTest, MarksPlayOnceOrLoop)
{
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    record(0, 120);
    wire::videobuf_mark_params out;
    // Marks count buffers from 1, so this is the buffer played as 0 below. Type 1 sets mark-out,
    // type 0 mark-in.
    out.buffer = 1;
    out.type = 1;
    out.position = 100;
    ASSERT_EQ(0, videobuf_play_mark(engine_, &out));

    // Once: the picture stands on mark-out, the mode stays play.
    wire::videobuf_play_params p = play(pf::MODE_PLAYING, 10, 0, 97, true);
    ASSERT_EQ(0, videobuf_play_start(engine_, &p, nullptr));
    EXPECT_EQ("PLAYBACK\nBuffer: 1 / once", page41());
    ASSERT_TRUE(settle());
    // Played once, mark-out itself is shown and then repeated, unlike the loop at the end of this
    // test, which turns back one frame earlier.
    EXPECT_EQ((std::vector<int64_t>{97, 98, 99, 100, 100, 100, 100}), steps(7));
    wire::videobuf_play_params now;
    ASSERT_EQ(0, videobuf_play_getstate(engine_, &now));
    EXPECT_EQ(pf::MODE_PLAYING, pf::mode_of(now.flags));
    EXPECT_EQ(100, now.frame);
    EXPECT_EQ(PLAYING, state(0));

    // Paused on mark-out, a once resume stays put ...
    ASSERT_EQ(0, videobuf_play_pause(engine_));
    EXPECT_EQ(PAUSED, state(0));
    p = play(pf::MODE_PLAYING, 10, 0, -1, true);
    // The request succeeds although nothing moves: on mark-out there is no frame left to play
    // once, so the buffer stays PAUSED.
    ASSERT_EQ(0, videobuf_play_start(engine_, &p, nullptr));
    EXPECT_EQ(PAUSED, state(0));
    EXPECT_EQ((std::vector<int64_t>{100, 100}), steps(2));
    // ... a looping one starts over at mark-in.
    ASSERT_EQ(0, videobuf_play_pause(engine_));
    p = play(pf::MODE_PLAYING, 10, -1, -1, false);
    // Buffer -1 keeps the current buffer and frame -1 names no position, so the jump to mark-in
    // comes from looping, not from the request.
    ASSERT_EQ(0, videobuf_play_start(engine_, &p, nullptr));
    ASSERT_TRUE(settle());
    EXPECT_EQ((std::vector<int64_t>{0, 1, 2}), steps(3));
    EXPECT_EQ(PLAYING, state(0));

    // Looping: mark-out itself is not shown.
    p = play(pf::MODE_PLAYING, 10, 0, 98);
    ASSERT_EQ(0, videobuf_play_start(engine_, &p, nullptr));
    ASSERT_TRUE(settle());
    // Mark-out is still 100, so 99 is followed by mark-in 0.
    EXPECT_EQ((std::vector<int64_t>{98, 99, 0, 1}), steps(4));
}

TEST_F(PlaybackTest, PauseSeekAndSpeedZeroLoadExactlyTheFrameAsked)
{
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    record(0, 120);
    // Speed 0 pauses on the frame asked, loaded once.
    wire::videobuf_play_params p = play(pf::MODE_PLAYING, 0, 0, 30);
    ASSERT_EQ(0, videobuf_play_start(engine_, &p, nullptr));
    ASSERT_TRUE(settle());
    EXPECT_EQ((std::vector<int64_t>{30, 30, 30}), steps(3));
    EXPECT_FALSE(last_.moved) << "held after the one frame";
    EXPECT_EQ(PAUSED, state(0));

    // The rows are chained: each seek starts where the one before it ended. 35 - 100 stops at 0,
    // while 0 + 500 and an absolute 1000 stop at the last frame, 119, so a seek clamps where
    // playback would wrap. The result holds the position before, the position after and the length
    // of the buffer.
    struct Seek {
        const char* what;
        uint32_t value;
        bool absolute, backward;
        play_seek_result result;
    } seeks[] = {
        {"absolute", 50, true, false, {30, 50, 120}},
        {"relative forward", 5, false, false, {50, 55, 120}},
        {"relative backward", 20, false, true, {55, 35, 120}},
        {"backward past the start", 100, false, true, {35, 0, 120}},
        {"forward past the end", 500, false, false, {0, 119, 120}},
        {"absolute past the end", 1000, true, false, {119, 119, 120}},
    };
    for (const Seek& s : seeks) {
        SCOPED_TRACE(s.what);
        const uint32_t word = wire::play_seek_word::make(s.value, s.absolute, s.backward).word;
        play_seek_result r{};
        ASSERT_EQ(0, videobuf_play_seek(engine_, &word, &r));
        EXPECT_EQ(s.result.before, r.before);
        EXPECT_EQ(s.result.after, r.after);
        EXPECT_EQ(s.result.frames, r.frames);
        ASSERT_TRUE(settle());
        const int64_t at = s.result.after;
        // The first step shows the target, the second that the reader stays on it.
        EXPECT_EQ((std::vector<int64_t>{at, at}), steps(2));
        EXPECT_EQ(PAUSED, state(0));
    }

    // Playing, a seek restarts the ring at the target.
    p = play(pf::MODE_PLAYING, 10, 0, 10);
    ASSERT_EQ(0, videobuf_play_start(engine_, &p, nullptr));
    ASSERT_TRUE(settle());
    EXPECT_EQ((std::vector<int64_t>{10, 11, 12}), steps(3));
    const uint32_t word = wire::play_seek_word::make(60, true, false).word;
    // The result is optional, so a caller that does not need the positions may pass null.
    ASSERT_EQ(0, videobuf_play_seek(engine_, &word, nullptr));
    ASSERT_TRUE(settle());
    std::vector<int64_t> shown = steps(3);
    // Frames after 12 had been read ahead into the ring; none of them may appear once the seek has
    // been made.
    EXPECT_EQ((std::vector<int64_t>{60, 61, 62}), shown);

    // Pause holds the reader where it stands.
    writes_.clear();
    ASSERT_EQ(0, videobuf_play_pause(engine_));
    // Holding the reader takes one write. The output is not switched, so the paused frame stays on
    // the screen.
    EXPECT_EQ((std::vector<RegWrite>{{SM + 0x310, 1}}), writes_);
    EXPECT_EQ((std::vector<int64_t>{62, 62}), steps(2));
    EXPECT_EQ(PAUSED, state(0));
    ASSERT_EQ(0, videobuf_play_pause(engine_)) << "pausing again changes nothing";
}

// The reader's interrupt for a frame it moved to before a request is taken
// only after the request: a position the request set stands until the
// frame it loaded is shown; with no position asked, the frame shown counts.
TEST_F(PlaybackTest, AnInterruptTakenLateDoesNotUndoThePositionOfALaterRequest)
{
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    record(0, 120);
    const uint32_t seek50 = wire::play_seek_word::make(50, true, false).word;
    struct Case {
        const char* what;
        // A failing ASSERT leaves the lambda alone, so the checks after request() still run for
        // that row.
        std::function<void()> request;
        int64_t position;          // right after the late interrupt
        std::vector<int64_t> shown; // then, step by step
        int state;
    } cases[] = {
        {"pause and seek",
         [&] {
             ASSERT_EQ(0, videobuf_play_pause(engine_));
             ASSERT_EQ(0, videobuf_play_seek(engine_, &seek50, nullptr));
         },
         50, {50, 50}, PAUSED},
        {"seek while playing", [&] { ASSERT_EQ(0, videobuf_play_seek(engine_, &seek50, nullptr)); }, 50, {50, 51},
         PLAYING},
        {"play at a frame",
         [&] {
             wire::videobuf_play_params p = play(pf::MODE_PLAYING, 10, 0, 50);
             ASSERT_EQ(0, videobuf_play_start(engine_, &p, nullptr));
         },
         50, {50, 51}, PLAYING},
        {"speed 0 at a frame",
         [&] {
             wire::videobuf_play_params p = play(pf::MODE_PLAYING, 0, -1, 50);
             ASSERT_EQ(0, videobuf_play_start(engine_, &p, nullptr));
         },
         50, {50, 50}, PAUSED},
        {"pause alone", [&] { ASSERT_EQ(0, videobuf_play_pause(engine_)); }, 3, {3, 3}, PAUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wire::videobuf_play_params p = play(pf::MODE_PLAYING, 10, 0, 0);
        ASSERT_EQ(0, videobuf_play_start(engine_, &p, nullptr));
        ASSERT_TRUE(settle());
        ASSERT_EQ((std::vector<int64_t>{0, 1, 2}), steps(3));
        device_->step_reader(); // on to frame 3; its interrupt waits
        c.request();
        // This is the interrupt for frame 3, taken after the request. Where the request named
        // frame 50, taking over the 3 would report a frame already left behind. A pause on its own
        // names no target, so its position becomes the 3 that the reader shows.
        videobuf_irq_handler(engine_->fd, engine_);
        EXPECT_EQ(c.position, position(0));
        ASSERT_TRUE(settle());
        for (int64_t at : c.shown) {
            EXPECT_EQ(at, step());
            // The position is compared along with the picture at each step, so one that runs ahead
            // of the frame shown, or falls behind it, fails.
            EXPECT_EQ(at, position(0));
        }
        EXPECT_EQ(c.state, state(0));
        // Returns the buffer to IDLE so that the next row can start again at frame 0.
        ASSERT_EQ(0, videobuf_play_stop_all(engine_));
    }
}

// A pause that comes before the first reads of a playback land: the first
// frame is shown and stays, the reader does not run on through the ring.
TEST_F(PlaybackTest, APauseBeforeTheFirstReadsLandStandsOnTheFirstFrame)
{
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    record(0, 120);
    wire::videobuf_play_params p = play(pf::MODE_PLAYING, 10, 0, 5);
    ASSERT_EQ(0, videobuf_play_start(engine_, &p, nullptr));
    // There is no settle() between start and pause, so the reads for frame 5 and those after it
    // are still open. When they land they may fill the ring but must not set the reader running.
    ASSERT_EQ(0, videobuf_play_pause(engine_));
    ASSERT_TRUE(settle());
    EXPECT_EQ((std::vector<int64_t>{5, 5, 5}), steps(3));
    EXPECT_FALSE(last_.moved) << "held on the first frame";
    EXPECT_EQ(5, position(0));
    EXPECT_EQ(PAUSED, state(0));
    EXPECT_FALSE(logged("underrun"));

    // Playing on from there.
    p = play(pf::MODE_PLAYING, 10, -1);
    ASSERT_EQ(0, videobuf_play_start(engine_, &p, nullptr));
    ASSERT_TRUE(settle());
    // Resuming shows the frame it stood on once more before moving on, so 5 comes first and not 6.
    EXPECT_EQ((std::vector<int64_t>{5, 6, 7}), steps(3));
}

TEST_F(PlaybackTest, StopReturnsToTheOutputAskedInRegisterOrder)
{
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    record(0, 40);
    // The reader is held before the output changes. The test pattern row has no write to 0x004,
    // because playback already has it at 0 and unchanged registers are not written.
    struct Case {
        uint32_t mode;
        std::vector<RegWrite> writes;
        sim::VideobufOutput output;
    } cases[] = {
        {pf::MODE_LIVE, {{SM + 0x310, 1}, {SYS + 0x004, 1}}, sim::VideobufOutput::LiveView},
        {pf::MODE_TEST_PATTERN, {{SM + 0x310, 1}, {OUT + 0x100, 1u << 31}}, sim::VideobufOutput::TestPattern},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        wire::videobuf_play_params p = play(pf::MODE_PLAYING, 10, 0, 5);
        uint64_t user = 0;
        ASSERT_EQ(0, videobuf_play_start(engine_, &p, &user));
        // The user data given to record() comes back from the start: 0x5500 plus index 0.
        EXPECT_EQ(0x5500u, user);
        EXPECT_EQ(1, device_->irq_users(3));
        ASSERT_TRUE(settle());
        EXPECT_EQ((std::vector<int64_t>{5, 6}), steps(2));
        EXPECT_EQ(sim::VideobufOutput::Playback, last_.output);
        EXPECT_EQ("PLAYBACK\nBuffer: 1 / loop", page41());

        // Cleared after the steps, so the trace holds the writes of the stop alone.
        writes_.clear();
        wire::videobuf_play_params stop = play(c.mode, 10, 1);
        ASSERT_EQ(0, videobuf_play_stop(engine_, &stop));
        EXPECT_EQ(c.writes, writes_);
        EXPECT_EQ(c.output, device_->step_reader().output);
        EXPECT_EQ("", page41());
        EXPECT_EQ(0, device_->irq_users(3));
        EXPECT_EQ(IDLE, state(0));
        wire::videobuf_fileinfo info;
        ASSERT_EQ(0, videobuf_getfileinfo(engine_, 0, &info));
        EXPECT_EQ(0u, info.position) << "back at mark-in";
        wire::videobuf_play_params now;
        ASSERT_EQ(0, videobuf_play_getstate(engine_, &now));
        EXPECT_EQ(-1, now.buffer);
        EXPECT_EQ(c.mode, pf::mode_of(now.flags));
        // Stopping does not wait for reads that were submitted ahead, so they are let in here
        // before the output is looked at again.
        ASSERT_TRUE(settle());
        // Reads that land after the stop leave the output alone.
        EXPECT_EQ(c.output, device_->step_reader().output);
    }
}

TEST_F(PlaybackTest, RefusedRequestsChangeNothing)
{
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    record(0, 40);
    wire::videobuf_play_params p = play(pf::MODE_PLAYING, 10, 1);
    EXPECT_EQ(-1, videobuf_play_start(engine_, &p, nullptr)) << "buffer 2 is empty";
    p = play(pf::MODE_PLAYING, 10, 5);
    // Index 5 lies beyond the two buffers. Like the empty buffer it gives -1 and starts nothing,
    // whereas the malformed requests further down give -EINVAL.
    EXPECT_EQ(-1, videobuf_play_start(engine_, &p, nullptr));
    EXPECT_FALSE(videobuf_is_playing(engine_));

    // Modes 4-15 have no meaning.
    p = play(pf::MODE_PLAYING, 10, 0);
    // A running playback gives the refusals something to disturb: the flags, the register trace
    // and the buffer's state are compared around them.
    ASSERT_EQ(0, videobuf_play_start(engine_, &p, nullptr));
    writes_.clear();
    freshLog();
    wire::videobuf_play_params before;
    ASSERT_EQ(0, videobuf_play_getstate(engine_, &before));
    p = play(7, 10, 0);
    EXPECT_EQ(-EINVAL, videobuf_play_start(engine_, &p, nullptr));
    wire::videobuf_play_params after;
    ASSERT_EQ(0, videobuf_play_getstate(engine_, &after));
    EXPECT_EQ(before.flags, after.flags);
    EXPECT_TRUE(writes_.empty());
    EXPECT_EQ(PLAYING, state(0));

    // A stop only shows live view or the test pattern.
    for (uint32_t mode : {2u, 3u}) {
        wire::videobuf_play_params stop = play(mode, 10, 1);
        EXPECT_EQ(-EINVAL, videobuf_play_stop(engine_, &stop));
        // The mode is checked before anything is stopped, so playback has to be still on after the
        // refusal.
        EXPECT_TRUE(videobuf_is_playing(engine_));
    }
    wire::videobuf_play_params stop = play(pf::MODE_LIVE, 10, 0);
    EXPECT_EQ(-EINVAL, videobuf_play_stop(engine_, &stop)) << "buffers are 1-based here";
    // With two buffers, 0 and 3 lie just outside the range 1..2 that a stop accepts.
    stop = play(pf::MODE_LIVE, 10, 3);
    EXPECT_EQ(-EINVAL, videobuf_play_stop(engine_, &stop));
    stop = play(pf::MODE_LIVE, 10, 1);
    ASSERT_EQ(0, videobuf_play_stop(engine_, &stop));
    ASSERT_TRUE(settle());

    // Stopped: pause has nothing to do, seek refuses.
    EXPECT_EQ(0, videobuf_play_pause(engine_));
    const uint32_t word = wire::play_seek_word::make(3, true, false).word;
    EXPECT_EQ(-EINVAL, videobuf_play_seek(engine_, &word, nullptr));
    EXPECT_TRUE(logged("videobuf_play_seek() called when not playing."));
    EXPECT_EQ(-EINVAL, videobuf_play_seek(engine_, nullptr, nullptr));
    wire::videobuf_play_params state_of;
    state_of.buffer = 3;
    // The buffer field is an input as well, so a number past the two buffers is refused instead of
    // being overwritten with the state.
    EXPECT_EQ(-EINVAL, videobuf_play_getstate(engine_, &state_of));
    EXPECT_EQ(-EINVAL, videobuf_play_getstate(nullptr, &state_of));
    EXPECT_EQ(-EINVAL, videobuf_play_start(nullptr, &p, nullptr));
    EXPECT_EQ(-EINVAL, videobuf_play_pause(nullptr));
}

TEST_F(PlaybackTest, NotStartedEngineRefusesPlayback)
{
    const wire::vbuf_config conf = smallConfig();
    engine_ = videobuf_init(VIDEOBUF_DEVICE, &conf);
    ASSERT_NE(nullptr, engine_);
    freshLog();
    // Live view needs no recording, yet even this is refused before videobuf_start().
    wire::videobuf_play_params p = play(pf::MODE_LIVE, 10, -1);
    EXPECT_EQ(-EINVAL, videobuf_play_start(engine_, &p, nullptr));
    EXPECT_EQ(-EINVAL, videobuf_play_pause(engine_));
    const uint32_t word = 0;
    EXPECT_EQ(-EINVAL, videobuf_play_seek(engine_, &word, nullptr));
    wire::videobuf_mark_params m;
    EXPECT_EQ(-EINVAL, videobuf_play_mark(engine_, &m));
    // The whole list is compared, so each of the four refusals logs one line, in the order of the
    // calls.
    EXPECT_EQ((std::vector<std::string>{"videobuf_play_start(): videobuf engine not started beforehand.",
                                        "videobuf_play_pause() called without a valid argument.",
                                        "videobuf_play_seek() not called with valid arguments.",
                                        "videobuf_play_mark(): videobuf engine not started yet."}),
              freshLog());
}

TEST_F(PlaybackTest, MarksAreClampedToTheBufferAndKeptInItsMetadata)
{
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    record(0, 40);
    // The marks have to satisfy mark-in < mark-out within frames 0..39, so mark-out at 0 becomes 1
    // and mark-in at 39 becomes 38. Where a new mark crosses the other, the new one is kept and
    // the other goes to its end of the buffer: mark-in 30 against mark-out 20 opens mark-out to
    // 39, and mark-out 5 against mark-in 10 resets mark-in to 0.
    struct Case {
        const char* what;
        uint32_t type;
        int position;
        uint32_t in_before, out_before;
        int result;
        uint32_t in, out;
    } cases[] = {
        {"mark-out at 0 is 1", 1, 0, 0, 39, 0, 0, 1},
        {"mark-in at the last frame is frames - 2", 0, 39, 0, 39, 0, 38, 39},
        {"mark-in past mark-out opens mark-out", 0, 30, 0, 20, 0, 30, 39},
        {"mark-out before mark-in resets mark-in", 1, 5, 10, 39, 0, 0, 5},
        {"a position past the end is the last frame", 1, 1000, 0, 20, 0, 0, 39},
        {"a position below -1 is refused", 0, -5, 3, 20, -EINVAL, 3, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sets the row's starting marks directly in the file engine, past the rules that are being
        // tested.
        ASSERT_EQ(0, file_setmarks(engine_->files->file, c.in_before, c.out_before));
        wire::videobuf_mark_params m;
        m.buffer = 1;
        m.type = c.type;
        m.position = c.position;
        EXPECT_EQ(c.result, videobuf_play_mark(engine_, &m));
        wire::videobuf_fileinfo info;
        ASSERT_EQ(0, videobuf_getfileinfo(engine_, 0, &info));
        // Read back through the engine. The refused row expects the marks it started with.
        EXPECT_EQ(c.in, info.mark_in);
        EXPECT_EQ(c.out, info.mark_out);
    }

    // The current frame of the buffer played, by buffer 0 or -1.
    wire::videobuf_play_params p = play(pf::MODE_PLAYING, 0, 0, 12);
    ASSERT_EQ(0, videobuf_play_start(engine_, &p, nullptr));
    ASSERT_TRUE(settle());
    steps(2);
    wire::videobuf_mark_params m;
    m.buffer = 0;
    m.type = 0;
    m.position = -1;
    // Position -1 takes the current frame and buffer 0 the buffer being played, so mark-in becomes
    // 12.
    ASSERT_EQ(0, videobuf_play_mark(engine_, &m));
    m.buffer = -1;
    m.type = 1;
    const uint32_t word = wire::play_seek_word::make(25, true, false).word;
    ASSERT_EQ(0, videobuf_play_seek(engine_, &word, nullptr));
    // Asked for right after the seek, with its read possibly still open: the position the seek has
    // set counts, not the frame still on the screen, so mark-out becomes 25.
    ASSERT_EQ(0, videobuf_play_mark(engine_, &m));

    // An empty buffer has no frames to mark.
    m.buffer = 2;
    // Buffers count from 1 here, so 2 is index 1, which was not recorded.
    EXPECT_EQ(-EINVAL, videobuf_play_mark(engine_, &m));

    // The marks outlive the engine.
    destroyEngine();
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    wire::videobuf_fileinfo info;
    ASSERT_EQ(0, videobuf_getfileinfo(engine_, 0, &info));
    EXPECT_EQ(12u, info.mark_in);
    EXPECT_EQ(25u, info.mark_out);
    m.buffer = -1;
    EXPECT_EQ(-EINVAL, videobuf_play_mark(engine_, &m)) << "nothing plays";
    EXPECT_TRUE(logged("videobuf_play_mark(): playback is stopped."));
    m.buffer = 0;
    // While a buffer plays, 0 and -1 both mean that one. With nothing playing both are refused,
    // but with different messages.
    EXPECT_EQ(-EINVAL, videobuf_play_mark(engine_, &m));
    EXPECT_TRUE(logged("videobuf_play_mark(): can't get file item for buffer index: 0."));
}

TEST_F(PlaybackTest, SwitchingBuffersWithReadsInFlight)
{
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    record(0, 40);
    record(1, 40);
    // Buffer -1 with nothing playing: the first that holds frames.
    wire::videobuf_play_params p = play(pf::MODE_PLAYING, 10, -1, 3);
    ASSERT_EQ(0, videobuf_play_start(engine_, &p, nullptr));
    // The request is an output too: the caller learns which buffer -1 was resolved to.
    EXPECT_EQ(0, p.buffer) << "the buffer chosen is written back";
    ASSERT_TRUE(settle());
    EXPECT_EQ((std::vector<int64_t>{3, 4}), steps(2, 0));

    // The reader steps and the switch comes before the reads it caused land.
    device_->step_reader();
    videobuf_irq_handler(engine_->fd, engine_);
    p = play(pf::MODE_PLAYING, 10, 1, 20);
    uint64_t user = 0;
    // No settle() comes before this start, so a read for buffer 0 is still open. Buffer 0 was
    // recorded first, so one of its frames on the screen would turn up as -2 in the steps below.
    ASSERT_EQ(0, videobuf_play_start(engine_, &p, &user));
    EXPECT_EQ(0x5501u, user);
    EXPECT_EQ(PAUSED, state(0)) << "the old buffer waits paused until stopped";
    EXPECT_EQ(PLAYING, state(1));
    EXPECT_EQ("PLAYBACK\nBuffer: 2 / loop", page41());
    ASSERT_TRUE(settle());
    EXPECT_EQ((std::vector<int64_t>{20, 21, 22}), steps(3, 1));

    // Speed and direction change on the same buffer without a switch.
    p = play(pf::MODE_PLAYING, 20, -1, -1, false, true);
    ASSERT_EQ(0, videobuf_play_start(engine_, &p, nullptr));
    ASSERT_TRUE(settle());
    // Buffer and frame are both -1, so playback turns round at frame 22, the one on the screen,
    // and goes down by two a step.
    EXPECT_EQ((std::vector<int64_t>{22, 20, 18}), steps(3, 1));
    // The once bit alone is only stored.
    writes_.clear();
    p = play(pf::MODE_PLAYING, 20, -1, -1, true, true);
    ASSERT_EQ(0, videobuf_play_start(engine_, &p, nullptr));
    EXPECT_TRUE(writes_.empty());
    wire::videobuf_play_params now;
    ASSERT_EQ(0, videobuf_play_getstate(engine_, &now));
    EXPECT_TRUE(pf::once(now.flags));
    EXPECT_EQ(1, now.buffer);

    // This has to reach buffer 0 as well, which the switch left paused.
    ASSERT_EQ(0, videobuf_play_stop_all(engine_));
    EXPECT_EQ(IDLE, state(0));
    EXPECT_EQ(IDLE, state(1));
    EXPECT_EQ("", page41());
}

TEST_F(PlaybackTest, UnderrunAndFailedReadsAreLoggedAndPlaybackGoesOn)
{
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    record(0, 120);
    wire::videobuf_play_params p = play(pf::MODE_PLAYING, 10, 0, 0);
    ASSERT_EQ(0, videobuf_play_start(engine_, &p, nullptr));
    ASSERT_TRUE(settle());
    // The reader runs a whole ring ahead of reads that never land.
    for (size_t i = 0; i < engine_->rd_ring.size() + 2; ++i) {
        // The main loop does not run inside this loop, so completions are not delivered and the
        // slots stay null. Two steps more than the ring has descriptors make the engine meet slots
        // whose reads are still open.
        device_->step_reader();
        videobuf_irq_handler(engine_->fd, engine_);
    }
    EXPECT_TRUE(logged("underrun detected, displayed data will be corrupt!"));
    ASSERT_TRUE(settle());
    // After one more lap of the ring, frames follow each other again.
    std::vector<int64_t> shown = steps(static_cast<int>(engine_->rd_ring.size()) + 4);
    const size_t n = shown.size();
    // The frames at the start of the lap may be out of sequence, so just the last four are
    // compared. The position is still well short of mark-out at 119, where a wrap would break the
    // + 3.
    EXPECT_EQ(shown[n - 4] + 3, shown[n - 1]) << ::testing::PrintToString(shown);

    // A read the file engine refuses.
    freshLog();
    file_setstate(engine_->files->file, IDLE);
    // An IDLE file takes no reads, so the one submitted for this step fails. What the step shows
    // is not checked.
    step();
    EXPECT_TRUE(logged("AIO read job subsmission failed, displayed data will be corrupt!"));
    file_setstate(engine_->files->file, PLAYING);
    shown = steps(4);
    // Once the file is PLAYING again reads are accepted, and the last two steps have to show
    // neighbouring frames.
    EXPECT_EQ(shown[2] + 1, shown[3]);
}

TEST_F(PlaybackTest, CompletionsGiveTheDescriptorBackOnlyOnce)
{
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    record(0, 40);
    wire::videobuf_play_params p = play(pf::MODE_PLAYING, 10, 0, 0);
    ASSERT_EQ(0, videobuf_play_start(engine_, &p, nullptr));
    ASSERT_TRUE(settle());
    freshLog();
    // A failed read is reported; the descriptor is shown with what it held.
    videobuf_buffer* buf = engine_->rd_ring[5];
    // Emptying the slot by hand makes descriptor 5 look like one with an open read, so its
    // completion can be called directly with an error.
    engine_->rd_ring[5] = nullptr;
    buf->read_flags = 0;
    videobuf_rdframe_complete(buf, EIO);
    // A failed read still has to return its descriptor. Otherwise the slot would stay null and the
    // reader's next lap would run into an underrun.
    EXPECT_EQ(buf, engine_->rd_ring[5]);
    // A completion for a descriptor that is in its slot changes nothing.
    writes_.clear();
    // The flags are set to show that a completion for an occupied slot does not act on them: it
    // logs a line and writes no register.
    buf->read_flags = 3;
    videobuf_rdframe_complete(buf, 0);
    EXPECT_TRUE(writes_.empty());
    EXPECT_EQ((std::vector<std::string>{
                  "AIO read operation failed with error: 5 (Input/output error).",
                  "Got read buffer completion event for unsubmitted buffer   5, program logic is defect!"}),
              freshLog());
}

TEST_F(PlaybackTest, ReadsOfAStoppedBufferNeverShowInTheNextOne)
{
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    record(0, 40);
    record(1, 24);
    // Paused on buffer 0, a seek loads its last frame; the output goes to
    // the test pattern before that read lands, then buffer 1 plays.
    wire::videobuf_play_params p = play(pf::MODE_PLAYING, 0, 0, 4);
    ASSERT_EQ(0, videobuf_play_start(engine_, &p, nullptr));
    ASSERT_TRUE(settle());
    step();
    const uint32_t word = wire::play_seek_word::make(39, true, false).word;
    // From here to the second start there is no settle(), so the read of frame 39 may stay open
    // across the change of output and of buffer.
    ASSERT_EQ(0, videobuf_play_seek(engine_, &word, nullptr));
    p = play(pf::MODE_TEST_PATTERN, 10, -1);
    ASSERT_EQ(0, videobuf_play_start(engine_, &p, nullptr));
    // Buffer 1 holds 24 frames and has no frame 39, so a late read credited to it would give a
    // position outside the buffer.
    p = play(pf::MODE_PLAYING, 20, 1, 2);
    ASSERT_EQ(0, videobuf_play_start(engine_, &p, nullptr));
    ASSERT_TRUE(settle());
    // At 2x from frame 2. A picture left over from buffer 0 has a lower source counter and would
    // appear as -2.
    EXPECT_EQ((std::vector<int64_t>{2, 4, 6, 8}), steps(4, 1));
    wire::videobuf_fileinfo info;
    ASSERT_EQ(0, videobuf_getfileinfo(engine_, 1, &info));
    // The position follows the frame shown last, not the reads submitted ahead of it.
    EXPECT_EQ(8u, info.position);
    EXPECT_FALSE(logged("underrun"));
}
