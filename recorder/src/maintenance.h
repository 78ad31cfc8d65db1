// Operator commands of the firmware that act on the Linux system: power off
// and reboot (carried out by the program's exit policy), the boot-image
// switch, watchdog and log switches, the log copy to the SD card, display
// pages, the firmware's log lines and the system error table. Work that can
// take seconds (scripts, removing the logs, the error table) runs on a
// worker that answers, so the mainloop keeps serving meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>

struct lumivant_priv;

// Between an answer and the exit it causes, so the answer reaches the firmware.
constexpr unsigned MAINTENANCE_EXIT_PAUSE_MS = 250;

void handle_shutdown(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_appimage(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_wdoff(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_log_persistant(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_copy_log(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_display(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_logging(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_syserr(lumivant_priv* priv, uint8_t* message, size_t length);
void handle_syserr_clear(lumivant_priv* priv, uint8_t* message, size_t length);
