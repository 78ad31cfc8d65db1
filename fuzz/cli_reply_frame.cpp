// A frame on the bus tools' reply channel, from whoever answers there: the
// tools decode it and print an RPC answer's text and number. The printer
// here does what the tools' printers do with the fields.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cli_common.h"
#include "vqe_common/logger.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vqe_common::setLogLevel(vqe_common::LOG_LEVEL_DBG);
    vqe_common::openLogFile("/dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Exactly the frame's bytes, so a read past them is seen.
    const std::vector<uint8_t> frame(data, data + size);
    bool called = false;
    const bool printed = cli::printAnswerFrame(frame.data(), frame.size(), [&](const vqe_common::VqeRpcMsg& a) {
        called = true;
        vqe_common::logInfo("%d %d %s\n", static_cast<int>(a.cmd()), a.vint(), a.vstr().c_str());
        return true;
    });
    if (printed != called)
        abort();
    return 0;
}
