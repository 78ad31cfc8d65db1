// Register lists of the genlock PLL and register maps of the clock
// generator. Counts, order, the fixed entries and which registers differ
// between variants are what the chips and the driver depend on; the other
// VALUES ARE PLACEHOLDERS until the board's clock configuration data
// (reference crystal, loop bandwidth) is filled in. Every list and map is
// one base plus the deltas of its variant, built at compile time.
#include "board/vid_clk.h"

namespace {

// ---- genlock PLL ----

template <uint32_t N>
struct genlock_array {
    // Wraps the array in a struct because a function cannot return a bare array, and the builders
    // below have to return their lists by value at compile time.
    genlock_reg e[N];
};

// Register and value pairs that open each list unchanged. All six addresses lie below 0x0018,
// where the generated body starts, so address order holds across the join.
constexpr uint32_t GENLOCK_HEAD[6][2] = {
    {0x0006, 0x00}, {0x0007, 0x00}, {0x0008, 0x00}, {0x000B, 0x68}, {0x0016, 0x02}, {0x0017, 0xDC}};
// Closing registers, all on page 0x0B. The body stops on page 6, so these can be appended after it
// without a clash.
constexpr uint32_t GENLOCK_TAIL[4] = {0x0B48, 0x0B4A, 0x0B57, 0x0B58};
// Present only in the reference lists, which is the whole difference between 400 and 403 entries.
// The first element also serves as the insertion point in build_reference, so keep these ascending
// and adjacent.
constexpr uint32_t GENLOCK_REF_REGS[3] = {0x053A, 0x053B, 0x053C};
constexpr uint32_t GENLOCK_FRAC_REGS[5] = {0x0238, 0x0239, 0x023E, 0x0305, 0x0306};

// Registers that the generated body must leave out. 0x0B24 and 0x0B25, also written by the
// preamble and postamble, need no test here because the body ends before page 0x0B.
constexpr bool genlock_reserved(uint32_t reg)
{
    // The page register, and what the preamble and postamble own.
    if ((reg & 0xFF) == 0x01 || reg == 0x001C || reg == 0x0514 || reg == 0x0540)
        return true;
    for (uint32_t r : GENLOCK_REF_REGS)
        if (reg == r)
            return true;
    return false;
}

// Deterministic byte from address and salt. The salt separates variants: register 0x0238 gives
// 0x23 with salt 0 and 0x88 with salt 1. Since 101 is odd, two salts less than 256 apart never
// give the same byte for one register.
constexpr uint8_t placeholder(uint32_t reg, uint32_t salt)
{
    return static_cast<uint8_t>((reg * 37u + salt * 101u + 11u) & 0xFF);
}

constexpr bool is_frac_reg(uint32_t reg)
{
    for (uint32_t r : GENLOCK_FRAC_REGS)
        if (reg == r)
            return true;
    return false;
}

// The free-run list; fractional changes only the 1/1.001 registers.
constexpr genlock_array<GENLOCK_FREERUN_ENTRIES> build_freerun(bool frac)
{
    // Value-initialised because a constexpr function could not leave a local uninitialised before
    // C++20.
    genlock_array<GENLOCK_FREERUN_ENTRIES> a{};
    uint32_t n = 0;
    for (const auto& h : GENLOCK_HEAD)
        a.e[n++] = {h[0], static_cast<uint8_t>(h[1])};
    // 400 - 6 - 4 = 390 entries are left for the body between head and tail.
    const uint32_t body = GENLOCK_FREERUN_ENTRIES - 6 - 4;
    // The loop ends on the entry count, not on an address. Page 0 yields 39 registers, pages 1 to
    // 4 yield 62 each and page 5 yields 58, so the last 45 come from page 6 and the body ends at
    // 0x062E. Reserving another register in this range moves that end up by one.
    for (uint32_t reg = 0x0018; n < 6 + body; ++reg) {
        // Only offsets 0x02 to 0x3F of a page are used, so the scan passes over the rest of the
        // page and carries on at offset 0x02 of the next.
        const uint32_t low = reg & 0xFF;
        if (low < 0x02 || low > 0x3F || genlock_reserved(reg))
            continue;
        // The address sequence does not depend on frac, only the values do. Both free-run lists
        // therefore line up entry by entry.
        uint8_t v = placeholder(reg, 0);
        if (frac && is_frac_reg(reg))
            v = placeholder(reg, 1);
        a.e[n++] = {reg, v};
    }
    for (uint32_t reg : GENLOCK_TAIL)
        a.e[n++] = {reg, placeholder(reg, 0)};
    return a;
}

// A reference list: the free-run list of the reference's rate family plus
// the reference input registers, in address order.
constexpr genlock_array<GENLOCK_REF_ENTRIES> build_reference(uint32_t gmode, bool frac)
{
    const genlock_array<GENLOCK_FREERUN_ENTRIES> base = build_freerun(frac);
    genlock_array<GENLOCK_REF_ENTRIES> a{};
    uint32_t n = 0;
    bool inserted = false;
    for (const genlock_reg& r : base.e) {
        // The base list skips 0x053A to 0x053C, so the first register above 0x053A is 0x053D. The
        // three input registers land just before it, at indexes 348 to 350, and the remaining
        // entries shift up by three. Without the flag they would be inserted again before each
        // later entry and overrun the array.
        if (!inserted && r.reg > GENLOCK_REF_REGS[0]) {
            // Salts start at 2, as 0 and 1 belong to the free-run values. Each gmode from 0 to 14
            // thus gets its own bytes in these registers.
            for (uint32_t reg : GENLOCK_REF_REGS)
                a.e[n++] = {reg, placeholder(reg, 2 + gmode)};
            inserted = true;
        }
        a.e[n++] = r;
    }
    return a;
}

constexpr auto freerun_data = build_freerun(false);
constexpr auto freerun_frac_data = build_freerun(true);
// References at a 1/1.001 rate build on the fractional free-run list.
constexpr auto ref_480i59 = build_reference(0, true);
// The first argument must equal the slot the list takes in genlock_pll_tables; the two are kept in
// step by hand.
constexpr auto ref_480p59 = build_reference(1, true);
constexpr auto ref_576i50 = build_reference(2, false);
constexpr auto ref_576p50 = build_reference(3, false);
constexpr auto ref_1080p30 = build_reference(4, false);
constexpr auto ref_1080p25 = build_reference(5, false);
constexpr auto ref_1080p24 = build_reference(6, false);
constexpr auto ref_1080p23 = build_reference(7, true);
constexpr auto ref_1080p29 = build_reference(8, true);
constexpr auto ref_1080p50 = build_reference(9, false);
constexpr auto ref_1080p60 = build_reference(10, false);
constexpr auto ref_1080i60 = build_reference(11, false);
constexpr auto ref_1080i50 = build_reference(12, false);
constexpr auto ref_1080i59 = build_reference(13, true);
constexpr auto ref_1080p59 = build_reference(14, true);

// The preamble sets 0x0540 to 1 and the postamble returns it to 0, and both write 0x0B24 and
// 0x0B25 with different values, so they belong together. Their entries are deliberately outside
// the address-order check: the order given is the write order.
constexpr genlock_reg preamble_data[3] = {{0x0B24, 0xC0}, {0x0B25, 0x00}, {0x0540, 0x01}};
constexpr genlock_reg postamble_data[5] = {
    {0x0514, 0x01}, {0x001C, 0x01}, {0x0540, 0x00}, {0x0B24, 0xC3}, {0x0B25, 0x02}};

// The comparison is strict, so a duplicate register fails as well as a misplaced one.
constexpr bool genlock_sorted(const genlock_reg* e, uint32_t n)
{
    for (uint32_t i = 1; i < n; ++i)
        if (e[i].reg <= e[i - 1].reg)
            return false;
    return true;
}
static_assert(genlock_sorted(freerun_data.e, GENLOCK_FREERUN_ENTRIES), "free-run list in address order");
// One reference list is enough to check, because neither gmode nor frac affects the addresses,
// only the values.
static_assert(genlock_sorted(ref_1080p59.e, GENLOCK_REF_ENTRIES), "reference list in address order");
// Index 395 is the last body entry, just before the four tail entries at 396 to 399.
static_assert(freerun_data.e[GENLOCK_FREERUN_ENTRIES - 5].reg < 0x0B48, "body ends before the tail");

// ---- clock generator ----

struct video_map {
    video_pll_reg e[VIDEO_PLL_ENTRIES];
};

// Register 255 is left out of this count because it selects the page. The map adds up as 255 + 1 +
// 92 + 1 = 349 entries.
constexpr uint32_t PAGE0_ENTRIES = 255;   // registers 0..254
constexpr uint32_t PAGE1_ENTRIES = 92;    // page-1 registers 0..91

// Registers the programming sequence drives itself, status and read-only
// registers: the maps leave them alone.
constexpr bool video_skipped(uint32_t reg)
{
    return reg <= 5 || reg == 218 || reg == 230 || (reg >= 235 && reg <= 237) || reg == 241 ||
           reg >= 246;
}

// Partial masks turn the entry into a read-modify-write that keeps the other bits: 0x3F preserves
// bits 7 and 6, for example. A skipped register still occupies an entry, so on page 0 the index
// equals the register number.
constexpr uint8_t video_mask(uint32_t reg)
{
    if (video_skipped(reg))
        return 0x00;
    switch (reg) {
    case 6: return 0x1D;
    case 27: return 0x80;
    case 28: case 29: case 30: case 31: return 0x3F;
    case 47: return 0xFC;   // low bits take the calibration copy
    case 49: return 0x7F;   // bit 7 belongs to the sequence
    default: return 0xFF;
    }
}

// Output frequencies in kHz: their multisynth settings live in 86..93.
constexpr uint32_t VIDEO_KHZ[6] = {148500, 150528, 149760, 148262, 150796, 151320};
// These do not overlap VIDEO_FRAC_REGS, so the fractional variant of a map keeps the same
// frequency bytes.
constexpr uint32_t VIDEO_FREQ_REGS[8] = {86, 87, 88, 89, 90, 91, 92, 93};
constexpr uint32_t VIDEO_FRAC_REGS[6] = {48, 75, 77, 78, 81, 82};

// Linear search; n must not exceed the length of the set.
constexpr bool in(const uint32_t* set, uint32_t n, uint32_t reg)
{
    for (uint32_t i = 0; i < n; ++i)
        if (set[i] == reg)
            return true;
    return false;
}

constexpr video_map build_video(uint32_t freq, bool frac)
{
    video_map m{};
    uint32_t n = 0;
    for (uint32_t reg = 0; reg < PAGE0_ENTRIES; ++reg) {
        uint8_t v = placeholder(reg, 7);
        // Spreads the kHz figure over the registers a byte at a time, repeating every three. For
        // 148500 (0x24414), register 86 takes 0x14 + 86 = 0x6A, 87 takes the low byte of 0x244 +
        // 87 = 0x9B, and 89 starts again from 0x14.
        if (in(VIDEO_FREQ_REGS, 8, reg))
            v = static_cast<uint8_t>((VIDEO_KHZ[freq] >> ((reg - 86) % 3 * 8)) + reg);
        if (frac && in(VIDEO_FRAC_REGS, 6, reg))
            v = placeholder(reg, 9);
        m.e[n++] = {static_cast<uint8_t>(reg), v, video_mask(reg)};
    }
    // Switches to page 1. The mask is given directly because video_mask(255) would return 0 and
    // the switch would be skipped, sending the following entries to page 0.
    m.e[n++] = {255, 1, 0xFF};
    // These numbers repeat those of page 0 but mean other registers, so the page-0 masks are not
    // applied and each entry is a full write.
    for (uint32_t reg = 0; reg < PAGE1_ENTRIES; ++reg)
        m.e[n++] = {static_cast<uint8_t>(reg), placeholder(reg + 256, 7), 0xFF};
    // Returns to page 0, so the next map applied starts on the page its first entries expect.
    m.e[n++] = {255, 0, 0xFF};
    return m;
}

constexpr video_map map_148_5 = build_video(0, false);
constexpr video_map map_150_528 = build_video(1, false);
constexpr video_map map_149_76 = build_video(2, false);
constexpr video_map map_148_2624 = build_video(3, false);
constexpr video_map map_150_796 = build_video(4, false);
constexpr video_map map_151_320 = build_video(5, false);
constexpr video_map map_148_5_frac = build_video(0, true);
constexpr video_map map_150_528_frac = build_video(1, true);
constexpr video_map map_149_76_frac = build_video(2, true);
constexpr video_map map_148_2624_frac = build_video(3, true);
constexpr video_map map_150_796_frac = build_video(4, true);
constexpr video_map map_151_320_frac = build_video(5, true);

static_assert(map_148_5.e[VIDEO_PLL_ENTRIES - 1].reg == 255 && map_148_5.e[VIDEO_PLL_ENTRIES - 1].value == 0 &&
                  map_148_5.e[VIDEO_PLL_ENTRIES - 1].mask == 0xFF,
              "maps end on page 0");

// Map of each sensor frame-rate index: 0 148.5, 1 150.528, 2 149.76,
// 3 148.2624, 4 150.796, 5 151.32 MHz.
constexpr uint8_t FPS_MAP[VIDEO_PLL_FPS_INDEXES] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0,   // 24 25 30 48 50 60 72 75 90
    1,                           // 96
    0, 0, 0, 0, 0,               // 100 120 125 144 150
    1, 1,                        // 168 175
    0,                           // 180
    1,                           // 192
    0,                           // 200
    1,                           // 210
    0, 0, 0, 0, 0,               // 216 225 240 250 270
    2, 2,                        // 288 300
    1, 1,                        // 336 350
    0,                           // 360
    2,                           // 384
    0,                           // 400
    1,                           // 420
    3,                           // 432
    0,                           // 450
    4,                           // 480
    5,                           // 500
};

} // namespace

// The references bind to constant data with static storage, so nothing is built at startup. They
// keep the array length in the type, unlike the pointer tables below.
const genlock_reg (&genlock_freerun)[GENLOCK_FREERUN_ENTRIES] = freerun_data.e;
const genlock_reg (&genlock_freerun_frac)[GENLOCK_FREERUN_ENTRIES] = freerun_frac_data.e;
const genlock_reg (&genlock_480i59)[GENLOCK_REF_ENTRIES] = ref_480i59.e;
const genlock_reg (&genlock_480p59)[GENLOCK_REF_ENTRIES] = ref_480p59.e;
const genlock_reg (&genlock_576i50)[GENLOCK_REF_ENTRIES] = ref_576i50.e;
const genlock_reg (&genlock_576p50)[GENLOCK_REF_ENTRIES] = ref_576p50.e;
const genlock_reg (&genlock_1080p30)[GENLOCK_REF_ENTRIES] = ref_1080p30.e;
const genlock_reg (&genlock_1080p25)[GENLOCK_REF_ENTRIES] = ref_1080p25.e;
const genlock_reg (&genlock_1080p24)[GENLOCK_REF_ENTRIES] = ref_1080p24.e;
const genlock_reg (&genlock_1080p23)[GENLOCK_REF_ENTRIES] = ref_1080p23.e;
const genlock_reg (&genlock_1080p29)[GENLOCK_REF_ENTRIES] = ref_1080p29.e;
const genlock_reg (&genlock_1080p50)[GENLOCK_REF_ENTRIES] = ref_1080p50.e;
const genlock_reg (&genlock_1080p60)[GENLOCK_REF_ENTRIES] = ref_1080p60.e;
const genlock_reg (&genlock_1080i60)[GENLOCK_REF_ENTRIES] = ref_1080i60.e;
const genlock_reg (&genlock_1080i50)[GENLOCK_REF_ENTRIES] = ref_1080i50.e;
const genlock_reg (&genlock_1080i59)[GENLOCK_REF_ENTRIES] = ref_1080i59.e;
const genlock_reg (&genlock_1080p59)[GENLOCK_REF_ENTRIES] = ref_1080p59.e;

// Indexed by gmode without a bounds check, so callers must stay below GENLOCK_GMODES and take the
// length from GENLOCK_REF_ENTRIES. The extern declaration in the header is what gives this const
// array external linkage.
const genlock_reg* const genlock_pll_tables[GENLOCK_GMODES] = {
    ref_480i59.e,  ref_480p59.e,  ref_576i50.e,  ref_576p50.e,  ref_1080p30.e,
    ref_1080p25.e, ref_1080p24.e, ref_1080p23.e, ref_1080p29.e, ref_1080p50.e,
    ref_1080p60.e, ref_1080i60.e, ref_1080i50.e, ref_1080i59.e, ref_1080p59.e,
};

const genlock_reg (&genlock_preamble)[3] = preamble_data;
const genlock_reg (&genlock_postamble)[5] = postamble_data;

const video_pll_reg (&video_148_5)[VIDEO_PLL_ENTRIES] = map_148_5.e;
const video_pll_reg (&video_150_528)[VIDEO_PLL_ENTRIES] = map_150_528.e;
const video_pll_reg (&video_149_76)[VIDEO_PLL_ENTRIES] = map_149_76.e;
const video_pll_reg (&video_148_2624)[VIDEO_PLL_ENTRIES] = map_148_2624.e;
const video_pll_reg (&video_150_796)[VIDEO_PLL_ENTRIES] = map_150_796.e;
const video_pll_reg (&video_151_320)[VIDEO_PLL_ENTRIES] = map_151_320.e;
const video_pll_reg (&video_148_5_frac)[VIDEO_PLL_ENTRIES] = map_148_5_frac.e;
const video_pll_reg (&video_150_528_frac)[VIDEO_PLL_ENTRIES] = map_150_528_frac.e;
const video_pll_reg (&video_149_76_frac)[VIDEO_PLL_ENTRIES] = map_149_76_frac.e;
const video_pll_reg (&video_148_2624_frac)[VIDEO_PLL_ENTRIES] = map_148_2624_frac.e;
const video_pll_reg (&video_150_796_frac)[VIDEO_PLL_ENTRIES] = map_150_796_frac.e;
const video_pll_reg (&video_151_320_frac)[VIDEO_PLL_ENTRIES] = map_151_320_frac.e;

namespace {
// The order must follow VIDEO_KHZ, as FPS_MAP values index both this array and FRAC_MAPS.
constexpr const video_pll_reg* BASE_MAPS[6] = {map_148_5.e,    map_150_528.e, map_149_76.e,
                                               map_148_2624.e, map_150_796.e, map_151_320.e};
constexpr const video_pll_reg* FRAC_MAPS[6] = {map_148_5_frac.e,    map_150_528_frac.e, map_149_76_frac.e,
                                               map_148_2624_frac.e, map_150_796_frac.e, map_151_320_frac.e};
} // namespace

// Slot i takes maps[FPS_MAP[i]]: slot 9 (96 fps) gets map 1, 150.528 MHz. If VIDEO_PLL_FPS_INDEXES
// grows, extend this list too, or the added slots become null pointers without a compile error.
#define VID_MAPS(maps)                                                                          \
    {maps[FPS_MAP[0]],  maps[FPS_MAP[1]],  maps[FPS_MAP[2]],  maps[FPS_MAP[3]],  maps[FPS_MAP[4]],  \
     maps[FPS_MAP[5]],  maps[FPS_MAP[6]],  maps[FPS_MAP[7]],  maps[FPS_MAP[8]],  maps[FPS_MAP[9]],  \
     maps[FPS_MAP[10]], maps[FPS_MAP[11]], maps[FPS_MAP[12]], maps[FPS_MAP[13]], maps[FPS_MAP[14]], \
     maps[FPS_MAP[15]], maps[FPS_MAP[16]], maps[FPS_MAP[17]], maps[FPS_MAP[18]], maps[FPS_MAP[19]], \
     maps[FPS_MAP[20]], maps[FPS_MAP[21]], maps[FPS_MAP[22]], maps[FPS_MAP[23]], maps[FPS_MAP[24]], \
     maps[FPS_MAP[25]], maps[FPS_MAP[26]], maps[FPS_MAP[27]], maps[FPS_MAP[28]], maps[FPS_MAP[29]], \
     maps[FPS_MAP[30]], maps[FPS_MAP[31]], maps[FPS_MAP[32]], maps[FPS_MAP[33]], maps[FPS_MAP[34]], \
     maps[FPS_MAP[35]], maps[FPS_MAP[36]], maps[FPS_MAP[37]]}

// Both tables go through the same FPS_MAP, so one index gives the plain and the fractional map of
// the same frequency.
const video_pll_reg* const video_pll_tables[VIDEO_PLL_FPS_INDEXES] = VID_MAPS(BASE_MAPS);
const video_pll_reg* const video_pll_tables_frac[VIDEO_PLL_FPS_INDEXES] = VID_MAPS(FRAC_MAPS);
