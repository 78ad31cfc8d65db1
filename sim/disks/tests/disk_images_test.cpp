/*
 * Runs the disk image layout on real filesystems: /tmp as the usual disk-backed root and /dev/shm
 * as the tmpfs one. Each test builds its root in a TempDir, creates images, inspects them through
 * stat, links or file contents, and removes them. Tests that depend on the kind of filesystem
 * probe it first and skip where the machine does not offer it.
 */
#include "disk_images.h"

#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// nftw stops at the first nonzero result, so one entry that cannot be removed ends the cleanup.
int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

// Owns a fresh directory for one test. The path stays empty if mkdtemp fails, which the tests
// assert on and the destructor checks.
class TempDir {
public:
    explicit TempDir(const std::string& parent)
    {
        std::string tmpl = parent + "/simdisk-XXXXXX";
        if (mkdtemp(tmpl.data()))
            path_ = tmpl;
    }
    ~TempDir()
    {
        // FTW_DEPTH visits contents before their directory, as remove() needs. FTW_PHYS keeps the
        // walk from following links, so images in the fallback directory are left to
        // remove_disk_images().
        if (!path_.empty())
            nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// stat follows links, so for a linked image this reports the size of the real file.
struct stat stat_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

// The 64-bit type matters: 1000 * kGiB is 1,073,741,824,000, far beyond 32 bits.
constexpr uint64_t kGiB = 1ull << 30;

TEST(DiskImages, SparseImagesOfTheirOwnSizesOnADiskBackedRoot)
{
    TempDir root("/tmp");
    ASSERT_FALSE(root.path().empty());
    std::string why;
    if (!sim::direct_io_enforced(root.path(), &why))
        GTEST_SKIP() << "/tmp is not disk-backed here (" << why << "); the fallback test covers it";

    sim::DiskImages images;
    std::string error;
    ASSERT_EQ(sim::create_disk_images(root.path(), 1000 * kGiB, 800 * kGiB, SIM_DISK_FALLBACK_DIR,
                                      &images, &error),
              0)
        << error;
    EXPECT_FALSE(images.linked);
    EXPECT_EQ(images.sda, root.path() + "/dev/sda");
    EXPECT_EQ(images.sdb, root.path() + "/dev/sdb");
    struct stat a = stat_of(images.sda), b = stat_of(images.sdb);
    EXPECT_EQ(static_cast<uint64_t>(a.st_size), 1000 * kGiB);
    EXPECT_EQ(static_cast<uint64_t>(b.st_size), 800 * kGiB);
    // Sparse: the apparent size costs no space.
    EXPECT_LT(a.st_blocks, 64);
    // st_blocks counts 512-byte units, so the limit of 64 allows less than 32 KiB for file
    // metadata.
    EXPECT_LT(b.st_blocks, 64);
    EXPECT_TRUE(sim::direct_io_enforced(root.path() + "/dev"));
    sim::remove_disk_images(images);
    EXPECT_NE(access(images.sda.c_str(), F_OK), 0);
}

TEST(DiskImages, ExistingImagesKeepTheirDataWhenResized)
{
    TempDir root("/tmp");
    ASSERT_FALSE(root.path().empty());
    sim::DiskImages images;
    std::string error;
    ASSERT_EQ(sim::create_disk_images(root.path(), 1 << 20, 1 << 20, SIM_DISK_FALLBACK_DIR, &images,
                                      &error),
              0)
        << error;
    int fd = open(images.sdb.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Offset 4096 lies below both the old size of 1 MiB and the new one of 4 MiB, so resizing must
    // not touch these bytes.
    ASSERT_EQ(pwrite(fd, "take", 4, 4096), 4);
    close(fd);
    // This call finds sda in place and takes the reuse path, whether /tmp gave plain files or
    // links.
    ASSERT_EQ(sim::create_disk_images(root.path(), 1 << 21, 1 << 22, SIM_DISK_FALLBACK_DIR, &images,
                                      &error),
              0)
        << error;
    EXPECT_EQ(stat_of(images.sdb).st_size, 1 << 22);
    char back[4] = {};
    fd = open(images.sdb.c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, back, 4, 4096), 4);
    close(fd);
    EXPECT_EQ(std::string(back, 4), "take");
    sim::remove_disk_images(images);
}

TEST(DiskImages, RootOnTmpfsGetsLinksToImagesOnDisk)
{
    struct statfs fs {};
    if (statfs("/dev/shm", &fs) != 0)
        GTEST_SKIP() << "no /dev/shm here";
    TempDir root("/dev/shm");
    ASSERT_FALSE(root.path().empty());
    if (sim::direct_io_enforced(root.path()))
        GTEST_SKIP() << "/dev/shm enforces direct-I/O alignment here";

    sim::DiskImages images;
    std::string error;
    ASSERT_EQ(sim::create_disk_images(root.path(), 8 * kGiB, 8 * kGiB, SIM_DISK_FALLBACK_DIR, &images,
                                      &error),
              0)
        << error;
    EXPECT_TRUE(images.linked);
    struct stat st {};
    ASSERT_EQ(lstat(images.sda.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    EXPECT_EQ(images.sda_file.rfind(SIM_DISK_FALLBACK_DIR, 0), 0u) << images.sda_file;
    EXPECT_EQ(static_cast<uint64_t>(stat_of(images.sdb).st_size), 8 * kGiB);
    std::string dir = images.sda_file.substr(0, images.sda_file.rfind('/'));
    EXPECT_TRUE(sim::direct_io_enforced(dir));

    sim::remove_disk_images(images);
    EXPECT_NE(access(images.sda_file.c_str(), F_OK), 0);
    EXPECT_NE(access(dir.c_str(), F_OK), 0);
    // lstat is needed here: access() follows links and would also fail on a link left dangling.
    EXPECT_NE(lstat(images.sdb.c_str(), &st), 0);
}

TEST(DiskImages, ProbeTellsTmpfsFromDisk)
{
    std::string why;
    TempDir disk("/tmp");
    if (sim::direct_io_enforced(disk.path(), &why))
        SUCCEED();
    else
        GTEST_SKIP() << "/tmp: " << why;
    struct statfs fs {};
    if (statfs("/dev/shm", &fs) == 0) {
        TempDir shm("/dev/shm");
        EXPECT_FALSE(sim::direct_io_enforced(shm.path(), &why));
        // A successful probe leaves why untouched, so the text can only come from the /dev/shm
        // probe.
        EXPECT_FALSE(why.empty());
    }
}

} // namespace
