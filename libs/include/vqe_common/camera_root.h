// Maps the system's fixed paths and bus addresses into the root directory
// named by CAMERA_ROOT, so that tests and the simulated camera each run in a
// tree of their own. Unset or empty: everything stays as it is (the camera).
#pragma once

#include <string>

namespace vqe_common {

// The root without a trailing '/', read from the environment on each call;
// empty when none is set.
std::string cameraRoot();

// "/sys/...", "/dev/sda", "/etc/..." -> root + path. Relative paths are
// returned unchanged.
std::string rootedPath(const std::string& path);

// "ipc://" + absolute path -> "ipc://" + root + path; other schemes unchanged.
std::string rootedAddress(const std::string& address);

} // namespace vqe_common
