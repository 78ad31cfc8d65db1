// voltward-updater: one command to the power microcontroller over its UART,
// or a firmware flash through its boot loader with avrdude.
#pragma once

#include <mutex>
#include <string>
#include <termios.h>

namespace updater {

struct UpdaterContext {
    std::string port = "/dev/ttyPS1";
    int fd = -1;
    std::mutex write_mutex;
    std::string firmware_path;
    bool flash = false;
    bool info = false;
    bool clear = false;
    bool reboot = false;
    bool shutdown = false;
    uint8_t log_level = 3;
};

// The whole tool; returns the exit status (-1 for usage, port and image
// errors, 1 when the microcontroller did not confirm or avrdude failed).
int updaterMain(int argc, char** argv);

int parseArgs(UpdaterContext& context, int argc, char** argv);
int setUartAttributes(int fd, speed_t speed);
void removeUartLock(int fd);
// 0, or -1 after an ERR line when the command was not written whole.
int sendCommand(int fd, const std::string& command, std::mutex& mutex);
// The answer without its "OK\r\n"; `confirmed` tells whether the OK came.
std::string receiveResponse(UpdaterContext& context, bool* confirmed = nullptr);
bool stripOkReply(std::string& text);

} // namespace updater
