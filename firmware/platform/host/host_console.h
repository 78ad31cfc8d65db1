#pragma once
// Console endpoints of the host firmware binary: console 0 on standard input
// and output, console 1 on a pseudo-terminal. Reader threads only queue the
// bytes and raise the console's interrupt line; the firmware thread moves
// them into the console ring in the interrupt handler.

#include <cstddef>

// Interrupt lines of the console stand-ins.
constexpr unsigned HOST_CONSOLE_IRQ_BASE = 121;

// Binds console index to file descriptors (in may be -1: output only).
int host_console_attach_fds(unsigned index, int in_fd, int out_fd);
int host_console_attach_stdio(unsigned index);
// Creates a pseudo-terminal; its slave path goes to path (size bytes).
int host_console_attach_pty(unsigned index, char *path, size_t size);
// Starts the reader threads: input is read only from here on.
void host_console_start();
// Called after each main loop pass: lets the next queued line in once the
// console has taken the previous one, so that piped input is not lost.
void host_console_service();
// The input of console index has ended and every line of it has been run.
bool host_console_input_done(unsigned index);
