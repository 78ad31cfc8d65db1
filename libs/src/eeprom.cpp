// Inventory EEPROM access through sysfs, the product list and the recorder's
// inventory functions.
#include "vqe_common/eeprom.h"

#include "vqe_common/camera_root.h"
#include "vqe_common/logger.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace vqe_common {

namespace {

// Bus 0 and address 0x50 give /sys/bus/i2c/devices/0-0050/eeprom.
constexpr const char* kSysfsFormat = "/sys/bus/i2c/devices/%d-%04x/eeprom";
constexpr size_t kPathMax = 100;   // at most 99 characters

// Keeps size within kMaxSize, the length of the stack buffers that reload() and writeRange() fill
// with up to size bytes.
uint16_t clampSize(uint16_t size)
{
    return size > EEPROM::kMaxSize ? static_cast<uint16_t>(EEPROM::kMaxSize) : size;
}

std::string sysfsPath(int bus, uint16_t address)
{
    char path[kPathMax];
    snprintf(path, sizeof path, kSysfsFormat, bus, static_cast<unsigned>(address));
    return rootedPath(path);
}

// A text field: up to its first zero byte or its whole width.
std::string fieldText(const char* field, size_t width)
{
    // No terminator is needed: a field without a zero byte comes back at full width. After erase()
    // that means a string of 0xff bytes, not an empty one.
    return std::string(field, strnlen(field, width));
}

} // namespace

// Only builds the path; the device is first opened when a read or write needs it.
EEPROM::EEPROM(int bus, uint16_t address, uint16_t size_) : path(sysfsPath(bus, address)), size(clampSize(size_))
{
}

// The path is used exactly as given, without passing through rootedPath().
EEPROM::EEPROM(const std::string& path_, uint16_t size_) : path(path_), size(clampSize(size_))
{
}

EEPROM::~EEPROM()
{
    close();
}

// Returns 0 or a negative errno. State 1 means open, 0 closed and 2 that the last attempt failed;
// only 1 returns early, so a failed open is tried again on the next call. The mutex is recursive
// because reload() and writeRange() call this while already holding it.
int EEPROM::open()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (state == 1)
        return 0;
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        // Copied at once, since logging may change errno before it is returned.
        const int e = errno;
        logWarn("Could not open EEPROM at %s (are you root?): %s\n", path.c_str(), strerror(e));
        state = 2;
        return -e;
    }
    state = 1;
    return 0;
}

void EEPROM::close()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Makes a close after a failed open harmless, so callers can close on every path.
    if (state != 1)
        return;
    ::close(fd);
    state = 0;
    fd = -1;
}

// Needs an open descriptor. Loops until length bytes have arrived, because pread may return fewer;
// on failure the start of destination may already be overwritten.
int EEPROM::read(uint16_t offset, uint16_t length, void* destination)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    auto* out = static_cast<uint8_t*>(destination);
    size_t done = 0;
    while (done < length) {
        const size_t at = offset + done;
        const ssize_t n = pread(fd, out + done, length - done, static_cast<off_t>(at));
        // End of file before length bytes counts as an error; without this return the loop would
        // never end.
        if (n == 0) {
            logWarn("read() returned no data at offset %zu\n", at);
            return -EIO;
        }
        if (n < 0) {
            const int e = errno;
            if (e == EINTR)
                continue;
            logWarn("read() = %d '%s'\n", e, strerror(e));
            return -e;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Needs an open descriptor and returns 0 or a negative errno. A failure partway leaves the earlier
// chunks on the chip.
int EEPROM::write(uint16_t offset, uint16_t length, const void* source)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const auto* in = static_cast<const uint8_t*>(source);
    size_t done = 0;
    while (done < length) {
        const size_t at = offset + done;
        // The chip latches one page per write cycle: a write crossing a page
        // boundary would wrap inside the page.
        size_t chunk = kPageSize - at % kPageSize;
        if (chunk > length - done)
            chunk = length - done;
        // The chunk is worked out afresh on each pass, so a short write keeps the page alignment.
        // If kPageSize were 8, 12 bytes from offset 6 would go out as 2, 8 and 2.
        const ssize_t n = pwrite(fd, in + done, chunk, static_cast<off_t>(at));
        if (n == 0) {
            logWarn("write() wrote no data at offset %zu\n", at);
            return -EIO;
        }
        if (n < 0) {
            const int e = errno;
            if (e == EINTR)
                continue;
            if (e == EBADF)
                logWarn("Make sure you are running this as root\n");
            logWarn("write() = %d '%s' at offset %zu\n", e, strerror(e), at);
            return -e;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Refreshes image from the chip only when needReload is set, so repeated getters cost no device
// access.
int EEPROM::reload()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!needReload)
        return 0;
    // Data lands in a local buffer first: a read that fails halfway leaves image as it was and
    // needReload still set, so the next call tries again.
    uint8_t buffer[kMaxSize];
    int rc = open();
    if (rc == 0)
        rc = read(0, size, buffer);
    if (rc == 0) {
        memcpy(image, buffer, size);
        needReload = false;
    }
    close();
    return rc;
}

// Sends a range of image to the chip and reads it back. Callers change image first, then pass the
// range they touched. The device is open only for the duration of the call.
int EEPROM::writeRange(uint16_t offset, uint16_t length)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (length == 0)
        return 0;
    // Checked before the device is opened. With a size of 128, offset 39 and length 64 end at 103
    // and pass; offset 100 with length 64 does not.
    if (static_cast<size_t>(offset) + length > size)
        return -EINVAL;
    logTrace("seeking to %6d, writing %6d bytes\n", offset, length);
    uint8_t buffer[kMaxSize];
    // The first failing step's error: a failed open or write must not read
    // as a verify mismatch.
    int rc = open();
    if (rc == 0)
        rc = write(offset, length, image + offset);
    if (rc == 0)
        rc = read(offset, length, buffer);
    // Compares what the chip now holds with what was meant to be written, catching writes that
    // reported success but did not stick.
    if (rc == 0 && memcmp(buffer, image + offset, length) != 0) {
        logWarn("EEPROM verify failed at offset %d, %d bytes\n", offset, length);
        rc = -EIO;
    }
    close();
    // After a failure chip and image may differ, so the next getter must read the chip again
    // instead of returning the unsaved value.
    if (rc != 0)
        needReload = true;
    return rc;
}

int EEPROM::writeAll()
{
    return writeRange(0, size);
}

int EEPROM::erase()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    logDebug("Erasing eeprom\n");
    // The cached copy is filled as well, so image and chip agree once the write succeeds.
    memset(image, 0xff, size);
    return writeRange(0, size);
}

// Input longer than the chip is cut to size, not rejected. Shorter input replaces only the start
// and leaves the rest of the chip alone; length 0 writes nothing and returns 0.
int EEPROM::setImage(const void* source, size_t length)
{
    if (source == nullptr)
        return -EINVAL;
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const size_t count = length < size ? length : size;
    memcpy(image, source, count);
    return writeRange(0, static_cast<uint16_t>(count));
}

// On entry *length is the number of bytes wanted; on success it holds the number copied, at most
// kMaxSize. If the reload fails, neither output is changed.
int EEPROM::getImage(void* destination, size_t* length)
{
    if (destination == nullptr || length == nullptr)
        return -EINVAL;
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const int rc = reload();
    if (rc != 0)
        return rc;
    if (*length > kMaxSize)
        *length = kMaxSize;
    memcpy(destination, image, *length);
    return 0;
}

CameraEEPROM::CameraEEPROM(int bus, uint16_t address, uint16_t size_)
    : EEPROM(bus, address, size_), layout(reinterpret_cast<CameraEEPROMLayout*>(image))
{
}

CameraEEPROM::CameraEEPROM(const std::string& path_, uint16_t size_)
    : EEPROM(path_, size_), layout(reinterpret_cast<CameraEEPROMLayout*>(image))
{
}

CameraEEPROM::~CameraEEPROM() = default;

// Expands to two arguments, offset and length, which is why writeRange() seems to be called with
// one.
#define FIELD_RANGE(field) \
    static_cast<uint16_t>(offsetof(CameraEEPROMLayout, field)), static_cast<uint16_t>(sizeof(CameraEEPROMLayout::field))

// Like the other setters, it changes one field in image and writes that range alone, so no reload
// is needed first and the chip's other fields stay as they are.
int CameraEEPROM::setProductionType(int type)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    layout->productionType = type;
    return writeRange(FIELD_RANGE(productionType));
}

int CameraEEPROM::setHwRevision(int major, int minor, int patch)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Each part is narrowed to one byte, so 256 would be stored as 0.
    layout->hwRevisionMajor = static_cast<uint8_t>(major);
    layout->hwRevisionMinor = static_cast<uint8_t>(minor);
    layout->hwRevisionPatch = static_cast<uint8_t>(patch);
    // One write covers all three parts, which relies on them being adjacent bytes in the layout.
    return writeRange(static_cast<uint16_t>(offsetof(CameraEEPROMLayout, hwRevisionMajor)), 3);
}

namespace {

// Copies `text` into a field and zero-fills the rest; false when it does
// not fit in `limit` characters.
bool storeText(char* field, size_t width, size_t limit, const std::string& text)
{
    // Checked before the field is touched, so rejected text leaves the old value in place.
    if (text.size() > limit)
        return false;
    // Clears the whole field so that no tail of a longer earlier text remains after a shorter one.
    memset(field, 0, width);
    memcpy(field, text.data(), text.size());
    return true;
}

} // namespace

int CameraEEPROM::setSerialNumber(const std::string& serial)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // The limit is one less than the field width, which keeps a terminating zero.
    if (!storeText(layout->serialNumber, sizeof layout->serialNumber, sizeof layout->serialNumber - 1, serial))
        return -EINVAL;
    return writeRange(FIELD_RANGE(serialNumber));
}

int CameraEEPROM::setProductionDate(const std::string& date)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // At most 10 characters are accepted; the length is the only check, not the form of the date.
    if (!storeText(layout->productionDate, sizeof layout->productionDate, 10, date))
        return -EINVAL;
    return writeRange(FIELD_RANGE(productionDate));
}

int CameraEEPROM::setProductionSite(int site)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    layout->productionSite = static_cast<uint8_t>(site);
    return writeRange(FIELD_RANGE(productionSite));
}

int CameraEEPROM::setProductName(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!storeText(layout->productName, sizeof layout->productName, sizeof layout->productName - 1, name))
        return -EINVAL;
    return writeRange(FIELD_RANGE(productName));
}

#undef FIELD_RANGE

// The result of reload() is not passed on: if the chip can't be read, the value comes from image
// as it stands. The other getters behave the same way.
int CameraEEPROM::getProductionType()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    reload();
    return layout->productionType;
}

// Null pointers are skipped, so a caller can ask for just the parts it needs.
void CameraEEPROM::getHwRevision(int* major, int* minor, int* patch)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    reload();
    if (major != nullptr)
        *major = layout->hwRevisionMajor;
    if (minor != nullptr)
        *minor = layout->hwRevisionMinor;
    if (patch != nullptr)
        *patch = layout->hwRevisionPatch;
}

std::string CameraEEPROM::getHwRevisionString()
{
    int major = 0, minor = 0, patch = 0;
    // One call fetches all three parts under a single lock, so the string can't mix two revisions.
    // Parts 1, 2 and 3 give "1.2.3".
    getHwRevision(&major, &minor, &patch);
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::string CameraEEPROM::getSerialNumber()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    reload();
    return fieldText(layout->serialNumber, sizeof layout->serialNumber);
}

std::string CameraEEPROM::getProductionDate()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    reload();
    return fieldText(layout->productionDate, sizeof layout->productionDate);
}

int CameraEEPROM::getProductionSite()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    reload();
    return layout->productionSite;
}

std::string CameraEEPROM::getProductName()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    reload();
    return fieldText(layout->productName, sizeof layout->productName);
}

void CameraEEPROM::print()
{
    // Held for the whole dump so that the lines describe one state; the getters below lock it
    // again, which the recursive mutex allows.
    std::lock_guard<std::recursive_mutex> lock(mutex);
    reload();
    const std::string revision = getHwRevisionString();
    const std::string serial = getSerialNumber();
    const std::string date = getProductionDate();
    const std::string name = getProductName();
    printf("\nCamera EEPROM\n");
    // Offsets and sizes here are literals and must be kept in step with CameraEEPROMLayout by
    // hand. Each offset is the previous one plus its size: 7 + 20 = 27, 27 + 11 = 38.
    printf("OFFSET[%3ld] SIZE[%4ld] Production type      : %d\n", 0L, 4L, layout->productionType);
    printf("OFFSET[%3ld] SIZE[%4ld] HW revision major    : %d\n", 4L, 1L, layout->hwRevisionMajor);
    printf("OFFSET[%3ld] SIZE[%4ld] HW revision minor    : %d\n", 5L, 1L, layout->hwRevisionMinor);
    printf("OFFSET[%3ld] SIZE[%4ld] HW revision patch    : %d (hw str: %s)\n", 6L, 1L, layout->hwRevisionPatch,
           revision.c_str());
    printf("OFFSET[%3ld] SIZE[%4ld] Serial Number        : %s\n", 7L, 20L, serial.c_str());
    printf("OFFSET[%3ld] SIZE[%4ld] Production date      : %s\n", 27L, 11L, date.c_str());
    printf("OFFSET[%3ld] SIZE[%4ld] Production site      : %d\n", 38L, 1L, layout->productionSite);
    printf("OFFSET[%3ld] SIZE[%4ld] Product name         : %s\n", 39L, 64L, name.c_str());
    fflush(stdout);
}

const std::vector<std::string> knownProductNames = {"ORLA one VQE500", "Orla VQE501", "Orla VQE502"};

// The match is exact, including case: "ORLA VQE501" is not accepted for "Orla VQE501".
bool isKnownProductName(const std::string& name)
{
    for (const std::string& known : knownProductNames)
        if (known == name)
            return true;
    return false;
}

bool isKnownProduct()
{
    return isKnownProductName(inventoryEEPROM().getProductName());
}

uint32_t bufferCountForProduct(const std::string& name)
{
    static const struct {
        const char* name;
        uint32_t frames;
    } table[] = {{"ORLA one VQE500", 30000}, {"Orla VQE501", 60000}, {"Orla VQE502", 900000}};
    for (const auto& entry : table)
        if (name == entry.name)
            return entry.frames;
    // Unknown names get the same count as the first entry; eeprom_buffer_count() tests for a known
    // product before it calls this.
    return 30000;
}

namespace {

// One creation for concurrent first callers (the mainloop thread and the
// inventory workers); a reset for tests swaps in a fresh holder.
struct InventoryHolder {
    std::once_flag once;
    std::unique_ptr<CameraEEPROM> eeprom;
};

// The holder exists from startup, but its CameraEEPROM is created on first use.
std::atomic<InventoryHolder*> g_inventory{new InventoryHolder};

} // namespace

CameraEEPROM& inventoryEEPROM()
{
    InventoryHolder* holder = g_inventory.load();
    // Later callers wait until the object is complete. The lambda and the return below use the
    // same loaded holder, even if the global one is swapped in between.
    std::call_once(holder->once, [holder] { holder->eeprom.reset(new CameraEEPROM(0, 0x50, 128)); });
    return *holder->eeprom;
}

// Destroys the old object, so references obtained earlier from inventoryEEPROM() become invalid
// and no other thread may still be using them.
void resetInventoryEEPROMForTests()
{
    delete g_inventory.exchange(new InventoryHolder);
}

int eeprom_write_inventory(const void* record, size_t length)
{
    return inventoryEEPROM().setImage(record, length);
}

int eeprom_read_inventory(void* record, size_t* length)
{
    return inventoryEEPROM().getImage(record, length);
}

int eeprom_erase_inventory()
{
    return inventoryEEPROM().erase();
}

bool eeprom_inventory_valid()
{
    return isKnownProduct();
}

bool eeprom_product_supported(const char* name)
{
    return name != nullptr && isKnownProductName(name);
}

// Returns 0 for an unknown product; "Orla VQE501" gives 60000.
uint32_t eeprom_buffer_count()
{
    if (!isKnownProduct())
        return 0;
    return bufferCountForProduct(inventoryEEPROM().getProductName());
}

// Turns a decimal serial number into one digit per element. length counts bytes, not elements:
// serial "1234" needs at least 8 and gives 1, 2, 3, 4 with the remaining bytes zeroed.
int eeprom_mac_id(uint16_t* values, size_t length)
{
    if (values == nullptr || !isKnownProduct())
        return -1;
    const std::string serial = inventoryEEPROM().getSerialNumber();
    if (serial.empty() || serial.size() > length / 2)
        return -1;
    // All characters are checked before values is written, so a bad serial leaves the caller's
    // buffer unchanged.
    for (char c : serial)
        if (c < '0' || c > '9')
            return -1;
    memset(values, 0, length);
    for (size_t i = 0; i < serial.size(); ++i)
        values[i] = static_cast<uint16_t>(serial[i] - '0');
    return 0;
}

} // namespace vqe_common
