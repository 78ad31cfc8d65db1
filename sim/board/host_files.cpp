#include "host_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace sim {

namespace {

struct Fail {
    int code;
    std::string why;
};

// The temporary file sits beside its target because rename works only within one filesystem. A
// short write counts as a failure, and the target then keeps its old content.
bool writeFile(const std::string& path, const std::string& content, mode_t mode = 0644)
{
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    const std::string tmp = path + ".board-tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    // The mode given to open is cut by the umask: 0755 under umask 077 would become 0700. fchmod
    // sets it in full.
    ok = fchmod(fd, mode) == 0 && ok;
    close(fd);
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

// Only existence counts; a file that is there but empty is kept too.
bool writeIfMissing(const std::string& path, const std::string& content)
{
    return access(path.c_str(), F_OK) == 0 || writeFile(path, content);
}

// A sparse image of kBootImageSize bytes that begins with `head`.
bool bootImage(const std::string& path, const std::string& head)
{
    if (access(path.c_str(), F_OK) == 0)
        return true;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // ftruncate extends the file past the head without writing the rest, which reads as zeros. The
    // parent directory must exist already, as it is not created here.
    const bool ok = write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
                    ftruncate(fd, kBootImageSize) == 0;
    close(fd);
    return ok;
}

// A file that cannot be opened reads as an empty string; the loop that installs the programs uses
// this to notice a missing source.
std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

std::string default_inventory_record()
{
    // All 104 bytes start as zero, so the texts copied below without their terminator are still
    // followed by zeros. The name, for example, takes bytes 39 to 53.
    std::string r(104, '\0');
    r[0] = 1;                          // production type 1
    r[4] = 1;                          // hardware revision 1.0.0
    memcpy(&r[7], "100042", 6);        // serial number
    memcpy(&r[27], "2026-01-15", 10);  // production date
    r[38] = 1;                         // production site
    const char name[] = "ORLA one VQE500";
    memcpy(&r[39], name, sizeof name - 1);
    return r;
}

int lay_out_host_files(const std::string& root, const HostFileOptions& options, std::string* why)
{
    auto fail = [&](const std::string& what) {
        // errno may be zero when the failing step did not set it; EIO then keeps the result from
        // being 0, which would mean success.
        const int e = errno != 0 ? errno : EIO;
        if (why != nullptr)
            *why = what + ": " + strerror(e);
        return -e;
    };
    const std::string base = root + "/";

    // The chip: 128 bytes; bytes past the record stay erased.
    const std::string chip = base + kEepromFile;
    std::string content;
    switch (options.eeprom) {
    case EepromContent::valid:
        content = default_inventory_record() + std::string(24, '\xff');
        break;
    case EepromContent::erased:
        content = std::string(128, '\xff');
        break;
    case EepromContent::short_chip:
        // 64 bytes end inside the 104-byte record, so the reader gets its beginning only.
        content = (default_inventory_record() + std::string(24, '\xff')).substr(0, 64);
        break;
    case EepromContent::image:
        content = readWhole(options.eeprom_image).substr(0, 128);
        break;
    case EepromContent::absent:
        break;
    }
    // Only the valid choice respects a chip file that exists, which lets a changed record survive
    // a restart. The others replace or remove it on each start.
    if (options.eeprom == EepromContent::absent) {
        unlink(chip.c_str());
        std::error_code ec;
        fs::create_directories(fs::path(chip).parent_path(), ec);
    } else if (!(options.eeprom == EepromContent::valid ? writeIfMissing(chip, content) : writeFile(chip, content))) {
        return fail("cannot write " + chip);
    }

    if (!writeIfMissing(base + "etc/buildinfo", "lumivant-sim-2026.12\n") ||
        !writeIfMissing(base + "var/log/bl_version.log", "U-Boot 2025.04-sim\n") ||
        // A locally administered address.
        !writeIfMissing(base + "sys/class/net/eth0/address", "02:00:5e:4c:58:07\n"))
        return fail("cannot write the identity files");

    // The root filesystem's entry is what tells the two boot cases apart; the eMMC partitions are
    // listed in both.
    std::string mounts = options.sd_boot ? "rootfs / rootfs rw 0 0\n" : "/dev/mmcblk0p3 / ext4 rw,relatime 0 0\n";
    mounts += "/dev/mmcblk0p1 /run/media/mmcblk0p1 vfat rw,relatime 0 0\n"
              "/dev/mmcblk0p2 /run/media/mmcblk0p2 ext4 rw,relatime 0 0\n";
    if (!options.no_sd_card)
        mounts += "/dev/mmcblk1p1 /run/media/mmcblk1p1 vfat rw,relatime 0 0\n";
    if (!writeFile(base + "proc/mounts", mounts))
        return fail("cannot write proc/mounts");

    std::error_code ec;
    const std::string boot = base + kBootDir;
    fs::create_directories(boot, ec);
    fs::create_directories(base + "run/media/mmcblk0p2", ec);
    if (!bootImage(boot + "/boot.bin", kBootImageKx) || !bootImage(boot + "/boot0032.bin", kBootImageBrel) ||
        !writeIfMissing(boot + "/appimage.txt", "kx") ||
        !writeIfMissing(boot + "/boot-slots.txt", "boot.bin=kx\nboot0032.bin=brel\n"))
        return fail("cannot write the boot partition");

    const std::string card = base + kSdCardDir;
    // Without a card the mount point goes together with everything stored under it in earlier
    // runs.
    if (options.no_sd_card)
        fs::remove_all(card, ec);
    else
        fs::create_directories(card, ec);

    // The stand-ins, always the current ones.
    std::string programs[] = {"copylogs.sh", "packlogs.sh", "tormelind-fw-setenv.sh", "voltward-cli", "panelmon-cli"};
    // The two shell tools stand last in the list, so a count of 3 leaves them out.
    const size_t count = options.standin_tools ? 5 : 3;
    if (!writeFile(base + "usr/lib/sim-commands/standin.sh", readWhole(std::string(SIM_COMMANDS_DIR) + "/standin.sh")))
        return fail("cannot install the command stand-ins");
    for (size_t i = 0; i < count; ++i) {
        const std::string source = std::string(SIM_COMMANDS_DIR) + "/" + programs[i];
        const std::string text = readWhole(source);
        if (text.empty()) {
            // Reading through a stream does not reliably set errno, so it is set here for the
            // message and the result.
            errno = ENOENT;
            return fail("cannot read " + source);
        }
        if (!writeFile(base + "usr/bin/" + programs[i], text, 0755))
            return fail("cannot install " + programs[i]);
    }
    fs::create_directories(base + "sim", ec);
    return 0;
}

} // namespace sim
