#pragma once
// The device record every driver exposes, and the four entry points through
// which everything else reaches a driver.

#include <cstdint>

struct device;

using dev_read_fn = int (*)(device *dev, void *buffer, uint32_t length, uint32_t arg);
using dev_write_fn = int (*)(device *dev, const void *buffer, uint32_t length, uint32_t arg);
using dev_ioctl_fn = int (*)(device *dev, uint32_t code, void *arg, uint32_t length);
using dev_notify_fn = int (*)(device *dev, uint32_t event, const void *data, uint32_t length);

struct device {
    volatile uint32_t busy; // 0 free, 1 an operation runs
    uint32_t flags;
    dev_read_fn read;
    dev_write_fn write;
    dev_ioctl_fn ioctl;
    void *owner;            // the facade or console that registered the device
    dev_notify_fn notify;   // set by the owner: received data, ticks
    void *priv;             // the driver's own context
};

// Flag bits.
constexpr uint32_t DEV_FLAG_NO_LOCK = 0x0004;  // busy word never taken
constexpr uint32_t DEV_FLAG_OPEN = 0x8000;
constexpr uint32_t DEV_FLAG_SILENT = 0x10000;  // console devices: writes dropped
constexpr uint32_t DEV_FLAG_VBUF_STARTED = 0x10000; // link device

// Common requests.
constexpr uint32_t DEV_IOCTL_OPEN = 0;
constexpr uint32_t DEV_IOCTL_CLOSE = 1;
constexpr uint32_t DEV_IOCTL_SET_SETTINGS = 4;
constexpr uint32_t DEV_IOCTL_GET_SETTINGS = 5;
constexpr uint32_t DEV_IOCTL_COUNT = 200;

// Short reads that may run while the main loop holds the device busy.
constexpr uint32_t DEV_IOCTL_CLOCK = 300;
constexpr uint32_t DEV_IOCTL_TICKS_PER_SECOND = 301;
constexpr uint32_t DEV_IOCTL_TEMPERATURE = 313;
constexpr uint32_t DEV_IOCTL_RUNTIME_US = 315;
constexpr uint32_t LENS_IOCTL_INITIALIZED = 404;

// Events.
constexpr uint32_t CONSOLE_EVENT_RX = 100;
constexpr uint32_t CONSOLE_EVENT_ADDRESSED = 102;
constexpr uint32_t DEV_EVENT_TICK = 200;

int do_dev_read(device *dev, void *buffer, uint32_t length, uint32_t arg);
int do_dev_write(device *dev, const void *buffer, uint32_t length, uint32_t arg);
int do_dev_ioctl(device *dev, uint32_t code, void *arg, uint32_t length);
int do_dev_notify_cb(device *dev, uint32_t event, const void *data, uint32_t length);
