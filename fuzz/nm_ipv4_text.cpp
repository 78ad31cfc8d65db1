// The firmware's ipv4 command line into the NetworkManager client, with a
// simulated camera root and no bus: every text is either refused while
// parsed or reaches the point of opening the bus, which fails at once.
// Nothing is ever called on a bus, and the answer is 0 or 1.
#include "nm_ipv4.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static char root[] = "/tmp/fuzz-nm.XXXXXX";
    if (mkdtemp(root) == nullptr)
        abort();
    setenv("CAMERA_ROOT", root, 1);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // The reasons go to standard output: keep the fuzzer's own output readable.
    if (freopen("/dev/null", "w", stdout) == nullptr)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 488)
        return 0;
    int r = set_ipv4_addr_helper(reinterpret_cast<const char*>(data), size);
    if (r != 1)
        abort();   // without a bus nothing can succeed
    return 0;
}
