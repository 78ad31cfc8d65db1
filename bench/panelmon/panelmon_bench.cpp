// Error list saves at 10 and 1000 entries against writing the same bytes
// with write, fsync and rename in the same directory; one render of a
// two-line page against FreeType rendering the same glyphs alone, with the
// heap allocations each makes.
#include "display.h"
#include "error_handler.h"
#include "framebuffer.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <string>
#include <unistd.h>
#include <vector>

// Every allocation of the process, FreeType's included, is counted here.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
// Constant-initialised, so it is ready for allocations made before main, during static
// construction. Relaxed order is enough for a plain count that guards no other data.
std::atomic<unsigned long> g_allocations{0};
// Defining malloc here replaces the library's symbol for the program. The block still comes from
// glibc's own allocator, so the unreplaced free can release it.
extern "C" void* malloc(size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t n, size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t size)
{
    // Counts one call even if the block is resized in place; the counter measures requests, not
    // bytes or live blocks.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}

using namespace vqe_common;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The contents depend only on n, so each run saves the same list. Ids are unique, while strings
// and counts repeat: entry 57 gets the suffix 407 and a count of 1 + 57 % 9 = 4.
ErrorList entries(size_t n)
{
    ErrorList list;
    for (size_t i = 0; i < n; ++i) {
        VqeErrorEventMsg e;
        e.set_appid(APPID_VIDEO);
        e.set_event(ERROR_EVENT_SYSTEM);
        e.set_errorid(static_cast<uint32_t>(i));
        e.set_errorstr("videobuf_record_frames:" + std::to_string(400 + i % 50));
        e.set_count(static_cast<uint32_t>(1 + i % 9));
        list.push_back(e);
    }
    return list;
}

void plainSave(const std::string& dir, const std::string& bytes)
{
    const std::string temp = dir + "/plain.tmp";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    // A short write counts as a failure too, since a partial file would make the baseline look
    // cheaper than it is.
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || fsync(fd) != 0) {
        perror("plain save");
        exit(1);
    }
    close(fd);
    rename(temp.c_str(), (dir + "/plain").c_str());
    // Syncing the file does not cover its directory entry, so the directory is synced as well to
    // make the rename durable.
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fsync(dfd);
    close(dfd);
}

} // namespace

int main(int argc, char** argv)
{
    const bool smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
    // Beside the build tree: a real filesystem, as the SD card partition.
    char dir_name[] = "/tmp/pmbXXXXXX";
    // mkdtemp writes the generated name over the X characters, so the template has to be a
    // writable array and not a string literal.
    if (mkdtemp(dir_name) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string dir = dir_name;

    printf("error list save (write + fsync + rename, the same bytes as baseline)\n");
    for (size_t n : {size_t(10), size_t(1000)}) {
        const ErrorList list = entries(n);
        ErrorPersistentDb db(dir);
        std::string bytes;
        // One untimed save produces the file, which is then read back so that plainSave writes
        // exactly the same bytes.
        db.write(list);
        FILE* f = fopen(db.path().c_str(), "rb");
        char buffer[65536];
        size_t got;
        while (f != nullptr && (got = fread(buffer, 1, sizeof buffer, f)) > 0)
            bytes.append(buffer, got);
        if (f != nullptr)
            fclose(f);
        const int rounds = smoke ? 5 : 200;
        auto start = std::chrono::steady_clock::now();
        // Both loops save into the same directory, so they meet the same filesystem and differ
        // only in how the save is made.
        for (int i = 0; i < rounds; ++i)
            plainSave(dir, bytes);
        const double baseline = secondsSince(start) / rounds;
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i)
            db.write(list);
        const double subject = secondsSince(start) / rounds;
        printf("  %5zu entries, %6zu bytes: save %8.1f us, plain %8.1f us, ratio %.2f\n", n, bytes.size(),
               subject * 1e6, baseline * 1e6, subject / baseline);
    }

    // Drawing: the daemon's render path without the device against
    // FreeType rendering the same characters into its glyph slot.
    sim::installDisplayFont(dir);
    const std::string font = dir + "/usr/share/fonts/cantarell/Cantarell-Regular.otf";
    if (freetype_init(font.c_str(), 14) != 0) {
        fprintf(stderr, "no font at %s\n", font.c_str());
        return 1;
    }
    const char page[] = "VQE    2.1.17\n192.168.100.200";
    static uint8_t canvas[kCanvasSize];
    static uint8_t frame[kFrameSize];
    const int renders = smoke ? 20 : 5000;
    memset(canvas, 0, sizeof canvas);
    draw_text(page, canvas); // warm the glyph caches as the daemon's first page does
    // Sampled after the warm-up page, so allocations made by that first drawing are left out of
    // the average.
    unsigned long before = g_allocations.load();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < renders; ++i) {
        // Clearing the canvas and packing the frame are timed with the drawing; the FreeType
        // baseline has no counterpart for either.
        memset(canvas, 0, sizeof canvas);
        draw_text(page, canvas);
        framebuffer_pack(canvas, frame);
    }
    const double subject = secondsSince(start) / renders;
    const double subject_allocs = double(g_allocations.load() - before) / renders;
    freetype_done();

    FT_Library library;
    FT_Face face;
    FT_Init_FreeType(&library);
    FT_New_Face(library, font.c_str(), 0, &face);
    // FreeType takes sizes in 1/64 point, and a resolution of 0 means 72 dpi, so this asks for 14
    // pixels, matching the 14 given to freetype_init.
    FT_Set_Char_Size(face, 0, 14 * 64, 0, 0);
    // Counter and clock restart after the library and face are open, so only glyph loading is
    // measured.
    before = g_allocations.load();
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < renders; ++i) {
        for (const char* p = page; *p != '\0'; ++p) {
            // The line break has no glyph to draw, which leaves 13 + 15 = 28 loads per pass. Each
            // load renders into the face's single glyph slot, replacing the one before, so
            // repeated characters are rendered again.
            if (*p != '\n')
                FT_Load_Char(face, static_cast<unsigned char>(*p), FT_LOAD_RENDER);
        }
    }
    const double baseline = secondsSince(start) / renders;
    const double baseline_allocs = double(g_allocations.load() - before) / renders;
    // The face belongs to the library, so it is released first.
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    printf("page render (FreeType rendering the same glyphs as baseline)\n");
    printf("  render %8.1f us, FreeType alone %8.1f us, ratio %.2f\n", subject * 1e6, baseline * 1e6,
           subject / baseline);
    // The last figure is a plain difference and turns negative if the render path allocates less
    // often than FreeType alone.
    printf("  heap allocations per render %.1f (FreeType alone %.1f, the render's own %.1f)\n", subject_allocs,
           baseline_allocs, subject_allocs - baseline_allocs);

    // Removes the saved lists and the installed font together; a failed removal makes the
    // benchmark exit with 1.
    const std::string command = "rm -rf '" + dir + "'";
    if (system(command.c_str()) != 0)
        return 1;
    return 0;
}
