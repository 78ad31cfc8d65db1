/*
 * Prepares the root for the camera's shell tools, then starts the PHY chain, whose result becomes
 * the result of the whole start. A tool that cannot be copied ends the start early, with the chain
 * not yet running.
 */
#include "camera_tools.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace sim {
namespace {

namespace fs = std::filesystem;

// The built tools; copied, never linked, so nothing written to the root's
// usr/bin can reach the build tree.
const char* const kTools[] = {SIM_VOLTWARD_CLI, SIM_PANELMON_CLI, SIM_VOLTWARD_UPDATER, SIM_PHYCONF};

} // namespace

int CameraTools::start(bool install_tools, std::string* error)
{
    std::error_code ec;
    if (install_tools) {
        const fs::path bin = fs::path(root_) / "usr/bin";
        fs::create_directories(bin, ec);
        for (const char* tool : kTools) {
            const fs::path target = bin / fs::path(tool).filename();
            // copy_file refuses to replace an existing target, so the copy from an earlier run has
            // to go first.
            fs::remove(target, ec);
            if (!fs::copy_file(tool, target, ec)) {
                if (error != nullptr)
                    *error = "cannot install " + target.string() + ": " + ec.message();
                return -1;
            }
        }
    }
    const fs::path temperature = fs::path(root_) / kCpuTemperatureFile;
    // Keeps a temperature that was edited by hand across restarts.
    if (!fs::exists(temperature, ec)) {
        fs::create_directories(temperature.parent_path(), ec);
        std::ofstream(temperature) << kCpuTemperatureRaw;
    }
    return chain_.start(error);
}

} // namespace sim
