/*
 * Lays out two sparse disk images under a root, after testing whether the filesystem there rejects
 * misaligned direct I/O. create_disk_images() keeps the images in the root's dev directory when
 * the probe passes, and otherwise in a fresh directory under the fallback, reached through
 * symbolic links. An earlier layout is recognised by its sda entry and skips the probe, so a
 * second call just resizes. Failures come back as negative errno values with an optional readable
 * text.
 */
#include "disk_images.h"

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <tuple>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr size_t kProbeBlock = 4096;

std::string errtext(const std::string& what, int err)
{
    return what + ": " + std::strerror(err);
}

// mkdir makes one level at a time, so the prefixes are created shortest first. For "/a/b" the
// search from index 1 yields "/a", then npos, with which substr returns the whole "/a/b" and the
// loop ends. Levels that already exist count as success.
int make_dirs(const std::string& path)
{
    std::string prefix;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        prefix = path.substr(0, pos);
        if (prefix.empty())
            continue;
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            return -errno;
    }
    return 0;
}

int size_image(const std::string& file, uint64_t size)
{
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -errno;
    int rc = 0;
    // Growing by ftruncate leaves a hole instead of written blocks, and without O_TRUNC the bytes
    // below the new size survive.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0)
        rc = -errno;
    close(fd);
    return rc;
}

}  // namespace

bool direct_io_enforced(const std::string& dir, std::string* why_not)
{
    std::string tmpl = dir + "/.direct-probe-XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) {
        if (why_not)
            *why_not = errtext("cannot create a probe file in " + dir, errno);
        return false;
    }
    // mkstemp takes no open flags, so the file is reopened by its generated name to get O_DIRECT.
    close(fd);
    bool enforced = false;
    fd = open(tmpl.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    void* mem = nullptr;
    if (fd < 0) {
        if (why_not)
            *why_not = errtext(dir + " refuses O_DIRECT", errno);
    } else if (posix_memalign(&mem, kProbeBlock, 2 * kProbeBlock) != 0) {
        if (why_not)
            *why_not = "out of memory";
    } else {
        // Two blocks are needed because the misaligned write covers bytes 1 to 4096, one past the
        // first block.
        std::memset(mem, 0xa5, 2 * kProbeBlock);
        char* base = static_cast<char*>(mem);
        ssize_t aligned = pwrite(fd, base, kProbeBlock, 0);
        ssize_t misaligned = pwrite(fd, base + 1, kProbeBlock, 0);
        // Saved before building a message can change errno; it counts only if the misaligned write
        // failed.
        int err = errno;
        if (aligned != static_cast<ssize_t>(kProbeBlock)) {
            if (why_not)
                *why_not = dir + " fails aligned O_DIRECT writes";
        } else if (misaligned >= 0 || err != EINVAL) {
            if (why_not)
                *why_not = dir + " accepts misaligned O_DIRECT writes (tmpfs?)";
        } else {
            enforced = true;
        }
    }
    free(mem);
    if (fd >= 0)
        close(fd);
    unlink(tmpl.c_str());
    return enforced;
}

int create_disk_images(const std::string& root, uint64_t sda_size, uint64_t sdb_size,
                       const std::string& fallback_dir, DiskImages* out, std::string* error)
{
    DiskImages images;
    std::string devdir = root + "/dev";
    images.sda = devdir + "/sda";
    images.sdb = devdir + "/sdb";
    int rc = make_dirs(devdir);
    if (rc != 0) {
        if (error)
            *error = errtext("cannot create " + devdir, -rc);
        return rc;
    }

    std::string reason;
    std::string where = devdir;
    // Images already laid out (possibly as links) are reused with their data.
    struct stat st;
    // lstat sees the link itself, so even a dangling link counts as an existing layout. The state
    // of sda decides for both disks.
    bool existing = lstat(images.sda.c_str(), &st) == 0;
    if (existing && S_ISLNK(st.st_mode)) {
        images.linked = true;
    } else if (!existing && !direct_io_enforced(devdir, &reason)) {
        rc = make_dirs(fallback_dir);
        if (rc != 0) {
            if (error)
                *error = errtext("cannot create " + fallback_dir, -rc);
            return rc;
        }
        std::string tmpl = fallback_dir + "/disks-XXXXXX";
        if (!mkdtemp(tmpl.data())) {
            rc = -errno;
            if (error)
                *error = errtext("cannot create a directory in " + fallback_dir, errno);
            return rc;
        }
        if (!direct_io_enforced(tmpl, &reason)) {
            rmdir(tmpl.c_str());
            if (error)
                *error = "no disk-backed filesystem for the disk images: " + reason;
            return -EOPNOTSUPP;
        }
        where = tmpl;
        images.linked = true;
        // Both links dangle until size_image() creates their targets in the loop below.
        if (symlink((where + "/sda").c_str(), images.sda.c_str()) != 0 ||
            symlink((where + "/sdb").c_str(), images.sdb.c_str()) != 0) {
            rc = -errno;
            if (error)
                *error = errtext("cannot link the disk images into " + devdir, errno);
            // A leftover sda link would make the next call take this half-made layout for a
            // finished one.
            unlink(images.sda.c_str());
            rmdir(tmpl.c_str());
            return rc;
        }
    }

    char resolved[PATH_MAX];
    for (auto [path, file, size] : {std::tuple{&images.sda, &images.sda_file, sda_size},
                                    std::tuple{&images.sdb, &images.sdb_file, sdb_size}}) {
        // For reused links the real paths must be read back, since where still names devdir. For
        // new ones, where "/f/disks-abc123" plus the "/sda" cut from the path gives the file.
        if (images.linked && existing) {
            ssize_t n = readlink(path->c_str(), resolved, sizeof resolved - 1);
            if (n < 0) {
                if (error)
                    *error = errtext("cannot read link " + *path, errno);
                return -errno;
            }
            // readlink writes no terminator, which is why one byte of the buffer was held back.
            resolved[n] = '\0';
            *file = resolved;
        } else {
            *file = images.linked ? where + path->substr(devdir.size()) : *path;
        }
        rc = size_image(*file, size);
        if (rc != 0) {
            if (error)
                *error = errtext("cannot size " + *file, -rc);
            return rc;
        }
    }
    if (out)
        *out = images;
    return 0;
}

void remove_disk_images(const DiskImages& images)
{
    unlink(images.sda_file.c_str());
    unlink(images.sdb_file.c_str());
    if (images.linked) {
        unlink(images.sda.c_str());
        unlink(images.sdb.c_str());
        // rmdir removes only an empty directory, so the images have to be unlinked first.
        std::string dir = images.sda_file.substr(0, images.sda_file.rfind('/'));
        rmdir(dir.c_str());
    }
}

}  // namespace sim
