// Messages on the error channel from arbitrary bytes, as the display
// daemon's listener receives them: handled without a crash, every stored
// entry is valid text with a known event, and the file always holds the
// lists.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "error_handler.h"
#include "vqe_common/logger.h"

namespace {

using namespace vqe_common;

std::string g_dir;

void check(bool ok)
{
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char dir[] = "/dev/shm/pm-fuzz-XXXXXX";
    check(mkdtemp(dir) != nullptr);
    g_dir = dir;
    atexit([] { (void)!system(("rm -rf '" + g_dir + "'").c_str()); });
    // Replies dial channels under this root, where nobody listens.
    setenv("CAMERA_ROOT", g_dir.c_str(), 1);
    setLogLevel(LOG_LEVEL_OFF);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    unlink((g_dir + "/errors").c_str());
    ErrorHandlerPanel panel(g_dir);
    panel.idlePollMs = 0;
    size_t handed = 0;
    panel.setCallback([&](const ErrorEvent& e) {
        check(e.event >= 0 && e.event <= 2);
        // An error the table has no room for is shown, not stored.
        VqeErrorEventMsg entry;
        entry.set_event(static_cast<ErrorEvents>(e.event));
        entry.set_errorid(e.errorId);
        entry.set_errorstr(e.errorStr);
        if (tableRoom(entry) <= kErrorTableCapacity)
            ++handed;
    });
    panel.handleErrorMsg(std::string(reinterpret_cast<const char*>(data), size));

    size_t stored = 0;
    for (ErrorList* list : {&panel.getActiveErrors(), &panel.getPassiveErrors()}) {
        for (const VqeErrorEventMsg& e : *list) {
            check(ErrorEvents_IsValid(e.event()));
            check(sanitizeUtf8(e.errorstr()) == e.errorstr());
            stored += e.count();
        }
    }
    check(stored == handed);
    ErrorList saved;
    ErrorPersistentDb(g_dir).load(saved);
    check(saved.size() == panel.getActiveErrors().size() + panel.getPassiveErrors().size());
    return 0;
}
