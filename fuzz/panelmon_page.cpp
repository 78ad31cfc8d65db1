// Display page files from arbitrary bytes (other programs write them): the
// text is drawn with the display font without writing outside the canvas,
// and packing lights exactly the pixels at or above half coverage.

#include <cstdint>
#include <cstdlib>
#include <glib.h>
#include <string>

#include "display.h"
#include "framebuffer.h"

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

void quiet(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char dir[] = "/dev/shm/pm-fuzz-XXXXXX";
    check(mkdtemp(dir) != nullptr);
    static std::string g_dir = dir;
    atexit([] { (void)!system(("rm -rf '" + g_dir + "'").c_str()); });
    check(sim::installDisplayFont(dir) == 0);
    const std::string font = std::string(dir) + "/usr/share/fonts/cantarell/Cantarell-Regular.otf";
    check(freetype_init(font.c_str(), 14) == 0);
    // Overflow warnings, one per pixel, are expected here.
    g_log_set_handler(nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_DEBUG), quiet, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The daemon reads at most 4 KiB of a page; its text ends at a zero byte.
    const std::string text(reinterpret_cast<const char*>(data), size < 4096 ? size : 4096);
    static uint8_t canvas[kCanvasSize];
    static uint8_t frame[kFrameSize];
    for (uint8_t& c : canvas)
        c = 0;
    draw_text(text.c_str(), canvas);
    framebuffer_pack(canvas, frame);
    for (size_t i = 0; i < kCanvasSize; ++i) {
        const bool lit = (frame[i / 8] >> (i % 8)) & 1;
        check(lit == (canvas[i] >= 128));
    }
    return 0;
}
