// Per-pixel corrections of the ISP: black level and flare per Bayer site,
// white-balance gains, master black, denoise and sharpen filter, colour
// correction with its inverse, RGB-to-YCbCr conversion and colour
// processing. Every function checks all its arguments before the first
// register access and stops at the first register error.
#include "base/errors.h"
#include "board/hw_access.h"
#include "isp/isp.h"

// Rows give luma, blue difference and red difference from red, green and blue, with 4096 as 1.0.
// The luma row sums to exactly 4096, so white keeps its full level; each chroma row sums to 2, so
// greys stay practically colourless. An edited table should keep these sums.
const int16_t color_conv_rec709[9] = {871, 2929, 296, -468, -1578, 2048, 2048, -1859, -187};
const int16_t color_conv_rec2020[9] = {1076, 2777, 243, -571, -1475, 2048, 2048, -1882, -164};
// Gamut matrices in the same 4096 = 1.0 scale. Each row sums to 4096 in both tables, which leaves
// neutral colours unchanged by the conversion.
const int32_t rec709_to_rec2020[9] = {2631, 1320, 145, 255, 3836, 5, 26, 290, 3780};
const int32_t rec2020_to_rec709[9] = {6597, -2252, -249, -438, 4523, 11, -12, -331, 4439};

namespace {

constexpr uint32_t FPGA_DEV = 0;

constexpr uint32_t BLC_ON = 1u << 0;
constexpr uint32_t FLARE_ON = 1u << 4;
constexpr uint32_t FLT_ON = 1u << 0;
constexpr uint32_t FLT_ALWAYS = 1u << 1;
constexpr uint32_t CPROC_ON = 1u << 0;
constexpr uint32_t CPROC_FULL_RANGE = 0xeu;       // bits 1, 2, 3
constexpr uint32_t CTRL_FULL_RANGE = 0x6000u;     // bits 13, 14
// Stored in skip_count after gain and colour-correction writes, also when a write failed, since
// earlier registers of the set may already hold new values.
constexpr uint32_t SKIP_AFTER_CHANGE = 2;

int rd(const isp_ctx* ctx, uint32_t offset, uint32_t* v)
{
    return hw_access_read_reg(FPGA_DEV, ctx->base + offset, v);
}

int wr(const isp_ctx* ctx, uint32_t offset, uint32_t v)
{
    return hw_access_write_reg(FPGA_DEV, ctx->base + offset, v);
}

// Offsets here count from the separate gain block, not from ctx->base. Callers come here only when
// gain_block is non-zero; zero means the gains live in the main register block.
int wr_gain_block(const isp_ctx* ctx, uint32_t offset, uint32_t v)
{
    return hw_access_write_reg(FPGA_DEV, ctx->gain_block + offset, v);
}

// Read, modify, write: bits outside the mask keep their register value, and bits given outside the
// mask are dropped. If the read fails nothing is written, so an unknown value never reaches the
// register.
int update(const isp_ctx* ctx, uint32_t offset, uint32_t mask, uint32_t bits)
{
    uint32_t v = 0;
    int rc = rd(ctx, offset, &v);
    if (rc == 0)
        rc = wr(ctx, offset, (v & ~mask) | (bits & mask));
    return rc;
}

int set_bits(const isp_ctx* ctx, uint32_t offset, uint32_t bits)
{
    return update(ctx, offset, bits, bits);
}

enum colour : uint8_t { RED, GREEN, BLUE };

// Red sits at site p, blue at 3 - p, green at (1 - p) mod 4 and (p + 2) mod 4.
uint32_t sites_of(colour c, uint32_t pattern, uint32_t sites[2])
{
    // Pattern 0 puts red at 0, blue at 3 and green at 1 and 2; pattern 1 puts red at 1, blue at 2
    // and green at 0 and 3. The caller must have limited the pattern to 0..3, or the site numbers
    // leave that range.
    switch (c) {
    case RED:
        sites[0] = pattern;
        return 1;
    case BLUE:
        sites[0] = 3 - pattern;
        return 1;
    default:
        // The added 4 keeps the difference positive: pattern 3 gives (5 - 3) % 4 = 2, and the
        // other green site is (3 + 2) % 4 = 1.
        sites[0] = (1 + 4 - pattern) % 4;
        sites[1] = (pattern + 2) % 4;
        return 2;
    }
}

// Shared by black level and flare, which have their own enable bits in one control register;
// set_bits turns on one without disturbing the other. The enable comes before the values, and
// green needs two site writes, so an error between them leaves the greens different.
int set_sites(isp_ctx* ctx, colour c, uint32_t pattern, uint32_t enable_bit, uint32_t first_site, uint32_t value)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    uint32_t sites[2];
    const uint32_t n = sites_of(c, pattern, sites);
    int rc = set_bits(ctx, ISP_BLC_CTRL, enable_bit);
    for (uint32_t i = 0; rc == 0 && i < n; ++i)
        rc = wr(ctx, first_site + 4 * sites[i], value);
    return rc;
}

int set_black(isp_ctx* ctx, colour c, uint32_t pattern, int32_t level)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    // The pattern comes from a stored settings byte: past 3 it would name
    // registers beyond the four sites.
    if (pattern > 3 || level < -4096 || level > 4095)
        return -FW_EINVAL;
    // The level is stored as 13-bit two's complement: -1 becomes 0x1fff and -4096 becomes 0x1000.
    // The range check guarantees that the mask drops only copies of the sign bit.
    return set_sites(ctx, c, pattern, BLC_ON, ISP_BLC_SITE0, static_cast<uint32_t>(level) & 0x1fffu);
}

int set_flare(isp_ctx* ctx, colour c, uint32_t pattern, int32_t value)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (pattern > 3 || value < 0 || value > 65535)
        return -FW_EINVAL;
    return set_sites(ctx, c, pattern, FLARE_ON, ISP_FLARE_SITE0, static_cast<uint32_t>(value));
}

// Exclusive bound, so the largest gain is 4095. That keeps a gain inside its 16-bit half when two
// are packed in one register.
constexpr uint32_t GAIN_LIMIT = 4096;

// One half of the red/blue gain register, the other half kept.
int set_rb_half(isp_ctx* ctx, uint32_t shift, uint32_t gain)
{
    // Shift is 16 for red and 0 for blue. With 0x01000180 in the register, a red gain of 0x200
    // gives 0x02000180, and blue stays 0x180.
    uint32_t v = 0;
    int rc = rd(ctx, ISP_WB_GAIN_RB, &v);
    if (rc == 0)
        rc = wr(ctx, ISP_WB_GAIN_RB, (v & ~(0xffffu << shift)) | (gain << shift));
    return rc;
}

// Both bounds are inclusive. The pointer is not checked here, so callers test it for null first,
// in the same condition.
bool entries_in(const int32_t* m, int32_t lo, int32_t hi)
{
    for (int i = 0; i < 9; ++i)
        if (m[i] < lo || m[i] > hi)
            return false;
    return true;
}

// Filter tables, by level 0..65.
struct denoise_row {
    uint16_t thresholds[4];   // to 0x2534, 0x2530, 0x2528, 0x252c
    // Fields of the filter mode register: m1 goes to bits 4-5, m2 to bits 6-7 and m0 from bit 8
    // up. For levels from 54 on, isp_set_filter_level replaces m0 by a value that also depends on
    // the detail level.
    uint8_t m0, m1, m2;
};
// Rows come in groups of six levels.
constexpr denoise_row DENOISE[11] = {
    {{0, 0, 0, 0}, 6, 1, 0},         {{33, 18, 8, 2}, 6, 3, 3},       {{44, 26, 13, 5}, 4, 3, 3},
    {{51, 36, 23, 10}, 4, 3, 3},     {{67, 41, 26, 15}, 3, 3, 3},     {{100, 75, 50, 20}, 3, 3, 3},
    {{120, 90, 60, 26}, 2, 3, 3},    {{150, 120, 80, 51}, 2, 3, 3},   {{200, 170, 140, 100}, 2, 3, 3},
    {{300, 250, 180, 150}, 1, 3, 3}, {{1023, 1023, 1023, 1023}, 0, 3, 3},
};
// Same order as denoise_row::thresholds; the two are indexed together, so reorder them only as a
// pair.
constexpr uint32_t THRESHOLD_REGS[4] = {ISP_FLT_THRESH_SH1, ISP_FLT_THRESH_SH0, ISP_FLT_THRESH_BL0,
                                        ISP_FLT_THRESH_BL1};

// Indexed by detail level; the five columns go to consecutive registers starting at
// ISP_FLT_FAC_SH1. No value exceeds 63, the most the 6-bit mask at the write lets through.
constexpr uint8_t SHARPEN_FACTOR[66][5] = {
    {4, 4, 4, 2, 0},      {4, 4, 4, 2, 0},      {4, 5, 4, 2, 0},      {5, 5, 5, 2, 0},      {6, 6, 5, 2, 0},
    {7, 6, 5, 2, 0},      {8, 7, 6, 2, 0},      {8, 7, 6, 2, 0},      {8, 8, 6, 2, 0},      {9, 8, 6, 2, 0},
    {10, 9, 6, 2, 0},     {11, 9, 6, 2, 0},     {12, 10, 8, 4, 0},    {12, 10, 8, 4, 0},    {12, 10, 8, 4, 0},
    {13, 11, 9, 5, 1},    {14, 11, 9, 5, 1},    {15, 11, 9, 5, 1},    {16, 12, 10, 6, 2},   {17, 12, 10, 6, 2},
    {18, 12, 10, 6, 2},   {19, 13, 11, 7, 3},   {20, 14, 11, 7, 3},   {21, 15, 11, 7, 3},   {22, 16, 12, 8, 4},
    {22, 16, 12, 8, 4},   {23, 17, 13, 8, 4},   {24, 17, 13, 9, 4},   {25, 18, 14, 9, 4},   {26, 19, 15, 9, 4},
    {27, 20, 16, 10, 4},  {27, 21, 16, 10, 4},  {28, 22, 17, 10, 4},  {29, 23, 17, 11, 5},  {30, 24, 18, 11, 5},
    {31, 25, 18, 11, 5},  {32, 26, 19, 12, 6},  {33, 26, 19, 12, 6},  {34, 27, 20, 13, 6},  {35, 27, 20, 13, 7},
    {36, 28, 21, 14, 7},  {37, 29, 22, 15, 7},  {38, 30, 23, 16, 8},  {39, 31, 23, 16, 8},  {40, 32, 24, 17, 9},
    {41, 33, 24, 18, 10}, {42, 34, 25, 19, 11}, {43, 35, 25, 20, 12}, {44, 36, 29, 21, 13}, {44, 37, 29, 21, 14},
    {45, 38, 30, 22, 15}, {45, 39, 31, 23, 16}, {46, 40, 32, 24, 17}, {47, 41, 33, 25, 18}, {48, 42, 34, 26, 20},
    {50, 43, 35, 28, 22}, {52, 44, 36, 30, 24}, {56, 45, 37, 32, 26}, {58, 46, 38, 34, 28}, {60, 47, 39, 35, 30},
    {63, 48, 40, 36, 32}, {63, 48, 40, 36, 32}, {63, 48, 40, 36, 32}, {63, 48, 40, 36, 32}, {63, 48, 40, 36, 32},
    {63, 48, 40, 36, 32},
};
// Bounds both level arguments: it equals the number of sharpen rows, and 65 / 6 = 10 is the last
// denoise row.
constexpr uint32_t FILTER_LEVELS = 66;

// Switches colour processing on before storing the value. The limits must fit one byte, either
// signed or unsigned, because only the low eight bits are written: -128 is stored as 0x80, 255 as
// 0xff.
int cproc_write(isp_ctx* ctx, uint32_t offset, int32_t value, int32_t lo, int32_t hi)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (value < lo || value > hi)
        return -FW_EINVAL;
    int rc = set_bits(ctx, ISP_CPROC_CTRL, CPROC_ON);
    if (rc == 0)
        rc = wr(ctx, offset, static_cast<uint32_t>(value) & 0xffu);
    return rc;
}

} // namespace

int isp_set_red_black(isp_ctx* ctx, uint32_t pattern, int32_t level)
{
    return set_black(ctx, RED, pattern, level);
}

int isp_set_green_black(isp_ctx* ctx, uint32_t pattern, int32_t level)
{
    return set_black(ctx, GREEN, pattern, level);
}

int isp_set_blue_black(isp_ctx* ctx, uint32_t pattern, int32_t level)
{
    return set_black(ctx, BLUE, pattern, level);
}

int isp_set_red_flare(isp_ctx* ctx, uint32_t pattern, int32_t value)
{
    return set_flare(ctx, RED, pattern, value);
}

int isp_set_green_flare(isp_ctx* ctx, uint32_t pattern, int32_t value)
{
    return set_flare(ctx, GREEN, pattern, value);
}

int isp_set_blue_flare(isp_ctx* ctx, uint32_t pattern, int32_t value)
{
    return set_flare(ctx, BLUE, pattern, value);
}

int isp_set_red_gain(isp_ctx* ctx, uint32_t gain)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (gain >= GAIN_LIMIT)
        return -FW_EINVAL;
    // A separate gain block has a register for red alone; otherwise red shares one with blue and
    // must be merged into its upper half.
    const int rc = ctx->gain_block != 0 ? wr_gain_block(ctx, ISP_GAIN_BLOCK_RED, gain) : set_rb_half(ctx, 16, gain);
    ctx->skip_count = SKIP_AFTER_CHANGE;
    return rc;
}

int isp_set_green_gain(isp_ctx* ctx, uint32_t gain)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (gain >= GAIN_LIMIT)
        return -FW_EINVAL;
    int rc;
    if (ctx->gain_block != 0) {
        rc = wr_gain_block(ctx, ISP_GAIN_BLOCK_GREEN0, gain);
        if (rc == 0)
            rc = wr_gain_block(ctx, ISP_GAIN_BLOCK_GREEN1, gain);
    } else {
        // Both halves of the register carry the same green gain: 256 is written as 0x01000100. As
        // the whole register is replaced, no read is needed.
        rc = wr(ctx, ISP_WB_GAIN_G, gain + gain * 65536u);
    }
    ctx->skip_count = SKIP_AFTER_CHANGE;
    return rc;
}

int isp_set_blue_gain(isp_ctx* ctx, uint32_t gain)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (gain >= GAIN_LIMIT)
        return -FW_EINVAL;
    const int rc = ctx->gain_block != 0 ? wr_gain_block(ctx, ISP_GAIN_BLOCK_BLUE, gain) : set_rb_half(ctx, 0, gain);
    ctx->skip_count = SKIP_AFTER_CHANGE;
    return rc;
}

int isp_set_wb_gains(isp_ctx* ctx, uint16_t red, uint16_t green, uint16_t blue)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (red >= GAIN_LIMIT || green >= GAIN_LIMIT || blue >= GAIN_LIMIT)
        return -FW_EINVAL;
    int rc;
    if (ctx->gain_block != 0) {
        rc = wr_gain_block(ctx, ISP_GAIN_BLOCK_RED, red);
        if (rc == 0)
            rc = wr_gain_block(ctx, ISP_GAIN_BLOCK_BLUE, blue);
        if (rc == 0)
            rc = wr_gain_block(ctx, ISP_GAIN_BLOCK_GREEN0, green);
        if (rc == 0)
            rc = wr_gain_block(ctx, ISP_GAIN_BLOCK_GREEN1, green);
    } else {
        // Red and blue are both known here, so the register is written whole instead of through
        // two read-and-merge steps as in the single-gain setters.
        rc = wr(ctx, ISP_WB_GAIN_RB, red * 65536u + blue);
        if (rc == 0)
            rc = wr(ctx, ISP_WB_GAIN_G, green * 65536u + green);
    }
    // Some gains may have changed even after a failure.
    ctx->skip_count = SKIP_AFTER_CHANGE;
    return rc;
}

int isp_set_rgb_black(isp_ctx* ctx, int32_t red, int32_t green, int32_t blue)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    const int32_t levels[3] = {red, green, blue};
    // All three levels are tested before any write. The range looks lopsided because the negated
    // level is what gets stored: 2048 becomes -2048 and -2047 becomes 2047, the ends of 12-bit
    // two's complement.
    for (int32_t l : levels)
        if (l < -2047 || l > 2048)
            return -FW_EINVAL;
    int rc = 0;
    for (uint32_t k = 0; rc == 0 && k < 3; ++k) {
        // The offset subtracts the level, and the gain then stretches what remains back to full
        // scale. 16773120 is 4096 * 4095, so level 0 gives a gain of 4096 (1.0) and level 64 gives
        // 16773120 / 4031 = 4161. With levels capped at 2048 the divisor is at least 2047.
        rc = wr(ctx, ISP_BLS_OFFSET_R + 4 * k, static_cast<uint32_t>(-levels[k]) & 0xfffu);
        if (rc == 0)
            rc = wr(ctx, ISP_BLS_GAIN_R + 4 * k, static_cast<uint32_t>(16773120 / (4095 - levels[k])));
    }
    return rc;
}

int isp_enable_filter(isp_ctx* ctx, uint32_t on)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (on > 1)
        return -FW_EINVAL;
    // Only the two low bits change, so the mode fields set by isp_set_filter_level survive
    // switching the filter off and on. FLT_ALWAYS is set in both cases.
    return update(ctx, ISP_FLT_MODE, FLT_ON | FLT_ALWAYS, on | FLT_ALWAYS);
}

int isp_set_filter_level(isp_ctx* ctx, uint32_t detail, uint32_t denoise)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (detail >= FILTER_LEVELS || denoise >= FILTER_LEVELS)
        return -FW_EINVAL;
    uint32_t mode = 0;
    // Read before anything is written, so a failure here leaves the filter as it was. The value
    // also carries the current on/off bit, which this function preserves.
    int rc = rd(ctx, ISP_FLT_MODE, &mode);
    if (rc != 0)
        return rc;
    const uint32_t n = denoise, d = detail;
    const denoise_row& row = DENOISE[n / 6];
    uint32_t g = row.m0;
    // At the top denoise levels, more detail raises the field. Levels 54-59 give 1 up to detail 18
    // and 2 above it; levels 60-65 give 0 up to detail 18, 1 for 19-30 and 2 above 30.
    if (n >= 54 && n <= 59)
        g = d <= 18 ? 1 : 2;
    else if (n >= 60)
        g = d > 30 ? 2 : d >= 19 ? 1 : 0;
    // Clears bits 4-11 and refills them. Denoise 20 uses row 3 (m0 4, m1 3, m2 3), which gives
    // 0x30 + 0xc0 + 0x400 = 0x4f0.
    mode = (mode & ~0xff0u) | (static_cast<uint32_t>(row.m1) << 4) | (static_cast<uint32_t>(row.m2) << 6) | (g << 8);

    uint32_t f[5];
    for (int i = 0; i < 5; ++i)
        f[i] = SHARPEN_FACTOR[d][i];
    // Strong denoise weakens the last two factors, more so at high detail, and detail below 25 is
    // left alone. With denoise 50, detail 50 turns 22 and 15 into 11 and 3, while detail 30 turns
    // 10 and 4 into 7 and 2.
    if (n > 42) {
        if (d > 42) {
            f[3] /= 2;
            f[4] /= 4;
        } else if (d >= 25) {
            f[3] = (3 * f[3]) / 4;
            f[4] /= 2;
        }
    }
    for (uint32_t i = 0; rc == 0 && i < 4; ++i)
        rc = wr(ctx, THRESHOLD_REGS[i], row.thresholds[i] & 0x3ffu);
    for (uint32_t i = 0; rc == 0 && i < 5; ++i)
        rc = wr(ctx, ISP_FLT_FAC_SH1 + 4 * i, f[i] & 0x3fu);
    // The mode goes last and is written only if every threshold and factor was accepted.
    if (rc == 0)
        rc = wr(ctx, ISP_FLT_MODE, mode | FLT_ALWAYS);
    return rc;
}

int isp_get_color_conv_matrix_for_color_space(uint32_t color_space, int16_t* out)
{
    if (out == nullptr)
        return -FW_EINVAL;
    // An unknown colour space is refused, and out is then left untouched. The caller provides room
    // for nine entries.
    const int16_t* m = color_space == ISP_COLOR_SPACE_BT709    ? color_conv_rec709
                       : color_space == ISP_COLOR_SPACE_BT2020 ? color_conv_rec2020
                                                               : nullptr;
    if (m == nullptr)
        return -FW_EINVAL;
    for (int i = 0; i < 9; ++i)
        out[i] = m[i];
    return 0;
}

// Range 0 is video range, where white and black shift the nominal limits; range 1 is full range
// and ignores both. The matrix uses 4096 as 1.0, as the tables from
// isp_get_color_conv_matrix_for_color_space do.
int isp_set_color_conversion_by_range(isp_ctx* ctx, int32_t range, int8_t white, int8_t black,
                                      const int16_t* matrix)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (matrix == nullptr || range < 0 || range > 1)
        return -FW_EINVAL;
    for (int i = 0; i < 9; ++i)
        if (matrix[i] < -8192 || matrix[i] > 8191)
            return -FW_EINVAL;
    // 10-bit video codes of white and black.
    int32_t top = 1019, bottom = 4;
    if (range == 0) {
        top = 940 + white;
        bottom = 64 + black;
        if (top < bottom)
            return -FW_EINVAL;
    }
    // Both end codes count: 940 down to 64 spans 877 codes, 1019 down to 4 spans 1016.
    const int32_t span = top - bottom + 1;
    // Chroma in video range covers codes 64 to 960, whatever white and black are set to. In full
    // range all three rows use the same span.
    constexpr int32_t LEGAL_CHROMA_SPAN = 897;
    int rc = 0;
    for (uint32_t i = 0; rc == 0 && i < 9; ++i) {
        const int32_t scale = range == 0 && i >= 3 ? LEGAL_CHROMA_SPAN : span;
        // For the first Rec. 709 entry, 871 * 877 / 1024 gives 745 in video range and 871 * 1016 /
        // 1024 gives 864 in full range. A negative chroma entry moves toward zero too: -468 * 897
        // / 1024 gives -409.
        const int32_t coeff = matrix[i] * scale / 1024;   // truncates toward zero
        rc = wr(ctx, ISP_CC_COEFF0 + 4 * i, static_cast<uint32_t>(coeff) & 0x3fffu);
    }
    if (rc == 0)
        rc = wr(ctx, ISP_CC_LUMA_OFFSET, static_cast<uint32_t>(bottom));
    // The range flags in both control registers must agree with the coefficients, so they follow
    // them and are cleared explicitly for video range.
    if (rc == 0)
        rc = update(ctx, ISP_CTRL, CTRL_FULL_RANGE, range != 0 ? CTRL_FULL_RANGE : 0);
    if (rc == 0)
        rc = update(ctx, ISP_CPROC_CTRL, CPROC_FULL_RANGE, range != 0 ? CPROC_FULL_RANGE : 0);
    return rc;
}

int isp_set_color_correction(isp_ctx* ctx, const int32_t* matrix)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (matrix == nullptr || !entries_in(matrix, -32768, 32767))
        return -FW_EINVAL;
    int rc = 0;
    // Entries are stored row by row as 16-bit two's complement. 4096 stands for 1.0, the scale
    // that the gamut conversion and the inversion below also use.
    for (uint32_t i = 0; rc == 0 && i < 9; ++i)
        rc = wr(ctx, ISP_CT_COEFF0 + 4 * i, static_cast<uint32_t>(matrix[i]) & 0xffffu);
    ctx->skip_count = SKIP_AFTER_CHANGE;
    return rc;
}

int isp_set_color_correction_offset(isp_ctx* ctx, const int16_t* offsets)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (offsets == nullptr)
        return -FW_EINVAL;
    for (int i = 0; i < 3; ++i)
        if (offsets[i] < -2048 || offsets[i] > 2047)
            return -FW_EINVAL;
    int rc = 0;
    // Stored as 12-bit two's complement, so -1 is written as 0xfff.
    for (uint32_t i = 0; rc == 0 && i < 3; ++i)
        rc = wr(ctx, ISP_CT_OFFSET_R + 4 * i, static_cast<uint32_t>(offsets[i]) & 0xfffu);
    ctx->skip_count = SKIP_AFTER_CHANGE;
    return rc;
}

int isp_convert_color_correction_matrix(const int32_t* src, int32_t* dst, uint32_t direction)
{
    if (src == nullptr || dst == nullptr || direction > 1 || !entries_in(src, -32768, 32767))
        return -FW_EINVAL;
    // The gamut matrix is the left factor, so it acts on the result of the source correction.
    // Direction 0 goes from Rec. 709 to Rec. 2020, 1 the other way; a source of 4096 on the
    // diagonal and 0 elsewhere returns the gamut matrix itself.
    const int32_t* t = direction == 0 ? rec709_to_rec2020 : rec2020_to_rec709;
    // Results are collected here first, so dst may be the same array as src and stays unchanged
    // when an entry overflows.
    int32_t out[9];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            int64_t sum = 0;
            // Each product is scaled on its own (arithmetic shift), as the
            // stored matrices were computed.
            for (int k = 0; k < 3; ++k)
                sum += (static_cast<int64_t>(t[3 * i + k]) * src[3 * k + j]) >> 12;
            if (sum < -32768 || sum > 32767)
                return -FW_EOVERFLOW;
            out[3 * i + j] = static_cast<int32_t>(sum);
        }
    }
    for (int i = 0; i < 9; ++i)
        dst[i] = out[i];
    return 0;
}

int isp_invert_color_correction(const int32_t* m, int32_t* out)
{
    if (m == nullptr || out == nullptr || !entries_in(m, -32768, 32767))
        return -FW_EINVAL;
    // Local copies allow out to be the same array as m, and widen the entries so that the products
    // below are computed in 64 bits.
    const int64_t m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3], m4 = m[4], m5 = m[5], m6 = m[6], m7 = m[7],
                  m8 = m[8];
    // 64 bits: m0 (c00 >> 12) leaves 32 bits for large entries.
    const int64_t c00 = m4 * m8 - m7 * m5;
    const int64_t det = m0 * (c00 >> 12) + m2 * ((m7 * m3 - m4 * m6) >> 12) - m1 * ((m8 * m3 - m5 * m6) >> 12);
    // Scaled so that the final division lands on 4096 = 1.0 again. With 8192 (2.0) on the
    // diagonal, det is 2^27 and q is 2^15; the diagonal of adj is 2^26, giving 2048, or 0.5. A
    // positive det below 4096 also gives zero here and is refused.
    const int64_t q = det >> 12;
    if (q == 0)
        return -FW_EINVAL;   // singular
    // The cofactors already transposed, row by row. Entries of the inverse can exceed 16 bits when
    // the determinant is small; isp_set_color_correction would refuse such a matrix.
    const int64_t adj[9] = {c00,           m7 * m2 - m8 * m1, m5 * m1 - m4 * m2,
                            m6 * m5 - m8 * m3, m8 * m0 - m6 * m2, m3 * m2 - m5 * m0,
                            m7 * m3 - m6 * m4, m6 * m1 - m7 * m0, m4 * m0 - m3 * m1};
    // By the signed determinant: a mirrored matrix has a negative one, and
    // its inverse must keep the signs.
    for (int i = 0; i < 9; ++i)
        out[i] = static_cast<int32_t>(adj[i] / q);
    return 0;
}

int isp_cproc_set_contrast(isp_ctx* ctx, int32_t contrast)
{
    return cproc_write(ctx, ISP_CPROC_CONTRAST, contrast, 0, 255);
}

int isp_cproc_set_brightness(isp_ctx* ctx, int32_t brightness)
{
    // Brightness and hue are signed and contrast and saturation unsigned, though all four share
    // the same byte write: a brightness of -1 is stored as 0xff.
    return cproc_write(ctx, ISP_CPROC_BRIGHTNESS, brightness, -128, 127);
}

int isp_cproc_set_saturation(isp_ctx* ctx, int32_t saturation)
{
    return cproc_write(ctx, ISP_CPROC_SATURATION, saturation, 0, 255);
}

int isp_cproc_set_hue(isp_ctx* ctx, int32_t hue)
{
    return cproc_write(ctx, ISP_CPROC_HUE, hue, -128, 127);
}
