// Drawing on the display: packing and threshold, golden frames of the
// daemon's pages, the framebuffer device's checks and FreeType failures.
#include "display.h"
#include "framebuffer.h"
#include "libs_test_support.h"
#include "panel_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <linux/fb.h>

using panel_testing::compareGolden;
using panel_testing::GlibLogCapture;
using vqe_testing::TestRoot;

namespace {

// Tests the way from text to device in parts: packing of hand-made canvases, text compared with
// stored pictures, and the framebuffer calls on a simulated display. TextTest opens the font
// before a test and releases it afterwards, because the font state is global; its drawn helper
// returns the packed frame. Faults that end the program run as death tests in a child process.
constexpr unsigned kLine = 14;

std::vector<uint8_t> pack(const std::vector<uint8_t>& canvas)
{
    std::vector<uint8_t> frame(kFrameSize);
    framebuffer_pack(canvas.data(), frame.data());
    return frame;
}

TEST(FramePacking, LeastSignificantBitIsLeftmostAndHalfCoverageLights)
{
    // The byte is the canvas index divided by 8 and the bit is the remainder: 9 gives byte 1, bit
    // 1, so 0x02. The second row starts at 128 / 8 = 16, and the last pixel, 4095, is bit 7 of
    // byte 511.
    struct Case {
        size_t canvas_index;
        uint8_t value;
        size_t frame_index;
        uint8_t frame_value;
    } cases[] = {
        {0, 200, 0, 0x01},             // top-left pixel
        {0, 127, 0, 0x00},             // below the threshold
        {0, 128, 0, 0x01},             // at the threshold
        {7, 255, 0, 0x80},             // last pixel of the first byte
        {9, 128, 1, 0x02},             // column 9
        {128, 255, 16, 0x01},          // second row
        {31 * 128 + 127, 255, 511, 0x80}, // bottom-right pixel
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> canvas(kCanvasSize, 0);
        canvas[c.canvas_index] = c.value;
        const std::vector<uint8_t> frame = pack(canvas);
        // Looks at the whole frame, so a bit set in a wrong place fails as well as a missing one.
        for (size_t i = 0; i < frame.size(); ++i)
            EXPECT_EQ(frame[i], i == c.frame_index ? c.frame_value : 0)
                << "canvas " << c.canvas_index << " = " << int(c.value) << ", byte " << i;
    }
}

class TextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        panel_testing::linkFont(root.path());
        ASSERT_EQ(freetype_init((root.path() + panel_testing::kFontPath).c_str(), kLine), 0);
    }
    void TearDown() override { freetype_done(); }

    std::vector<uint8_t> drawn(const char* text)
    {
        // Must start zeroed: draw_text combines its pixels with what the canvas already holds.
        std::vector<uint8_t> canvas(kCanvasSize, 0);
        draw_text(text, canvas.data());
        return pack(canvas);
    }

    static bool blank(const std::vector<uint8_t>& frame)
    {
        return std::all_of(frame.begin(), frame.end(), [](uint8_t b) { return b == 0; });
    }
    static bool rowLit(const std::vector<uint8_t>& frame, int y)
    {
        // A row of 128 pixels takes 16 bytes.
        for (int i = 0; i < 16; ++i)
            if (frame[static_cast<size_t>(y * 16 + i)] != 0)
                return true;
        return false;
    }

    TestRoot root;
};

struct GoldenCase {
    const char* name;
    const char* text;
};

class GoldenTest : public TextTest, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(GoldenTest, FrameMatches)
{
    const std::string diff = compareGolden(drawn(GetParam().text), GetParam().name);
    EXPECT_EQ(diff, "");
}

// The name selects the stored picture and also becomes the test's name, so it may contain only
// letters, digits and underscores. The Latin-1 case covers bytes above 127, which would be
// negative as signed char.
INSTANTIATE_TEST_SUITE_P(
    Pages, GoldenTest,
    ::testing::Values(GoldenCase{"default_page", "VQE    17\n192.0.2.10"},
                      GoldenCase{"shutdown_page", "RAPT    2.1.0\nShutting down..."},
                      GoldenCase{"two_line_page", "REC 01\n00:12:34:05"},
                      GoldenCase{"error_page", "E: 01000042"},
                      GoldenCase{"link_state", "ETH: Activated"},
                      GoldenCase{"clipped_line", "Clipped at the right edge of the panel"},
                      GoldenCase{"tall_glyph", "|{}|"},
                      GoldenCase{"latin1_byte", "caf\xe9 \xc4\xd6\xdc"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TextTest, LinesStandOnTheirBoxAndBlankTextsDrawNothing)
{
    EXPECT_TRUE(blank(drawn("")));
    EXPECT_TRUE(blank(drawn("\n")));
    // A null text must return before anything is drawn; the temporary canvas lives until the call
    // is over.
    draw_text(nullptr, std::vector<uint8_t>(kCanvasSize).data());

    // "_" stands at the bottom of the 14-row box; a second line's starts at 14.
    const std::vector<uint8_t> one = drawn("x");
    EXPECT_TRUE(rowLit(one, 13));
    EXPECT_FALSE(rowLit(one, 14));
    // The newline moves the pen down 14 rows, so the second box covers rows 14 to 27 and its glyph
    // ends on row 27.
    const std::vector<uint8_t> two = drawn("\nx");
    EXPECT_FALSE(rowLit(two, 13));
    EXPECT_TRUE(rowLit(two, 27));
}

TEST_F(TextTest, PixelsBeyondTheEdgeAreReportedOneByOne)
{
    GlibLogCapture glib;
    std::vector<uint8_t> canvas(kCanvasSize, 0);
    // Twenty wide letters on one line need more than 128 columns; the rest is clipped and not
    // wrapped.
    draw_text("WWWWWWWWWWWWWWWWWWWW", canvas.data());
    const size_t warnings = glib.countContaining("draw_bitmap overflow (string too long): ");
    EXPECT_GT(warnings, 100u);
    // Each names a column past 127 on a visible row.
    for (const std::string& m : glib.messages()) {
        unsigned long x = 0, y = 0;
        ASSERT_EQ(sscanf(m.c_str(), "draw_bitmap overflow (string too long): %lu, %lu", &x, &y), 2) << m;
        EXPECT_GE(x, 128u);
        EXPECT_LT(y, 32u);
    }
    // A third line is cut at the bottom, reported by row.
    GlibLogCapture rows;
    // Two newlines put the pen at row 28. The box would reach row 41, but the canvas ends at 31,
    // so row 32 is the first one reported.
    draw_text("\n\nWg", canvas.data());
    EXPECT_GT(rows.countContaining(", 32"), 0u);
}

TEST(FreeTypeSetUp, FailuresReturnTheErrorAndSayWhy)
{
    TestRoot root;
    GlibLogCapture glib;
    const std::string missing = root.file("no-such-font.otf");
    // FreeType's error 1 means that the file cannot be opened. The junk file below can be opened
    // but has no known font format, which is error 2.
    EXPECT_NE(freetype_init(missing.c_str(), kLine), 0);
    EXPECT_EQ(glib.countContaining("FT_New_Face() failed: 1 (" + missing + ") => exiting"), 1u);
    const std::string junk = root.writeFile("junk.otf", "not a font at all");
    EXPECT_NE(freetype_init(junk.c_str(), kLine), 0);
    EXPECT_EQ(glib.countContaining("FT_New_Face() failed: 2 (" + junk + ") => exiting"), 1u);
    // Drawing after a failed start draws nothing and does not crash.
    std::vector<uint8_t> canvas(kCanvasSize, 0);
    // The failed calls return before the glyph slot is set, and draw_text gives up while that is
    // null.
    draw_text("x", canvas.data());
    EXPECT_EQ(canvas, std::vector<uint8_t>(kCanvasSize, 0));
}

// ------------------------------------------------------------ the device

class FramebufferTest : public ::testing::Test {
protected:
    // The threadsafe style runs the test program anew for the child. A bare fork would copy only
    // the calling thread, which is risky once other threads exist.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    TestRoot root;
};

TEST_F(FramebufferTest, UpdateReachesTheDisplayAndCloseUnmaps)
{
    sim::DisplayOptions options;
    options.poll_ms = 5;
    sim::Display display(root.path(), options);
    ASSERT_EQ(display.start(), 0);
    unsetenv("G_MESSAGES_DEBUG");
    ASSERT_EQ(framebuffer_init(), 0);
    EXPECT_EQ(display.mappings(), 1u);
    std::vector<uint8_t> canvas(kCanvasSize, 0);
    // The first and the last pixel, so a shifted or shortened copy to the device cannot pass.
    canvas[0] = 255;
    canvas[31 * 128 + 127] = 255;
    testing::internal::CaptureStdout();
    framebuffer_update(canvas.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    sim::DisplayFrame expected(kFrameSize, 0);
    expected[0] = 0x01;
    expected[511] = 0x80;
    // The display polls the memory every 5 ms, so the frame is seen with a delay and has to be
    // waited for.
    EXPECT_TRUE(display.waitForFrame([&](const sim::DisplayFrame& f) { return f == expected; }, 10000));
    framebuffer_close();
    EXPECT_EQ(display.mappings(), 0u);
    EXPECT_EQ(access(display.pngPath().c_str(), R_OK), 0);
}

TEST_F(FramebufferTest, DumpPrintsThePictureOnlyWhenDebugIsAll)
{
    sim::Display display(root.path());
    ASSERT_EQ(display.start(), 0);
    std::vector<uint8_t> canvas(kCanvasSize, 0);
    canvas[1] = 200;
    // The second value shows that the variable being set is not enough; it has to be "all".
    for (const char* value : {"all", "panelmon"}) {
        setenv("G_MESSAGES_DEBUG", value, 1);
        ASSERT_EQ(framebuffer_init(), 0);
        testing::internal::CaptureStdout();
        framebuffer_update(canvas.data());
        const std::string out = testing::internal::GetCapturedStdout();
        framebuffer_close();
        if (std::string(value) == "all") {
            // Canvas index 1 is the second column of the first row: one dot, the star and 126 dots
            // make 128 characters.
            std::string first = "." + std::string("*") + std::string(126, '.') + "\n";
            std::string rest;
            for (int i = 1; i < 32; ++i)
                rest += std::string(128, '.') + "\n";
            EXPECT_EQ(out, first + rest);
        } else {
            EXPECT_EQ(out, "");
        }
    }
    unsetenv("G_MESSAGES_DEBUG");
}

struct FatalCase {
    const char* name;
    sim::DisplayOptions options;
    const char* message;
};

class FramebufferFatalTest : public FramebufferTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(FramebufferFatalTest, EndsTheProgramNamingTheFault)
{
    // The display is built inside the statement, so it exists in the child that is meant to die.
    // If it fails to start, the statement ends without dying and the test fails. The message is
    // matched as a regular expression against the child's stderr.
    EXPECT_DEATH(
        {
            sim::Display display(root.path(), GetParam().options);
            if (display.start() == 0)
                framebuffer_init();
        },
        GetParam().message);
}

// Lets a case state only what differs from the default options, in one expression. The lambdas
// must not capture anything, or they would not convert to the function pointer.
sim::DisplayOptions with(void (*change)(sim::DisplayOptions&))
{
    sim::DisplayOptions o;
    change(o);
    return o;
}

// The cases cover opening, both information calls, the geometry check, the memory size and the
// mapping. A frame of 128 by 32 pixels at one bit needs 512 bytes, so 256 is too small.
INSTANTIATE_TEST_SUITE_P(
    Switches, FramebufferFatalTest,
    ::testing::Values(
        FatalCase{"OpenRefused", with([](auto& o) { o.open_errno = EACCES; }),
                  "Error opening framebuffer device: Permission denied"},
        FatalCase{"FixedInfoFails", with([](auto& o) { o.fix_info_errno = EIO; }),
                  "Error reading fb information: Input/output error"},
        FatalCase{"VariableInfoFails", with([](auto& o) { o.var_info_errno = EINVAL; }),
                  "Error reading variable information: Invalid argument"},
        FatalCase{"EightBitsPerPixel", with([](auto& o) { o.bits_per_pixel = 8; }),
                  "Screen information does not match: 128, 32, 8"},
        FatalCase{"WrongSize", with([](auto& o) { o.xres = 256, o.yres = 64; }),
                  "Screen information does not match: 256, 64, 1"},
        FatalCase{"SmallMemory", with([](auto& o) { o.smem_len = 256; }),
                  "Framebuffer memory too small: smem_len 256, need 512"},
        FatalCase{"MapRefused", with([](auto& o) { o.map_errno = ENOMEM; }),
                  "Failed to mmap: Cannot allocate memory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FramebufferTest, AMissingNodeEndsTheProgram)
{
    // No simulated display is started here, so there is no device node to open.
    EXPECT_DEATH(framebuffer_init(), "Error opening framebuffer device: No such file or directory");
}

} // namespace
