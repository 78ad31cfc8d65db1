// Scripted firmware link for the start-up and exit-policy tests: each
// lumivant_init takes the next cycle of the script, either failing or
// ending the run a few milliseconds later with the scripted exit bits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace link_double {

struct Cycle {
    // Fail the bring-up with this errno (the sign as the module leaves it);
    // in a run with the error bit, the error of the step that ended it.
    bool fail = false;
    int error = 0;
    // Exit-flag bits set through mainloop_exit, bit by bit.
    uint32_t bits = 0;
    // A signal raised just before, as if it arrived during the run.
    int signal = 0;
};

void script(const std::vector<Cycle>& cycles);
int inits();
int destroys();
// The arguments of the last lumivant_init.
unsigned lastIndex();
std::string lastFirmware();
std::string lastChannel();

} // namespace link_double
