// The inventory EEPROM's bytes as the recorder finds them: up to 128 bytes
// of chip. Validity, buffer count, system identity and the record read back
// agree with each other and with the product list.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "vqe_common/eeprom.h"
#include "vqe_common/logger.h"

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

std::string g_root;

void removeRoot()
{
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
}

std::string chipPath()
{
    static std::string path = [] {
        char dir[] = "/tmp/fuzz-eeprom.XXXXXX";
        check(mkdtemp(dir) != nullptr);
        setenv("CAMERA_ROOT", dir, 1);
        g_root = dir;
        atexit(removeRoot);
        vqe_common::setLogLevel(vqe_common::LOG_LEVEL_OFF);
        const std::string devices = std::string(dir) + "/sys/bus/i2c/devices/0-0050";
        std::filesystem::create_directories(devices);
        return devices + "/eeprom";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = chipPath();
    {
        // Written over and cut to length: opening with truncation makes
        // ext4 flush the file at close, milliseconds an input.
        const size_t n = size < 128 ? size : 128;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        check(fd >= 0);
        check(pwrite(fd, data, n, 0) == static_cast<ssize_t>(n));
        check(ftruncate(fd, static_cast<off_t>(n)) == 0);
        close(fd);
    }
    vqe_common::resetInventoryEEPROMForTests();

    const bool valid = vqe_common::eeprom_inventory_valid();
    const std::string name = vqe_common::inventoryEEPROM().getProductName();
    check(valid == vqe_common::isKnownProductName(name));
    check(!valid || size >= 128);   // only a whole chip loads
    const uint32_t frames = vqe_common::eeprom_buffer_count();
    check(valid ? (frames == 30000 || frames == 60000 || frames == 900000) : frames == 0);

    uint16_t ids[6] = {7, 7, 7, 7, 7, 7};
    const int rc = vqe_common::eeprom_mac_id(ids, sizeof ids);
    if (rc == 0) {
        check(valid);
        for (uint16_t v : ids)
            check(v <= 9);
    } else {
        check(rc == -1);
        for (uint16_t v : ids)
            check(v == 7);
    }

    uint8_t record[104];
    size_t length = sizeof record;
    const int read = vqe_common::eeprom_read_inventory(record, &length);
    if (size >= 128) {
        check(read == 0 && length == 104 && memcmp(record, data, 104) == 0);
    } else {
        check(read == -5 && !valid);
    }
    return 0;
}
