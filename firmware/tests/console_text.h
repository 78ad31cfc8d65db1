#pragma once
// Console lines and replies as the tests run and read them.

#include <cstddef>
#include <string>
#include <vector>

#include "console/command.h"
#include "console/console_itf.h"
#include "host/memory_console.h"

// One line through the dispatcher on console 0, whose device is `console`;
// the reply exactly as it left the wire, the dispatcher's result in
// `result` when given.
inline std::string run_line(memory_console& console, const std::string& line, int* result = nullptr)
{
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    console.take();
    const int r = run_command(buf.data(), console_itf_get_file(0));
    if (result)
        *result = r;
    return console.take();
}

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
