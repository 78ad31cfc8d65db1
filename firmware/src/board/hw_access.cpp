// FPGA register and memory-device facades.
#include "board/hw_access.h"

#include <cstring>

#include "base/errors.h"
#include "device/device.h"
#include "platform.h"

namespace {

// Holds the one register device, id 0, or null while none is registered. The pointer is borrowed:
// nothing here frees a device.
device* hw_devices[1];

struct mem_slot {
    device* dev;
    // Byte size the device reported at registration. The range check uses this copy and never asks
    // the device again.
    uint32_t size;
};
mem_slot mem_devices[MEM_DEVICES];
// Row i names memory index i, so the order must follow the indices. Shorter names are zero-padded
// to the full row; "EEPROM_BAD_PXL" has 14 characters and leaves exactly one byte for its
// terminator.
const char mem_names[MEM_DEVICES][MEM_NAME_LEN] = {
    "EEPROM", "EEPROM RTCNT", "EEPROM_BAD_PXL", "FPGA",
};

uint8_t mtb_buffer[MTB_BUFFER_SIZE];
// 1 while a caller holds mtb_buffer, 0 while it is free.
volatile uint32_t mtb_lock;

device* hw_dev(uint32_t id)
{
    return id == 0 ? hw_devices[0] : nullptr;
}

// Device results: positive counts mean success.
int hw_result(int rc)
{
    // A 4-byte transfer answered with 4 becomes 0, while a negative error passes unchanged.
    return rc > 0 ? 0 : rc;
}

device* mem_dev(uint32_t index)
{
    return index < MEM_DEVICES ? mem_devices[index].dev : nullptr;
}

// Tests the slot before the pointer, so an empty slot with a null out answers -FW_ENODEV. The
// device writes straight into *out.
int mem_u32_request(uint32_t index, uint32_t code, uint32_t* out)
{
    device* dev = mem_dev(index);
    if (dev == nullptr)
        return -FW_ENODEV;
    if (out == nullptr)
        return -FW_EINVAL;
    return do_dev_ioctl(dev, code, out, sizeof *out);
}

}  // namespace

// ---- FPGA registers ----

int hw_access_register_device(uint32_t id, device* dev)
{
    if (id != 0)
        return -FW_ENODEV;
    if (dev == nullptr)
        return -FW_EINVAL;
    // OPEN comes before the slot is filled, so a device that fails to open never becomes visible
    // to the other register calls.
    int rc = do_dev_ioctl(dev, DEV_IOCTL_OPEN, nullptr, 0);
    if (rc < 0) {
        dev->owner = nullptr;
        dev->notify = nullptr;
        return rc;
    }
    hw_devices[0] = dev;
    return 0;
}

int hw_access_unregister_device(uint32_t id)
{
    device* dev = hw_dev(id);
    if (dev == nullptr)
        return -FW_ENODEV;
    int rc = do_dev_ioctl(dev, DEV_IOCTL_CLOSE, nullptr, 0);
    // The slot is emptied even when CLOSE fails. The caller still gets that error, but later
    // accesses answer -FW_ENODEV.
    hw_devices[0] = nullptr;
    return rc;
}

bool hw_access_available(uint32_t id)
{
    return hw_dev(id) != nullptr;
}

int hw_access_write_reg(uint32_t id, uint32_t address, uint32_t value)
{
    device* dev = hw_dev(id);
    if (dev == nullptr)
        return -FW_ENODEV;
    // The register address travels as the device offset and the value as a 4-byte block.
    return hw_result(do_dev_write(dev, &value, sizeof value, address));
}

int hw_access_read_reg(uint32_t id, uint32_t address, uint32_t* out)
{
    device* dev = hw_dev(id);
    if (dev == nullptr)
        return -FW_ENODEV;
    if (out == nullptr)
        return -FW_EINVAL;
    return hw_result(do_dev_read(dev, out, sizeof *out, address));
}

int hw_access_read(uint32_t id, uint32_t address, void* buffer, uint32_t length)
{
    device* dev = hw_dev(id);
    if (dev == nullptr)
        return -FW_ENODEV;
    if (buffer == nullptr)
        return -FW_EINVAL;
    return hw_result(do_dev_read(dev, buffer, length, address));
}

int hw_access_write(uint32_t id, uint32_t address, const void* buffer, uint32_t length)
{
    device* dev = hw_dev(id);
    if (dev == nullptr)
        return -FW_ENODEV;
    if (buffer == nullptr)
        return -FW_EINVAL;
    return hw_result(do_dev_write(dev, buffer, length, address));
}

int hw_access_ioctl(uint32_t id, uint32_t code, void* arg, uint32_t length)
{
    device* dev = hw_dev(id);
    if (dev == nullptr)
        return -FW_ENODEV;
    return hw_result(do_dev_ioctl(dev, code, arg, length));
}

void hw_access_reset()
{
    hw_devices[0] = nullptr;
    for (mem_slot& m : mem_devices)
        m = {nullptr, 0};
    // Frees the buffer without asking who holds it, so a holder from before the reset must not go
    // on using it.
    mtb_lock = 0;
}

// ---- memory devices ----

int mem_access_register_device(uint32_t index, device* dev)
{
    if (index >= MEM_DEVICES)
        return -FW_ENODEV;
    if (dev == nullptr)
        return -FW_EINVAL;
    int rc = do_dev_ioctl(dev, DEV_IOCTL_OPEN, nullptr, 0);
    if (rc < 0)
        return rc;
    uint32_t size = 0;
    // The size is needed for every later range check, so a device that can't report it is not
    // entered in the table.
    rc = do_dev_ioctl(dev, DEV_IOCTL_COUNT, &size, sizeof size);
    if (rc < 0)
        return rc;
    mem_devices[index] = {dev, size};
    return 0;
}

int mem_access_unregister_device(uint32_t index)
{
    device* dev = mem_dev(index);
    if (dev == nullptr)
        return -FW_ENODEV;
    int rc = do_dev_ioctl(dev, DEV_IOCTL_CLOSE, nullptr, 0);
    // Unlike the register slot, this one stays filled when CLOSE fails, so the call can be
    // repeated.
    if (rc >= 0)
        mem_devices[index] = {nullptr, 0};
    return rc;
}

bool mem_access_available(uint32_t index)
{
    return mem_dev(index) != nullptr;
}

int mem_access_get_name(uint32_t index, char* out)
{
    if (mem_dev(index) == nullptr)
        return -FW_ENODEV;
    if (out == nullptr)
        return -FW_EINVAL;
    // The copy has a fixed length and includes the zero padding, so a short name leaves no old
    // bytes behind it in out.
    std::memcpy(out, mem_names[index], MEM_NAME_LEN);
    return 0;
}

namespace {
// The index must already have passed mem_dev, since it goes straight into the table. The sum is
// built in 64 bits: offset 0xFFFFFFF0 with length 0x20 gives 0x100000010 and is refused, where a
// 32-bit sum would wrap to 0x10 and could pass. A block that ends exactly at size is allowed.
bool exceeds(uint32_t index, uint32_t offset, uint32_t length)
{
    return static_cast<uint64_t>(offset) + length > mem_devices[index].size;
}
}  // namespace

int mem_access_read(uint32_t index, uint32_t offset, void* buffer, uint32_t length)
{
    device* dev = mem_dev(index);
    if (dev == nullptr)
        return -FW_ENODEV;
    if (exceeds(index, offset, length))
        return -FW_ENOMEM;
    // The device result is handed on as it is, so success may be a positive count here, unlike in
    // the register calls.
    return do_dev_read(dev, buffer, length, offset);
}

int mem_access_write(uint32_t index, uint32_t offset, const void* buffer, uint32_t length)
{
    device* dev = mem_dev(index);
    if (dev == nullptr)
        return -FW_ENODEV;
    if (exceeds(index, offset, length))
        return -FW_ENOMEM;
    return do_dev_write(dev, buffer, length, offset);
}

int mem_access_erase(uint32_t index)
{
    device* dev = mem_dev(index);
    if (dev == nullptr)
        return -FW_ENODEV;
    return do_dev_ioctl(dev, MEM_IOCTL_ERASE_ALL, nullptr, 0);
}

int mem_access_erase_page(uint32_t index, uint32_t page)
{
    device* dev = mem_dev(index);
    if (dev == nullptr)
        return -FW_ENODEV;
    return do_dev_ioctl(dev, MEM_IOCTL_ERASE_PAGE, &page, sizeof page);
}

int mem_get_size(uint32_t index, uint32_t* out)
{
    if (mem_dev(index) == nullptr)
        return -FW_ENODEV;
    if (out == nullptr)
        return -FW_EINVAL;
    *out = mem_devices[index].size;
    return 0;
}

int mem_get_page_size(uint32_t index, uint32_t* out)
{
    return mem_u32_request(index, MEM_IOCTL_PAGE_SIZE, out);
}

int mem_get_sector_size(uint32_t index, uint32_t* out)
{
    return mem_u32_request(index, MEM_IOCTL_SECTOR_SIZE, out);
}

int mem_get_mtb_header_size(uint32_t index, uint32_t* out)
{
    return mem_u32_request(index, MEM_IOCTL_MTB_HEADER_SIZE, out);
}

int mem_alloc_mtb(uint32_t index, void** buffer, uint32_t* size)
{
    // The transfer buffer does not belong to a device: only the index is checked.
    if (index >= MEM_DEVICES)
        return -FW_ENODEV;
    if (buffer == nullptr || size == nullptr)
        return -FW_EINVAL;
    // The exchange stores 1 and returns the old value in one step, so of two callers at the same
    // moment just one sees 0. The other leaves at once with a null buffer and size 0.
    if (plat_atomic_xchg(&mtb_lock, 1) != 0) {
        *buffer = nullptr;
        *size = 0;
        return -FW_EBUSY;
    }
    plat_memory_barrier();
    *buffer = mtb_buffer;
    *size = MTB_BUFFER_SIZE;
    return 0;
}

int mem_release_mtb(uint32_t index, void* buffer)
{
    if (index >= MEM_DEVICES)
        return -FW_ENODEV;
    // Accepts only the start of mtb_buffer. A caller that moved its pointer forward while filling
    // the buffer must keep the original for this call.
    if (buffer != mtb_buffer)
        return -FW_EINVAL;
    // Writes to the buffer must be complete before the lock reads as free, or the next holder
    // could meet them late.
    plat_memory_barrier();
    mtb_lock = 0;
    return 0;
}

int mem_init_mtb_header(uint32_t index, void* buffer, uint16_t size, uint8_t fill,
                        uint32_t address, uint8_t a, uint8_t b)
{
    device* dev = mem_dev(index);
    if (dev == nullptr)
        return -FW_ENODEV;
    // The request lives in this stack frame, so the device has to finish with it before the call
    // returns.
    mtb_header_request req = {buffer, size, fill, address, a, b};
    return do_dev_ioctl(dev, MEM_IOCTL_MTB_HEADER, &req, sizeof req);
}
