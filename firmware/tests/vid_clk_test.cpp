// The video clock device on the clock-chip models: what each chip was sent
// and when, the genlock status of every outcome, the reference detector and
// the output blocks' sync and termination registers.
#include <algorithm>
#include <set>

#include "board_fixture.h"
#include "base/errors.h"
#include "board/vid_clk.h"
#include "host/clock_models.h"
#include "video/video_modes.h"

namespace {

// Expected to read 4 after a request made with an interlaced reference (gmode 2 or 12 in the
// outcome table), even when that reference is then refused as not fitting, and 0 for a progressive
// one or none.
constexpr uint32_t REF_INTERLACED = 0x804e00f4u;
constexpr uint32_t LIVE = 0x80540000u;
constexpr uint32_t MONITOR = 0x80600000u;

// Slot 14: the link's watchdog, with the virtual time of every ping.
struct watchdog_fake {
    fake_device dev;
    std::vector<uint64_t> pings;
    watchdog_fake()
    {
        // The callback captures this, so the object must stay where it was built; a copy would go
        // on recording into the original's pings.
        dev.on_ioctl = [this](uint32_t code, void*, uint32_t) {
            if (code == SYS_IOCTL_WATCHDOG)
                pings.push_back(host_clock_ticks());
            return 0;
        };
    }
    // Longest time Linux went without a ping, from start to now.
    uint64_t longest_gap_ms(uint64_t start) const
    {
        // The stretches before the first ping and after the last one count too, so with no ping at
        // all the result is the whole time. With start at 0, pings at 2000 and 3000 ms and now at
        // 7000 ms, the gaps are 2000, 1000 and 4000, and 4000 is returned. Pings must not be older
        // than start, or the unsigned subtraction wraps to a huge gap.
        uint64_t last = start, gap = 0;
        for (uint64_t t : pings) {
            gap = std::max(gap, t - last);
            last = t;
        }
        gap = std::max(gap, host_clock_ticks() - last);
        return gap / TICKS_PER_MS;
    }
};

struct written {
    uint32_t reg;
    uint8_t value;
    bool operator==(const written& o) const { return reg == o.reg && value == o.value; }
};

// The genlock PLL's writes as 16-bit registers, page writes left out.
std::vector<written> genlock_writes()
{
    // Page and register are joined as in the tables: page 0x05, register 0x40 becomes 0x0540.
    // Register 0x01 is the page select whatever the page, so it is dropped along with the reads,
    // and the result can be compared directly with the register lists.
    std::vector<written> out;
    for (const clock_access& a : genlock_pll_model_log())
        if (a.write && a.reg != 0x01)
            out.push_back({static_cast<uint32_t>(a.page) << 8 | a.reg, a.value});
    return out;
}

// Builds the full write sequence the PLL should see: preamble, the given list, postamble. Vector
// comparison makes order, values and length all count. The pointer carries no length, so count has
// to be the one that belongs to the list: GENLOCK_FREERUN_ENTRIES or GENLOCK_REF_ENTRIES.
std::vector<written> expected_programming(const genlock_reg* list, uint32_t count)
{
    std::vector<written> out;
    for (const genlock_reg& r : genlock_preamble)
        out.push_back({r.reg, r.value});
    for (uint32_t i = 0; i < count; ++i)
        out.push_back({list[i].reg, list[i].value});
    for (const genlock_reg& r : genlock_postamble)
        out.push_back({r.reg, r.value});
    return out;
}

class VidClkTest : public BoardTest {
protected:
    // The device inside is registered by address in SetUp. As a fixture member it is still alive
    // when TearDown runs.
    watchdog_fake wd;

    void SetUp() override
    {
        BoardTest::SetUp();
        // SetUp is also called by hand inside a test loop, so pings of the previous case have to
        // go before the next gap measurement.
        wd.pings.clear();
        // Revision 1 has the sync register at 0x140 and the termination register at 0x144 of an
        // output block; revision 2 has them the other way round. Tests that use fixed offsets rely
        // on this default.
        set_revision_hw(1);
        ASSERT_EQ(xil_i2c_ps_init(0, 400000), 0);
        ASSERT_EQ(init_cpu_device(), 0);
        ASSERT_EQ(init_fpga_device(), 0);
        ASSERT_EQ(sys_access_register_device(SYS_DEV_RPROC, &wd.dev.dev), 0);
        // Both chip models have to be attached before the device is initialised, because init
        // records whether the genlock PLL is present.
        genlock_pll_model_attach();
        video_pll_model_attach();
        ASSERT_EQ(init_vid_clk_device(), 0);
        // Whatever initialisation sent to the PLL is dropped here, so the logs a test compares
        // start with its own request.
        genlock_pll_model_clear_log();
        fpga_model_log(true);
    }

    // Returns the outcome of the request: 0 to 7 is a genlock status, a negative value an error
    // such as -22 for bad arguments or -FW_EFAULT for a refused transfer. A test that expects a
    // positive status therefore does not expect a failed call.
    static int set(uint8_t fps, uint8_t vmode, uint8_t setting)
    {
        return sys_access_set_vid_clk(fps, vmode, setting);
    }

    static std::vector<fpga_access> fpga_writes_in(uint32_t base, uint32_t span)
    {
        std::vector<fpga_access> out;
        for (const fpga_access& a : fpga_model_accesses())
            if (a.write && a.address >= base && a.address < base + span)
                out.push_back(a);
        return out;
    }
};

// ---- tables ----

TEST(VidClkTables, GenlockListsHaveTheirCountsFixedEntriesAndDifferOnlyInTheirRegisters)
{
    const genlock_reg* lists[] = {genlock_freerun, genlock_freerun_frac};
    // The first six entries are checked by register and value, the last four by register alone.
    const uint32_t head[6][2] = {{0x0006, 0}, {0x0007, 0}, {0x0008, 0}, {0x000B, 0x68}, {0x0016, 2}, {0x0017, 0xDC}};
    const uint32_t tail[4] = {0x0B48, 0x0B4A, 0x0B57, 0x0B58};
    auto check_ends = [&](const genlock_reg* l, uint32_t n) {
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(l[i].reg, head[i][0]);
            EXPECT_EQ(l[i].value, head[i][1]);
        }
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(l[n - 4 + i].reg, tail[i]);
    };
    for (const genlock_reg* l : lists)
        check_ends(l, GENLOCK_FREERUN_ENTRIES);
    // Checked in both directions: these five registers must differ between the two lists and no
    // other may, so a stray edit to one list shows up as well as a missing one.
    const std::set<uint32_t> frac_regs = {0x0238, 0x0239, 0x023E, 0x0305, 0x0306};
    for (uint32_t i = 0; i < GENLOCK_FREERUN_ENTRIES; ++i) {
        ASSERT_EQ(genlock_freerun[i].reg, genlock_freerun_frac[i].reg);
        const bool differs = genlock_freerun[i].value != genlock_freerun_frac[i].value;
        EXPECT_EQ(differs, frac_regs.count(genlock_freerun[i].reg) == 1) << std::hex << genlock_freerun[i].reg;
    }
    const std::set<uint32_t> ref_regs = {0x053A, 0x053B, 0x053C};
    for (uint32_t g = 0; g < GENLOCK_GMODES; ++g) {
        const genlock_reg* l = genlock_pll_tables[g];
        // Reference lists are longer than the free-run lists by the three registers of ref_regs.
        // Taking those out must leave the free-run list entry for entry, in the same order, with
        // the fractional variant as the base for a fractional gmode.
        check_ends(l, GENLOCK_REF_ENTRIES);
        // The same registers as its free-run list, plus the reference input.
        std::vector<written> rest;
        uint32_t extra = 0;
        for (uint32_t i = 0; i < GENLOCK_REF_ENTRIES; ++i) {
            if (ref_regs.count(l[i].reg))
                ++extra;
            else
                rest.push_back({l[i].reg, l[i].value});
        }
        EXPECT_EQ(extra, 3u) << g;
        const genlock_reg* base = gmode_is_fractional(g) == 1 ? genlock_freerun_frac : genlock_freerun;
        ASSERT_EQ(rest.size(), GENLOCK_FREERUN_ENTRIES);
        for (uint32_t i = 0; i < GENLOCK_FREERUN_ENTRIES; ++i)
            EXPECT_TRUE(rest[i] == (written{base[i].reg, base[i].value})) << g << " " << i;
    }
    // The loop above ignores the reference registers' values, so it cannot tell two gmodes with
    // the same base list apart. These three checks pin the table's index to the gmode by name.
    EXPECT_EQ(genlock_pll_tables[12], genlock_1080i50);
    EXPECT_EQ(genlock_pll_tables[0], genlock_480i59);
    EXPECT_EQ(genlock_pll_tables[14], genlock_1080p59);
}

TEST(VidClkTables, ClockMapsHaveTheirStructureAndTheFrameRatesTheirMaps)
{
    // Both arrays share one index, so base[m] and frac[m] are the plain and fractional variants of
    // the same map. The rows further down refer to maps by this index.
    const video_pll_reg* base[6] = {video_148_5, video_150_528, video_149_76, video_148_2624, video_150_796, video_151_320};
    const video_pll_reg* frac[6] = {video_148_5_frac,    video_150_528_frac, video_149_76_frac,
                                    video_148_2624_frac, video_150_796_frac, video_151_320_frac};
    std::set<uint8_t> masks;
    for (int m = 0; m < 6; ++m) {
        for (const video_pll_reg* map : {base[m], frac[m]}) {
            // Register 255 is the page select. Each map ends by writing 0 there, which leaves the
            // chip on page 0 for whoever accesses it next.
            const video_pll_reg& last = map[VIDEO_PLL_ENTRIES - 1];
            EXPECT_EQ(last.reg, 255);
            EXPECT_EQ(last.value, 0);
            EXPECT_EQ(last.mask, 0xFF);
            // Page 0 in order, page select 1, page 1 in order.
            int page_switch = -1;
            for (uint32_t i = 0; i + 1 < VIDEO_PLL_ENTRIES; ++i) {
                // Exactly one page select is allowed before the last entry, and it must choose
                // page 1. A second one fails the -1 check, and a map with none leaves page_switch
                // at -1 and fails after the loop.
                if (map[i].reg == 255) {
                    EXPECT_EQ(page_switch, -1);
                    EXPECT_EQ(map[i].value, 1);
                    EXPECT_EQ(map[i].mask, 0xFF);
                    page_switch = static_cast<int>(i);
                } else if (i > 0 && map[i - 1].reg != 255) {
                    // Registers must rise strictly, which also rules out duplicates. The entry
                    // right after the page select is exempt, since numbering starts over on page
                    // 1.
                    EXPECT_GT(map[i].reg, map[i - 1].reg);
                }
                // Partial masks are folded into 0x01, so the set ends up with three kinds: 0x00,
                // 0xFF and anything between. A mask of 0x3C, for example, is stored as 0x01.
                masks.insert(map[i].mask == 0 || map[i].mask == 0xFF ? map[i].mask : 0x01);
            }
            EXPECT_GT(page_switch, 0);
        }
        for (uint32_t i = 0; i < VIDEO_PLL_ENTRIES; ++i) {
            const uint8_t reg = base[m][i].reg;
            // The position in the map tells the pages apart, as the register number alone does not
            // say which page an entry belongs to.
            const bool page0 = i < 255;
            const bool fr = base[m][i].value != frac[m][i].value;
            // The fractional variant must differ in exactly these six page 0 registers, checked
            // both ways.
            EXPECT_EQ(fr, page0 && (reg == 48 || reg == 75 || reg == 77 || reg == 78 || reg == 81 || reg == 82))
                << m << " " << int(reg);
            const bool freq = base[m][i].value != base[0][i].value;
            // Against map 0, another map may differ only in registers 86 to 93 of page 0. This is
            // one-way: a difference inside that range is allowed but not required.
            if (m != 0 && (!page0 || reg < 86 || reg > 93)) {
                EXPECT_FALSE(freq) << m << " " << int(reg);
            }
        }
    }
    EXPECT_EQ(masks, (std::set<uint8_t>{0x00, 0x01, 0xFF})) << "all three mask kinds";

    // The map of each frame rate.
    struct row { uint16_t rate; int map; };
    // The rows stand in fps index order, so a row's position is the index used in requests: index
    // 4 is 50 fps on map 0, and index 37, the last, is 500 fps on map 5. Inserting a rate shifts
    // the indexes after it.
    const row rows[] = {{24, 0}, {25, 0}, {30, 0}, {48, 0}, {50, 0}, {60, 0}, {72, 0}, {75, 0}, {90, 0},
                        {96, 1}, {100, 0}, {120, 0}, {125, 0}, {144, 0}, {150, 0}, {168, 1}, {175, 1},
                        {180, 0}, {192, 1}, {200, 0}, {210, 1}, {216, 0}, {225, 0}, {240, 0}, {250, 0},
                        {270, 0}, {288, 2}, {300, 2}, {336, 1}, {350, 1}, {360, 0}, {384, 2}, {400, 0},
                        {420, 1}, {432, 3}, {450, 0}, {480, 4}, {500, 5}};
    for (uint32_t i = 0; i < VIDEO_PLL_FPS_INDEXES; ++i) {
        uint16_t rate = 0;
        ASSERT_EQ(get_framerate_from_fps(i, &rate), 0);
        EXPECT_EQ(rate, rows[i].rate);
        EXPECT_EQ(video_pll_tables[i], base[rows[i].map]) << rate;
        EXPECT_EQ(video_pll_tables_frac[i], frac[rows[i].map]) << rate;
    }
}

// ---- detection and combinations ----

TEST(VidClkDetect, EveryDetectorWordDecodesAsTheReferenceTableSays)
{
    struct row { uint8_t line; int frac; int dbl; int vmode; int gmode; };   // -1: either
    // Video mode 100 stands with the two SD references, gmodes 0 and 2. It lies outside the output
    // modes 3 to 13, so such a reference never equals the output's own mode.
    const row known[] = {{5, 1, -1, 100, 0}, {6, 0, -1, 100, 2},  {11, 0, -1, 10, 11}, {11, 1, -1, 12, 13},
                         {12, 0, -1, 11, 12}, {13, 0, 0, 3, 4},   {13, 1, 0, 7, 8},    {13, 0, 1, 9, 10},
                         {13, 1, 1, 13, 14},  {14, 0, 0, 4, 5},   {14, 0, 1, 8, 9},    {15, 0, 0, 5, 6},
                         {15, 1, 0, 6, 7}};
    // This test has no fixture, so it resets the models and the board layer itself, before and
    // after, to keep its state out of other tests.
    board_models_reset();
    board_layer_reset();
    ASSERT_EQ(init_fpga_device(), 0);
    for (uint32_t line = 0; line < 16; ++line)
        for (uint32_t frac = 0; frac < 2; ++frac)
            for (uint32_t rate = 0; rate < 4; ++rate) {
                const uint32_t word = 1u | line << 8 | frac << 4 | rate << 1;
                const bool dbl = rate == 2;
                int vm = -1, gm = -1;
                for (const row& r : known)
                    if (r.line == line && r.frac == int(frac) && (r.dbl < 0 || r.dbl == int(dbl))) {
                        vm = r.vmode;
                        gm = r.gmode;
                    }
                genlock_ref_model_set_word(word);
                // 0xEE is no valid result, so an output that was left unwritten fails the
                // comparison on success.
                uint8_t v = 0xEE, g = 0xEE;
                const int rc = vid_clk_get_detected_vmode_gmode(&v, &g);
                SCOPED_TRACE(testing::Message() << std::hex << word);
                if (gm < 0) {
                    EXPECT_EQ(rc, 3);
                } else {
                    EXPECT_EQ(rc, 0);
                    EXPECT_EQ(v, vm);
                    EXPECT_EQ(g, gm);
                }
                // With the present bit cleared the answer must be 2 for every word, also for those
                // that gave 3 above, so presence outranks the decoding.
                genlock_ref_model_set_word(word & ~1u);
                EXPECT_EQ(vid_clk_get_detected_vmode_gmode(&v, &g), 2) << "not present";
            }
    board_models_reset();
    board_layer_reset();
}

TEST(VidClkDetect, CombinationTable)
{
    // Each pair lists gmodes and the video modes that any of them fits: gmode 12 goes with video
    // modes 8 and 11. Combinations not listed must be refused.
    const std::vector<std::pair<std::vector<int>, std::vector<int>>> fits = {
        {{0, 1, 13, 14}, {12, 13}}, {{2, 3, 9, 12}, {8, 11}}, {{4}, {3}},  {{5}, {4}},
        {{6}, {5}},                 {{7}, {6}},               {{8}, {7}}, {{10, 11}, {9, 10}}};
    for (int g = 0; g <= 16; ++g)
        for (int v = 0; v <= 15; ++v) {
            // Gmodes 15 and 16 are past the table and give 3 whatever the video mode. A known
            // gmode with a video mode that does not fit gives 4, and that includes video modes
            // outside 3 to 13.
            int expect = g > 14 ? 3 : 4;
            for (const auto& f : fits)
                if (std::count(f.first.begin(), f.first.end(), g) && std::count(f.second.begin(), f.second.end(), v))
                    expect = 0;
            EXPECT_EQ(vid_clk_check_vmode_gmode_combination(static_cast<uint8_t>(v), static_cast<uint8_t>(g)), expect)
                << g << " " << v;
        }
}

// ---- set request ----

TEST_F(VidClkTest, FreeRunProgramsBothChipsInOrderWithTheirWaits)
{
    const uint64_t start = host_clock_ticks();
    ASSERT_EQ(set(4, 8, 0), 0);   // 50 fps, 1080p50

    EXPECT_EQ(genlock_writes(), expected_programming(genlock_freerun, GENLOCK_FREERUN_ENTRIES));
    // 300 ms after the preamble before the list.
    const auto& log = genlock_pll_model_log();
    // The preamble's end is found by its write of 0x01 to register 0x0540, the list's start by the
    // next write that is not a page select. If the marker were missing, both would stay 0 and the
    // 300 ms check would fail. The upper bound of 301 ms catches a wait that is made twice.
    uint64_t preamble_end = 0, list_start = 0;
    for (size_t i = 0; i < log.size(); ++i)
        if (log[i].write && log[i].page == 0x05 && log[i].reg == 0x40 && log[i].value == 0x01) {
            preamble_end = log[i].ticks;
            for (size_t j = i + 1; j < log.size(); ++j)
                if (log[j].write && log[j].reg != 0x01) {
                    list_start = log[j].ticks;
                    break;
                }
            break;
        }
    EXPECT_GE(list_start - preamble_end, 300 * TICKS_PER_MS);
    EXPECT_LT(list_start - preamble_end, 301 * TICKS_PER_MS);

    // The clock generator ends as the map over its power-on file says, with
    // the sequence's own registers on top.
    uint8_t want[2][256];
    // The expected register file starts from the chip's power-on contents, since masked writes
    // must keep the bits they do not cover.
    for (int p = 0; p < 2; ++p)
        for (int r = 0; r < 256; ++r)
            want[p][r] = video_pll_model_initial(static_cast<uint8_t>(p), static_cast<uint8_t>(r));
    int page = 0;
    // Replays the map as the driver should. Mask 0 means the entry is not written, register 255
    // switches the page and is visible from both, and the rest merge under their mask. With an old
    // value of 0xA5, value 0x0F and mask 0x3C, 0x81 is kept and 0x0C added, giving 0x8D.
    for (const video_pll_reg& e : video_148_5) {
        if (e.mask == 0)
            continue;
        if (e.reg == 255) {
            page = e.value;
            want[0][255] = want[1][255] = e.value;
            continue;
        }
        want[page][e.reg] = static_cast<uint8_t>((want[page][e.reg] & ~e.mask) | (e.value & e.mask));
    }
    want[0][230] = 0x00;
    want[0][241] = 0x65;
    want[0][246] = 0x02;
    // Registers 235 to 237 are carried over into 45 to 47. Of the last one only the low two bits
    // are taken, and the upper six keep what the map put there. These lines must follow the
    // replay, or the map would overwrite them in the expectation.
    want[0][45] = video_pll_model_initial(0, 235);
    want[0][46] = video_pll_model_initial(0, 236);
    want[0][47] = static_cast<uint8_t>((want[0][47] & 0xFC) | (video_pll_model_initial(0, 237) & 0x03));
    want[0][49] |= 0x80;
    // The page select, 255, is outside the loop, and register 218 of page 0 is left out of the
    // comparison.
    for (int p = 0; p < 2; ++p)
        for (int r = 0; r < 255; ++r)
            if (!(p == 0 && r == 218)) {
                EXPECT_EQ(video_pll_model_reg(static_cast<uint8_t>(p), static_cast<uint8_t>(r)), want[p][r])
                    << p << ":" << r;
            }

    // 100 us after every clock-generator access; 24 ms after the soft reset.
    const auto& vlog = video_pll_model_log();
    // Without a minimum length the timing loops below could pass on an empty or cut-off log.
    ASSERT_GT(vlog.size(), 300u);
    for (size_t i = 1; i < vlog.size(); ++i)
        ASSERT_GE(vlog[i].ticks - vlog[i - 1].ticks, 100 * TICKS_PER_MS / 1000) << i;
    for (size_t i = 0; i + 1 < vlog.size(); ++i)
        if (vlog[i].write && vlog[i].reg == 246) {
            EXPECT_GE(vlog[i + 1].ticks - vlog[i].ticks, 24 * TICKS_PER_MS);
        }
    EXPECT_EQ(fpga_model_peek(REF_INTERLACED), 0u);
    EXPECT_EQ(genlock_pll_model_programmings(), 1u);
    EXPECT_EQ(video_pll_model_programmings(), 1u);
    EXPECT_LT(wd.longest_gap_ms(start), 5000u);
}

TEST_F(VidClkTest, FractionalModesUseTheFractionalListAndMap)
{
    ASSERT_EQ(set(2, 7, 0), 0);   // 30 fps, 1080p29.97
    EXPECT_EQ(genlock_writes(), expected_programming(genlock_freerun_frac, GENLOCK_FREERUN_ENTRIES));
    // Register 48 is one of the six that differ between the plain and fractional maps, so this
    // value tells which one was sent. Register 86 below lies in the range where the maps of
    // different rates may differ.
    EXPECT_EQ(video_pll_model_reg(0, 48), video_148_5_frac[48].value);
    ASSERT_EQ(set(37, 13, 0), 0);   // 500 fps
    EXPECT_EQ(video_pll_model_reg(0, 86), video_151_320_frac[86].value);
}

// One scripted run: how the reference and both chip models behave, the request made, and what must
// come back. Times are in milliseconds and are turned into ticks before they reach the models.
struct outcome_case {
    const char* name;
    int ref;              // gmode of the reference, -1 none, -2 an unsupported word
    uint8_t vmode;
    uint8_t setting;
    uint64_t lock_ms;     // CLOCK_MODEL_NEVER for never
    uint64_t holdover_ms;
    uint64_t calibrate_ms;
    bool holdover_when_locked;
    uint64_t input_clock_ms;
    uint64_t video_lock_ms;
    // Expected return value: 0 for locked or intended free run, 1 for a lock to a reference of
    // another video mode, 2 to 4 for a reference that is absent, unsupported or unfitting, 5 for
    // locked but in holdover, 6 for a PLL that never gets ready, 7 for the clock generator.
    int status;
    const genlock_reg* list;   // null: the free-run list
    uint32_t interlaced_word;
};

constexpr uint64_t NEVER = CLOCK_MODEL_NEVER;

// A non-zero status does not mean that nothing was programmed. With 2, 3 and 4 the PLL falls back
// to the free-run list and the clock generator still gets its map; 6 is the one status here that
// ends before the clock generator is touched.
const outcome_case OUTCOMES[] = {
    {"locked", 9, 8, 1, 200, 50, 20, false, 0, 5, 0, genlock_1080p50, 0},
    {"cross-locked to 1080i50", 12, 8, 1, 200, 50, 20, false, 0, 5, 1, genlock_1080i50, 4},
    {"no reference", -1, 8, 1, 200, 50, 20, false, 0, 5, 2, nullptr, 0},
    {"unsupported reference", -2, 8, 1, 200, 50, 20, false, 0, 5, 3, nullptr, 0},
    {"reference does not fit", 12, 3, 1, 200, 50, 20, false, 0, 5, 4, nullptr, 4},
    {"locked in holdover: cannot lock", 9, 8, 1, 200, 50, 20, true, 0, 5, 5, genlock_1080p50, 0},
    {"calibration never ends", 9, 8, 1, 200, 50, NEVER, false, 0, 5, 6, genlock_1080p50, 0},
    {"never locks nor holds", 9, 8, 1, NEVER, 50, 20, false, 0, 5, 6, genlock_1080p50, 0},
    {"free run never holds", -1, 8, 0, 200, NEVER, 20, false, 0, 5, 6, nullptr, 0},
    {"no input clock", -1, 8, 0, 200, 50, 20, false, NEVER, 5, 7, nullptr, 0},
    {"clock generator never locks", -1, 8, 0, 200, 50, 20, false, 0, NEVER, 7, nullptr, 0},
    {"SD black burst counts as locked", 2, 8, 1, NEVER, 50, 20, false, 0, 5, 1, genlock_576i50, 4},
    {"master runs free", 9, 8, 2, 200, 50, 20, false, 0, 5, 0, nullptr, 0},
    {"a setting other than 1 or 2 runs free", 9, 8, 3, 200, 50, 20, false, 0, 5, 0, nullptr, 0},
};

uint64_t ms_or_never(uint64_t ms)
{
    // NEVER is a marker, not a duration; scaling it to ticks would turn it into some other,
    // possibly finite, time.
    return ms == NEVER ? NEVER : ms * TICKS_PER_MS;
}

TEST_F(VidClkTest, EveryOutcomeOfTheSetRequest)
{
    for (const outcome_case& c : OUTCOMES) {
        SCOPED_TRACE(c.name);
        SetUp();
        // A present reference with line code 7, which is not among the supported ones, so
        // detection gives 3 rather than 2.
        if (c.ref == -2)
            genlock_ref_model_set_word(1u | 7u << 8);
        else
            ASSERT_EQ(genlock_ref_model_set(c.ref), 0);
        genlock_pll_script& g = genlock_pll_model_script();
        g.lock_ticks = ms_or_never(c.lock_ms);
        g.holdover_ticks = ms_or_never(c.holdover_ms);
        g.calibrate_ticks = ms_or_never(c.calibrate_ms);
        g.holdover_when_locked = c.holdover_when_locked;
        video_pll_model_script().input_clock_ticks = ms_or_never(c.input_clock_ms);
        video_pll_model_script().lock_ticks = ms_or_never(c.video_lock_ms);
        const uint64_t start = host_clock_ticks();

        EXPECT_EQ(set(4, c.vmode, c.setting), c.status);

        // Video modes start at 3, so mode 8 is row 5 of the timing table. A non-zero high part of
        // the row's first word marks the mode as fractional, which picks the free-run list for
        // rows that name no list.
        const bool frac = (video_timings_video_out.row[c.vmode - 3][0] >> 8) != 0;
        const genlock_reg* list = c.list ? c.list : (frac ? genlock_freerun_frac : genlock_freerun);
        EXPECT_EQ(genlock_writes(),
                  expected_programming(list, c.list ? GENLOCK_REF_ENTRIES : GENLOCK_FREERUN_ENTRIES));
        if (c.status != 6)
            EXPECT_EQ(video_pll_model_log().empty(), false);
        else
            EXPECT_TRUE(video_pll_model_log().empty()) << "the clock generator waits for the PLL";
        // After status 6 or 7 the interlaced word is deliberately not compared, so those rows'
        // last column has no effect.
        if (c.status < 6) {
            EXPECT_EQ(fpga_model_peek(REF_INTERLACED), c.interlaced_word);
        }
        EXPECT_LT(wd.longest_gap_ms(start), 5000u);
        TearDown();
    }
}

TEST_F(VidClkTest, StandardDefinitionLockInHoldoverWaitsFiveSecondsWithPings)
{
    ASSERT_EQ(genlock_ref_model_set(0), 0);   // 480i59.94
    genlock_pll_model_script().lock_ticks = 0;
    // Lock comes at once but holdover stays on. For the HD reference in the outcome table this
    // ends in status 5; for an SD reference the request waits it out and reports 1.
    genlock_pll_model_script().holdover_when_locked = true;
    const uint64_t start = host_clock_ticks();
    EXPECT_EQ(set(5, 12, 1), 1) << "an SD reference is always another video mode";
    // The bound is the five-second wait plus 400 ms of shorter waits, among them the 300 ms after
    // the preamble.
    EXPECT_GE(host_clock_ticks() - start, 5400 * TICKS_PER_MS);
    EXPECT_LT(wd.longest_gap_ms(start), 5000u);
    EXPECT_GE(wd.pings.size(), 5u);
}

TEST_F(VidClkTest, TenSecondLockWaitKeepsTheWatchdogFed)
{
    genlock_pll_model_script().holdover_ticks = NEVER;
    const uint64_t start = host_clock_ticks();
    EXPECT_EQ(set(4, 8, 0), 6);
    EXPECT_GE(host_clock_ticks() - start, 10000 * TICKS_PER_MS);
    // At least 1000 pings over ten seconds means one per 10 ms on average, far denser than the gap
    // limit alone would demand.
    EXPECT_GE(wd.pings.size(), 1000u);
    EXPECT_LT(wd.longest_gap_ms(start), 5000u);
}

TEST_F(VidClkTest, WithoutTheGenlockPllOnlyTheClockGeneratorIsProgrammed)
{
    genlock_pll_model_detach();
    // Initialising again after the detach is what makes the device notice that the PLL is gone;
    // the presence flag was set by SetUp's init.
    ASSERT_EQ(init_vid_clk_device(), 0);
    EXPECT_EQ(vid_clk_context()->genlock_pll_present, 0);
    ASSERT_EQ(genlock_ref_model_set(12), 0);
    // With the PLL present, this reference and video mode give status 1. Without it the reference
    // plays no part, and the request simply succeeds.
    EXPECT_EQ(set(4, 8, 1), 0);
    EXPECT_EQ(video_pll_model_programmings(), 1u);
    EXPECT_TRUE(fpga_writes_in(LIVE + 0x140, 8).empty()) << "no sync output change";
}

TEST_F(VidClkTest, ASecondIdenticalRequestProgramsBothChipsAgain)
{
    ASSERT_EQ(set(4, 8, 0), 0);
    const auto first = genlock_writes();
    const size_t first_video = video_pll_model_log().size();
    genlock_pll_model_clear_log();
    video_pll_model_clear_log();
    ASSERT_EQ(set(4, 8, 0), 0);
    EXPECT_EQ(genlock_writes(), first);
    EXPECT_EQ(video_pll_model_log().size(), first_video);
    // The programming counts run on from the first request, because clearing a log does not reset
    // them; hence 2 rather than 1.
    EXPECT_EQ(genlock_pll_model_programmings(), 2u);
    EXPECT_EQ(video_pll_model_programmings(), 2u);
}

TEST_F(VidClkTest, PagesAreSelectedOnlyOnChangeAndReadsHappenOnPageZero)
{
    ASSERT_EQ(set(4, 8, 0), 0);
    int page = -1;
    bool first = true;
    for (const clock_access& a : genlock_pll_model_log()) {
        if (!a.write)
            continue;
        if (a.reg == 0x01) {
            // The page before the first select is unknown, so that write is not judged. Later ones
            // must change the page.
            if (!first) {
                EXPECT_NE(a.value, page) << "page written again unchanged";
            }
            page = a.value;
            first = false;
        }
    }
    // Every read is made on page 0.
    for (const clock_access& a : genlock_pll_model_log())
        if (!a.write) {
            EXPECT_EQ(a.page, 0);
        }
    // Status after a programming: one page change, then none.
    genlock_pll_model_clear_log();
    bool locked = false, holdover = false;
    ASSERT_EQ(sys_access_get_vid_clk_status(&locked, &holdover), 0);
    const size_t page_writes = std::count_if(genlock_pll_model_log().begin(), genlock_pll_model_log().end(),
                                             [](const clock_access& a) { return a.write && a.reg == 0x01; });
    EXPECT_EQ(page_writes, 0u) << "the wait left the PLL on page 0";
}

TEST_F(VidClkTest, ANakStopsTheListWithItsError)
{
    genlock_pll_model_nak_at(200);
    const int rc = set(4, 8, 0);
    EXPECT_EQ(rc, -FW_EFAULT);
    // Fewer than 200 rather than an exact number, since page selects and reads use up transfers
    // but do not appear in genlock_writes.
    EXPECT_LT(genlock_writes().size(), 200u);
    EXPECT_TRUE(video_pll_model_log().empty());
    EXPECT_EQ(genlock_pll_model_programmings(), 0u);

    genlock_pll_model_clear_log();
    // This time the PLL takes its whole list and the refusal hits the clock generator. Its 100th
    // transfer is refused and not logged, so 99 remain, with a read counting as two.
    video_pll_model_nak_at(100);
    EXPECT_EQ(set(4, 8, 0), -FW_EFAULT);
    size_t transfers = 0;   // a read is an address write and a read
    for (const clock_access& a : video_pll_model_log())
        transfers += a.write ? 1 : 2;
    EXPECT_EQ(transfers, 99u) << "nothing after the refused access";
    EXPECT_EQ(video_pll_model_programmings(), 0u);
}

TEST_F(VidClkTest, ARequestOutsideTheTablesTouchesNothing)
{
    // A good request first gives the context known values, so a bad request that stored its fields
    // before checking them would be noticed.
    ASSERT_EQ(set(4, 8, 0), 0);
    genlock_pll_model_clear_log();
    video_pll_model_clear_log();
    const size_t fpga_before = fpga_model_accesses().size();
    const vid_clk_ctx before = *vid_clk_context();
    // The values sit just outside the limits where that matters: fps index 38 follows the last
    // one, 37, and video modes 2 and 14 enclose the range 3 to 13.
    const vid_clk_request bad[] = {{38, 8, 0}, {255, 8, 1}, {4, 14, 0}, {4, 2, 0}, {4, 0xFF, 1}};
    for (const vid_clk_request& r : bad) {
        EXPECT_EQ(set(r.fps_index, r.video_mode, r.genlock_mode), -22);
        EXPECT_TRUE(genlock_pll_model_log().empty());
        EXPECT_TRUE(video_pll_model_log().empty());
        EXPECT_EQ(fpga_model_accesses().size(), fpga_before);
        EXPECT_EQ(vid_clk_context()->fps_index, before.fps_index);
        EXPECT_EQ(vid_clk_context()->video_mode, before.video_mode);
        EXPECT_EQ(vid_clk_context()->genlock_setting, before.genlock_setting);
    }
}

// ---- sync output, termination, requests ----

TEST_F(VidClkTest, MasterDrivesSyncAndDropsTerminationOnBothRevisions)
{
    for (uint32_t rev : {1u, 2u}) {
        SCOPED_TRACE(rev);
        set_revision_hw(rev);
        const uint32_t sync = rev == 1 ? 0x140 : 0x144;
        const uint32_t term = rev == 1 ? 0x144 : 0x140;
        const size_t from = fpga_model_accesses().size();
        ASSERT_EQ(set(4, 8, 2), 0);
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (size_t i = from; i < fpga_model_accesses().size(); ++i) {
            const fpga_access& a = fpga_model_accesses()[i];
            // The upper half of the address selects the block, so any write to the live or monitor
            // block is collected, not just those to the two registers of interest.
            if (a.write && ((a.address & 0xFFFF0000u) == LIVE || (a.address & 0xFFFF0000u) == MONITOR))
                got.push_back({a.address, a.value});
        }
        // Order is part of the expectation: termination goes off on both blocks before sync is
        // switched on for either. An extra write to these blocks also fails the comparison.
        const std::vector<std::pair<uint32_t, uint32_t>> want = {
            {LIVE + term, 0}, {MONITOR + term, 0}, {LIVE + sync, 1}, {MONITOR + sync, 1}};
        EXPECT_EQ(got, want);
    }
}

TEST_F(VidClkTest, LeavingMasterWaitsForTheMonitorSyncToStop)
{
    // Sync is set straight in the register, so the request finds a running output without an
    // earlier master request.
    fpga_model_poke(MONITOR + 0x140, 1);
    const uint64_t t0 = host_clock_ticks();
    ASSERT_EQ(set(4, 8, 0), 0);
    EXPECT_EQ(fpga_model_peek(LIVE + 0x140), 0u);
    EXPECT_EQ(fpga_model_peek(MONITOR + 0x140), 0u);
    // The first PLL write comes after the 100 ms.
    EXPECT_GE(genlock_pll_model_log().front().ticks - t0, 100 * TICKS_PER_MS);
}

TEST_F(VidClkTest, RequestsCheckTheirArguments)
{
    uint8_t req[3] = {4, 8, 0};
    uint32_t word = 0;
    uint8_t byte = 0;
    struct call { uint32_t code; void* arg; uint32_t length; int rc; };
    vid_clk_ctx* c = vid_clk_context();
    ::device d = {0, 0, nullptr, nullptr, vid_clk_ioctl, nullptr, nullptr, c};
    // Each request demands its exact length: 3 bytes to set, 4 for the status, 1 each for
    // detection and termination. Open stands last on purpose, because the flag check after the
    // loop needs the device to be open.
    const call calls[] = {
        {VID_CLK_IOCTL_SET, req, 2, -22},       {VID_CLK_IOCTL_SET, req, 4, -22},
        {VID_CLK_IOCTL_SET, nullptr, 3, -22},   {VID_CLK_IOCTL_GET_STATUS, &word, 2, -22},
        {VID_CLK_IOCTL_GET_STATUS, nullptr, 4, -22}, {VID_CLK_IOCTL_DETECT, &byte, 4, -22},
        {VID_CLK_IOCTL_DETECT, nullptr, 1, -22}, {VID_CLK_IOCTL_SET_TERMINATION, &byte, 0, -22},
        {VID_CLK_IOCTL_SET_TERMINATION, nullptr, 1, -22}, {3, nullptr, 0, -22},
        {603, &word, 4, -22},                    {DEV_IOCTL_OPEN, nullptr, 0, 0},
    };
    for (const call& k : calls)
        EXPECT_EQ(vid_clk_ioctl(&d, k.code, k.arg, k.length), k.rc) << k.code << " " << k.length;
    EXPECT_EQ(d.flags & DEV_FLAG_OPEN, DEV_FLAG_OPEN);
    EXPECT_EQ(vid_clk_ioctl(&d, DEV_IOCTL_CLOSE, nullptr, 0), 0);
    EXPECT_EQ(d.flags & DEV_FLAG_OPEN, 0u);
    // Even open, which needs no argument, is refused without a device or without a context behind
    // it.
    EXPECT_EQ(vid_clk_ioctl(nullptr, DEV_IOCTL_OPEN, nullptr, 0), -22);
    ::device no_ctx = {0, 0, nullptr, nullptr, vid_clk_ioctl, nullptr, nullptr, nullptr};
    EXPECT_EQ(vid_clk_ioctl(&no_ctx, DEV_IOCTL_OPEN, nullptr, 0), -22);
}

TEST_F(VidClkTest, DetectAndStatusRequests)
{
    // Detection is judged against this stored mode, 12. Gmode 14 fits it but is another mode,
    // giving 1; gmode 13 is the same mode, giving 0; gmode 12 fits just modes 8 and 11, giving 4.
    ASSERT_EQ(set(5, 12, 0), 0);   // stored video mode 1080i59.94
    ASSERT_EQ(genlock_ref_model_set(14), 0);   // 1080p59.94
    uint8_t g = 0;
    EXPECT_EQ(sys_access_get_vid_clk_detected_gmode(&g), 1);
    EXPECT_EQ(g, 14);
    ASSERT_EQ(genlock_ref_model_set(13), 0);
    EXPECT_EQ(sys_access_get_vid_clk_detected_gmode(&g), 0);
    EXPECT_EQ(g, 13);
    ASSERT_EQ(genlock_ref_model_set(12), 0);
    EXPECT_EQ(sys_access_get_vid_clk_detected_gmode(&g), 4);
    ASSERT_EQ(genlock_ref_model_set(-1), 0);
    EXPECT_EQ(sys_access_get_vid_clk_detected_gmode(&g), 2);

    // Free run: holdover, not locked.
    bool locked = true, holdover = false;
    // Both flags start out as the opposite of what is expected, so a call that leaves them
    // unwritten fails. The second status call below gets the same effect from the values left by
    // this one.
    ASSERT_EQ(sys_access_get_vid_clk_status(&locked, &holdover), 0);
    EXPECT_FALSE(locked);
    EXPECT_TRUE(holdover);
    ASSERT_EQ(genlock_ref_model_set(9), 0);
    ASSERT_EQ(set(4, 8, 1), 0);
    ASSERT_EQ(sys_access_get_vid_clk_status(&locked, &holdover), 0);
    EXPECT_TRUE(locked);
    EXPECT_FALSE(holdover);
    // Termination request: the live and monitor blocks, revision 1 offset.
    ASSERT_EQ(sys_access_set_vid_clk_termination(7), 0);
    // The request passed 7 and the registers must hold 1: any non-zero argument is reduced to on.
    EXPECT_EQ(fpga_model_peek(LIVE + 0x144), 1u);
    EXPECT_EQ(fpga_model_peek(MONITOR + 0x144), 1u);
}

} // namespace
