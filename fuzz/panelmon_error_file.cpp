// The persistent error file "errors" from arbitrary bytes: loading never
// reads past the file or reserves what a damaged length claims, a damaged
// file is kept aside whole, a record of zero bytes only (what a power cut
// leaves) is damage that leaves the list empty, only real errors load and
// no more than the table holds, and the list it yields saves and loads back
// to itself.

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

// Whether the records, read up to the first one cut short, include one of
// zero bytes only (a length of 0 included).
bool hasAllZeroRecord(const uint8_t* data, size_t size)
{
    size_t at = 0;
    while (at < size) {
        uint64_t length = 0;
        for (int shift = 0;; shift += 7) {
            if (at >= size || shift > 28)
                return false;
            const uint8_t b = data[at++];
            length |= static_cast<uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0)
                break;
        }
        if (length > size - at)
            return false;
        bool zero = true;
        for (size_t i = 0; i < length && zero; ++i)
            zero = data[at + i] == 0;
        if (zero)
            return true;
        at += length;
    }
    return false;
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
    if (hasAllZeroRecord(data, size))
        check(kept_aside && loaded.empty());
    for (const VqeErrorEventMsg& entry : loaded)
        check(entry.count() >= 1);
    check(tableRoom(loaded) <= kErrorTableCapacity);

    // What was loaded saves and loads back unchanged.
    check(db.write(loaded) == 0);
    ErrorList again;
    db.load(again);
    check(again.size() == loaded.size());
    for (size_t i = 0; i < loaded.size(); ++i)
        check(again[i].SerializeAsString() == loaded[i].SerializeAsString());
    return 0;
}
