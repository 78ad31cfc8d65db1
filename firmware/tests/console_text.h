#pragma once
// Console replies as the tests read them.

#include <cstddef>
#include <string>

// A reply with the console's CR LF turned back into the LF the firmware
// wrote, for long listings.
inline std::string lf(const std::string& wire_text)
{
    std::string out;
    for (size_t i = 0; i < wire_text.size(); ++i)
        if (!(wire_text[i] == '\r' && i + 1 < wire_text.size() && wire_text[i + 1] == '\n'))
            out += wire_text[i];
    return out;
}
