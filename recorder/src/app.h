// dkx-videobuf-app as a whole: options, storage directories, log, the SSD
// check, signal handlers, firmware-link cycles and the exit policy.
#pragma once

#include <cstdio>

// Runs the program and returns its process status: 0, 1, the exit flags of
// a power action, or -1 (255) when start-up fails.
int recorder_main(int argc, char* argv[]);

// Handler of SIGTERM, SIGINT, SIGQUIT and SIGHUP: keeps the first signal.
void catchSignal(int signal);

// Packs and rotates the logs, then flushes all file systems.
void storeLogFiles();

// Asks the power service to shut down (mode 0) or reboot (mode 1).
// 0 when published; -1 for another mode or a failed publication.
int sendPowerOffMsgToSystem(int mode);

// The error hook: publishes every reported error as an error event.
void reportInternalError(const char* function, unsigned long line);

void printUsage(FILE* out, const char* program);
