/*
 * Gives the rest of the firmware numbered access to the register device and to the memory devices,
 * hiding the device pointers behind an id or index. A device has to be registered, which also
 * opens it, before the other calls reach it; until then they answer -FW_ENODEV. The transfer
 * buffer is the exception: it is shared by all memory indices and can be taken without a device.
 * Its users take it, build a header, transfer and release it.
 */
#pragma once
// FPGA register facade (the only way to the FPGA's registers) and the
// memory-device facade with its shared transfer buffer.

#include <cstdint>

struct device;

int hw_access_register_device(uint32_t id, device* dev);
int hw_access_unregister_device(uint32_t id);
bool hw_access_available(uint32_t id);
int hw_access_write_reg(uint32_t id, uint32_t address, uint32_t value);
int hw_access_read_reg(uint32_t id, uint32_t address, uint32_t* out);
int hw_access_read(uint32_t id, uint32_t address, void* buffer, uint32_t length);
int hw_access_write(uint32_t id, uint32_t address, const void* buffer, uint32_t length);
int hw_access_ioctl(uint32_t id, uint32_t code, void* arg, uint32_t length);

constexpr uint32_t MEM_DEVICES = 4;
constexpr uint32_t MEM_NAME_LEN = 15;
constexpr uint32_t MTB_BUFFER_SIZE = 16404;

constexpr uint32_t MEM_IOCTL_PAGE_SIZE = 201;
constexpr uint32_t MEM_IOCTL_SECTOR_SIZE = 202;
constexpr uint32_t MEM_IOCTL_ERASE_PAGE = 203;
constexpr uint32_t MEM_IOCTL_ERASE_ALL = 204;
// Carries an mtb_header_request, while the page erase takes a plain 32-bit page number and the
// erase of everything takes no argument.
constexpr uint32_t MEM_IOCTL_MTB_HEADER = 205;
constexpr uint32_t MEM_IOCTL_MTB_HEADER_SIZE = 206;

// Transfer header request (205).
struct mtb_header_request {
    // Borrowed for the length of the request; the struct does not own it.
    void* buffer;
    uint16_t size;
    uint8_t fill;
    uint32_t address;
    uint8_t a;
    uint8_t b;
};

// Empties every slot and frees the transfer buffer (tests).
void hw_access_reset();

int mem_access_register_device(uint32_t index, device* dev);
int mem_access_unregister_device(uint32_t index);
bool mem_access_available(uint32_t index);
int mem_access_get_name(uint32_t index, char* out);   // out holds MEM_NAME_LEN bytes
int mem_access_read(uint32_t index, uint32_t offset, void* buffer, uint32_t length);
int mem_access_write(uint32_t index, uint32_t offset, const void* buffer, uint32_t length);
int mem_access_erase(uint32_t index);
int mem_access_erase_page(uint32_t index, uint32_t page);
int mem_get_size(uint32_t index, uint32_t* out);
int mem_get_page_size(uint32_t index, uint32_t* out);
int mem_get_sector_size(uint32_t index, uint32_t* out);
int mem_get_mtb_header_size(uint32_t index, uint32_t* out);
// A successful call must be paired with mem_release_mtb, or later callers keep getting -FW_EBUSY.
int mem_alloc_mtb(uint32_t index, void** buffer, uint32_t* size);
int mem_release_mtb(uint32_t index, void* buffer);
int mem_init_mtb_header(uint32_t index, void* buffer, uint16_t size, uint8_t fill,
                        uint32_t address, uint8_t a, uint8_t b);
