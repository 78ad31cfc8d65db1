// The inventory EEPROM (I2C bus 0, address 0x50) seen through the kernel's
// sysfs file, its 104-byte inventory record, the list of products this
// software runs on, and the functions the recorder's RPMsg handlers call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vqe_common {

// The inventory record, stored from chip offset 0 and carried unchanged on
// RPMsg; numbers little-endian, texts zero-padded (a text filling its field
// has no terminator).
struct CameraEEPROMLayout {
    int32_t productionType;
    uint8_t hwRevisionMajor;
    uint8_t hwRevisionMinor;
    uint8_t hwRevisionPatch;
    char serialNumber[20];
    char productionDate[11];
    uint8_t productionSite;
    char productName[64];
    uint8_t alignment;
} __attribute__((packed));
static_assert(sizeof(CameraEEPROMLayout) == 104, "the inventory record");

// One EEPROM behind a sysfs file. The file is opened and closed around each
// access; `image` is the program's copy of the chip, trusted once loaded.
class EEPROM {
public:
    static constexpr size_t kMaxSize = 128;
    static constexpr unsigned kPageSize = 8;

    // "/sys/bus/i2c/devices/<bus>-<address as 4 hex digits>/eeprom" under
    // the camera root.
    EEPROM(int bus, uint16_t address, uint16_t size);
    // The path as given.
    EEPROM(const std::string& path, uint16_t size);

    // Virtual slots in this order: destructor, erase, print, open, close,
    // read, write.
    virtual ~EEPROM();
    // Fills the image with 0xFF and writes all of it.
    virtual int erase();
    virtual void print() = 0;
    // 0, or the negative errno of the failed open (logged once per attempt).
    virtual int open();
    virtual void close();
    // Byte ranges of the chip: 0 or a negative error number (-5 for a
    // transfer that moved nothing). Writes never cross an 8-byte page.
    virtual int read(uint16_t offset, uint16_t length, void* destination);
    virtual int write(uint16_t offset, uint16_t length, const void* source);

    // Loads the image from the chip when it is not trusted.
    int reload();
    // Writes image bytes to the chip and reads them back: -22 past the chip,
    // the first failing step's error, -5 when the read-back differs.
    int writeRange(uint16_t offset, uint16_t length);
    int writeAll();
    // Copies up to `size` bytes into the image and writes them.
    int setImage(const void* source, size_t length);
    // Copies the (reloaded) image out; *length is cut to 128.
    int getImage(void* destination, size_t* length);

    const std::string& getPath() const { return path; }

protected:
    int fd = -1;
    std::string path;
    uint8_t image[kMaxSize] = {};
    uint16_t size = 0;
    int state = 0;            // 0 closed, 1 open, 2 the last open failed
    bool needReload = true;
    std::recursive_mutex mutex;
};

class CameraEEPROM : public EEPROM {
public:
    CameraEEPROM(int bus, uint16_t address, uint16_t size);
    CameraEEPROM(const std::string& path, uint16_t size);
    ~CameraEEPROM() override;
    void print() override;

    // Setters store into the image and write exactly their field's bytes;
    // the text setters refuse texts that do not fit with -22.
    int setProductionType(int type);
    int setHwRevision(int major, int minor, int patch);
    int setSerialNumber(const std::string& serial);
    int setProductionDate(const std::string& date);
    int setProductionSite(int site);
    int setProductName(const std::string& name);

    // Getters reload first (ignoring a failure) and read the image.
    int getProductionType();
    void getHwRevision(int* major, int* minor, int* patch);
    std::string getHwRevisionString();
    std::string getSerialNumber();
    std::string getProductionDate();
    int getProductionSite();
    std::string getProductName();

protected:
    CameraEEPROMLayout* layout;
};

// The products this software runs on, exact names.
extern const std::vector<std::string> knownProductNames;
bool isKnownProductName(const std::string& name);
// Whether the inventory EEPROM names a known product.
bool isKnownProduct();
// Frames per recording buffer; 30000 for a name not in the table.
uint32_t bufferCountForProduct(const std::string& name);

// The process-wide inventory EEPROM, created at its first use.
CameraEEPROM& inventoryEEPROM();
// Forgets the process-wide object so that the next use creates it afresh
// (under the camera root of that moment). Only while nothing uses it.
void resetInventoryEEPROMForTests();

// What the recorder's RPMsg handlers call, all on the inventory object.
int eeprom_write_inventory(const void* record, size_t length);
int eeprom_read_inventory(void* record, size_t* length);
int eeprom_erase_inventory();
bool eeprom_inventory_valid();
bool eeprom_product_supported(const char* name);
// 0 for an invalid inventory.
uint32_t eeprom_buffer_count();
// The system identity: digit i of a serial number of digits only, at most
// length / 2 of them, in values[i]; the rest zero. 0, or -1.
int eeprom_mac_id(uint16_t* values, size_t length);

} // namespace vqe_common
