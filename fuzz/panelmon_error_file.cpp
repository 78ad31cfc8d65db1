// The persistent error file "errors" from arbitrary bytes: loading never
// reads past the file or reserves what a damaged length claims, a damaged
// file is kept aside whole, and the list it yields saves and loads back to
// itself.

#include <cstdint>
#include <cstdio>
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

std::string readAll(const std::string& path)
{
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        out.append(buffer, n);
    fclose(f);
    return out;
}

void writeAll(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = fopen(path.c_str(), "wb");
    check(f != nullptr);
    check(fwrite(data, 1, size, f) == size || size == 0);
    fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // tmpfs: every save syncs.
    char dir[] = "/dev/shm/pm-fuzz-XXXXXX";
    check(mkdtemp(dir) != nullptr);
    g_dir = dir;
    atexit([] { (void)!system(("rm -rf '" + g_dir + "'").c_str()); });
    setLogLevel(LOG_LEVEL_OFF);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string file = g_dir + "/errors";
    const std::string aside = g_dir + "/errors.damaged";
    unlink(aside.c_str());
    writeAll(file, data, size);

    ErrorList loaded;
    ErrorPersistentDb db(g_dir);
    db.load(loaded);
    check(loaded.size() <= size);
    const bool kept_aside = access(aside.c_str(), F_OK) == 0;
    if (kept_aside)
        check(readAll(aside) == std::string(reinterpret_cast<const char*>(data), size));
    else
        check(readAll(file) == std::string(reinterpret_cast<const char*>(data), size));

    // What was loaded saves and loads back unchanged.
    check(db.write(loaded) == 0);
    ErrorList again;
    db.load(again);
    check(again.size() == loaded.size());
    for (size_t i = 0; i < loaded.size(); ++i)
        check(again[i].SerializeAsString() == loaded[i].SerializeAsString());
    return 0;
}
