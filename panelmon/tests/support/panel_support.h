// Pieces shared by the daemon's tests: the display font linked into a root,
// GLib log capture, golden frames.
#pragma once

#include "error_handler.h"

#include <cstdint>
#include <string>
#include <vector>

namespace panel_testing {

// Debian's Cantarell Regular, linked at the daemon's font path under `root`.
constexpr const char* kDebianFont = "/usr/share/fonts/opentype/cantarell/Cantarell-Regular.otf";
constexpr const char* kFontPath = "/usr/share/fonts/cantarell/Cantarell-Regular.otf";
void linkFont(const std::string& root);

// Collects GLib messages without a domain (warnings, debug) while alive.
class GlibLogCapture {
public:
    GlibLogCapture();
    ~GlibLogCapture();
    std::vector<std::string> messages() const;
    size_t countContaining(const std::string& part) const;

private:
    unsigned handler_;
};

// Compares a 512-byte frame with the plain PBM file `name` in the golden
// directory: empty when equal, else a message naming the actual frame
// written as PBM and PNG. PANELMON_UPDATE_GOLDEN=1 rewrites the file instead.
std::string compareGolden(const std::vector<uint8_t>& frame, const std::string& name);

// Distinct entries, each with `count`, whose table lines take exactly what
// the system error table can hold.
vqe_common::ErrorList fullErrorTable(uint32_t count);

} // namespace panel_testing
