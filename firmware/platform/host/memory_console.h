#pragma once
// A console device in memory, for tests: it records every byte the firmware
// writes, as handed to the device and as it would leave the UART (after the
// LF to CR LF translation), and feeds received bytes in as a UART interrupt
// handler would.

#include <cstdint>
#include <string>

#include "device/device.h"

struct memory_console {
    device dev;
    std::string written;   // bytes as the firmware wrote them
    std::string wire;      // bytes as sent, LF turned into CR LF when asked
    bool crlf = false;
    uint32_t baud = 115200;
    unsigned opens = 0;
    unsigned closes = 0;
    int open_result = 0;   // scripted failure of the open request
    int write_result = 0;  // nonzero: every write fails with it
    // Take interrupts between the bytes of a write, as a slow UART would.
    bool interrupt_point_per_byte = false;

    memory_console();
    memory_console(const memory_console &) = delete;
    memory_console &operator=(const memory_console &) = delete;

    // Received bytes, delivered like the UART's receive interrupt.
    int receive(const std::string &bytes);
    // The start of an RS485 line addressed to this camera (1: broadcast).
    int addressed(uint8_t broadcast);
    // What left the wire since the last call.
    std::string take();
};
