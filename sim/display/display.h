// The status display as Linux sees it: the framebuffer node dev/fb0 under a
// camera root, 128 x 32 at one bit per pixel by default, whose memory is one
// shared memory file mapped by every opener. Whenever the picture changes
// (looked at every 50 ms) it is written as sim/display.png, four times
// enlarged, lit pixels white; every changed picture is also kept so a test
// can wait for one. Switches make it answer as a wrong or failing device.
#pragma once

#include "devnode.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

// One picture: 16 bytes per row, 32 rows, least significant bit leftmost.
using DisplayFrame = std::vector<uint8_t>;

struct DisplayOptions {
    uint32_t xres = 128;
    uint32_t yres = 32;
    uint32_t bits_per_pixel = 1;
    uint32_t line_length = 16;
    uint32_t smem_len = 512;
    int open_errno = 0;       // opening fails with this errno
    int fix_info_errno = 0;   // FBIOGET_FSCREENINFO fails with this errno
    int var_info_errno = 0;   // FBIOGET_VSCREENINFO fails with this errno
    int map_errno = 0;        // mmap fails with this errno
    unsigned poll_ms = 50;
    bool write_png = true;
};

// The display font the daemon loads, "/usr/share/fonts/cantarell/
// Cantarell-Regular.otf" under `root`, as a link to Debian's
// fonts-cantarell file: 0, or a negative errno value.
int installDisplayFont(const std::string& root);

class Display : private DeviceHandler {
public:
    // `root`: the camera root; the node is root/dev/fb0, the picture
    // root/sim/display.png.
    Display(const std::string& root, DisplayOptions options = {});
    ~Display() override;
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    // 0, or a negative errno value.
    int start();
    void stop();

    std::string pngPath() const { return png_path_; }
    // The current memory as a frame (the first 512 bytes).
    DisplayFrame current() const;
    // Every distinct picture seen so far, oldest first (the first is blank).
    std::vector<DisplayFrame> frames() const;
    // Waits until a seen picture satisfies `match`: true, or false when the
    // time is up.
    bool waitForFrame(const std::function<bool(const DisplayFrame&)>& match, int timeout_ms) const;
    size_t mappings() const { return node_.mappings(); }

    // A frame as text rows of '*' and '.', for messages.
    static std::string describe(const DisplayFrame& frame);
    // Writes a frame as a PNG picture (scaled 4x): 0 or -1.
    static int writePng(const DisplayFrame& frame, const std::string& path);

private:
    int open(uint32_t open_id, int flags) override;
    int ioctl(uint32_t open_id, uint32_t request, std::vector<uint8_t>& argument) override;
    int map(uint32_t open_id, uint32_t map_id, const vqe_common::DeviceMapRequest& request, int& memory,
            uint64_t& offset) override;
    void watch();

    std::string root_;
    std::string png_path_;
    DisplayOptions options_;
    int memory_ = -1;
    size_t memory_size_ = 0;
    const uint8_t* view_ = nullptr;
    DeviceNode node_;
    std::thread watcher_;
    bool stopping_ = false;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<DisplayFrame> frames_;
};

} // namespace sim
