// A device node served by DeviceNode, reached through the device interface
// as the programs reach it.
#include "devnode.h"

#include "libs_test_support.h"
#include "vqe_common/device.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace vqe_common;
using vqe_testing::TestRoot;

namespace {

const unsigned long kRaise = _IOW('d', 1, uint32_t);

// One shared memory of four pages: page offset 0 maps it from its start,
// 1 from its second page, others are refused. A read hands over how many
// events were raised since the open's previous read.
class MemoryDevice : public sim::DeviceHandler {
public:
    MemoryDevice()
    {
        memory_ = memfd_create("devnode-test", MFD_CLOEXEC);
        EXPECT_EQ(0, ftruncate(memory_, 4 * 4096));
    }
    ~MemoryDevice() override { close(memory_); }

    void attach(sim::DeviceNode* node) { node_ = node; }
    int memory() const { return memory_; }

    int map(uint32_t, uint32_t, const DeviceMapRequest& request, int& memory, uint64_t& offset) override
    {
        if (request.page_offset > 1)
            return -EINVAL;
        if (request.length > (4 - request.page_offset) * 4096)
            return -ENOMEM;
        memory = memory_;
        offset = request.page_offset * 4096;
        return 0;
    }
    void unmap(uint32_t, uint32_t) override { ++unmaps; }
    void release(uint32_t) override { ++releases; }
    int ioctl(uint32_t open_id, uint32_t request, std::vector<uint8_t>& argument) override
    {
        if (request != kRaise)
            return -ENOTTY;
        uint32_t n;
        memcpy(&n, argument.data(), 4);
        raise(open_id, n);
        return 0;
    }
    int read(uint32_t open_id, size_t size, std::vector<uint8_t>& out) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uint32_t n = pending_[open_id];
        pending_[open_id] = 0;
        node_->rearm(open_id);
        out.resize(4);
        memcpy(out.data(), &n, 4);
        (void)size;
        return 4;
    }
    // Events as an interrupt raises them, from any thread.
    void raise(uint32_t open_id, uint32_t n)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (uint32_t i = 0; i < n; ++i) {
            ++pending_[open_id];
            node_->wake(open_id);
        }
    }

    std::atomic<int> unmaps{0};
    std::atomic<int> releases{0};

private:
    int memory_ = -1;
    sim::DeviceNode* node_ = nullptr;
    std::mutex mutex_;
    std::map<uint32_t, uint32_t> pending_;
};

struct Served {
    TestRoot root;
    MemoryDevice device;
    std::unique_ptr<sim::DeviceNode> node;

    explicit Served(uint32_t open_flags = 0)
    {
        root.makeDirs("dev");
        sim::DeviceNodeOptions options;
        options.open_flags = open_flags;
        node.reset(new sim::DeviceNode(root.file("dev/mem"), device, options));
        device.attach(node.get());
        EXPECT_EQ(0, node->start());
    }
    std::string path() const { return root.file("dev/mem"); }
};

bool readable(int fd, int timeout_ms = 0)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

} // namespace

TEST(DeviceNode, MappingSharesTheDevicesMemoryAndUnmapsAreCounted)
{
    Served s;
    int fd = devOpen(s.path().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    auto* whole = static_cast<uint8_t*>(devMmap(nullptr, 4 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(MAP_FAILED, whole);
    auto* second = static_cast<uint8_t*>(devMmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 4096));
    ASSERT_NE(MAP_FAILED, second);
    EXPECT_EQ(2u, s.node->mappings());

    // The device's writes show in both mappings, the caller's in the device.
    ASSERT_EQ(1, pwrite(s.device.memory(), "D", 1, 4096 + 7));
    EXPECT_EQ('D', whole[4096 + 7]);
    EXPECT_EQ('D', second[7]);
    whole[3] = 'U';
    char byte = 0;
    ASSERT_EQ(1, pread(s.device.memory(), &byte, 1, 3));
    EXPECT_EQ('U', byte);

    // The device has heard of the unmap when devMunmap returns.
    EXPECT_EQ(0, devMunmap(second, 4096));
    EXPECT_EQ(1u, s.node->mappings());
    EXPECT_EQ(1, s.device.unmaps.load());
    // A part of a device's mapping is not unmapped.
    EXPECT_EQ(-1, devMunmap(whole + 4096, 4096));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(0, devMunmap(whole, 4 * 4096));
    EXPECT_EQ(0u, s.node->mappings());
    EXPECT_EQ(0, devClose(fd));
    EXPECT_TRUE(vqe_testing::waitUntil([&] { return s.device.releases.load() == 1; }, 5000));
}

TEST(DeviceNode, RefusedMappingsCarryTheDevicesErrno)
{
    Served s;
    int fd = devOpen(s.path().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct Case {
        size_t length;
        off_t offset;
        int error;
    } cases[] = {
        {5 * 4096, 0, ENOMEM},    // longer than the memory
        {4096, 2 * 4096, EINVAL}, // a page offset the device does not know
        {4096, 100, EINVAL},      // not on a page
        {0, 0, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(MAP_FAILED, devMmap(nullptr, c.length, PROT_READ, MAP_SHARED, fd, c.offset));
        EXPECT_EQ(c.error, errno);
    }
    EXPECT_EQ(0u, s.node->mappings());
    devClose(fd);
}

TEST(DeviceNode, AMappingHoldsTheOpenPastClose)
{
    Served s;
    int fd = devOpen(s.path().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void* map = devMmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(MAP_FAILED, map);
    EXPECT_EQ(0, devClose(fd));
    // A second open and close settles the node's thread; the first open
    // must still be there.
    int other = devOpen(s.path().c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    devClose(other);
    EXPECT_TRUE(vqe_testing::waitUntil([&] { return s.device.releases.load() == 1; }, 5000));
    EXPECT_EQ(1u, s.node->mappings());
    EXPECT_EQ(0, devMunmap(map, 4096));
    EXPECT_TRUE(vqe_testing::waitUntil([&] { return s.device.releases.load() == 2; }, 5000));
    EXPECT_EQ(0u, s.node->mappings());
}

TEST(DeviceNode, BurstsBetweenReadsAreCountedExactlyWithoutStaleWakeUps)
{
    Served s(DEV_OPEN_READ_BY_REQUEST);
    int fd = devOpen(s.path().c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(POLLIN, devPollEvents(fd, POLLPRI));
    EXPECT_FALSE(readable(fd));

    uint32_t total = 0;
    for (uint32_t burst : {1u, 7u, 300u}) {
        ASSERT_EQ(0, devIoctl(fd, kRaise, &burst));
        ASSERT_TRUE(readable(fd, 5000));
        uint32_t n = 0;
        ASSERT_EQ(4, devRead(fd, &n, sizeof n));
        EXPECT_EQ(burst, n);
        total += n;
        // Everything was handed over: no wake-up stays behind.
        EXPECT_FALSE(readable(fd));
    }
    EXPECT_EQ(308u, total);

    // Events racing with reads from another thread: each one is read
    // exactly once, and the descriptor is readable whenever one is unread.
    std::thread raiser([&] {
        for (int i = 0; i < 2000; ++i)
            s.device.raise(1, 1);
    });
    uint32_t seen = 0;
    while (seen < 2000) {
        if (!readable(fd, 5000))
            break;
        uint32_t n = 0;
        ASSERT_EQ(4, devRead(fd, &n, sizeof n));
        seen += n;
    }
    raiser.join();
    EXPECT_EQ(2000u, seen);
    uint32_t n = 99;
    if (readable(fd)) {
        EXPECT_EQ(4, devRead(fd, &n, sizeof n));
        EXPECT_EQ(0u, n) << "stale wake-up carried events";
    }
    EXPECT_FALSE(readable(fd));
    devClose(fd);
}
