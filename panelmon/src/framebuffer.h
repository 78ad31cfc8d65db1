// Text on the 128 x 32 one-bit status display: glyphs drawn with FreeType
// into a canvas of one byte per pixel, then packed into the framebuffer
// "/dev/fb0". Plain functions over module state; not thread-safe (the
// daemon draws under its display mutex). Failures of the device end the
// process through GLib's fatal error level.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kCanvasWidth = 128;
constexpr int kCanvasHeight = 32;
constexpr size_t kCanvasSize = kCanvasWidth * kCanvasHeight;
// Bytes one update writes: 16 per row, least significant bit leftmost.
constexpr size_t kFrameSize = kCanvasWidth / 8 * kCanvasHeight;
constexpr const char* kFramebufferDevice = "/dev/fb0";

// Opens, checks and maps the framebuffer (rooted). Returns 0.
int framebuffer_init();
// Packs the canvas into the mapping; prints it with the dump flag set.
void framebuffer_update(const uint8_t* canvas);
void framebuffer_close();

// Packs a canvas into 512 bytes of framebuffer layout.
void framebuffer_pack(const uint8_t* canvas, uint8_t* frame);

int freetype_init(const char* fontPath, unsigned pixelSize);
void draw_text(const char* text, uint8_t* canvas);
void freetype_done();
