/*
 * Renders a packed 128 by 32 frame as plain PBM text to check it against a golden file, captures
 * GLib messages, and builds an error list that fills the error table. Captured messages go into
 * one list shared by the whole process, which each new GlibLogCapture empties, so captures must
 * not overlap. A frame that differs is written out as PBM and PNG for inspection.
 */
#include "panel_support.h"

#include "display.h"

#include <cstdlib>
#include <fstream>
#include <glib.h>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace panel_testing {

namespace {

// Guards g_messages, since GLib calls the handler on whichever thread logs.
std::mutex g_mutex;
std::vector<std::string> g_messages;

void collect(const gchar*, GLogLevelFlags, const gchar* message, gpointer)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_messages.push_back(message);
}

bool lit(const std::vector<uint8_t>& frame, int x, int y)
{
    // Rows take 16 bytes and the lowest bit is the leftmost pixel: x = 10, y = 2 reads bit 2 of
    // byte 33.
    return (frame[static_cast<size_t>(y * 16 + x / 8)] >> (x % 8)) & 1;
}

} // namespace

void linkFont(const std::string& root)
{
    sim::installDisplayFont(root);
}

GlibLogCapture::GlibLogCapture()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_messages.clear();
    // G_LOG_LEVEL_ERROR is left out, so fatal errors still reach GLib's default handler.
    handler_ = g_log_set_handler(nullptr,
                                 static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                                             G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG |
                                                             G_LOG_LEVEL_CRITICAL),
                                 collect, nullptr);
}

GlibLogCapture::~GlibLogCapture()
{
    g_log_remove_handler(nullptr, handler_);
}

std::vector<std::string> GlibLogCapture::messages() const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_messages;
}

size_t GlibLogCapture::countContaining(const std::string& part) const
{
    size_t n = 0;
    // Searches a copy, so the lock is not held during the loop.
    for (const std::string& m : messages())
        n += m.find(part) != std::string::npos;
    return n;
}

std::string compareGolden(const std::vector<uint8_t>& frame, const std::string& name)
{
    std::ostringstream pbm;
    pbm << "P1\n128 32\n";
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 128; ++x)
            pbm << (lit(frame, x, y) ? '1' : '0');
        pbm << '\n';
    }
    const std::string path = std::string(PANELMON_GOLDEN_DIR) + "/" + name + ".pbm";
    const char* update = getenv("PANELMON_UPDATE_GOLDEN");
    // Only the exact value "1" rewrites the golden file; this path compares nothing and reports a
    // match.
    if (update != nullptr && std::string(update) == "1") {
        std::ofstream(path) << pbm.str();
        return "";
    }
    std::ifstream in(path);
    std::stringstream golden;
    golden << in.rdbuf();
    // Plain PBM allows any whitespace between pixels: compare the digits.
    auto digits = [](const std::string& text) {
        std::istringstream s(text);
        std::string magic, out;
        int w = 0, h = 0;
        s >> magic >> w >> h;
        char c;
        while (s >> c)
            out += c;
        // The size is part of the result, so equal digits in another shape still differ.
        return std::to_string(w) + "x" + std::to_string(h) + ":" + out;
    };
    // A golden file that cannot be opened counts as a difference.
    if (in && digits(golden.str()) == digits(pbm.str()))
        return "";
    const std::string actual = std::string(PANELMON_ACTUAL_DIR) + "/" + name;
    mkdir(PANELMON_ACTUAL_DIR, 0755);
    std::ofstream(actual + ".pbm") << pbm.str();
    sim::Display::writePng(frame, actual + ".png");
    return "frame differs from " + path + "; actual frame in " + actual + ".pbm and " + actual + ".png\n" +
           sim::Display::describe(frame);
}

vqe_common::ErrorList fullErrorTable(uint32_t count)
{
    vqe_common::ErrorList list;
    size_t room = 0;
    for (uint32_t id = 0; room < vqe_common::kErrorTableCapacity; ++id) {
        vqe_common::VqeErrorEventMsg e;
        e.set_appid(vqe_common::APPID_VIDEO);
        e.set_event(vqe_common::ERROR_EVENT_SYSTEM);
        e.set_errorid(id);
        e.set_errorstr(std::string(2000, 'e'));
        e.set_count(count);
        const size_t left = vqe_common::kErrorTableCapacity - room;
        // The last entry is cut to fit: with 500 bytes left and 40 taken by the line without its
        // text, the text becomes 460 characters.
        if (vqe_common::tableRoom(e) > left) {
            const size_t line = vqe_common::tableRoom(e) - e.errorstr().size();
            e.set_errorstr(std::string(left > line ? left - line : 0, 'e'));
        }
        room += vqe_common::tableRoom(e);
        list.push_back(e);
    }
    return list;
}

} // namespace panel_testing
