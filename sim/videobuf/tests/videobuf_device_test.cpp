// The simulated video buffer device as a user of /dev/dkx_videobuf sees it,
// through the device interface.
#include "videobuf_device.h"

#include "dkx_videobuf.h"
#include "libs_test_support.h"
#include "vqe_common/device.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace vqe_common;
using vqe_testing::TestRoot;

namespace {

constexpr uint64_t kMiB = 1ull << 20;

class VideobufDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.makeDirs("dev");
        sim::VideobufOptions options;
        options.reserved_size = 8 * kMiB;
        options.free_running = false;
        options.log_file = root_.file("videobuf.log");
        device_.reset(new sim::VideobufDevice(root_.file("dev/dkx_videobuf"), options));
        ASSERT_EQ(0, device_->start());
        fd_ = open();
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            devClose(fd_);
    }
    int open() { return devOpen(root_.file("dev/dkx_videobuf").c_str(), O_RDWR | O_NONBLOCK); }

    int dma(int fd, unsigned long request, uint32_t channel, uint64_t size, videobuf_dma_mem* out = nullptr,
            uint64_t address = 0)
    {
        videobuf_dma_mem m{};
        m.channel = channel;
        m.size = size;
        m.dma_addr = address;
        int r = devIoctl(fd, request, &m);
        if (out != nullptr)
            *out = m;
        return r == 0 ? 0 : -errno;
    }
    int irq(int fd, unsigned long request, int channel) { return devIoctl(fd, request, &channel) == 0 ? 0 : -errno; }
    bool readable(int fd, int timeout_ms = 0)
    {
        pollfd p{fd, devPollEvents(fd, POLLPRI), 0};
        return poll(&p, 1, timeout_ms) == 1;
    }
    videobuf_irq_counts counts(int fd)
    {
        videobuf_irq_counts c{};
        EXPECT_EQ(16, devRead(fd, &c, sizeof c));
        return c;
    }

    // Sets the slow-motion writer up as the engine does: `descs` descriptors
    // of `factor` frames of `framesize` bytes in channel 1.
    void program_writer(uint64_t framesize, uint32_t factor, uint32_t descs)
    {
        uint64_t aligned = (framesize + 4095) / 4096 * 4096;
        ASSERT_EQ(0, dma(fd_, VIDEOBUF_IOC_ALLOC_DMA, 1, aligned * factor * descs));
        uint32_t base = static_cast<uint32_t>(device_->channel_address(1));
        const uint32_t b = sim::kVideobufSlomoBlock;
        device_->set_reg(b + 0x358, factor);
        device_->set_reg(b + 0x35C, descs);
        device_->set_reg(b + 0x21C, base);
        device_->set_reg(b + 0x220, base + static_cast<uint32_t>(aligned * factor * descs - (aligned - framesize)));
        device_->set_reg(b + 0x214, static_cast<uint32_t>(framesize / 128));
        device_->set_reg(b + 0x228, static_cast<uint32_t>(aligned - framesize));
        device_->set_reg(b + 0x304, 1);
    }

    TestRoot root_;
    std::unique_ptr<sim::VideobufDevice> device_;
    int fd_ = -1;
};

} // namespace

TEST_F(VideobufDeviceTest, NodeIsOwnerOnlyAndReportsTheReservedSize)
{
    struct stat st;
    ASSERT_EQ(0, stat(root_.file("dev/dkx_videobuf").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    uint64_t size = 0;
    EXPECT_EQ(0, devIoctl(fd_, VIDEOBUF_IOC_GET_RESERVED_SIZE, &size));
    EXPECT_EQ(8 * kMiB, size);
    EXPECT_EQ(-1, devIoctl(fd_, _IOR('W', 0, uint64_t), &size));
    EXPECT_EQ(ENOTTY, errno);
    EXPECT_EQ(-1, devIoctl(fd_, _IOR('V', 6, uint64_t), &size));
    EXPECT_EQ(ENOTTY, errno);
}

TEST_F(VideobufDeviceTest, ChannelBuffersFollowTheDriversRules)
{
    videobuf_dma_mem m;
    EXPECT_EQ(-EINVAL, dma(fd_, VIDEOBUF_IOC_ALLOC_DMA, 1, 4095, &m));
    EXPECT_EQ(4095u, m.size) << "record returned unchanged";
    EXPECT_EQ(-EINVAL, dma(fd_, VIDEOBUF_IOC_ALLOC_DMA, 4, 4096));
    EXPECT_EQ(0, dma(fd_, VIDEOBUF_IOC_QUERY_DMA, 1, 0, &m));
    EXPECT_EQ(0u, m.size);
    EXPECT_EQ(0u, m.dma_addr);

    videobuf_dma_mem first, second;
    ASSERT_EQ(0, dma(fd_, VIDEOBUF_IOC_ALLOC_DMA, 1, 2 * kMiB, &first));
    ASSERT_EQ(0, dma(fd_, VIDEOBUF_IOC_ALLOC_DMA, 1, 2 * kMiB, &second));
    EXPECT_EQ(first.dma_addr, second.dma_addr);
    EXPECT_GE(first.dma_addr, sim::kVideobufBusBase);
    EXPECT_EQ(-EBUSY, dma(fd_, VIDEOBUF_IOC_ALLOC_DMA, 1, kMiB));
    // No fallback memory: more than is left fails.
    EXPECT_EQ(-ENOMEM, dma(fd_, VIDEOBUF_IOC_ALLOC_DMA, 3, 7 * kMiB));
    ASSERT_EQ(0, dma(fd_, VIDEOBUF_IOC_ALLOC_DMA, 3, 6 * kMiB));

    // Frees are checked in the driver's order.
    EXPECT_EQ(-ENODEV, dma(fd_, VIDEOBUF_IOC_FREE_DMA, 0, 4096, nullptr, 0));
    EXPECT_EQ(-EINVAL, dma(fd_, VIDEOBUF_IOC_FREE_DMA, 1, kMiB, nullptr, first.dma_addr));
    EXPECT_EQ(-EINVAL, dma(fd_, VIDEOBUF_IOC_FREE_DMA, 1, 2 * kMiB, nullptr, first.dma_addr + 4096));
    void* map = devMmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd_, VIDEOBUF_PAGE_SIZE);
    ASSERT_NE(MAP_FAILED, map);
    EXPECT_EQ(-EBUSY, dma(fd_, VIDEOBUF_IOC_FREE_DMA, 1, 2 * kMiB, nullptr, first.dma_addr));
    EXPECT_EQ(0, devMunmap(map, 4096));
    EXPECT_EQ(0, irq(fd_, VIDEOBUF_IOC_ENABLE_IRQ, 1));
    EXPECT_EQ(-EBUSY, dma(fd_, VIDEOBUF_IOC_FREE_DMA, 1, 2 * kMiB, nullptr, first.dma_addr));
    EXPECT_EQ(0, irq(fd_, VIDEOBUF_IOC_DISABLE_IRQ, 1));
    EXPECT_EQ(0, dma(fd_, VIDEOBUF_IOC_FREE_DMA, 1, 2 * kMiB, nullptr, first.dma_addr));
    EXPECT_EQ(0u, device_->channel_size(1));
}

TEST_F(VideobufDeviceTest, BuffersOutliveTheOpenThatMadeThem)
{
    videobuf_dma_mem made, found;
    ASSERT_EQ(0, dma(fd_, VIDEOBUF_IOC_ALLOC_DMA, 3, kMiB, &made));
    devClose(fd_);
    fd_ = open();
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(0, dma(fd_, VIDEOBUF_IOC_QUERY_DMA, 3, 0, &found));
    EXPECT_EQ(kMiB, found.size);
    EXPECT_EQ(made.dma_addr, found.dma_addr);
}

TEST_F(VideobufDeviceTest, MappingsSelectChannelOrRegisters)
{
    ASSERT_EQ(0, dma(fd_, VIDEOBUF_IOC_ALLOC_DMA, 1, 64 * 1024));
    struct Case {
        off_t page;
        size_t length;
        int error;
    } cases[] = {
        {1, 64 * 1024, 0},        // the whole buffer
        {1, 4096, 0},             // shorter is allowed
        {1, 68 * 1024, ENOMEM},   // longer is not
        {0, 4096, ENODEV},        // a channel without a buffer
        {4, 0x200000, 0},         // the register window
        {4, 0x201000, EINVAL},
        {5, 4096, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        void* p = devMmap(nullptr, c.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, c.page * 4096);
        if (c.error != 0) {
            EXPECT_EQ(MAP_FAILED, p);
            EXPECT_EQ(c.error, errno);
            continue;
        }
        ASSERT_NE(MAP_FAILED, p);
        EXPECT_EQ(1u, device_->mappings());
        if (c.page == 4) {
            // The window is the register file the device (and firmware) see.
            static_cast<volatile uint32_t*>(p)[0x1E0224 / 4] = 0x1234;
            EXPECT_EQ(0x1234u, device_->reg(0x1E0224));
        }
        EXPECT_EQ(0, devMunmap(p, c.length));
        EXPECT_EQ(0u, device_->mappings());
    }
}

TEST_F(VideobufDeviceTest, InterruptsAreCountedPerOpenAndReadWithoutStaleWakeUps)
{
    program_writer(8192, 2, 4);
    EXPECT_EQ(-ENODEV, irq(fd_, VIDEOBUF_IOC_ENABLE_IRQ, 0));
    EXPECT_EQ(-ENODEV, irq(fd_, VIDEOBUF_IOC_ENABLE_IRQ, 3)) << "no buffer yet";
    EXPECT_EQ(-EINVAL, irq(fd_, VIDEOBUF_IOC_ENABLE_IRQ, -1));
    // Nothing enabled: sixteen zero bytes, and never a wake-up.
    videobuf_irq_counts c = counts(fd_);
    EXPECT_EQ(0u, c.count[0] | c.count[1] | c.count[2] | c.count[3]);
    char small[15];
    EXPECT_EQ(-1, devRead(fd_, small, sizeof small));
    EXPECT_EQ(EINVAL, errno);
    device_->produce(3);
    EXPECT_FALSE(readable(fd_));

    ASSERT_EQ(0, irq(fd_, VIDEOBUF_IOC_ENABLE_IRQ, 1));
    int late = open();
    ASSERT_GE(late, 0);
    // A burst larger than the ring between two reads is counted exactly.
    device_->produce(9);
    ASSERT_EQ(0, irq(late, VIDEOBUF_IOC_ENABLE_IRQ, 1));
    device_->produce(2);
    ASSERT_TRUE(readable(fd_, 5000));
    EXPECT_EQ(11u, counts(fd_).count[1]);
    EXPECT_FALSE(readable(fd_));
    ASSERT_TRUE(readable(late, 5000));
    EXPECT_EQ(2u, counts(late).count[1]) << "a late open starts from the count at its enable";

    // Closing an open drops its enables; the other keeps counting.
    EXPECT_EQ(2, device_->irq_users(1));
    devClose(late);
    EXPECT_TRUE(vqe_testing::waitUntil([&] { return device_->irq_users(1) == 1; }, 5000));
    device_->produce(1);
    ASSERT_TRUE(readable(fd_, 5000));
    EXPECT_EQ(1u, counts(fd_).count[1]);
    // A disable of a channel this open never enabled changes nothing.
    EXPECT_EQ(0, irq(fd_, VIDEOBUF_IOC_DISABLE_IRQ, 3));
    EXPECT_EQ(1, device_->irq_users(1));
}

TEST_F(VideobufDeviceTest, SourceWritesStampedFramesAndReportsCompletedDescriptors)
{
    // Frames of 5000 bytes (two pages, the second partly gap), two per
    // descriptor, three descriptors.
    const uint64_t framesize = 5120, aligned = 8192;
    program_writer(framesize, 2, 3);
    ASSERT_EQ(0, irq(fd_, VIDEOBUF_IOC_ENABLE_IRQ, 1));
    auto* ring = static_cast<uint8_t*>(devMmap(nullptr, 6 * aligned, PROT_READ, MAP_SHARED, fd_, 4096));
    ASSERT_NE(MAP_FAILED, ring);
    const uint32_t base = static_cast<uint32_t>(device_->channel_address(1));

    ASSERT_EQ(4u, device_->produce(4));  // wraps after three
    std::vector<sim::ProducedDescriptor> log = device_->produced();
    ASSERT_EQ(4u, log.size());
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(2 * i, log[i].first_frame);
        EXPECT_EQ(i % 3, log[i].index);
        EXPECT_EQ(base + (i % 3) * 2 * aligned, log[i].address);
    }
    EXPECT_EQ(base + 0u, device_->reg(sim::kVideobufSlomoBlock + 0x224)) << "first frame of the last descriptor";
    // Descriptor 0 now holds frames 6 and 7, descriptor 1 still 2 and 3.
    for (uint64_t slot = 0; slot < 4; ++slot) {
        uint64_t counter = 99;
        uint32_t descriptor = 99;
        std::string why;
        ASSERT_TRUE(sim::VideobufDevice::verify_frame(ring + slot * aligned, framesize, aligned, &counter,
                                                      &descriptor, &why))
            << why;
        EXPECT_EQ(slot < 2 ? 6 + slot : slot, counter);
        EXPECT_EQ(slot / 2, descriptor);
    }
    // A byte changed anywhere in a frame is caught.
    std::vector<uint8_t> copy(ring, ring + aligned);
    copy[aligned - 1] ^= 1;
    EXPECT_FALSE(sim::VideobufDevice::verify_frame(copy.data(), framesize, aligned, nullptr, nullptr));
    EXPECT_EQ(4u, counts(fd_).count[1]);
    devMunmap(ring, 6 * aligned);
}

TEST_F(VideobufDeviceTest, SourceWritesNothingOutsideTheWriterBuffer)
{
    program_writer(8192, 2, 4);
    // The ring's end beyond the buffer.
    device_->set_reg(sim::kVideobufSlomoBlock + 0x220, static_cast<uint32_t>(device_->channel_address(1) + kMiB));
    EXPECT_EQ(0u, device_->produce(1));
    EXPECT_EQ(0u, device_->frames_produced());
    ASSERT_EQ(1u, device_->source_problems().size());
    // Writer off: nothing either, and nothing to complain about.
    device_->set_reg(sim::kVideobufSlomoBlock + 0x304, 0);
    EXPECT_EQ(0u, device_->produce(1));
    EXPECT_EQ(1u, device_->source_problems().size());
}

TEST_F(VideobufDeviceTest, FreeRunningSourceFollowsTheRate)
{
    program_writer(8192, 2, 4);
    ASSERT_EQ(0, irq(fd_, VIDEOBUF_IOC_ENABLE_IRQ, 1));
    device_->set_frame_rate(400);
    sim::VideobufOptions options;
    // The fixture's device does not run by itself; a second one that does.
    TestRoot root;
    root.makeDirs("dev");
    options.reserved_size = kMiB;
    sim::VideobufDevice running(root.file("dev/dkx_videobuf"), options);
    ASSERT_EQ(0, running.start());
    running.set_config_rate(200);
    int fd = devOpen(root.file("dev/dkx_videobuf").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    videobuf_dma_mem m{};
    m.channel = 1;
    m.size = 64 * 1024;
    ASSERT_EQ(0, devIoctl(fd, VIDEOBUF_IOC_ALLOC_DMA, &m));
    const uint32_t b = sim::kVideobufSlomoBlock;
    running.set_reg(b + 0x358, 2);
    running.set_reg(b + 0x21C, static_cast<uint32_t>(m.dma_addr));
    running.set_reg(b + 0x220, static_cast<uint32_t>(m.dma_addr + m.size));
    running.set_reg(b + 0x214, 4096 / 128);
    running.set_reg(b + 0x304, 1);
    EXPECT_TRUE(vqe_testing::waitUntil([&] { return running.produced().size() >= 20; }, 10000));
    std::vector<sim::ProducedDescriptor> log = running.produced();
    // 100 descriptors a second: twenty take about 200 ms; allow a loaded machine.
    ASSERT_GE(log.size(), 20u);
    EXPECT_GE(log[19].time_ms - log[0].time_ms, 150);
    EXPECT_EQ(0u, device_->frames_produced()) << "the stepped device made nothing by itself";
    devClose(fd);
}

TEST_F(VideobufDeviceTest, RequestsGoBetweenTheFramesOfALateSource)
{
    // The first lap of a ring writes the pattern of every page: frames of
    // 64 KiB then take longer than the period at 50000 frames a second,
    // and the source stays late for the whole lap of 500 frames.
    constexpr uint64_t kFrame = 64 * 1024;
    constexpr uint64_t kLap = 500;
    TestRoot root;
    root.makeDirs("dev");
    sim::VideobufOptions options;
    options.reserved_size = kLap * kFrame + kMiB;
    sim::VideobufDevice running(root.file("dev/dkx_videobuf"), options);
    ASSERT_EQ(0, running.start());
    int fd = devOpen(root.file("dev/dkx_videobuf").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    videobuf_dma_mem m{};
    m.channel = 1;
    m.size = kLap * kFrame;
    ASSERT_EQ(0, devIoctl(fd, VIDEOBUF_IOC_ALLOC_DMA, &m));
    ASSERT_EQ(0, irq(fd, VIDEOBUF_IOC_ENABLE_IRQ, 1));
    const uint32_t b = sim::kVideobufSlomoBlock;
    running.set_reg(b + 0x358, 1);
    running.set_reg(b + 0x21C, static_cast<uint32_t>(m.dma_addr));
    running.set_reg(b + 0x220, static_cast<uint32_t>(m.dma_addr + m.size));
    running.set_reg(b + 0x214, kFrame / 128);
    running.set_reg(b + 0x304, 1);
    running.set_frame_rate(50000);

    // One interrupt per frame: each read of the counts says how many frames
    // were made since the one before. A read waits for the frame being made,
    // not for the source to catch up.
    uint64_t total = 0, most = 0;
    std::vector<uint32_t> seen;
    while (total < kLap) {
        const uint32_t n = counts(fd).count[1];
        seen.push_back(n);
        total += n;
        most = std::max<uint64_t>(most, n);
    }
    EXPECT_LT(most, kLap / 2) << "the largest count of " << seen.size() << " reads";
    running.set_frame_rate(0);
    devClose(fd);
}

TEST_F(VideobufDeviceTest, ReaderStepsThroughTheReadRingAndShowsTheSelectedOutput)
{
    // Three read descriptors of one frame of 7936 bytes (8192 with the gap),
    // filled with frames the source made.
    const uint64_t framesize = 7936, aligned = 8192;
    program_writer(framesize, 2, 3);
    ASSERT_EQ(3u, device_->produce(3));
    ASSERT_EQ(0, dma(fd_, VIDEOBUF_IOC_ALLOC_DMA, 3, 3 * aligned));
    auto* writer = static_cast<uint8_t*>(devMmap(nullptr, 6 * aligned, PROT_READ, MAP_SHARED, fd_, 4096));
    auto* reader = static_cast<uint8_t*>(devMmap(nullptr, 3 * aligned, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                                                 3 * 4096));
    ASSERT_NE(MAP_FAILED, writer);
    ASSERT_NE(MAP_FAILED, reader);
    for (int d = 0; d < 3; ++d)
        memcpy(reader + d * aligned, writer + (4 - 2 * d) * aligned, aligned);  // frames 4, 2, 0
    const uint32_t b = sim::kVideobufSlomoBlock;
    const uint32_t base = static_cast<uint32_t>(device_->channel_address(3));
    device_->set_reg(b + 0x364, 1);
    device_->set_reg(b + 0x368, 3);
    device_->set_reg(b + 0x338, base);
    device_->set_reg(b + 0x33C, base + 3 * aligned - 128 - 256);
    device_->set_reg(b + 0x324, framesize / 128);
    device_->set_reg(b + 0x320, 256);
    ASSERT_EQ(0, irq(fd_, VIDEOBUF_IOC_ENABLE_IRQ, 3));

    // Held: nothing moves, no interrupt.
    device_->set_reg(b + 0x310, 1);
    EXPECT_FALSE(device_->step_reader().moved);
    EXPECT_FALSE(readable(fd_));

    // Running: from outside the ring to its start, then descriptor by
    // descriptor, wrapping at its end; one interrupt a step.
    device_->set_reg(b + 0x310, 0);
    std::vector<uint32_t> descriptors;
    std::vector<uint64_t> counters;
    for (int i = 0; i < 4; ++i) {
        sim::ShownFrame f = device_->step_reader();
        EXPECT_TRUE(f.moved);
        EXPECT_TRUE(f.intact);
        EXPECT_EQ(sim::VideobufOutput::Playback, f.output);
        descriptors.push_back(f.descriptor);
        counters.push_back(f.counter);
    }
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 0}), descriptors);
    EXPECT_EQ((std::vector<uint64_t>{4, 2, 0, 4}), counters);
    EXPECT_EQ(base + 0u, device_->reg(b + 0x344));
    ASSERT_TRUE(readable(fd_, 5000));
    EXPECT_EQ(4u, counts(fd_).count[3]);

    // A restart write: the reader goes to 0x340 at its next step, the
    // register is armed again.
    EXPECT_EQ(1u, device_->reg(b + 0x314));
    device_->set_reg(b + 0x340, base + 2 * aligned);
    device_->set_reg(b + 0x314, 0);
    EXPECT_EQ(2u, device_->step_reader().descriptor);
    EXPECT_EQ(1u, device_->reg(b + 0x314));
    EXPECT_EQ(0u, device_->step_reader().descriptor);

    // A damaged frame is told apart.
    reader[aligned + 100] ^= 1;
    sim::ShownFrame f = device_->step_reader();
    EXPECT_EQ(1u, f.descriptor);
    EXPECT_FALSE(f.intact);

    // The output: test pattern over live view over playback.
    struct Case {
        uint32_t playout, system;
        sim::VideobufOutput output;
    } cases[] = {
        {1u << 31, 1, sim::VideobufOutput::TestPattern},
        {1u << 31, 0, sim::VideobufOutput::TestPattern},
        {0, 1, sim::VideobufOutput::LiveView},
        {0x1234, 0, sim::VideobufOutput::Playback},
    };
    for (const Case& c : cases) {
        device_->set_reg(0x1A0000 + 0x100, c.playout);
        device_->set_reg(0x0E0000 + 0x004, c.system);
        EXPECT_EQ(c.output, device_->step_reader().output);
    }
    EXPECT_EQ(12u, device_->shown().size()) << "every step is kept";
    devMunmap(writer, 6 * aligned);
    devMunmap(reader, 3 * aligned);
}

TEST_F(VideobufDeviceTest, ReaderLogsTheStartUpContentAsSuchUntilARestartSelectsAFrame)
{
    // The read ring as the recorder configures it at start-up: two
    // descriptors of one frame, the reader running over memory nobody wrote.
    const uint64_t framesize = 7936, aligned = 8192;
    program_writer(framesize, 1, 2);
    ASSERT_EQ(2u, device_->produce(2));
    ASSERT_EQ(0, dma(fd_, VIDEOBUF_IOC_ALLOC_DMA, 3, 2 * aligned));
    const uint32_t b = sim::kVideobufSlomoBlock;
    const uint32_t base = static_cast<uint32_t>(device_->channel_address(3));
    device_->set_reg(b + 0x364, 1);
    device_->set_reg(b + 0x368, 2);
    device_->set_reg(b + 0x338, base);
    device_->set_reg(b + 0x33C, base + 2 * aligned - 128 - 256);
    device_->set_reg(b + 0x340, base);
    device_->set_reg(b + 0x324, framesize / 128);
    device_->set_reg(b + 0x320, 256);
    device_->set_reg(b + 0x310, 0);
    for (int i = 0; i < 2; ++i) {
        const sim::ShownFrame f = device_->step_reader();
        EXPECT_TRUE(f.moved);
        EXPECT_EQ(sim::VideobufOutput::Playback, f.output);
        EXPECT_FALSE(f.selected);
    }

    // Playback puts frame 1 in descriptor 1 and restarts the reader there;
    // from then on what the reader shows is judged as a recorded frame, and
    // the blank descriptor 0 it wraps to is damage.
    auto* writer = static_cast<uint8_t*>(devMmap(nullptr, 2 * aligned, PROT_READ, MAP_SHARED, fd_, 4096));
    auto* reader = static_cast<uint8_t*>(devMmap(nullptr, 2 * aligned, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                                                 3 * 4096));
    ASSERT_NE(MAP_FAILED, writer);
    ASSERT_NE(MAP_FAILED, reader);
    memcpy(reader + aligned, writer + aligned, aligned);
    device_->set_reg(b + 0x340, base + aligned);
    device_->set_reg(b + 0x314, 0);
    const sim::ShownFrame selected = device_->step_reader();
    EXPECT_TRUE(selected.selected);
    EXPECT_TRUE(selected.intact);
    EXPECT_EQ(1u, selected.counter);
    EXPECT_TRUE(device_->step_reader().selected);

    std::ifstream in(root_.file("videobuf.log"));
    std::vector<std::string> shown;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("descriptor ", 0) != 0)
            shown.push_back(line.substr(0, line.rfind(" t=")));
    EXPECT_EQ((std::vector<std::string>{
                  "reader start-up content at descriptor 0 (no frame selected yet)",
                  "reader start-up content at descriptor 1 (no frame selected yet)",
                  "shown descriptor 1 frame 1",
                  "shown descriptor 0 frame 0 (damaged)",
              }),
              shown);
    devMunmap(writer, 2 * aligned);
    devMunmap(reader, 2 * aligned);
}

TEST_F(VideobufDeviceTest, LateSourceSkipsTheFramesItMissedAndSaysSo)
{
    program_writer(8192, 1, 8);
    ASSERT_EQ(0, irq(fd_, VIDEOBUF_IOC_ENABLE_IRQ, 1));
    device_->set_frame_rate(100);
    const int64_t t0 = 7000000000;
    // Steps at these milliseconds: on time, then 45 ms late, then on time.
    for (int64_t ms : {0, 10, 20, 75, 80})
        device_->pace(t0 + ms * 1000000);
    EXPECT_EQ(4u, device_->frames_produced());
    EXPECT_EQ(4u, device_->frames_skipped());
    // One interrupt per step that made a frame: nothing caught up in a burst.
    EXPECT_EQ(4u, counts(fd_).count[1]);
    std::vector<sim::ProducedDescriptor> made = device_->produced();
    ASSERT_EQ(4u, made.size());
    for (size_t i = 0; i < made.size(); ++i)
        EXPECT_EQ(i, made[i].first_frame) << "a recording of the frames made is consecutive";
    std::stringstream log;
    log << std::ifstream(root_.file("videobuf.log")).rdbuf();
    EXPECT_NE(std::string::npos, log.str().find("source late: 4 frame(s) skipped before frame 2 t=7075\n")) << log.str();

    // With the writer off nothing is made and nothing counts as lost.
    device_->set_reg(sim::kVideobufSlomoBlock + 0x304, 0);
    EXPECT_EQ(0u, device_->pace(t0 + 500 * 1000000));
    EXPECT_EQ(4u, device_->frames_skipped());
}
