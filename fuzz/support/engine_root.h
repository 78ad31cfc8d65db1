// What the fuzz targets that drive the real videobuf engine share: a
// private camera root with two small disk images, made once per process,
// and per input a fresh simulated video buffer device and mainloop.
#pragma once

#include "videobuf_device.h"

#include <string>

namespace fuzz_support {

// Makes the root once (a /tmp directory named from `prefix`, with
// "XXXXXX" at its end), sets CAMERA_ROOT to it, silences the log and
// removes it all at exit. Aborts when that fails.
const std::string& engine_root(const char* prefix);

// A device with 1 MiB of reserved memory and a stepped frame source at
// <root>/dev/dkx_videobuf, and the mainloop; both go with the object. A
// fresh device each input: channel memory left over would make inputs
// depend on each other.
class EngineDevice {
public:
    explicit EngineDevice(const std::string& root);
    ~EngineDevice();
    EngineDevice(const EngineDevice&) = delete;
    EngineDevice& operator=(const EngineDevice&) = delete;

private:
    sim::VideobufDevice device_;
};

} // namespace fuzz_support
