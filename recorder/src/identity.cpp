// Identity and inventory handlers.
#include "identity.h"

#include "config_store.h"
#include "lumivant_priv.h"
#include "rpmsg.h"

#include "vqe_common/camera_root.h"
#include "vqe_common/eeprom.h"
#include "vqe_common/logger.h"
#include "wire/records.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using vqe_common::logDebug;
using vqe_common::logTrace;
using vqe_common::rootedPath;

namespace {

// The three system paths go through rootedPath before they are opened, while the error texts show
// them as written here.
constexpr const char* kBuildInfo = "/etc/buildinfo";
constexpr const char* kLoaderVersion = "/var/log/bl_version.log";
constexpr const char* kEth0Address = "/sys/class/net/eth0/address";
constexpr const char* kRbufCountName = "rbuf_count";   // persistent

// Size of the inventory record behind the message header, shared by the read reply and the write
// worker so that both handle the same span.
constexpr size_t kRecordSize = wire::CameraEEPROMLayout::kSize;
// Counted from the start of the record, not of the message. With at most 63 characters taken, the
// name covers record bytes 39 to 101.
constexpr size_t kProductNameOffset = 39;
constexpr size_t kProductNameMax = 63;
constexpr uint16_t kRecordBufs = 4;
// Reported when neither the inventory nor the buffer-count file gives a non-zero frame count.
constexpr uint32_t kDefaultRecordFrames = 30000;
// Stands in for an errno value when an eeprom call fails with a positive result.
constexpr int kStatusNoSystemError = 5;
constexpr int kStatusRefused = 13;
constexpr int kStatusNoThread = 11;

// Answers a version text read from `path` with `format`: one word, or two
// of which the second counts.
void answerVersion(lumivant_priv* priv, uint8_t* message, const char* path, bool second_word, const char* debug)
{
    wire::version_text version;
    FILE* file = fopen(rootedPath(path).c_str(), "r");
    int status = 0;
    if (file == nullptr) {
        const int e = errno;
        reportError("Can not open file '%s': %s (%d)\n", path, strerror(e), e);
        // The logging calls in between may change errno, so the value from fopen is put back
        // before get_error runs.
        errno = e;
        status = get_error();
    } else {
        // Takes the leading word of a two-word file, which is read only to get past it. The width
        // of 7 in the format leaves the eighth byte for the terminator.
        char first[8] = {};
        const int wanted = second_word ? 2 : 1;
        const int got = second_word ? fscanf(file, "%7s %31s\n", first, version.text)
                                    : fscanf(file, "%31s\n", version.text);
        // Too few words are reported, but status stays 0 and the reply still goes out.
        if (got != wanted) {
            const int e = errno;
            reportError("Could not read version: %s (%d)\n", strerror(e), e);
        }
        if (fclose(file) != 0)
            status = get_error();
        logDebug(debug, version.text);
    }
    // The request's own buffer becomes the reply, and the full version field is sent even when the
    // file could not be opened, so the reply length never varies.
    version.encode(wire::mut_bytes{message + RPMSG_HEADER_SIZE, wire::version_text::kSize});
    rpmsg_reply(priv, message, message, status, RPMSG_HEADER_SIZE + wire::version_text::kSize);
}

// The frames of the firmware's buffer-count file (u16 marker, u32 frames),
// 0 when there is none. Written by the firmware through the settings store,
// so anything but a regular file is not read (a FIFO would block).
uint32_t storedRecordFrames()
{
    const std::string path = config_filename(true, kRbufCountName, "");
    // O_NONBLOCK matters at the open itself: opening a FIFO for reading would otherwise wait for a
    // writer, and the file type check below would never be reached.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    uint8_t bytes[4];
    struct stat st;
    uint32_t frames = 0;
    // Reading at offset 2 skips the marker, and all four bytes must arrive, so a file shorter than
    // 6 bytes takes the warning branch. The count is little-endian whatever the host: 30 75 00 00
    // in hex gives 0x7530, or 30000.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && pread(fd, bytes, sizeof bytes, 2) == sizeof bytes)
        frames = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                 static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    else
        vqe_common::logWarn("Buffer count file '%s' holds no frame count, using %u frames\n", path.c_str(),
                            static_cast<unsigned>(kDefaultRecordFrames));
    close(fd);
    return frames;
}

// Turns a failed eeprom result into a positive reply status: -22 becomes 22, while 1 becomes
// kStatusNoSystemError. Call it only after checking for failure, since 0 would also map to an
// error.
int workerStatus(int rc)
{
    return rc < 0 ? -rc : kStatusNoSystemError;
}

// Worker body for an inventory write. It sends the request's reply itself once the eeprom call has
// returned, with the header alone and no payload.
void eepromWriteWork(rpmsg_work& work)
{
    const int rc = vqe_common::eeprom_write_inventory(work.message + RPMSG_HEADER_SIZE, kRecordSize);
    int status = 0;
    if (rc != 0) {
        reportError("Failed to write inventory data to eeprom\n");
        status = workerStatus(rc);
    }
    rpmsg_reply(*work.link, work.message, work.message, status, RPMSG_HEADER_SIZE);
}

void eepromEraseWork(rpmsg_work& work)
{
    const int rc = vqe_common::eeprom_erase_inventory();
    int status = 0;
    if (rc != 0) {
        // strerror needs the positive number, while the raw result is logged with its sign.
        reportError("Failed to erase inventory data from eeprom: %s (%d)\n", strerror(rc < 0 ? -rc : rc), rc);
        status = workerStatus(rc);
    }
    rpmsg_reply(*work.link, work.message, work.message, status, RPMSG_HEADER_SIZE);
}

// Starts `work` for the request; answers the request itself when that fails.
void startEepromWorker(lumivant_priv* priv, uint8_t* message, size_t length, rpmsg_work_fn work,
                       const char* failure)
{
    // On 0 the worker owns the reply, so answering here as well would send two for one request.
    const int status = rpmsg_start_worker(priv, message, length, work);
    if (status == 0)
        return;
    if (status == kStatusNoThread)
        reportError("%s", failure);
    rpmsg_reply(priv, message, message, status, RPMSG_HEADER_SIZE);
}

} // namespace

void handle_version(lumivant_priv* priv, uint8_t* message, size_t)
{
    logTrace("Enter %s()\n", __func__);
    answerVersion(priv, message, kBuildInfo, false, "Got os version: %s\n");
}

void handle_bl_version(lumivant_priv* priv, uint8_t* message, size_t)
{
    logTrace("Enter %s()\n", __func__);
    answerVersion(priv, message, kLoaderVersion, true, "Got loader version: %s\n");
}

// Prefers the address held in a valid inventory and falls back to the eth0 address from sysfs when
// the inventory is invalid or its id can't be read.
void handle_mac_address(lumivant_priv* priv, uint8_t* message, size_t)
{
    logTrace("Enter %s()\n", __func__);
    wire::system_id id;
    int status = 0;
    bool done = false;
    if (vqe_common::eeprom_inventory_valid()) {
        const int rc = vqe_common::eeprom_mac_id(id.words, sizeof id.words);
        logDebug("Got id: %x%x%x%x%x%x\n", id.words[0], id.words[1], id.words[2], id.words[3], id.words[4],
                 id.words[5]);
        done = rc == 0;
    }
    if (!done) {
        // Clears whatever a failed inventory read may have left, so that an open failure below
        // replies with zeros.
        for (uint16_t& w : id.words)
            w = 0;
        FILE* file = fopen(rootedPath(kEth0Address).c_str(), "r");
        if (file == nullptr) {
            const int e = errno;
            reportError("Can not open file '%s': %s (%d)\n", kEth0Address, strerror(e), e);
            errno = e;
            status = get_error();
        } else {
            // Each colon-separated byte fills a 16-bit word of its own: "02:1a:..." gives words
            // 0x0002 and 0x001a. Fields that don't parse stay 0.
            unsigned short v[6] = {};
            const int got = fscanf(file, "%hx:%hx:%hx:%hx:%hx:%hx", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
            if (got != 6) {
                const int e = errno;
                reportError("Could not parse MAC address: %s (%d)\n", strerror(e), e);
            }
            for (int i = 0; i < 6; ++i)
                id.words[i] = v[i];
            if (fclose(file) != 0)
                status = get_error();
            logDebug("Got MAC address: %x:%x:%x:%x:%x:%x\n", v[0], v[1], v[2], v[3], v[4], v[5]);
        }
    }
    id.encode(wire::mut_bytes{message + RPMSG_HEADER_SIZE, wire::system_id::kSize});
    rpmsg_reply(priv, message, message, status, RPMSG_HEADER_SIZE + wire::system_id::kSize);
}

// An invalid inventory isn't an error here: the reply then carries an all-zero record with status
// 0. Clearing the record first also keeps request bytes in the reused buffer from being echoed.
void handle_inventory_read(lumivant_priv* priv, uint8_t* message, size_t)
{
    logDebug("Enter %s()\n", __func__);
    uint8_t* record = message + RPMSG_HEADER_SIZE;
    memset(record, 0, kRecordSize);
    int status = 0;
    if (vqe_common::eeprom_inventory_valid()) {
        size_t length = kRecordSize;
        status = vqe_common::eeprom_read_inventory(record, &length);
        logDebug("eeprom content valid, product found\n");
    } else {
        logDebug("eeprom content invalid\n");
    }
    rpmsg_reply(priv, message, message, status, RPMSG_HEADER_SIZE + kRecordSize);
}

// Writes only where no valid inventory exists, so replacing one takes an erase first. Both
// refusals are answered at once, and the eeprom write itself is left to the worker.
void handle_inventory_write(lumivant_priv* priv, uint8_t* message, size_t length)
{
    logDebug("Enter %s()\n", __func__);
    if (vqe_common::eeprom_inventory_valid()) {
        rpmsg_reply(priv, message, message, kStatusRefused, RPMSG_HEADER_SIZE);
        return;
    }
    // The spare zeroed byte terminates the name even when all 63 characters are used, because the
    // field in the message may have no terminator.
    char name[kProductNameMax + 1] = {};
    const uint8_t* field = message + RPMSG_HEADER_SIZE + kProductNameOffset;
    for (size_t i = 0; i < kProductNameMax && field[i] != 0; ++i)
        name[i] = static_cast<char>(field[i]);
    if (!vqe_common::eeprom_product_supported(name)) {
        reportError("Refusing inventory write: unsupported product name '%s'\n", name);
        rpmsg_reply(priv, message, message, EINVAL, RPMSG_HEADER_SIZE);
        return;
    }
    logDebug("fill eeprom with %ld bytes\n", static_cast<long>(kRecordSize));
    startEepromWorker(priv, message, length, eepromWriteWork, "Failed to start eeprom write worker thread\n");
}

// Unlike a write, an erase is started whether or not the inventory is valid.
void handle_inventory_erase(lumivant_priv* priv, uint8_t* message, size_t length)
{
    logDebug("Enter %s()\n", __func__);
    startEepromWorker(priv, message, length, eepromEraseWork, "Failed to start eeprom erase worker thread\n");
}

// Picks the frame count by precedence: a non-zero count from the inventory, then one from the
// stored file, then the default. Zero means "not set" in both sources, so the reply never reports
// 0 frames, and its status is always 0.
void handle_get_buffer_config(lumivant_priv* priv, uint8_t* message, size_t)
{
    logDebug("Enter %s()\n", __func__);
    wire::buffer_config config;
    config.record_bufs = kRecordBufs;
    config.record_frames = kDefaultRecordFrames;
    const uint32_t n = vqe_common::eeprom_buffer_count();
    if (n != 0) {
        config.record_frames = n;
        logDebug("Buffer config from inventory\n");
    } else {
        const uint32_t frames = storedRecordFrames();
        if (frames != 0) {
            config.record_frames = frames;
            logDebug("Buffer config from file\n");
        }
    }
    config.encode(wire::mut_bytes{message + RPMSG_HEADER_SIZE, wire::buffer_config::kSize});
    rpmsg_reply(priv, message, message, 0, RPMSG_HEADER_SIZE + wire::buffer_config::kSize);
}
