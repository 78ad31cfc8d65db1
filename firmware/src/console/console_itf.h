#pragma once
// The three consoles (0 RS232, 1 RS485, 2 websocket): received bytes collect
// in a ring from interrupt context; the main loop takes complete lines out.

#include <cstdint>

#include "console/rg_buffer.h"

struct device;

constexpr unsigned CONSOLE_COUNT = 3;
constexpr unsigned CONSOLE_RS232 = 0;
constexpr unsigned CONSOLE_RS485 = 1;
constexpr unsigned CONSOLE_WEBSOCKET = 2;
constexpr uint16_t CONSOLE_RING_SIZE = 128;
// A line and its CR fill the ring at most.
constexpr unsigned CONSOLE_LINE_MAX = CONSOLE_RING_SIZE - 1;
// console_itf_readline: a line too long for the ring was lost.
constexpr int CONSOLE_LINE_DROPPED = -90;

// Console flags.
constexpr uint32_t CONSOLE_FLAG_OVERFLOW = 0x2; // input refused until the ring is emptied
// A line lost to a full ring (the one that overflowed, or one begun while
// input was refused) or emptied with a broken header's line has not ended
// yet: its remaining bytes, up to and including its line end, are dropped
// even after the ring was emptied.
constexpr uint32_t CONSOLE_FLAG_SKIP_LINE = 0x4;

// Console device requests.
constexpr uint32_t CONSOLE_IOCTL_GET_SPEED = 100;
constexpr uint32_t CONSOLE_IOCTL_SET_SPEED = 101;
constexpr uint32_t CONSOLE_IOCTL_SET_ADDRESS = 102;
constexpr uint32_t CONSOLE_IOCTL_SET_CRLF = 103;
constexpr uint32_t CONSOLE_IOCTL_SET_TERMINATION = 104;
constexpr uint32_t CONSOLE_IOCTL_SET_BC_ADDRESS = 105;

struct console_file {
    volatile uint32_t pending; // complete lines in the ring; indivisible add/sub only
    device *dev;               // null while no device is registered
    volatile uint32_t flags;
    rg_buffer ring;            // every line end stored as CR
};

// Where error and warning traces of all modules go.
extern console_file *trace_error;
extern console_file *trace_warn;

int console_itf_register_device(unsigned index, device *dev);
int console_itf_unregister_device(unsigned index);
int console_itf_activate(unsigned index, int on);
int console_itf_set_speed(unsigned index, uint32_t baud);
int console_itf_get_speed(unsigned index, uint32_t *baud);
int console_itf_set_address(unsigned index, uint32_t address);
int console_itf_set_broadcast_address(unsigned index, uint32_t address);
int console_itf_set_termination(unsigned index, uint8_t on);
int console_itf_set_silent_mode(unsigned index, int on);
void console_itf_set_tracer(unsigned error_index, unsigned warn_index);
console_file *console_itf_get_file(unsigned index);

int console_itf_fputc(uint8_t c, console_file *f);
int console_itf_fputs(const char *s, console_file *f);

// Receive side, called by the console devices (normally in interrupt context).
int console_notify_cb(device *dev, uint32_t event, const void *data, uint32_t length);

// Takes one complete line out of console index's ring into buf (at most
// size - 1 characters and a NUL). Returns the bytes stored including the NUL
// (1 for an empty line), 0 when no complete line is there, -19 without a
// device, -22 for a null buf or a zero size. Never waits.
// CONSOLE_LINE_DROPPED: a line was lost to a full ring, which is emptied
// now; *address_flag and *file are the lost line's, so it can be answered.
int console_itf_readline(unsigned index, uint8_t *address_flag, char *buf, uint32_t size,
                         console_file **file);
