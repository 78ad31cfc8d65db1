// smartctl -a output, line by line, into the SSD health reader: any text
// gives values or a refused line, never more than one temperature and one
// lifetime taken.
#include "selftest.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string in(reinterpret_cast<const char*>(data), size);
    ssd_health_reader reader;
    wire::ssd_health::disk d;
    size_t start = 0;
    while (start < in.size() && !reader.done()) {
        size_t end = in.find('\n', start);
        std::string line = in.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
        bool had_t = reader.have_temperature;
        bool had_l = reader.have_life;
        auto before = d;
        if (!reader.line(line, d))
            break;
        if (had_t && before.temperature != d.temperature)
            abort();
        if (had_l && before.life_left != d.life_left)
            abort();
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return 0;
}
