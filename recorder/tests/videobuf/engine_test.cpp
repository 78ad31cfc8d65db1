// The videobuf engine against the simulated video buffer device and real
// disk images: layouts, set-up and its failures, register programming and
// recording from the device's frame source to the disks.
#include "engine_fixture.h"

#include "file_engine.h"
#include "mainloop.h"

#include "dkx_videobuf.h"
#include "vqe_common/device.h"

#include <fcntl.h>
#include <sys/mman.h>

using namespace vb_testing;

namespace {

constexpr uint32_t LV = VB_BLOCK_LIVEVIEW;
constexpr uint32_t SM = VB_BLOCK_SLOMO;

// The frames the buffer holds from `first` on, checked against the source.
void expectFrames(const std::vector<uint8_t>& bytes, uint64_t framesize, uint64_t aligned, uint64_t first)
{
    // Frames start `aligned` bytes apart, so 7936-byte frames lie 8192 bytes apart. The division
    // drops a partial frame at the end and an empty vector passes unchecked, so callers have to
    // pass whole frames.
    for (size_t i = 0; i < bytes.size() / aligned; ++i) {
        uint64_t counter = 0;
        std::string why;
        // A fatal assertion in a helper returns from the helper alone: a bad frame ends this loop,
        // not the test that called it.
        ASSERT_TRUE(
            sim::VideobufDevice::verify_frame(bytes.data() + i * aligned, framesize, aligned, &counter, nullptr, &why))
            << "frame " << i << ": " << why;
        // The counters must run on without a gap, so a dropped, repeated or swapped frame fails
        // here even if its own content is intact.
        ASSERT_EQ(first + i, counter) << "frame " << i;
    }
}

} // namespace

// Checks calcmem() on its own, without a device. The expected columns hang together: 1 GB holds
// 262 frames of 4096000 bytes, two fewer are counted (260), and 5 live-view frames and 61 read
// descriptors leave 194, which at two frames a descriptor make 97 write descriptors. With 4 GB it
// is 1046 - 5 - 61 = 980, or 245 descriptors of four frames.
TEST(VideobufLayout, ExamplesAndRefusals)
{
    struct Case {
        uint64_t reserved, framesize;
        uint32_t record, playback;
        int result;
        // `frames` is what the memory holds, not what the rings use. With tiny frames that is
        // 16382 against 3 + 4 * 253 + 253 = 1268, because both rings stop at 253 descriptors.
        uint64_t frames, lv, factor, wr, rd;
    } cases[] = {
        {1ull << 30, 4096000, 240, 60, 0, 260, 5, 2, 97, 61},
        {4ull << 30, 4096000, 240, 60, 0, 1046, 5, 4, 245, 61},
        // Tiny frames: the read ring is cut to 253 descriptors.
        {64ull << 20, 4096, 50, 25, 0, 16382, 3, 4, 253, 253},
        // A frame too large for the memory: refused, not wrapped around.
        {1ull << 30, 600ull << 20, 240, 60, -EINVAL, 0, 0, 0, 0, 0},
        // Room for the read ring only.
        {31 * 8192, 8192, 50, 25, -EINVAL, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.framesize);
        videobuf_memlayout l{};
        ASSERT_EQ(c.result, calcmem(c.reserved, c.framesize, c.record, c.playback, &l));
        // For a refused row the result is all there is to check; the contents of the layout are
        // not looked at.
        if (c.result != 0)
            continue;
        EXPECT_EQ(c.frames, l.frames);
        EXPECT_EQ(c.lv, l.lv_frames);
        EXPECT_EQ(c.factor, l.wr_frames);
        EXPECT_EQ(c.wr, l.wr_descs);
        EXPECT_EQ(c.rd, l.rd_descs);
        EXPECT_EQ(1u, l.rd_frames);
        // The byte sizes have to be whole descriptors, since the channels are allocated with them.
        // The product is formed in 64 bits: the second row gives 4014080000, past the range of a
        // signed 32-bit value.
        EXPECT_EQ(c.wr * c.factor * c.framesize, l.wr_bytes);
        EXPECT_EQ(c.rd * c.framesize, l.rd_bytes);
        EXPECT_EQ(c.lv * c.framesize, l.lv_bytes);
    }
    // The null layout is what is refused here; frames of 4096 bytes fit into far less memory in
    // the table above.
    EXPECT_EQ(-EINVAL, calcmem(1ull << 30, 4096, 50, 25, nullptr));
}

TEST_F(EngineTest, ConfigurationsRefusedBeforeTheDeviceIsOpened)
{
    struct Case {
        const char* what;
        // Applied to a fresh copy of smallConfig(), so one row spoils one field and its change
        // does not carry over to the next row. The logged text then tells which check refused it.
        std::function<void(wire::vbuf_config&)> change;
        std::string error;
    } cases[] = {
        {"no buffers", [](wire::vbuf_config& c) { c.record_bufs = 0; },
         "Invalid number of recording buffers requested in video configuration."},
        {"slow recording", [](wire::vbuf_config& c) { c.record_fps = 9; },
         "FPS or storage frames numbers are too small in video configuration."},
        {"short buffers", [](wire::vbuf_config& c) { c.record_frames = 999; },
         "FPS or storage frames numbers are too small in video configuration."},
        {"playback 9", [](wire::vbuf_config& c) { c.playback_fps = 9; },
         "Invalid playback frame rate 9 in video configuration."},
        {"playback 121", [](wire::vbuf_config& c) { c.playback_fps = 121; },
         "Invalid playback frame rate 121 in video configuration."},
        {"frame size 0", [](wire::vbuf_config& c) { c.framesize = 0; },
         "Invalid frame size 0 in video configuration."},
        {"frame too large", [](wire::vbuf_config& c) { c.framesize = 600u << 20; },
         "Reserved DMA memory too small for this video configuration."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wire::vbuf_config conf = smallConfig();
        c.change(conf);
        freshLog();
        // As tearing down an earlier engine leaves it.
        errno = ENOENT;
        EXPECT_EQ(nullptr, videobuf_init(VIDEOBUF_DEVICE, &conf));
        EXPECT_EQ(EINVAL, errno) << "the refusal's own code";
        std::vector<std::string> log = freshLog();
        EXPECT_NE(log.end(), std::find(log.begin(), log.end(), c.error));
        // The count is waited for rather than read once, so the check does not depend on the
        // device having noticed a close at the moment videobuf_init() returns.
        EXPECT_TRUE(vqe_testing::waitUntil([&] { return device_->opens() == 0; }, 5000));
        EXPECT_EQ(0u, device_->mappings());
        EXPECT_EQ(0u, device_->channel_size(1)) << "no memory taken";
    }
    // With both pointers null, the refusal has to come before either is dereferenced.
    EXPECT_EQ(nullptr, videobuf_init(nullptr, nullptr));
    EXPECT_TRUE(logged("Missing vital parameters in videobuf_init()."));
}

// Compares the complete register trace of a set-up, so an added, missing or reordered write fails,
// and then the trace of a second set-up that finds most registers as it needs them.
TEST_F(EngineTest, SetUpProgramsBothBlocksInOrderAndOnlyChangedRegisters)
{
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    // The expected register values are 32 bits wide, so the channel addresses are narrowed to
    // match.
    const uint32_t w = static_cast<uint32_t>(device_->channel_address(1));
    const uint32_t r = static_cast<uint32_t>(device_->channel_address(3));
    const uint32_t l = static_cast<uint32_t>(device_->channel_address(0));
    // The sizes follow from 7936-byte frames aligned to 8192: 49 descriptors of 2 frames are
    // 802816 bytes, 25 descriptors of one frame 204800, and 3 live-view frames 24576. Channel 2
    // gets no memory.
    EXPECT_EQ(802816u, device_->channel_size(1));
    EXPECT_EQ(204800u, device_->channel_size(3));
    EXPECT_EQ(24576u, device_->channel_size(0));
    EXPECT_EQ(0u, device_->channel_size(2));
    // The writes of one block: the writer's registers first, then the reader's. ws and wsize give
    // the write area, rs and rsize the read area. 0x334 goes to 1 before the reader's 0x338 and
    // 0x33C are written and back to 0 after them. Both blocks get the same ring counts, 2 x 49 and
    // 1 x 25, although the live-view area is smaller.
    auto block = [](uint32_t b, uint32_t ws, uint32_t wsize, uint32_t rs, uint32_t rsize) {
        // Registers holding 0 already are not written.
        return std::vector<RegWrite>{{b + 0x358, 2},          {b + 0x35C, 49},    {b + 0x21C, ws},
                                     {b + 0x220, ws + wsize - 256}, {b + 0x214, 62}, {b + 0x228, 256},
                                     {b + 0x364, 1},          {b + 0x368, 25},    {b + 0x334, 1},
                                     {b + 0x338, rs},         {b + 0x33C, rs + rsize - 128 - 256},
                                     {b + 0x334, 0},          {b + 0x340, rs},    {b + 0x324, 62},
                                     {b + 0x320, 256}};
    };
    // Live view writes and reads the same memory, so channel 0 is passed for both areas. Slow
    // motion writes channel 1 and reads channel 3, and its block is programmed second.
    std::vector<RegWrite> expected = block(LV, l, 24576, l, 24576);
    for (const RegWrite& x : block(SM, w, 802816, r, 204800))
        expected.push_back(x);
    // The slow-motion writer on, then the output to live view.
    expected.push_back({SM + 0x304, 1});
    expected.push_back({SM + 0x310, 1});
    expected.push_back({VB_BLOCK_SYSCTRL + 0x004, 1});
    EXPECT_EQ(expected, writes_);
    EXPECT_EQ(w, device_->reg(SM + 0x21C)) << "the device's window holds what was written";

    // The same configuration again finds its memory and changes only what
    // the reader load and the live-view switch change.
    destroyEngine();
    writes_.clear();
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    // The trace below relies on this: with the ring at another address, its address registers
    // would differ and be written again.
    EXPECT_EQ(w, device_->channel_address(1));
    // 0x310 goes back to 0 with the block and to 1 with live view.
    EXPECT_EQ((std::vector<RegWrite>{{LV + 0x334, 1},
                                     {LV + 0x334, 0},
                                     {SM + 0x334, 1},
                                     {SM + 0x334, 0},
                                     {SM + 0x310, 0},
                                     {SM + 0x310, 1}}),
              writes_);
}

// A channel whose size does not match is freed and allocated again: first a stray reader buffer of
// 4096 bytes, then the channels that a new frame size makes too small.
TEST_F(EngineTest, AnotherFrameSizeGivesChannelsBackAndTakesNewOnes)
{
    // A reader buffer of a size no configuration here uses, left by an
    // earlier user.
    ASSERT_EQ(0, device_->preallocate(3, 4096));
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    EXPECT_EQ(204800u, device_->channel_size(3));
    // The first engine has to go before the second is set up: its own mappings would keep the
    // channels from being freed, as the next test shows with a foreign mapping.
    destroyEngine();
    wire::vbuf_config bigger = smallConfig();
    bigger.framesize = 2 * 7936 + 256;  // 16384 aligned: other ring sizes
    ASSERT_NE(nullptr, startEngine(bigger));
    EXPECT_EQ(engine_->layout.wr_bytes, device_->channel_size(1));
    EXPECT_EQ(engine_->layout.rd_bytes, device_->channel_size(3));
    EXPECT_EQ(engine_->layout.lv_bytes, device_->channel_size(0));
    // Live view has memory of its own but is not mapped into the process, so three channels do not
    // make four mappings.
    EXPECT_EQ(3u, device_->mappings()) << "two rings and the registers";
}

TEST_F(EngineTest, ChannelHeldByAnotherUserFailsTheSetUp)
{
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    // The engine goes, but its write ring stays allocated on channel 1, which gives the test
    // something to hold.
    destroyEngine();
    // Someone else maps the old write ring: it cannot be freed.
    int other = vqe_common::devOpen(root_->file("dev/dkx_videobuf").c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    // The page offset selects what is mapped, page 1 being channel 1. One page is enough to keep
    // the whole channel in use.
    void* held = vqe_common::devMmap(nullptr, 4096, PROT_READ, MAP_SHARED, other, 1 * 4096);
    ASSERT_NE(MAP_FAILED, held);
    wire::vbuf_config bigger = smallConfig();
    // Frames of 16384 bytes need a larger write ring, so the engine has to replace the held
    // channel and cannot simply reuse it.
    bigger.framesize = 16384;
    freshLog();
    EXPECT_EQ(nullptr, videobuf_init(VIDEOBUF_DEVICE, &bigger));
    EXPECT_EQ(EBUSY, errno);
    EXPECT_TRUE(logged("Found slow-motion-writer DMA buffer of inappropriate size even after deallocating it."));
    // The one open and one mapping that remain are the test's own, so the failed set-up released
    // what it had taken.
    EXPECT_TRUE(vqe_testing::waitUntil([&] { return device_->opens() == 1; }, 5000));
    EXPECT_EQ(1u, device_->mappings());
    vqe_common::devMunmap(held, 4096);
    vqe_common::devClose(other);
}

// The rows follow the order of the set-up: open, query, allocate, then map the write ring, the
// read ring and the registers. A later row therefore has more to undo.
TEST_F(EngineTest, EveryFailingSetUpStepLeavesNothingBehind)
{
    struct Case {
        const char* what;
        // The allocation fault has to come before the rows that get past the allocation, because a
        // channel that already has the right size is reused and the fault would not be reached.
        sim::VideobufFaults faults;
        bool no_node;
        // The texts carry the errno number and its message. The 0 MB of the allocation row are
        // 802816 bytes in whole megabytes.
        std::string error;
        int code;    // errno after the refusal
    } cases[] = {
        {"no device", {}, true, "Failed to open Linux videobuffer device: 2 (No such file or directory).", ENOENT},
        {"query", [] { sim::VideobufFaults f; f.query_errno = EIO; return f; }(), false,
         "Failed to query allocated slow-motion-writer channel DMA memory: 5 (Input/output error).", EIO},
        {"alloc", [] { sim::VideobufFaults f; f.alloc_enomem = true; return f; }(), false,
         "Failed to allocate 0 MB of slow-motion-writer channel DMA memory: 12 (Cannot allocate memory).", ENOMEM},
        {"map write ring", [] { sim::VideobufFaults f; f.mmap_errno = EAGAIN; f.mmap_page = 1; return f; }(), false,
         "Failed to mmap() slow-motion-writer channel DMA memory: 11 (Resource temporarily unavailable).", EAGAIN},
        {"map read ring", [] { sim::VideobufFaults f; f.mmap_errno = ENOMEM; f.mmap_page = 3; return f; }(), false,
         "Failed to mmap() slow-motion-reader channel DMA memory: 12 (Cannot allocate memory).", ENOMEM},
        {"map registers", [] { sim::VideobufFaults f; f.mmap_errno = EINVAL; f.mmap_page = 4; return f; }(), false,
         "Failed to mmap() hardware register space: 22 (Invalid argument).", EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.no_node)
            device_->stop();
        device_->set_faults(c.faults);
        freshLog();
        const wire::vbuf_config conf = smallConfig();
        // Cleared so that a code left over from the row before cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(nullptr, videobuf_init(VIDEOBUF_DEVICE, &conf));
        EXPECT_EQ(c.code, errno);
        std::vector<std::string> log = freshLog();
        EXPECT_NE(log.end(), std::find(log.begin(), log.end(), c.error));
        // The device comes back for the next row. The counts below are skipped, since this row had
        // no device to open.
        if (c.no_node) {
            ASSERT_EQ(0, device_->start());
            continue;
        }
        EXPECT_TRUE(vqe_testing::waitUntil([&] { return device_->opens() == 0; }, 5000));
        EXPECT_EQ(0u, device_->mappings());
    }
    // Nothing watched or open is left: a working set-up follows and runs.
    device_->set_faults({});
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    EXPECT_EQ(0, videobuf_file_reset(engine_, 0));
}

TEST_F(EngineTest, RecordsConsecutiveFramesAfterTheFirstInterrupt)
{
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    wire::videobuf_record_params params;
    params.buffer = -1;
    params.user_data = 0x1122334455667788ull;
    ASSERT_EQ(0, videobuf_record_start(engine_, &params));
    // The page counts buffers from 1, while the call has just returned index 0 for the same one.
    EXPECT_EQ("RECORD\nBuffer: 1 / loop", page40());
    EXPECT_EQ(1, device_->irq_users(1));

    // The first interrupt only tells where the writer is.
    interrupt(3);
    ASSERT_TRUE(drain());
    EXPECT_EQ(0u, framesWritten());
    const uint64_t first = 6;  // frames of the three descriptors before
    // Steady recording: each interrupt arrives before the previous write
    // has completed, without an underrun.
    for (int i = 0; i < 10; ++i)
        interrupt(1);
    ASSERT_TRUE(drain());
    interrupt(20);
    ASSERT_TRUE(drain());
    // Ten single descriptors and a batch of 20 make 30 descriptors of two frames. With the three
    // before them they stay below the ring's 49, so nothing comes round twice.
    EXPECT_EQ(60u, framesWritten());
    EXPECT_FALSE(logged("underrun"));
    EXPECT_EQ(0, videobuf_record_stop(engine_));
    EXPECT_EQ("", page40());
    EXPECT_EQ(0, device_->irq_users(1));

    wire::videobuf_fileinfo info;
    ASSERT_EQ(0, videobuf_getfileinfo(engine_, 0, &info));
    EXPECT_EQ(0u, info.index);
    EXPECT_EQ(static_cast<uint32_t>(IDLE), info.state);
    EXPECT_EQ(60u, info.recorded_frames);
    EXPECT_EQ(1000u, info.capacity_frames);
    EXPECT_EQ(file_ringsize(), info.ring_size);
    // Buffer 0 is read back from offset 0. On disk the frames keep the 8192-byte spacing of the
    // memory ring, and their counters run from 6 to 65.
    expectFrames(readRing(0, 0, 60 * 8192), 7936, 8192, first);
}

TEST_F(EngineTest, WrappedRingIsReportedWithAnEvent)
{
    EventListener events;
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    wire::videobuf_record_params params;
    params.buffer = 1;
    ASSERT_EQ(1, videobuf_record_start(engine_, &params));
    // Descriptor 0 is remembered here. The 52 completions that follow run through 1..48 and on to
    // descriptor 3 (52 - 49), so three were overwritten before the engine looked.
    interrupt(1);
    // 52 descriptors between two reads of a ring of 49.
    interrupt(52);
    EXPECT_TRUE(logged("Write ring wrapped: 3 completed buffer(s) were overwritten before being processed "
                       "(catching up at buffer   3 around offset 0)"));
    // The whole list is compared, so the wrap has to raise exactly one event, however many
    // descriptors it cost.
    EXPECT_EQ(std::vector<uint32_t>{14}, events.videoEvents(1));
    ASSERT_TRUE(drain());
}

TEST_F(EngineTest, UnderrunStartsAndEndsWithOneEvent)
{
    EventListener events;
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    wire::videobuf_record_params params;
    params.buffer = -1;
    ASSERT_EQ(0, videobuf_record_start(engine_, &params));
    freshLog();
    interrupt(1);  // remembers descriptor 0
    interrupt(40); // 1..40 in flight
    // The writer comes round: 41..48 and 0 are written, 1..5 are still in
    // flight and skipped.
    interrupt(14);
    // freshLog() hands a line out once, so the second use of this lambda sees what was logged
    // after the first.
    auto underrun_lines = [&] {
        std::vector<std::string> out;
        for (const std::string& line : freshLog())
            if (line.find("underrun") != std::string::npos)
                out.push_back(line);
        return out;
    };
    std::vector<std::string> log = underrun_lines();
    ASSERT_EQ(1u, log.size());
    // Compared as a prefix; the offset that follows in the line is left open.
    EXPECT_EQ(0u, log[0].find("Write buffer underrun starting at buffer   1 around offset "));
    ASSERT_TRUE(drain());
    // With the writes landed, descriptor 6 is free. It is the first one that can be written again,
    // so it closes the underrun and reports the five skipped before it.
    interrupt(1);
    log = underrun_lines();
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ(0u, log[0].find("Write buffer underrun ending, error occurred 5 times; First sane buffer:   6 around offset "));
    // Start and end of an underrun log a line each but share a single event.
    EXPECT_EQ(std::vector<uint32_t>{14}, events.videoEvents(1));
    ASSERT_TRUE(drain());
}

TEST_F(EngineTest, OnceRecordingStopsAtItsLimitWithAnOddFrameCount)
{
    wire::vbuf_config conf = smallConfig();
    conf.record_frames = 1001;  // not a multiple of two frames per descriptor
    ASSERT_NE(nullptr, startEngine(conf));
    wire::videobuf_record_params params;
    params.flags = wire::videobuf_record_params::kFlagOnce;
    params.buffer = -1;
    ASSERT_EQ(0, videobuf_record_start(engine_, &params));
    EXPECT_EQ("RECORD\nBuffer: 1 / once", page40());
    interrupt(1);
    // The loop records 500 descriptors or 1000 frames, one short of the limit, so the recording
    // has to survive it. Draining each round keeps the ring of 49 from filling up with open
    // writes.
    for (int i = 0; i < 50; ++i) {
        interrupt(10);
        ASSERT_TRUE(drain());
        ASSERT_EQ(1, videobuf_is_recording(engine_)) << "after " << (i + 1) * 10 << " descriptors";
    }
    interrupt(10);  // the 501st descriptor reaches 1002 frames
    // Looked at before drain(): the stop at the limit does not wait for the last writes to
    // complete.
    EXPECT_EQ(0, videobuf_is_recording(engine_));
    EXPECT_TRUE(logged("Recording frame limit reached, stopping."));
    EXPECT_EQ("", page40());
    ASSERT_TRUE(drain());
}

TEST_F(EngineTest, SecondStartSwitchesBufferWithoutStoppingTheWriter)
{
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    wire::videobuf_record_params params;
    params.buffer = -1;
    ASSERT_EQ(0, videobuf_record_start(engine_, &params));
    interrupt(1);
    // Five descriptors of two frames are the 10 frames expected in buffer 0; the interrupt before
    // them found the writer and added none.
    interrupt(5);
    ASSERT_TRUE(drain());
    // Buffer 0 holds frames now, so -1 picks buffer 1, and the recording moves there without a
    // stop in between.
    ASSERT_EQ(1, videobuf_record_start(engine_, &params));
    EXPECT_EQ(1, device_->irq_users(1)) << "enabled once";
    // The new recording has to find the writer again, so this interrupt adds no frame. The four
    // descriptors after it are the 8 frames expected below.
    interrupt(1);
    interrupt(4);
    ASSERT_TRUE(drain());
    wire::videobuf_fileinfo first, second;
    ASSERT_EQ(0, videobuf_getfileinfo(engine_, 0, &first));
    ASSERT_EQ(0, videobuf_getfileinfo(engine_, 1, &second));
    EXPECT_EQ(static_cast<uint32_t>(IDLE), first.state);
    EXPECT_EQ(10u, first.recorded_frames);
    EXPECT_EQ(static_cast<uint32_t>(RECORDING), second.state);
    EXPECT_EQ(8u, second.recorded_frames);
    // Both buffers used: no empty one is left.
    freshLog();
    // The refused start must leave the running recording alone, which the state read next
    // confirms.
    EXPECT_EQ(-1, videobuf_record_start(engine_, &params));
    EXPECT_TRUE(logged("Failed to find the selected recording buffer -1."));
    wire::videobuf_record_state state;
    ASSERT_EQ(0, videobuf_record_getstate(engine_, &state));
    EXPECT_EQ(1u, state.recording);
    EXPECT_EQ(1, state.buffer);
    EXPECT_EQ(8u, state.frames_written);
    EXPECT_EQ(1000u, state.record_frames);
    EXPECT_EQ(2, videobuf_getfiles(engine_));
}

TEST_F(EngineTest, FailedInterruptEnableChangesNothing)
{
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    sim::VideobufFaults faults;
    faults.enable_irq_errno = EIO;
    device_->set_faults(faults);
    wire::videobuf_record_params params;
    params.buffer = 0;
    // The device refuses the interrupt, so the start has to leave no trace: nothing records, the
    // buffer stays EMPTY and the page stays blank.
    EXPECT_EQ(-1, videobuf_record_start(engine_, &params));
    EXPECT_TRUE(logged("Failed to enable videobuf writer IRQ notifications: 5 (Input/output error)."));
    EXPECT_EQ(0, videobuf_is_recording(engine_));
    wire::videobuf_fileinfo info;
    ASSERT_EQ(0, videobuf_getfileinfo(engine_, 0, &info));
    EXPECT_EQ(static_cast<uint32_t>(EMPTY), info.state);
    EXPECT_EQ("", page40());
    // Once the device works again, the same buffer records.
    device_->set_faults({});
    EXPECT_EQ(0, videobuf_record_start(engine_, &params));
}

TEST_F(EngineTest, RefusalsOfAnEngineNotStartedOrOfBadArguments)
{
    wire::videobuf_record_params params;
    wire::videobuf_record_state state;
    wire::videobuf_fileinfo info;
    // Without an engine these calls have to return before touching it. What they log is dropped by
    // the freshLog() further down.
    EXPECT_EQ(-EINVAL, videobuf_record_start(nullptr, &params));
    EXPECT_EQ(-EINVAL, videobuf_record_stop(nullptr));
    EXPECT_EQ(-EINVAL, videobuf_record_getstate(nullptr, &state));
    EXPECT_EQ(-EINVAL, videobuf_getfiles(nullptr));
    EXPECT_EQ(-EINVAL, videobuf_getfileinfo(nullptr, 0, &info));
    EXPECT_EQ(-EINVAL, videobuf_file_reset(nullptr, 0));
    EXPECT_EQ(-EINVAL, videobuf_start(nullptr));
    const wire::vbuf_config conf = smallConfig();
    // Initialised but not started: the handle is valid, yet requests for buffers are refused until
    // videobuf_start() has run.
    engine_ = videobuf_init(VIDEOBUF_DEVICE, &conf);
    ASSERT_NE(nullptr, engine_);
    freshLog();
    EXPECT_EQ(-EINVAL, videobuf_record_start(engine_, &params));
    EXPECT_EQ(-EINVAL, videobuf_getfileinfo(engine_, 0, &info));
    ASSERT_EQ(0, videobuf_start(engine_));
    EXPECT_EQ(-EINVAL, videobuf_record_stop(engine_));
    EXPECT_EQ(-EINVAL, videobuf_record_getstate(engine_, nullptr));
    // Refused like index 2 on the next line, but without a log line: the expected list goes from
    // the missing output parameter straight to index 2.
    EXPECT_EQ(-EINVAL, videobuf_getfileinfo(engine_, 0xFFFFFFFFu, &info));
    EXPECT_EQ(-EINVAL, videobuf_getfileinfo(engine_, 2, &info));
    EXPECT_EQ(-EINVAL, videobuf_file_reset(engine_, 2));
    std::vector<std::string> expected = {
        "videobuf_record_start() not called with a valid argument.",
        "videobuf_getfileinfo(0): videobuf engine is not started yet.",
        "videobuf_record_stop() called when recording is not active.",
        "videobuf_record_getstate(): output parameter is NULL.",
        "videobuf_getfileinfo(2): invalid recording buffer index.",
        "videobuf_file_reset(): invalid recording buffer index.",
    };
    EXPECT_EQ(expected, freshLog());
    ASSERT_EQ(0, videobuf_record_getstate(engine_, &state));
    EXPECT_EQ(0u, state.recording);
    // Buffer -1 marks that nothing is recorded, since 0 is a valid index.
    EXPECT_EQ(-1, state.buffer);
}

TEST_F(EngineTest, FileResetOfTheRecordedBufferStopsTheRecording)
{
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    wire::videobuf_record_params params;
    params.buffer = -1;
    ASSERT_EQ(0, videobuf_record_start(engine_, &params));
    interrupt(1);
    interrupt(3);
    // No drain() comes before the reset, so the writes of three descriptors are still open while
    // the recording is ended and the buffer emptied.
    EXPECT_EQ(0, videobuf_file_reset(engine_, 0));
    EXPECT_EQ(0, videobuf_is_recording(engine_));
    EXPECT_EQ(0, device_->irq_users(1));
    wire::videobuf_fileinfo info;
    ASSERT_EQ(0, videobuf_getfileinfo(engine_, 0, &info));
    EXPECT_EQ(static_cast<uint32_t>(EMPTY), info.state);
    EXPECT_EQ(0u, info.recorded_frames);
    ASSERT_TRUE(drain());
    // The start with -1 picks buffer 0 again, so the writes that completed late did not turn it
    // back into a used buffer.
    EXPECT_EQ(0, videobuf_record_start(engine_, &params)) << "the buffer records again";
}

// Recordings that end before their first frame (the first interrupt only
// finds the writer): stopped at once, switched away from at once by a start
// on another buffer or by a start on the first empty one. The buffer left
// behind holds nothing: it is EMPTY, not used, and records again.
TEST_F(EngineTest, ARecordingEndedBeforeItsFirstFrameLeavesItsBufferEmpty)
{
    struct Case {
        const char* name;
        // The starts follow each other without a stop, so a second one switches away from the
        // first. In the last row -1 takes buffer 0, then buffer 1, because buffer 0 is already
        // recording.
        std::vector<int32_t> starts; // buffers of the starts in turn
        bool stop;                   // then a stop
        int32_t left;                // the buffer left behind
    };
    const Case cases[] = {
        {"start and stop", {0}, true, 0},
        {"start on buffer 2, then on buffer 1", {1, 0}, false, 1},
        {"start on the first empty buffer twice", {-1, -1}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(nullptr, startEngine(smallConfig()));
        // The disk images keep their recordings from one engine to the next, so what the row
        // before recorded is cleared first.
        for (int b = 0; b < 2; ++b)
            ASSERT_EQ(0, videobuf_file_reset(engine_, b));
        wire::videobuf_record_params params;
        for (int32_t buffer : c.starts) {
            params.buffer = buffer;
            ASSERT_GE(videobuf_record_start(engine_, &params), 0);
            // One interrupt per start: it locates the writer and yields no frame.
            interrupt(1);
        }
        if (c.stop) {
            ASSERT_EQ(0, videobuf_record_stop(engine_));
        }
        ASSERT_TRUE(drain());
        wire::videobuf_fileinfo info;
        ASSERT_EQ(0, videobuf_getfileinfo(engine_, static_cast<uint32_t>(c.left), &info));
        EXPECT_EQ(static_cast<uint32_t>(EMPTY), info.state);
        EXPECT_EQ(0u, info.recorded_frames);
        // Nothing to play; the buffer records again.
        wire::videobuf_play_params play;
        play.flags = wire::play_flags::make(wire::play_flags::MODE_PLAYING, wire::play_flags::kSpeedNormal);
        play.buffer = c.left + 1;
        EXPECT_LT(videobuf_play_start(engine_, &play, nullptr), 0);
        params.buffer = c.left;
        // In the rows without a stop, this start again switches away from a buffer that has no
        // frame yet. The two descriptors after the locating interrupt are the 4 frames expected
        // below.
        EXPECT_EQ(c.left, videobuf_record_start(engine_, &params));
        interrupt(1);
        interrupt(2);
        ASSERT_EQ(0, videobuf_record_stop(engine_));
        ASSERT_TRUE(drain());
        ASSERT_EQ(0, videobuf_getfileinfo(engine_, static_cast<uint32_t>(c.left), &info));
        EXPECT_EQ(static_cast<uint32_t>(IDLE), info.state);
        EXPECT_EQ(4u, info.recorded_frames);
        destroyEngine();
    }
}

TEST_F(EngineTest, DestroyWithWritesInFlightReleasesEverything)
{
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    wire::videobuf_record_params params;
    params.buffer = -1;
    ASSERT_EQ(0, videobuf_record_start(engine_, &params));
    interrupt(1);
    // No drain() follows: up to 30 writes are open when the teardown begins. They use the ring's
    // memory, so the engine has to be done with them before that mapping goes.
    interrupt(30);
    destroyEngine();
    EXPECT_TRUE(vqe_testing::waitUntil([&] { return device_->opens() == 0; }, 5000));
    EXPECT_EQ(0u, device_->mappings());
    EXPECT_EQ(0, device_->irq_users(1));
    EXPECT_EQ("", page40());
    // The memory stays with the device for the next configuration.
    EXPECT_EQ(802816u, device_->channel_size(1));
    EXPECT_FALSE(logged("program logic is defect"));
}

TEST_F(EngineTest, FailedSubmissionKeepsItsDescriptor)
{
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    wire::videobuf_record_params params;
    params.buffer = -1;
    ASSERT_EQ(0, videobuf_record_start(engine_, &params));
    interrupt(1);
    // The buffer stops taking writes behind the engine's back.
    ASSERT_EQ(0, file_setstate(engine_->recording_node->file, IDLE));
    interrupt(2);
    EXPECT_TRUE(logged("AIO write job submission failed, recorded data will be corrupt!"));
    // A slot is null while its descriptor is out for a write. Descriptors 1 and 2 were refused, so
    // no completion will bring them back; if their slots were left null, the writer's next lap
    // would find them missing and count an underrun.
    EXPECT_NE(nullptr, engine_->wr_ring[1]);
    EXPECT_NE(nullptr, engine_->wr_ring[2]);
    EXPECT_FALSE(logged("underrun"));
}

TEST_F(EngineTest, ShortInterruptRecordIsReportedAndChangesNothing)
{
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    wire::videobuf_record_params params;
    params.buffer = -1;
    ASSERT_EQ(0, videobuf_record_start(engine_, &params));
    interrupt(1);
    sim::VideobufFaults faults;
    faults.short_read = true;
    device_->set_faults(faults);
    freshLog();
    // Without a full record the engine cannot know how many descriptors completed, so it has to
    // keep its position and submit nothing.
    interrupt(3);
    EXPECT_EQ(std::vector<std::string>{"Failed to read IRQ information from driver: 5 (Input/output error)."},
              freshLog());
    ASSERT_TRUE(drain());
    EXPECT_EQ(0u, framesWritten());
    // The next record carries the counts on.
    device_->set_faults({});
    interrupt(1);
    ASSERT_TRUE(drain());
    // Counting goes on from the last record that was read: the three descriptors of the failed
    // read and this one make four, or 8 frames.
    EXPECT_EQ(8u, framesWritten());
}
