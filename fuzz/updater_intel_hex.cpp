// A firmware image for the power microcontroller, checked before the chip
// enters its boot loader. A refusal names its line; nothing is read past
// the text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "intel_hex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const bool ok = updater::checkIntelHex(text, error);
    if (ok != error.empty())
        abort();
    if (!ok && error.compare(0, 5, "line ") != 0)
        abort();
    return 0;
}
