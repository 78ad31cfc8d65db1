// voltward-cli: one request to the power service per call, or the CPU
// temperature once per second.
#pragma once

namespace cli {

// The whole tool; returns the exit status (-1 for usage and bus set-up
// errors, 1 when a request was not delivered or not answered).
int voltwardCliMain(int argc, char** argv);

} // namespace cli
