/*
 * Prepares the process-wide root on the first engine_root call and keeps its path and disk images
 * in globals for the exit handler. Each EngineDevice then starts a device inside that root,
 * followed by the mainloop, so engine_root must run first and supply the path.
 */
#include "engine_root.h"

#include "disk_images.h"
#include "mainloop.h"
#include "utilities.h"
#include "vqe_common/logger.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace fuzz_support {

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

std::string g_root;
sim::DiskImages g_disks;

void clean_up()
{
    sim::remove_disk_images(g_disks);
    std::string command = "rm -rf '" + g_root + "'";
    if (system(command.c_str()) != 0)
        return;
}

sim::VideobufOptions device_options()
{
    sim::VideobufOptions options;
    options.reserved_size = 1ull << 20;
    options.free_running = false;
    return options;
}

} // namespace

const std::string& engine_root(const char* prefix)
{
    // Later calls return the existing root and ignore their prefix.
    if (!g_root.empty())
        return g_root;
    // mkdtemp overwrites the X characters in place, so it needs a writable copy, terminator
    // included.
    std::vector<char> dir(prefix, prefix + strlen(prefix) + 1);
    check(mkdtemp(dir.data()) != nullptr);
    g_root = dir.data();
    setenv("CAMERA_ROOT", g_root.c_str(), 1);
    check(system(("mkdir -p " + g_root + "/tmp/display " + g_root + "/dev").c_str()) == 0);
    check(sim::create_disk_images(g_root, 16ull << 20, 16ull << 20, FUZZ_DISK_FALLBACK, &g_disks) == 0);
    atexit(clean_up);
    vqe_common::setLogLevel(vqe_common::LOG_LEVEL_OFF);
    setup_storage_dirs();
    return g_root;
}

EngineDevice::EngineDevice(const std::string& root) : device_(root + "/dev/dkx_videobuf", device_options())
{
    check(device_.start() == 0);
    check(mainloop_init() == 0);
}

EngineDevice::~EngineDevice()
{
    // Teardown reverses the constructor: the mainloop goes before the device stops.
    mainloop_destroy();
    device_.stop();
}

} // namespace fuzz_support
