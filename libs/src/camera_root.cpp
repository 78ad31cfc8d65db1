/*
 * Prefixes absolute paths, and the path part of ipc addresses, with the directory in CAMERA_ROOT,
 * read afresh on each call; relative paths and other addresses pass through unchanged.
 */
#include "vqe_common/camera_root.h"

#include <cstdlib>

namespace vqe_common {

namespace {
const char kIpcScheme[] = "ipc://";
}

std::string cameraRoot()
{
    const char* value = getenv("CAMERA_ROOT");
    if (value == nullptr)
        return {};
    std::string root(value);
    // A root of "/" becomes empty; "/r/" joins "/dev/x" as "/r/dev/x".
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root;
}

std::string rootedPath(const std::string& path)
{
    if (path.empty() || path.front() != '/')
        return path;
    return cameraRoot() + path;
}

std::string rootedAddress(const std::string& address)
{
    const size_t scheme_length = sizeof(kIpcScheme) - 1;
    if (address.compare(0, scheme_length, kIpcScheme) != 0)
        return address;
    return kIpcScheme + rootedPath(address.substr(scheme_length));
}

} // namespace vqe_common
