// panelmon-cli: reports one error event, or asks the display daemon for its
// system error table, or clears it.
#pragma once

namespace cli {

// The whole tool; returns the exit status (-1 for usage and bus set-up
// errors, 1 when a message was not delivered or a get not answered).
int panelmonCliMain(int argc, char** argv);

} // namespace cli
