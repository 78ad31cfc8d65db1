// The framebuffer device: opened and mapped once, written 512 bytes per
// update.
#include "framebuffer.h"

#include "vqe_common/camera_root.h"
#include "vqe_common/device.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glib.h>
#include <linux/fb.h>
#include <string>
#include <sys/mman.h>

using namespace vqe_common;

namespace {

int g_fd = -1;
uint8_t* g_mapping = nullptr;
size_t g_mapping_length = 0;
bool g_dump = true;

} // namespace

int framebuffer_init()
{
    const std::string path = rootedPath(kFramebufferDevice);
    g_fd = devOpen(path.c_str(), O_RDWR | O_CLOEXEC);
    if (g_fd < 0)
        g_error("Error opening framebuffer device: %s", strerror(errno));
    fb_fix_screeninfo fix{};
    if (devIoctl(g_fd, FBIOGET_FSCREENINFO, &fix) != 0)
        g_error("Error reading fb information: %s", strerror(errno));
    fb_var_screeninfo var{};
    if (devIoctl(g_fd, FBIOGET_VSCREENINFO, &var) != 0)
        g_error("Error reading variable information: %s", strerror(errno));
    if (var.xres != kCanvasWidth || var.yres != kCanvasHeight || var.bits_per_pixel != 1)
        g_error("Screen information does not match: %d, %d, %d", var.xres, var.yres, var.bits_per_pixel);
    // Every update writes a whole frame from the start of the mapping.
    if (fix.smem_len < kFrameSize)
        g_error("Framebuffer memory too small: smem_len %u, need %zu", fix.smem_len, kFrameSize);
    void* mapping = devMmap(nullptr, fix.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, g_fd, 0);
    if (mapping == MAP_FAILED)
        g_error("Failed to mmap: %s", strerror(errno));
    g_mapping = static_cast<uint8_t*>(mapping);
    g_mapping_length = fix.smem_len;
    const char* debug = getenv("G_MESSAGES_DEBUG");
    g_dump = debug != nullptr && strcmp(debug, "all") == 0;
    return 0;
}

void framebuffer_update(const uint8_t* canvas)
{
    if (g_mapping != nullptr)
        framebuffer_pack(canvas, g_mapping);
    if (!g_dump)
        return;
    char row[kCanvasWidth + 2];
    for (int y = 0; y < kCanvasHeight; ++y) {
        for (int x = 0; x < kCanvasWidth; ++x)
            row[x] = canvas[y * kCanvasWidth + x] >= 128 ? '*' : '.';
        row[kCanvasWidth] = '\n';
        row[kCanvasWidth + 1] = '\0';
        fputs(row, stdout);
    }
    fflush(stdout);
}

void framebuffer_close()
{
    if (g_mapping != nullptr && devMunmap(g_mapping, g_mapping_length) != 0)
        g_error("Failed to munmap(mapped_addr): %s", strerror(errno));
    g_mapping = nullptr;
    if (g_fd >= 0 && devClose(g_fd) != 0)
        g_error("Failed to close(fd): %s", strerror(errno));
    g_fd = -1;
}
