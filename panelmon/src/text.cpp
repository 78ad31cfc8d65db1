// FreeType side of the display: the font, the pen and drawing into the
// canvas.
#include "framebuffer.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <glib.h>

namespace {

// Renders text into a canvas of one coverage byte per pixel and packs such a canvas into one bit
// per pixel. freetype_init fills the font globals, draw_text uses them and freetype_done clears
// them, so text can be drawn only between those two calls. draw_text moves the shared pen along
// the bytes and passes each rendered glyph to draw_bitmap. framebuffer_pack uses none of this
// state.
FT_Library g_library = nullptr;
FT_Face g_face = nullptr;
FT_GlyphSlot g_slot = nullptr;
unsigned g_pixel_size = 0;
FT_Error g_last_error = 0;
long g_pen_x = 0;
long g_pen_y = 0;

void draw_bitmap(const FT_Bitmap& bitmap, long left, long top, uint8_t* canvas)
{
    for (unsigned m = 0; m < bitmap.rows; ++m) {
        // pitch is the distance in bytes between two bitmap rows and can exceed width, so rows
        // must be stepped by it.
        const unsigned char* row = bitmap.buffer + static_cast<long>(m) * bitmap.pitch;
        for (unsigned k = 0; k < bitmap.width; ++k) {
            const long x = left + static_cast<long>(k);
            const long y = top + static_cast<long>(m);
            if (x >= 0 && x < kCanvasWidth && y >= 0 && y < kCanvasHeight)
                canvas[y * kCanvasWidth + x] |= row[k];
            else
                g_warning("%s overflow (string too long): %lu, %lu", "draw_bitmap", static_cast<unsigned long>(x),
                          static_cast<unsigned long>(y));
        }
    }
}

} // namespace

int freetype_init(const char* fontPath, unsigned pixelSize)
{
    g_pixel_size = pixelSize;
    g_last_error = FT_Init_FreeType(&g_library);
    if (g_last_error != 0) {
        g_warning("FT_Init_FreeType() failed: %d => exiting", g_last_error);
        g_library = nullptr;
        return g_last_error;
    }
    g_last_error = FT_New_Face(g_library, fontPath, 0, &g_face);
    if (g_last_error != 0) {
        FT_Done_FreeType(g_library);
        g_library = nullptr;
        g_face = nullptr;
        g_warning("FT_New_Face() failed: %d (%s) => exiting", g_last_error, fontPath);
        return g_last_error;
    }
    // FreeType takes the size in 1/64 points: 14 becomes 896. A resolution of 0 means 72 dpi,
    // where one point is one pixel.
    g_last_error = FT_Set_Char_Size(g_face, 0, static_cast<FT_F26Dot6>(pixelSize) * 64, 0, 0);
    if (g_last_error != 0) {
        FT_Done_Face(g_face);
        FT_Done_FreeType(g_library);
        g_face = nullptr;
        g_library = nullptr;
        g_warning("FT_Set_Char_Size() failed: %d => exiting", g_last_error);
        return g_last_error;
    }
    g_pen_x = 0;
    g_pen_y = 0;
    g_slot = g_face->glyph;
    return 0;
}

void draw_text(const char* text, uint8_t* canvas)
{
    if (text == nullptr || *text == '\0' || g_slot == nullptr)
        return;
    g_pen_x = 0;
    g_pen_y = 0;
    const long line = static_cast<long>(g_pixel_size);
    for (const char* p = text; *p != '\0'; ++p) {
        // Without the cast, a byte such as 0xE9 would be negative where char is signed; this way
        // it is looked up as character 233.
        const unsigned char code = static_cast<unsigned char>(*p);
        if (code == '\n') {
            g_pen_x = 0;
            g_pen_y += line;
            continue;
        }
        g_last_error = FT_Load_Char(g_face, code, FT_LOAD_RENDER);
        if (g_last_error != 0)
            g_warning("FT_Load_Char() failed: %d", g_last_error);
        const FT_Bitmap& bitmap = g_slot->bitmap;
        const long rows = static_cast<long>(bitmap.rows);
        // Glyphs stand on the bottom of the line box; taller ones hang from
        // its top.
        const long top = rows < line ? g_pen_y + line - rows : g_pen_y;
        draw_bitmap(bitmap, g_pen_x, top, canvas);
        // The advance is in 1/64 pixel, so an advance of 576 moves the pen 9 columns.
        g_pen_x += g_slot->advance.x >> 6;
        g_pen_y += g_slot->advance.y >> 6;
    }
}

void freetype_done()
{
    // The face goes first, because FT_Done_FreeType also destroys the faces of its library.
    if (g_face != nullptr)
        FT_Done_Face(g_face);
    if (g_library != nullptr)
        FT_Done_FreeType(g_library);
    g_face = nullptr;
    g_library = nullptr;
    g_slot = nullptr;
}

void framebuffer_pack(const uint8_t* canvas, uint8_t* frame)
{
    for (int y = 0; y < kCanvasHeight; ++y) {
        const uint8_t* row = canvas + y * kCanvasWidth;
        for (int group = 0; group < kCanvasWidth / 8; ++group) {
            uint8_t byte = 0;
            for (int k = 0; k < 8; ++k) {
                // Pixel k of a group sets bit k: column 9 with value 128 is group 1, k 1, and
                // gives 0x02 in the row's second byte.
                if (row[group * 8 + k] >= 128)
                    byte |= static_cast<uint8_t>(1u << k);
            }
            *frame++ = byte;
        }
    }
}
