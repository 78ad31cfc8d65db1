// Global parameters, opening the disks and sizing buffers against them.
#include "fixture.h"

#include "aio_seam.h"
#include "utilities.h"

#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace fe_testing;

namespace {

// Counts directory entries, so ".", ".." and the descriptor of opendir() itself are included. That
// surplus is the same on each call; compare two results and do not read one as the number of open
// files.
int open_fd_count()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d))
        ++n;
    closedir(d);
    return n;
}

// The four numbers replace those of default_params(), while format and frame rate stay as they
// are. message is the whole log expected, not a part of it.
struct Refusal {
    const char* name;
    uint64_t framesize, writesize, nframes, nbufs;
    const char* message;
};

// Makes googletest name the row in its output instead of dumping the struct's bytes.
void PrintTo(const Refusal& r, std::ostream* os)
{
    *os << r.name;
}

class SetParamsRefusal : public FileEngineTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SetParamsRefusal, GivesItsMessageAndStoresNothing)
{
    const Refusal& r = GetParam();
    file_params p = default_params();
    p.framesize = r.framesize;
    p.writesize = r.writesize;
    p.nframes = r.nframes;
    p.nbufs = r.nbufs;
    // Discards what was logged before, because the comparison below is with the complete list. One
    // message and no parameter lines means the refusal comes before anything is reported.
    fresh_log();
    EXPECT_EQ(file_setparams(&p), -EINVAL);
    EXPECT_EQ(fresh_log(), std::vector<std::string>{r.message});
    // No parameters were accepted earlier in this test, so zero shows that the refused ones left
    // no trace.
    EXPECT_EQ(file_ringsize(), 0u);
    // The buffers cannot be opened without parameters and disks.
    EXPECT_EQ(open_buffer(0), nullptr);
}

// Sizes are printed in hexadecimal: 4095 is fff, and the mask for 4096-byte pages is fff too. In
// the table below, 6144 appears as 1800.
constexpr const char* kFrameErr4095 = "Frame size error in file_setparams(), size=fff, mask=fff.";
constexpr const char* kNbufsErr = "Invalid request buffer count in file_setparams().";
constexpr const char* kWriteErr = "Invalid write buffer size: not a multiple of the frame size.";
constexpr const char* kLimitErr = "Invalid Frame/FPS/BufferSeconds values in file_setparams().";

// Other values are chosen to pass, so that the named fault decides: 8190 is twice 4095 and 12288
// twice 6144. The data and request overflow rows both multiply 2^40 by 2^30, which exceeds 64
// bits. For the ring row the frames take 2^63 - 2^40 bytes, which still fits a signed offset, but
// eight requests of 2^40 push it past the limit.
INSTANTIATE_TEST_SUITE_P(
    Table, SetParamsRefusal,
    ::testing::Values(
        Refusal{"frame_not_page_multiple", 4095, 8190, 16, 8, kFrameErr4095},
        Refusal{"frame_zero", 0, 8192, 16, 8, "Frame size error in file_setparams(), size=0, mask=fff."},
        Refusal{"frame_odd_page", 6144, 12288, 16, 8,
                "Frame size error in file_setparams(), size=1800, mask=fff."},
        Refusal{"three_requests", 4096, 8192, 16, 3, kNbufsErr},
        Refusal{"write_not_frame_multiple", 8192, 12288, 16, 8, kWriteErr},
        Refusal{"write_zero", 4096, 0, 16, 8, kWriteErr},
        Refusal{"one_frame", 4096, 8192, 1, 8, kLimitErr},
        Refusal{"no_frames", 4096, 8192, 0, 8, kLimitErr},
        Refusal{"data_limit_overflows", 1ull << 40, 1ull << 40, 1ull << 30, 8, kLimitErr},
        Refusal{"requests_overflow", 4096, 1ull << 40, 16, 1ull << 30, kNbufsErr},
        Refusal{"ring_beyond_disk_offsets", 1ull << 40, 1ull << 40, (1ull << 23) - 1, 8, kLimitErr}),
    [](const auto& info) { return std::string(info.param.name); });

// Three frames and four requests are accepted here, which puts them on the good side of the limits
// that one frame and three requests fail in the table.
TEST_F(FileEngineTest, InfoLinesAndRingSizeFollowTheParameters)
{
    file_params p = default_params();
    p.framesize = 4096;
    p.writesize = 8192;
    p.nframes = 3;
    p.nbufs = 4;
    fresh_log();
    ASSERT_EQ(file_setparams(&p), 0);
    // 12288 bytes of data plus 4 requests of 8192: 45056, rounded up to 16384s.
    EXPECT_EQ(file_ringsize(), 49152u);
    EXPECT_EQ(fresh_log(), (std::vector<std::string>{
                               "params->vformat  =7",
                               "params->writesize=8192",
                               "params->nbufs    =4",
                               "params->framesize=4096",
                               "params->nframes  =3",
                               "params->fps      =50",
                               "total =49152",
                               "File buffer size is: 0 GiB",
                           }));
    // Once the disks are open, new parameters only report the size.
    p.nframes = 300000;
    // 300000 frames of 4096 bytes are 1228800000 bytes, about 1.14 GiB. The size is rounded down
    // to whole GiB, hence 1 here and 0 for the small ring above.
    ASSERT_EQ(file_setparams(&p), 0);
    auto lines = fresh_log();
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines.back(), "File buffer size is: 1 GiB");
}

TEST_F(FileEngineTest, ParametersStayWhileABufferIsOpen)
{
    file_params p = default_params();
    ASSERT_EQ(file_setparams(&p), 0);
    const uint64_t ring = file_ringsize();
    file_priv* priv = open_buffer(0);
    ASSERT_NE(priv, nullptr);
    file_params other = p;
    // Gives a different ring size from the default, so the comparisons can tell whether the old or
    // the new parameters are in force.
    other.nframes = 64;
    fresh_log();
    EXPECT_EQ(file_setparams(&other), -EBUSY);
    EXPECT_EQ(fresh_log(),
              std::vector<std::string>{"Re-setting global buffer parameters while buffers are active."});
    EXPECT_EQ(file_ringsize(), ring);
    // The refusal lasts only as long as the buffer is open; the same call must then succeed.
    close_buffer(priv);
    EXPECT_EQ(file_setparams(&other), 0);
    EXPECT_NE(file_ringsize(), ring);
}

TEST_F(FileEngineTest, MissingImageFailsWithoutLeavingDescriptors)
{
    // sda stays in place, so a descriptor opened for it before the failure would show up in the
    // count afterwards.
    ASSERT_EQ(unlink(disks_.sdb.c_str()), 0);
    file_params p = default_params();
    const int fds = open_fd_count();
    fresh_log();
    EXPECT_EQ(file_setparams(&p), -ENOENT);
    auto lines = fresh_log();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Failed to open device /dev/sdb: No such file or directory (2).");
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_EQ(open_buffer(0), nullptr);
    EXPECT_TRUE(logged("Recording device is not open as it should be."));
}

// Root opens any file for writing; without CAP_DAC_OVERRIDE it honours the
// mode bits like everyone else.
void drop_dac_override()
{
    // A pid of 0 means the calling thread. Version 3 of the interface passes the capability sets
    // as two 32-bit halves, so the kernel fills both elements of data.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    // CAP_DAC_OVERRIDE lies in the low half. The other bits are passed back as SYS_capget reported
    // them.
    data[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
}

TEST_F(FileEngineTest, ReadOnlyImageFailsWithoutLeavingDescriptors)
{
    ASSERT_EQ(chmod(disks_.sda_file.c_str(), 0444), 0);
    drop_dac_override();
    // Tries the write access directly instead of asking for the user id. If the open still
    // succeeds, the refusal cannot be provoked here and the test is skipped.
    int probe = open(disks_.sda.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe >= 0) {
        close(probe);
        GTEST_SKIP() << "this user may write a read-only file";
    }
    file_params p = default_params();
    // Taken after the probe, so the probe's descriptor cannot distort the comparison.
    const int fds = open_fd_count();
    fresh_log();
    EXPECT_EQ(file_setparams(&p), -EACCES);
    auto lines = fresh_log();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Failed to open device /dev/sda: Permission denied (13).");
    EXPECT_EQ(open_fd_count(), fds);
}

// Disks of unequal size show that the smaller one sets the limit: three quarters of 800 GiB are
// 600, while the larger disk would allow 750.
class DifferentDisks : public FileEngineTest {
protected:
    uint64_t sda_size() const override { return 1000 * kGiB; }
    uint64_t sdb_size() const override { return 800 * kGiB; }
};

TEST_F(DifferentDisks, BufferBeyondThreeQuartersOfTheSmallerDiskIsRefused)
{
    root_->writeFile("run/media/mmcblk0p2/persistent/config_rbuf_count", "100000");
    file_params p = default_params();
    p.framesize = 4 * kMiB;
    p.writesize = 8 * kMiB;
    p.nframes = 100000;
    p.nbufs = 4;
    ASSERT_EQ(file_setparams(&p), 0);
    // 400000 MiB of frames and 32 MiB for requests: 200016 MiB of each disk
    // per buffer. Usable: 600 GiB = 614400 MiB.
    EXPECT_EQ(file_ringsize(), 400032 * kMiB);
    fresh_log();
    // Buffer 2 is the third on the disk, so it ends at 3 x 200016 = 600048 MiB, printed as 585 GiB
    // and below the 614400 MiB usable. Buffer 3 would end at 800064 MiB, or 781 GiB.
    ASSERT_NE(open_buffer(2), nullptr);
    EXPECT_TRUE(logged("Usable disk size is: 600 GiB, file 2 end is at 585 GiB (size=390 GiB)."));
    // A successful open must leave the setting alone; it is deleted only with the refusal that
    // follows.
    EXPECT_EQ(access(root_->file("run/media/mmcblk0p2/persistent/config_rbuf_count").c_str(), F_OK), 0);

    fresh_log();
    // Clears the recorded flushes, so that the list compared below belongs to the refused open
    // alone.
    aio_seam::reset();
    EXPECT_EQ(open_buffer(3), nullptr);
    EXPECT_TRUE(logged("Usable disk size is: 600 GiB, file 3 end is at 781 GiB (size=390 GiB)."));
    EXPECT_TRUE(logged("Disk size is too small."));
    EXPECT_NE(access(root_->file("run/media/mmcblk0p2/persistent/config_rbuf_count").c_str(), F_OK), 0);
    // The deletion is flushed with its directory, not with a sync of every
    // file system, which waits for every disk of the machine.
    struct stat dir;
    // The seam names a flush by inode number, so the directory's inode is needed to recognise it.
    ASSERT_EQ(stat(root_->file("run/media/mmcblk0p2/persistent").c_str(), &dir), 0);
    EXPECT_EQ(aio_seam::flushes(), std::vector<std::string>{"fsync " + std::to_string(dir.st_ino)});

    // Without the setting to delete, only a warning.
    fresh_log();
    EXPECT_EQ(open_buffer(4), nullptr);
    EXPECT_TRUE(logged("unlink failed /run/media/mmcblk0p2/persistent/config_rbuf_count."));
}

// Here file_setparams() was never called, unlike the tests where it fails. The result is the same
// null and the same single log line.
TEST_F(FileEngineTest, OpenBeforeParametersIsRefused)
{
    fresh_log();
    EXPECT_EQ(open_buffer(0), nullptr);
    EXPECT_EQ(fresh_log(), std::vector<std::string>{"Recording device is not open as it should be."});
    // Nothing stays counted as open: parameters are still accepted.
    file_params p = default_params();
    EXPECT_EQ(file_setparams(&p), 0);
}

} // namespace
