// Interrupt accounting of dkx_videobuf, run on the host. The Device fixture
// is a channel and its open files wired up as the driver wires the helpers
// (enable, disable, release, interrupt, read, poll), so the tests read as
// sequences of what user space does; what lives in the driver's file
// operations themselves runs on the driver's source (VideobufDriver).
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "dkx_videobuf.h"
#include "videobuf_counts.h"
#include "videobuf_host.h"

namespace {

constexpr unsigned kChannels = VIDEOBUF_NUM_CHANNELS;

struct Channel {
    int irq_users = 0;
    uint32_t irq_count = 0;
    bool requested = false;
    int requests = 0;  // times the line was requested
    int frees = 0;     // times it was freed
};

struct File {
    std::array<int, kChannels> enabled{};
    std::array<uint32_t, kChannels> last{};
};

struct Device {
    std::array<Channel, kChannels> ch{};

    // A refused request (no line, failing request_irq) changes nothing.
    bool enable(File& f, unsigned c, bool request_fails = false) {
        Channel& x = ch[c];
        if (videobuf_enable_needs_line(x.irq_users)) {
            if (request_fails) return false;
            x.irq_count = 0;
            x.requested = true;
            x.requests++;
        }
        if (videobuf_enable_done(&x.irq_users, &f.enabled[c])) f.last[c] = x.irq_count;
        return true;
    }
    void drop(unsigned c, int n) {
        if (videobuf_drop_users(&ch[c].irq_users, n)) {
            ch[c].requested = false;
            ch[c].frees++;
        }
    }
    void disable(File& f, unsigned c) { drop(c, videobuf_disable(&f.enabled[c])); }
    void release(File& f) {
        for (unsigned c = 0; c < kChannels; c++) drop(c, videobuf_release_enables(&f.enabled[c]));
    }
    void interrupt(unsigned c, uint32_t n = 1) {
        ASSERT_TRUE(ch[c].requested) << "interrupt on a line that is not requested";
        ch[c].irq_count += n;
    }
    std::array<uint32_t, kChannels> read(File& f) {
        std::array<uint32_t, kChannels> out{};
        for (unsigned c = 0; c < kChannels; c++) {
            out[c] = videobuf_unreported(f.enabled[c], ch[c].irq_count, f.last[c]);
            if (out[c]) f.last[c] = ch[c].irq_count;
        }
        return out;
    }
    bool pollpri(const File& f) const {
        std::array<uint32_t, kChannels> now{};
        for (unsigned c = 0; c < kChannels; c++) now[c] = ch[c].irq_count;
        return videobuf_file_pending(f.enabled.data(), now.data(), f.last.data(), kChannels);
    }
};

using Counts = std::array<uint32_t, kChannels>;

TEST(VideobufCounts, UnreportedWrapsModulo2To32) {
    struct Case {
        int enabled;
        uint32_t irq_count, last_count, want;
    } cases[] = {
        {1, 2, 0xFFFFFFFEu, 4},           // the counter wrapped between two reads
        {1, 0, 0xFFFFFFFFu, 1},
        {1, 0x80000000u, 0, 0x80000000u},
        {1, 7, 7, 0},
        {0, 9, 2, 0},                     // a channel the file never enabled
        {3, 10, 4, 6},                    // enabled more than once counts once
    };
    for (const Case& k : cases)
        EXPECT_EQ(videobuf_unreported(k.enabled, k.irq_count, k.last_count), k.want)
            << "irq_count " << k.irq_count << " last " << k.last_count;
}

TEST(VideobufCounts, ReadAcrossTheWrapAndAfterwards) {
    Device d;
    File f;
    ASSERT_TRUE(d.enable(f, 1));
    d.ch[1].irq_count = 0xFFFFFFFEu;
    f.last[1] = 0xFFFFFFFEu;
    d.interrupt(1, 4);
    EXPECT_EQ(d.read(f), (Counts{0, 4, 0, 0}));
    EXPECT_EQ(d.read(f), (Counts{0, 0, 0, 0}));
    d.interrupt(1, 3);
    EXPECT_EQ(d.read(f), (Counts{0, 3, 0, 0}));
}

TEST(VideobufCounts, TwoEnablesRequestOnceAndNeedTwoDisables) {
    Device d;
    File f;
    ASSERT_TRUE(d.enable(f, 1));
    d.interrupt(1, 5);
    ASSERT_TRUE(d.enable(f, 1));  // must not move the file's start
    EXPECT_EQ(d.ch[1].requests, 1);
    EXPECT_EQ(d.read(f), (Counts{0, 5, 0, 0}));

    d.disable(f, 1);
    EXPECT_TRUE(d.ch[1].requested);
    d.disable(f, 1);
    EXPECT_FALSE(d.ch[1].requested);
    EXPECT_EQ(d.ch[1].frees, 1);
    d.disable(f, 1);  // a third disable has nothing left to undo
    EXPECT_EQ(d.ch[1].irq_users, 0);
    EXPECT_EQ(d.ch[1].frees, 1);
}

TEST(VideobufCounts, ReleaseDropsEveryEnableOfTheFile) {
    Device d;
    File a, b;
    ASSERT_TRUE(d.enable(a, 1));
    ASSERT_TRUE(d.enable(a, 1));
    ASSERT_TRUE(d.enable(a, 3));
    ASSERT_TRUE(d.enable(b, 1));
    d.release(a);
    EXPECT_TRUE(d.ch[1].requested) << "b still uses channel 1";
    EXPECT_EQ(d.ch[1].irq_users, 1);
    EXPECT_FALSE(d.ch[3].requested);
    d.release(b);
    EXPECT_FALSE(d.ch[1].requested);
    EXPECT_EQ(d.ch[1].frees, 1);
}

TEST(VideobufCounts, DisableOfAnotherFilesChannelChangesNothing) {
    Device d;
    File a, b;
    ASSERT_TRUE(d.enable(a, 1));
    d.disable(b, 1);
    d.release(b);
    EXPECT_TRUE(d.ch[1].requested);
    EXPECT_EQ(d.ch[1].irq_users, 1);
    EXPECT_EQ(a.enabled[1], 1);
}

TEST(VideobufCounts, LateFileSeesOnlyLaterInterrupts) {
    Device d;
    File a, b;
    ASSERT_TRUE(d.enable(a, 1));
    d.interrupt(1, 6);
    ASSERT_TRUE(d.enable(b, 1));
    EXPECT_FALSE(d.pollpri(b));
    d.interrupt(1, 2);
    EXPECT_EQ(d.read(a), (Counts{0, 8, 0, 0}));
    EXPECT_EQ(d.read(b), (Counts{0, 2, 0, 0}));
}

TEST(VideobufCounts, CountRestartsAtZeroOnlyWhenTheLineIsRequestedAgain) {
    Device d;
    File a, b;
    ASSERT_TRUE(d.enable(a, 1));
    d.interrupt(1, 9);
    // b keeps the line; a leaves and returns: no restart, a starts from now
    ASSERT_TRUE(d.enable(b, 1));
    d.disable(a, 1);
    ASSERT_TRUE(d.enable(a, 1));
    EXPECT_EQ(d.ch[1].irq_count, 9u);
    EXPECT_EQ(d.read(a), (Counts{0, 0, 0, 0}));

    d.release(a);
    d.release(b);
    File c;
    ASSERT_TRUE(d.enable(c, 1));
    EXPECT_EQ(d.ch[1].irq_count, 0u);
    EXPECT_EQ(d.ch[1].requests, 2);
    d.interrupt(1);
    EXPECT_EQ(d.read(c), (Counts{0, 1, 0, 0}));
}

TEST(VideobufCounts, FailedRequestLeavesNoUser) {
    Device d;
    File f;
    EXPECT_FALSE(d.enable(f, 1, /*request_fails=*/true));
    EXPECT_EQ(d.ch[1].irq_users, 0);
    EXPECT_EQ(f.enabled[1], 0);
    // the next enable tries to request again
    EXPECT_TRUE(d.enable(f, 1));
    EXPECT_EQ(d.ch[1].requests, 1);
}

TEST(VideobufCounts, PollOnlyForEnabledChannelsWithNewInterrupts) {
    Device d;
    File a, b;
    EXPECT_FALSE(d.pollpri(a));
    ASSERT_TRUE(d.enable(a, 3));
    EXPECT_FALSE(d.pollpri(a));
    d.interrupt(3);
    EXPECT_TRUE(d.pollpri(a));
    EXPECT_FALSE(d.pollpri(b)) << "b enabled nothing";
    d.read(a);
    EXPECT_FALSE(d.pollpri(a));
    // a disabled channel's new interrupts wake nobody
    ASSERT_TRUE(d.enable(b, 3));
    d.disable(a, 3);
    d.interrupt(3);
    EXPECT_FALSE(d.pollpri(a));
    EXPECT_TRUE(d.pollpri(b));
}

TEST(VideobufCounts, EnableRacingTheInterrupt) {
    // An interrupt that lands while a second file enables is counted for
    // the files that had already enabled, once, and never as a wrap for
    // the newcomer.
    Device d;
    File a, b;
    ASSERT_TRUE(d.enable(a, 1));
    d.interrupt(1);  // in flight while b enables
    ASSERT_TRUE(d.enable(b, 1));
    d.interrupt(1);
    EXPECT_EQ(d.read(a), (Counts{0, 2, 0, 0}));
    EXPECT_EQ(d.read(b), (Counts{0, 1, 0, 0}));
}

// The driver's own file operations, on its source built for the host.
class VideobufDriver : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(videobuf_host_probe(), 0); }

    void TearDown() override
    {
        for (file* f : files_)
            videobuf_host_release(f);
        videobuf_host_remove();
    }

    file* open()
    {
        file* f = videobuf_host_open();
        if (f != nullptr)
            files_.push_back(f);
        return f;
    }

    static long enable(file* f, int channel)
    {
        return videobuf_host_ioctl(f, VIDEOBUF_IOC_ENABLE_IRQ, &channel);
    }

    std::vector<file*> files_;
};

TEST_F(VideobufDriver, ReadThatCouldNotCopyGivesItsCountsBack) {
    // A read takes the counts before it copies them out; when the copy
    // fails the next read must report them again, also across the wrap.
    file* a = open();
    ASSERT_NE(a, nullptr);
    videobuf_dma_mem mem{1, 0, 0, VIDEOBUF_MIN_DMA_SIZE};
    ASSERT_EQ(videobuf_host_ioctl(a, VIDEOBUF_IOC_ALLOC_DMA, &mem), 0);
    ASSERT_EQ(enable(a, 1), 0);
    videobuf_host_set_count(1, 0xFFFFFFFDu);
    file* b = open();
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(enable(b, 1), 0);  // b counts from 0xFFFFFFFD
    ASSERT_TRUE(videobuf_host_interrupt(1, 5));

    videobuf_irq_counts got{};
    videobuf_host_fault_at(&got);
    EXPECT_EQ(videobuf_host_read(b, &got, sizeof got), -EFAULT);
    videobuf_host_fault_at(nullptr);
    EXPECT_TRUE(videobuf_host_pollpri(b)) << "the counts were given back";
    ASSERT_EQ(videobuf_host_read(b, &got, sizeof got), static_cast<long>(sizeof got));
    EXPECT_EQ((Counts{got.count[0], got.count[1], got.count[2], got.count[3]}), (Counts{0, 5, 0, 0}));
    ASSERT_EQ(videobuf_host_read(b, &got, sizeof got), static_cast<long>(sizeof got));
    EXPECT_EQ((Counts{got.count[0], got.count[1], got.count[2], got.count[3]}), (Counts{0, 0, 0, 0}));
    EXPECT_FALSE(videobuf_host_pollpri(b));
}

TEST(VideobufCounts, DropUsersTable) {
    struct Case {
        int users, n, users_after;
        bool frees;
    } cases[] = {
        {0, 1, 0, false},  // nothing requested: nothing to free
        {1, 1, 0, true},
        {2, 1, 1, false},
        {2, 2, 0, true},
        {1, 3, 0, true},   // more than left still ends at 0
        {2, 0, 2, false},
    };
    for (const Case& k : cases) {
        int users = k.users;
        EXPECT_EQ(videobuf_drop_users(&users, k.n), k.frees) << k.users << " - " << k.n;
        EXPECT_EQ(users, k.users_after) << k.users << " - " << k.n;
    }
}

}  // namespace
