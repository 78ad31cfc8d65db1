/*
 * Simulates a monochrome framebuffer: a device node hands out shared memory that programs map and
 * draw into, while a watcher thread polls the same memory through a read-only view. Each change
 * the watcher sees is appended to a history of frames and can be written out as an enlarged PNG.
 * start() sets up the memory and first frame before either thread runs, and stop() ends the
 * watcher before the node. The mutex guards the history and the stop flag, not the pixels.
 */
#include "display.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <linux/fb.h>
#include <png.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr int kWidth = 128;
constexpr int kHeight = 32;
// One bit per pixel: 128 / 8 = 16 bytes per row, times 32 rows, is 512 bytes.
constexpr size_t kFrameBytes = kWidth / 8 * kHeight;
constexpr int kScale = 4;

// Replaces the whole argument, so its size becomes that of the structure whatever the caller's
// request carried.
template <typename T>
void storeInfo(const T& info, std::vector<uint8_t>& argument)
{
    argument.assign(reinterpret_cast<const uint8_t*>(&info), reinterpret_cast<const uint8_t*>(&info) + sizeof info);
}

// The lowest bit of a byte is its leftmost pixel. Pixel (10, 2) is in byte 2 * 16 + 1 = 33, bit 2.
// The frame must hold kFrameBytes, as nothing is checked here.
bool lit(const DisplayFrame& frame, int x, int y)
{
    return (frame[static_cast<size_t>(y * kWidth / 8 + x / 8)] >> (x % 8)) & 1;
}

} // namespace

int installDisplayFont(const std::string& root)
{
    static const char kDebianFont[] = "/usr/share/fonts/opentype/cantarell/Cantarell-Regular.otf";
    static const char kFont[] = "/usr/share/fonts/cantarell/Cantarell-Regular.otf";
    const std::string target = root + kFont;
    // The search starts behind the slash that follows root, so the first directory made is
    // root/usr; root itself must exist.
    for (size_t at = root.size() + 1; (at = target.find('/', at)) != std::string::npos; ++at) {
        if (mkdir(target.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST)
            return -errno;
    }
    // symlink fails on an existing name, so an earlier link is removed first. The font it points
    // to is not checked.
    unlink(target.c_str());
    return symlink(kDebianFont, target.c_str()) == 0 ? 0 : -errno;
}

Display::Display(const std::string& root, DisplayOptions options)
    : root_(root), png_path_(root + "/sim/display.png"), options_(options), node_(root + "/dev/fb0", *this)
{
}

Display::~Display()
{
    // The watcher reads through view_, so it must have ended before the memory is unmapped.
    stop();
    if (view_ != nullptr)
        munmap(const_cast<uint8_t*>(view_), memory_size_);
    if (memory_ >= 0)
        close(memory_);
}

int Display::start()
{
    const long page = sysconf(_SC_PAGESIZE);
    memory_size_ = std::max<size_t>(options_.smem_len, kFrameBytes);
    // Rounds up to whole pages: with 4096-byte pages, 512 becomes 4096 and 5000 becomes 8192. The
    // minimum of one frame above keeps current() inside the mapping.
    memory_size_ = (memory_size_ + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) * static_cast<size_t>(page);
    memory_ = memfd_create("sim-fb0", MFD_CLOEXEC);
    if (memory_ < 0 || ftruncate(memory_, static_cast<off_t>(memory_size_)) != 0)
        return -errno;
    void* view = mmap(nullptr, memory_size_, PROT_READ, MAP_SHARED, memory_, 0);
    if (view == MAP_FAILED)
        return -errno;
    view_ = static_cast<const uint8_t*>(view);
    mkdir((root_ + "/dev").c_str(), 0755);
    mkdir((root_ + "/sim").c_str(), 0755);
    // A new memfd reads as zeros, so the history opens with a blank frame. watch() compares
    // against frames_.back() and relies on it being there.
    frames_.push_back(current());
    if (options_.write_png)
        writePng(frames_.back(), png_path_);
    const int rv = node_.start();
    if (rv != 0)
        return rv;
    watcher_ = std::thread([this] { watch(); });
    return 0;
}

void Display::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // Joined without the mutex, which watch() must take again before it can see the flag and
    // leave. The joinable test lets stop() run twice or before start().
    if (watcher_.joinable())
        watcher_.join();
    node_.stop();
}

DisplayFrame Display::current() const
{
    if (view_ == nullptr)
        return DisplayFrame(kFrameBytes, 0);
    return DisplayFrame(view_, view_ + kFrameBytes);
}

std::vector<DisplayFrame> Display::frames() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

// Frames recorded before the call count too, and each is tested once, since checked moves on with
// the growing history. match runs with the mutex held, so it must not call frames() or
// waitForFrame().
bool Display::waitForFrame(const std::function<bool(const DisplayFrame&)>& match, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    size_t checked = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        for (; checked < frames_.size(); ++checked) {
            if (match(frames_[checked]))
                return true;
        }
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // A frame may have been added between the timeout and getting the mutex back, so the
            // rest is tested once more.
            for (; checked < frames_.size(); ++checked) {
                if (match(frames_[checked]))
                    return true;
            }
            return false;
        }
    }
}

// Samples the memory every poll_ms and records a frame only when it differs from the last one.
void Display::watch()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        changed_.wait_for(lock, std::chrono::milliseconds(options_.poll_ms));
        DisplayFrame now = current();
        if (now == frames_.back())
            continue;
        frames_.push_back(now);
        // Writing the PNG is slow, so readers of the history are not held up by it. Waiters are
        // notified afterwards.
        lock.unlock();
        if (options_.write_png)
            writePng(now, png_path_);
        changed_.notify_all();
        lock.lock();
    }
}

// The option holds a positive errno value; 0 lets the open succeed.
int Display::open(uint32_t, int)
{
    return -options_.open_errno;
}

int Display::ioctl(uint32_t, uint32_t request, std::vector<uint8_t>& argument)
{
    if (request == FBIOGET_FSCREENINFO) {
        if (options_.fix_info_errno != 0)
            return -options_.fix_info_errno;
        fb_fix_screeninfo fix{};
        snprintf(fix.id, sizeof fix.id, "sim-fb");
        fix.smem_len = options_.smem_len;
        fix.type = FB_TYPE_PACKED_PIXELS;
        // MONO10 means that a set bit is white, which matches the 0xff that writeRows() gives lit
        // pixels.
        fix.visual = FB_VISUAL_MONO10;
        fix.line_length = options_.line_length;
        storeInfo(fix, argument);
        return 0;
    }
    if (request == FBIOGET_VSCREENINFO) {
        if (options_.var_info_errno != 0)
            return -options_.var_info_errno;
        fb_var_screeninfo var{};
        var.xres = var.xres_virtual = options_.xres;
        var.yres = var.yres_virtual = options_.yres;
        var.bits_per_pixel = options_.bits_per_pixel;
        storeInfo(var, argument);
        return 0;
    }
    return -ENOTTY;
}

int Display::map(uint32_t, uint32_t, const vqe_common::DeviceMapRequest& request, int& memory, uint64_t& offset)
{
    if (options_.map_errno != 0)
        return -options_.map_errno;
    // The limit is the page-rounded size, not smem_len, so a caller may map a full page for a
    // 512-byte frame.
    if (request.page_offset != 0 || request.length == 0 || request.length > memory_size_)
        return -EINVAL;
    memory = memory_;
    offset = 0;
    return 0;
}

std::string Display::describe(const DisplayFrame& frame)
{
    std::string text;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x)
            text += lit(frame, x, y) ? '*' : '.';
        text += '\n';
    }
    return text;
}

namespace {

// libpng reports errors by longjmp: nothing here lives across it but the
// arguments.
bool writeRows(png_structp png, png_infop info, FILE* file, const DisplayFrame& frame)
{
    // Returns 0 when set and nonzero when libpng jumps back. The caller closes the file and frees
    // the structures in both cases.
    if (setjmp(png_jmpbuf(png)) != 0)
        return false;
    png_init_io(png, file);
    png_set_IHDR(png, info, kWidth * kScale, kHeight * kScale, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_byte row[kWidth * kScale];
    for (int y = 0; y < kHeight; ++y) {
        // Each pixel becomes a 4 by 4 square: columns 8 to 11 all read pixel 2, and the finished
        // row is written four times.
        for (int x = 0; x < kWidth * kScale; ++x)
            row[x] = lit(frame, x / kScale, y) ? 0xff : 0x00;
        for (int k = 0; k < kScale; ++k)
            png_write_row(png, row);
    }
    png_write_end(png, nullptr);
    return true;
}

} // namespace

int Display::writePng(const DisplayFrame& frame, const std::string& path)
{
    if (frame.size() < kFrameBytes)
        return -1;
    // Writing beside the target and renaming means that a reader of path finds the old or the new
    // image, not a partial one.
    const std::string temp = path + ".tmp";
    FILE* file = fopen(temp.c_str(), "wbe");
    if (file == nullptr)
        return -1;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    bool ok = png != nullptr && info != nullptr && writeRows(png, info, file, frame);
    png_destroy_write_struct(&png, &info);
    // Buffered data may reach the file only here, so a failed close counts as a failed write.
    if (fclose(file) != 0)
        ok = false;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return -1;
    }
    return 0;
}

} // namespace sim
