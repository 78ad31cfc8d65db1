// The camera's two recording SSDs as the host sees them: sparse image files
// "dev/sda" and "dev/sdb" under a camera root. The recorder opens them with
// O_DIRECT, so they must live on a filesystem that enforces direct-I/O
// alignment (ext4, xfs); tmpfs accepts misaligned direct I/O and would hide
// faults. When the root is not on such a filesystem the images go to a
// fallback directory and the root gets symbolic links to them.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// True when a misaligned O_DIRECT write into dir fails with EINVAL while an
// aligned one succeeds, i.e. dir behaves like a real block device. why_not
// (optional) receives the reason otherwise.
bool direct_io_enforced(const std::string& dir, std::string* why_not = nullptr);

struct DiskImages {
    std::string sda;  // the system path of each disk under the root
    std::string sdb;
    std::string sda_file;  // where the image files really are
    std::string sdb_file;
    bool linked = false;  // images live in the fallback directory
};

// Lays out root/dev/sda and root/dev/sdb as sparse files of the given
// apparent sizes (existing images are resized, their data kept). fallback_dir
// is used as described above; it must be on a disk-backed filesystem. Returns
// 0 or a negative errno; error (optional) gets a readable reason.
int create_disk_images(const std::string& root, uint64_t sda_size, uint64_t sdb_size,
                       const std::string& fallback_dir, DiskImages* out,
                       std::string* error = nullptr);

// Removes the images (and their links); the root's dev/ stays.
void remove_disk_images(const DiskImages& images);

}  // namespace sim
