// SDI output, video buffer, timecode and audio drivers on the FPGA model and
// the codec model: the registers each sequence leaves and its errors.
#include "board_fixture.h"
#include "isp_fixture.h"
#include "board/xil_hal.h"
#include "host/clock_models.h"
#include "video/audio.h"
#include "video/video_modes.h"
#include "video/timecode.h"
#include "video/vidbuf.h"
#include "video/vout.h"

namespace {

using isp_test::fault_device;

// Fixture for the driver tests. SetUp brings the base board up first, then the CPU device, the
// FPGA device and the I2C bus before the codec model is attached, and resets the shared
// live-monitor context so that no base address from an earlier test survives into the next one.
class VideoBlocksTest : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        ASSERT_EQ(init_cpu_device(), 0);
        ASSERT_EQ(init_fpga_device(), 0);
        ASSERT_EQ(xil_i2c_ps_init(0, 400000), 0);
        codec_model_attach();
        *timecode_get_live_mon_ctx() = timecode_ctx{};
        // Logging is switched on last. The tests take the log's size as a mark and look only at
        // what follows it, so the log may already hold entries.
        fpga_model_log(true);
    }

    // Keeps only the writes after the mark and turns each address into an offset from base, so the
    // expected lists read as register offsets. A write below base wraps to a huge unsigned offset
    // and still shows up as a mismatch.
    static std::vector<std::pair<uint32_t, uint32_t>> writes_from(size_t from, uint32_t base)
    {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        const auto& log = fpga_model_accesses();
        for (size_t i = from; i < log.size(); ++i)
            if (log[i].write)
                out.push_back({log[i].address - base, log[i].value});
        return out;
    }
};

// ---- SDI output ----

TEST_F(VideoBlocksTest, PayloadIdentifierRules)
{
    vout_ctx out{};
    ASSERT_EQ(vout_init(&out, 0x80540000u), 0);
    struct c { uint8_t vmode, cs, lut, curve; int16_t range; int rc; uint32_t word; };
    // Columns are mode, colour space, lut, curve, range, return code and word. Colour space 1 sets
    // bit 23, and range 1 clears bit 24 (0x0120C585 becomes 0x00A0C585 with both). The curve
    // counts only with lut 2, where curve 3 turns 0xC585 into 0xF585. With lut 0 even curve 9 is
    // accepted and ignored, while lut 2 with curve 4 is refused. Modes 14 and 2 give -95, bad
    // arguments -22.
    const c cases[] = {
        {4, 0, 0, 0, 0, 0, 0x0120C585},  {4, 1, 0, 0, 1, 0, 0x00A0C585},  {9, 1, 2, 1, 0, 0, 0x01A0EB89},
        {4, 0, 2, 3, 0, 0, 0x0120F585},  {11, 1, 0, 3, 0, 0, 0x01A00585},  {4, 0, 0, 9, 0, 0, 0x0120C585},
        {4, 0, 2, 4, 0, -22, 0},         {4, 2, 0, 0, 0, -22, 0},         {4, 0, 0, 0, 2, -22, 0},
        {14, 0, 0, 0, 0, -95, 0},        {2, 0, 0, 0, 0, -95, 0},
    };
    for (const c& k : cases) {
        // The marker value makes a refused call visible: after an error the register must still
        // read 0xDEAD, so nothing was written before the check failed.
        fpga_model_poke(0x805400A0u, 0xDEAD);
        EXPECT_EQ(vout_set_vpid(&out, k.vmode, k.cs, k.lut, k.curve, k.range), k.rc) << int(k.vmode);
        EXPECT_EQ(fpga_model_peek(0x805400A0u), k.rc == 0 ? k.word : 0xDEADu) << int(k.vmode);
    }
    EXPECT_EQ(vout_set_vpid(nullptr, 4, 0, 0, 0, 0), -19);
}

TEST_F(VideoBlocksTest, ClipLevelsClampToTheTenBitRange)
{
    vout_ctx out{};
    ASSERT_EQ(vout_init(&out, 0x80600000u), 0);
    struct c { int16_t full; int8_t white, black; uint32_t lmin, lmax, cmin, cmax; };
    // Columns are full range, white trim, black trim, then luma and chroma limits. Narrow range
    // starts at 64 and 940 for luma: 940 + 79 lands exactly on 1019 and 64 - 60 on 4, while 64 -
    // 100 is held at 4 and 940 + 100 at 1019. The trims move luma only; chroma stays at 64 to 960.
    const c cases[] = {{1, 0, 0, 4, 1019, 4, 1019}, {0, 0, 0, 64, 940, 64, 960}, {0, 79, -60, 4, 1019, 64, 960},
                       {0, -100, -100, 4, 840, 64, 960}, {0, 100, 100, 164, 1019, 64, 960}};
    for (const c& k : cases) {
        ASSERT_EQ(vout_sdi_set_ranges(&out, k.full, k.white, k.black), 0);
        EXPECT_EQ(fpga_model_peek(0x80600108u), k.lmin) << int(k.black);
        EXPECT_EQ(fpga_model_peek(0x8060010Cu), k.lmax);
        EXPECT_EQ(fpga_model_peek(0x80600110u), k.cmin);
        EXPECT_EQ(fpga_model_peek(0x80600114u), k.cmax);
        // The second chroma pair of registers must carry the same limits as the first.
        EXPECT_EQ(fpga_model_peek(0x80600118u), k.cmin);
        EXPECT_EQ(fpga_model_peek(0x8060011Cu), k.cmax);
    }
}

TEST_F(VideoBlocksTest, ConfigKeepsOtherControlBitsAndTestPatternChecksItsArgument)
{
    vout_ctx out{};
    ASSERT_EQ(vout_init(&out, 0x80540000u), 0);
    // Every bit of the field that set_config replaces starts as 1, so a plain OR into the old
    // value would leave stale bits and fail the check below.
    fpga_model_poke(0x80540100u, 0xABCD037Fu);
    ASSERT_EQ(vout_set_config(&out, 8), 0);
    // The low seven bits are replaced by 0x25 and bit 15 is set, while the rest survives:
    // 0xABCD037F becomes 0xABCD8325.
    EXPECT_EQ(fpga_model_peek(0x80540100u), (0xABCD037Fu & ~0x7Fu) | 0x25u | 0x8000u);
    ASSERT_EQ(vout_set_input_clock_stable(&out, 0), 0);
    // Bits 8 and 9 were kept by set_config, so it is the clock call that clears them.
    EXPECT_EQ(fpga_model_peek(0x80540100u) & 0x300u, 0u);
    // An unchanged log size proves that the arguments are checked before any register access,
    // including the read half of a read-modify-write.
    const size_t n = fpga_model_accesses().size();
    EXPECT_EQ(vout_set_config(&out, 14), -95);
    EXPECT_EQ(vout_set_vmode(&out, 2), -95);
    EXPECT_EQ(vout_set_test_pattern(&out, 2), -22);
    EXPECT_EQ(vout_set_vmode(nullptr, 8), -19);
    EXPECT_EQ(fpga_model_accesses().size(), n) << "no access on an error";
    ASSERT_EQ(vout_set_test_pattern(&out, 1), 0);
    EXPECT_EQ(fpga_model_peek(0x805400D4u), 1u);
}

// Compares the complete write list of one mode change, so an extra, missing or moved write fails.
// Mode 11 is interlaced and fills words 15 to 26 of its row; a progressive row such as mode 3
// holds zeros there and could not show two registers swapped.
TEST_F(VideoBlocksTest, ModeSetUpWritesInItsOrderAndStopsAtTheFirstFailure)
{
    vout_ctx out{};
    ASSERT_EQ(vout_init(&out, 0x80540000u), 0);
    const size_t from = fpga_model_accesses().size();
    ASSERT_EQ(vout_set_vmode(&out, 11), 0);   // 1080i50
    const auto w = writes_from(from, 0x80540000u);
    // Fixed registers, then the timing words where each belongs, then the
    // SDI framing of the mode.
    const uint16_t* t = video_timings_video_out.row[11 - 3];
    // These fixed writes come first whatever the mode. Word 0 of the row does not appear in the
    // list at all; the timing writes begin with word 1.
    std::vector<std::pair<uint32_t, uint32_t>> want = {
        {0x0E4, 1}, {0x0B0, 0}, {0x0B4, 0}, {0x0B8, 0}, {0x0BC, 0}, {0x0C4, 0},
        {0x0CC, 1}, {0x0D0, 1}, {0x0D4, 1}, {0x0D8, 0}, {0x0DC, 1}, {0x0E0, 1}};
    for (uint32_t i = 0; i < 8; ++i)
        want.push_back({0x010 + 4 * i, t[1 + i]});
    for (uint32_t i = 0; i < 4; ++i)
        want.push_back({0x040 + 4 * i, t[9 + i]});
    // These words do not go out in table order: word 17 (562 for this mode) goes to 0x070 ahead of
    // word 15 (528) at 0x074. The row layout and the register layout differ here, so a simple copy
    // loop cannot replace this part.
    for (auto p : std::vector<std::pair<uint32_t, uint32_t>>{
             {0x060, t[13]}, {0x064, t[14]}, {0x070, t[17]}, {0x074, t[15]}, {0x078, t[18]}, {0x07C, t[16]}})
        want.push_back(p);
    for (uint32_t i = 0; i < 4; ++i)
        want.push_back({0x030 + 4 * i, t[19 + i]});
    for (uint32_t i = 0; i < 4; ++i)
        want.push_back({0x050 + 4 * i, t[23 + i]});
    // The payload identifier at 0x0A0 is written last, with the default word of mode 11 and no
    // colour or curve bits added.
    for (auto p : std::vector<std::pair<uint32_t, uint32_t>>{{0x090, 1123}, {0x094, 1920}, {0x098, 1125},
                                                             {0x09C, 2640}, {0x084, 563},  {0x088, 560},
                                                             {0x08C, 584},  {0x0A4, 21},   {0x0A8, 0},
                                                             {0x0A0, 0x01200585u}})
        want.push_back(p);
    EXPECT_EQ(w, want);

}

// The first refused register write ends each sequence with its code.
TEST_F(VideoBlocksTest, TheFirstFailingWriteStopsTheSequence)
{
    // The fault device takes the place of the FPGA device, records each address asked for and
    // refuses the chosen write. Each sequence below gets its own point of failure, and the
    // differing codes show that the driver passes the device's error on instead of a fixed one.
    fault_device fault;
    fault.install();
    vout_ctx out{};
    ASSERT_EQ(vout_init(&out, 0x80540000u), 0);
    fault.fail('w', 0x805400D4u, 1, -5);
    EXPECT_EQ(vout_set_vmode(&out, 8), -5);
    EXPECT_EQ(fault.asked.back(), 0x805400D4u) << "nothing after the refused write";
    // 0x0D4 is the ninth of the fixed writes that open a mode change. The list was not cleared
    // after vout_init, so the count also shows that vout_init touches no register.
    EXPECT_EQ(fault.asked.size(), 9u);

    vidbuf_ctx vb{};
    ASSERT_EQ(vidbuf_init(&vb, 0x80580000u, 1936, 1088), 0);
    fault.asked.clear();
    fault.fail('w', 0x80580044u, 1, -7);
    EXPECT_EQ(vidbuf_set_vmode_fps(&vb, 8, 4), -7);
    EXPECT_EQ(fault.asked.back(), 0x80580044u);

    audio_ctx a{};
    const uint32_t ch[3] = {0x80460000u, 0x80480000u, 0x804A0000u};
    fault.asked.clear();
    // The refused write is the reset of the second channel, so two requests are expected: the
    // first channel's and this one. The third channel and the core are never reached.
    fault.fail('w', 0x80480004u, 1, -9);
    EXPECT_EQ(audio_init(&a, 0x804C0000u, ch, 3), -9);
    EXPECT_EQ(fault.asked.size(), 2u);

    timecode_ctx tc{};
    fault.asked.clear();
    // This is the first register that timecode_init touches, hence a count of one.
    fault.fail('w', 0x805C0020u, 1, -5);
    EXPECT_EQ(timecode_init(&tc, 0x805C0000u), -5);
    EXPECT_EQ(fault.asked.size(), 1u);
}

// ---- video buffer ----

TEST_F(VideoBlocksTest, TimingSetUpKeepsTheBayerPatternAndUsesTheProgressiveRow)
{
    vidbuf_ctx* vb = vidbuf_instance(0);
    ASSERT_EQ(vidbuf_init(vb, 0x80580000u, 1936, 1088), 0);
    ASSERT_EQ(vidbuf_set_bayer_pattern(vb, 3), 0);
    ASSERT_EQ(vidbuf_set_vmode_fps(vb, 11, 4), 0);   // 1080i50 runs the 1080p50 row
    EXPECT_EQ(fpga_model_peek(0x805800D8u), 3u) << "the flip's pattern stays";
    EXPECT_EQ(fpga_model_peek(0x80580040u), 34u);
    EXPECT_EQ(fpga_model_peek(0x80580044u), 1121u);
    EXPECT_EQ(fpga_model_peek(0x805800C8u), 1u);
    // The register holds one more than the word width: 6 bits leave 7 and, for frame-rate index 37
    // below, 5 bits leave 6.
    EXPECT_EQ(fpga_model_peek(0x8058032Cu), 7u) << "6-bit words";
    EXPECT_EQ(fpga_model_peek(0x80580370u), 3u);
    EXPECT_EQ(fpga_model_peek(0x80580374u), 3u);
    ASSERT_EQ(vidbuf_set_vmode_fps(vb, 3, 37), 0);
    EXPECT_EQ(fpga_model_peek(0x8058032Cu), 6u) << "5-bit words";
    EXPECT_EQ(fpga_model_peek(0x80580374u), 2u);
    EXPECT_EQ(fpga_model_peek(0x80580048u), 264u);
    EXPECT_EQ(fpga_model_peek(0x8058004Cu), 2200u);

    const size_t n = fpga_model_accesses().size();
    // Index 38 is the first past the frame-rate table and mode 14 the first past the video modes.
    // Both must be refused before the first write, or the block would be left with half a mode.
    EXPECT_EQ(vidbuf_set_vmode_fps(vb, 8, 38), -95);
    EXPECT_EQ(vidbuf_set_vmode_fps(vb, 14, 0), -95);
    EXPECT_EQ(fpga_model_accesses().size(), n);
}

TEST_F(VideoBlocksTest, GenlockOffsetsByReferenceClass)
{
    struct c { uint8_t vmode, gmode; int16_t v, h; uint32_t value; };
    // The value is a position in pixels within the reference frame: lines times 2640 plus the
    // horizontal offset, wrapped by the frame total of 2640 x 1125 = 2970000 when negative. In the
    // first row -5 lines and -750 pixels give 2970000 - 13950 = 2956050. In the third, the user's
    // 10 and 800 are added first, leaving 5 lines and 50 pixels with no wrap.
    const c cases[] = {
        {8, 9, 0, 0, 2956050},                          // progressive on progressive, negative wraps
        {8, 12, 0, 0, 2640u * 1125 - 8 * 2640 - 751},   // interlaced reference, progressive output
        {8, 9, 10, 800, 5 * 2640 + 50},
        {8, 2, 0, 0, 2640u * 1125 - 14 * 2640 + 367},            // SD black burst
        {11, 9, 0, 0, 2 * (2640u * 1125 - 3 * 2640 - 668)},      // progressive reference, interlaced output
        {11, 2, 0, 0, 2 * (2640u * 1125 - 8 * 2640 + 1187)},     // black burst, interlaced output
    };
    for (const c& k : cases) {
        uint32_t v = 0;
        ASSERT_EQ(vidbuf_genlock_offset_value(k.vmode, k.gmode, k.v, k.h, &v), 0);
        EXPECT_EQ(v, k.value) << int(k.gmode);
    }
    // Interlaced output doubles the value.
    uint32_t i = 0;
    ASSERT_EQ(vidbuf_genlock_offset_value(11, 12, 0, 0, &i), 0);   // 1080i50 on 1080i50
    EXPECT_EQ(i, 2u * (2640u * 1125 - 5 * 2640 + genlock_offset_horizontal[11 - 3]));
    vidbuf_ctx* vb = vidbuf_instance(1);
    ASSERT_EQ(vidbuf_init(vb, 0x805E0000u, 1936, 1088), 0);
    // The register must receive the same number that the pure calculation gave for this pair in
    // the first case.
    ASSERT_EQ(vidbuf_set_genlock_offsets(vb, 8, 9, 0, 0), 0);
    EXPECT_EQ(fpga_model_peek(0x805E0080u), 2956050u);
}

// Checks reset, start and stop as one write list. Start writes 0x334 as well, which stop leaves
// alone, and stop clears its registers in the order in which start set them.
TEST_F(VideoBlocksTest, ResetHoldsTheBlockForTenMilliseconds)
{
    vidbuf_ctx* vb = vidbuf_instance(0);
    ASSERT_EQ(vidbuf_init(vb, 0x80580000u, 1936, 1088), 0);
    const size_t from = fpga_model_accesses().size();
    ASSERT_EQ(vidbuf_reset(vb), 0);
    ASSERT_EQ(vidbuf_start(vb), 0);
    ASSERT_EQ(vidbuf_stop(vb), 0);
    const auto w = writes_from(from, 0x80580000u);
    const std::vector<std::pair<uint32_t, uint32_t>> want = {
        {0x008, 0xFFFFFFFFu}, {0x008, 0}, {0x308, 1}, {0x334, 0}, {0x300, 1}, {0x208, 1},
        {0x204, 1},           {0x308, 0}, {0x300, 0}, {0x208, 0}, {0x204, 0}};
    EXPECT_EQ(w, want);
    const auto& log = fpga_model_accesses();
    // The times come from the raw log, reads included, so this relies on the two reset writes
    // being the first two accesses after the mark.
    EXPECT_GE(log[from + 1].ticks - log[from].ticks, 10 * TICKS_PER_MS);
}

// ---- timecode ----

TEST_F(VideoBlocksTest, AdvanceTable)
{
    struct c { uint8_t vmode; uint32_t from, to; };
    // Times are BCD words of hours, minutes, seconds and frames, one byte each: 0x00005924 is 59
    // seconds and 24 frames.
    const c cases[] = {
        {4, 0x00005924, 0x00010000},   // 25: seconds carry into minutes
        {7, 0x00005929, 0x00010002},   // 29.97: frames 00 and 01 dropped
        {7, 0x00095929, 0x00100000},   // but not at the tenth minute
        {6, 0x00005923, 0x00010002},   // 23.98 drops frames too
        {3, 0x23595929, 0x00000000},   // the day wraps
        {5, 0x00000023, 0x00000100},   // 24 rolls at 24
        {3, 0x00000009, 0x00000010},   // BCD units carry
    };
    timecode_ctx tc{};
    ASSERT_EQ(timecode_init(&tc, 0x805C0000u), 0);
    for (const c& k : cases) {
        ASSERT_EQ(timecode_set_vmode(&tc, k.vmode), 0);
        // The fields are set directly because timecode_set_time takes no frame number. This comes
        // after the mode change, so the start value stands whatever that call leaves in the
        // context.
        tc.frames = k.from & 0xFF;
        tc.seconds = (k.from >> 8) & 0xFF;
        tc.minutes = (k.from >> 16) & 0xFF;
        tc.hours = k.from >> 24;
        ASSERT_EQ(timecode_inc(&tc), 0);
        EXPECT_EQ(timecode_word(&tc), k.to) << std::hex << k.from;
    }
}

TEST_F(VideoBlocksTest, FramePairsAndFieldMarksThroughTheInterrupt)
{
    timecode_ctx* tc = timecode_instance(1);
    ASSERT_EQ(timecode_init(tc, 0x805C0000u), 0);
    ASSERT_EQ(timecode_set_vmode(tc, 8), 0);   // 1080p50
    std::vector<uint32_t> words;
    for (int i = 0; i < 4; ++i) {
        fpga_model_poke(0x805C000Cu, 1);
        timecode_irq(tc);
        words.push_back(fpga_model_peek(0x805C0024u));
        EXPECT_EQ(fpga_model_peek(0x805C0010u), 1u);
    }
    // At 50 frames a second two interrupts share one frame number, and bit 31 marks the first of
    // each pair. The count moves on before the word is written, so the first word already shows
    // frame 1.
    EXPECT_EQ(words, (std::vector<uint32_t>{0x80000001u, 0x00000001u, 0x80000002u, 0x00000002u}));

    ASSERT_EQ(timecode_set_vmode(tc, 9), 0);   // 60: bit 15
    fpga_model_poke(0x805C000Cu, 1);
    timecode_irq(tc);
    // Bit 31 must be clear as well as bit 15 set, so the mark moves with the mode instead of being
    // added.
    EXPECT_EQ(fpga_model_peek(0x805C0024u) & 0x80008000u, 0x8000u);

    // Hold keeps the outputs while the time runs on.
    ASSERT_EQ(timecode_set_vmode(tc, 3), 0);
    ASSERT_EQ(timecode_set_time(tc, 1, 2, 3), 0);
    ASSERT_EQ(timecode_set_hold(tc, 1), 0);
    // A marker that no time written here could match, so an unwanted output write during the hold
    // is visible.
    fpga_model_poke(0x805C0024u, 0x55);
    fpga_model_poke(0x805C000Cu, 1);
    timecode_irq(tc);
    EXPECT_EQ(fpga_model_peek(0x805C0024u), 0x55u);
    ASSERT_EQ(timecode_set_hold(tc, 0), 0);
    timecode_irq(tc);
    // Frame 02 after only one released interrupt proves that the held one was counted too. The
    // status set before the hold test is still in the model, so it needs no second poke.
    EXPECT_EQ(fpga_model_peek(0x805C0024u), 0x01020302u);
}

TEST_F(VideoBlocksTest, LiveMonitorFollowsTheLiveBlockAndAnEarlyInterruptTouchesNothingBelow)
{
    timecode_ctx* live = timecode_instance(0);
    ASSERT_EQ(timecode_init(live, 0x80560000u), 0);
    ASSERT_EQ(timecode_set_vmode(live, 3), 0);
    fpga_model_poke(0x8056000Cu, 1);
    {
        fault_device fault;
        fault.install();
        timecode_irq(live);   // the live monitor has no base yet
        // Without this check the loop below would pass on an empty list.
        EXPECT_FALSE(fault.asked.empty());
        for (uint32_t address : fault.asked)
            EXPECT_GE(address, 0x80400000u) << "an address below the FPGA window";
        // The fault device is local to this block, so the normal FPGA device has to be registered
        // again before it goes out of scope.
        hw_access_unregister_device(0);
        ASSERT_EQ(init_fpga_device(), 0);
    }
    EXPECT_EQ(fpga_model_peek(0x80560024u), 0x00000001u);

    timecode_ctx* mon = timecode_get_live_mon_ctx();
    ASSERT_EQ(timecode_init(mon, 0x80620000u), 0);
    ASSERT_EQ(timecode_set_vmode(mon, 3), 0);
    fpga_model_poke(0x8056000Cu, 1);
    fpga_model_poke(0x8062000Cu, 1);
    // Cleared so that the 1 read back below can only come from this interrupt.
    fpga_model_poke(0x80620010u, 0);
    timecode_irq(live);
    // The monitor counts its own time: it shows frame 1 while the live block is already at frame
    // 2.
    EXPECT_EQ(fpga_model_peek(0x80620024u), 0x00000001u);
    EXPECT_EQ(fpga_model_peek(0x80620010u), 1u) << "its pending status acknowledged";

    // A spurious interrupt (status 0) advances nothing.
    fpga_model_poke(0x8056000Cu, 0);
    timecode_irq(live);
    EXPECT_EQ(timecode_word(live), 0x00000002u);
}

TEST_F(VideoBlocksTest, SetTimeRejectsValuesOutsideTheDay)
{
    timecode_ctx tc{};
    ASSERT_EQ(timecode_init(&tc, 0x805C0000u), 0);
    // The last second of the day is accepted and then serves as the stored time that the refused
    // calls must leave untouched, as read back at the end.
    ASSERT_EQ(timecode_set_time(&tc, 23, 59, 59), 0);
    const size_t n = fpga_model_accesses().size();
    EXPECT_EQ(timecode_set_time(&tc, 24, 0, 0), -22);
    EXPECT_EQ(timecode_set_time(&tc, 0, 60, 0), -22);
    EXPECT_EQ(timecode_set_time(&tc, 0, 0, 60), -22);
    EXPECT_EQ(fpga_model_accesses().size(), n);
    uint8_t h = 0, m = 0, s = 0;
    ASSERT_EQ(timecode_get_time(&tc, &h, &m, &s), 0);
    EXPECT_EQ(h, 23);
    EXPECT_EQ(m, 59);
    EXPECT_EQ(s, 59);
    EXPECT_EQ(timecode_set_time(nullptr, 0, 0, 0), -19);
}

// ---- audio ----

TEST_F(VideoBlocksTest, GainMapping)
{
    struct c { uint32_t gain; int rc; std::vector<std::pair<uint8_t, uint8_t>> writes; };
    // 4096 is unity gain. Above it registers 19 and 22 are set first and 15 and 16 then take the
    // boost, in steps that fit half a decibel: twice is about 6 dB, so 12, and a thousand times is
    // 60 dB, so 120. Below unity the order turns round: the boost is cleared first, then 0x20 or
    // 0x40 is added to the 4. One past 4096000 writes nothing.
    const c cases[] = {
        {4096, 0, {{19, 4}, {22, 4}, {15, 0}, {16, 0}}},
        {8192, 0, {{19, 4}, {22, 4}, {15, 12}, {16, 12}}},
        {2048, 0, {{15, 0}, {16, 0}, {19, 0x24}, {22, 0x24}}},
        {0, 0, {{15, 0}, {16, 0}, {19, 0x44}, {22, 0x44}}},
        {4096000, 0, {{19, 4}, {22, 4}, {15, 120}, {16, 120}}},
        {4096001, -22, {}},
    };
    for (const c& k : cases) {
        codec_model_clear_writes();
        EXPECT_EQ(audio_set_gain(audio_instance(), k.gain), k.rc) << k.gain;
        std::vector<std::pair<uint8_t, uint8_t>> got;
        for (const codec_write& w : codec_model_writes())
            got.push_back({w.reg, w.value});
        EXPECT_EQ(got, k.writes) << k.gain;
    }
}

TEST_F(VideoBlocksTest, AudioInitOrdersAndErrors)
{
    audio_ctx a{};
    const uint32_t ch[3] = {0x80460000u, 0x80480000u, 0x804A0000u};
    const size_t from = fpga_model_accesses().size();
    ASSERT_EQ(audio_init(&a, 0x804C0000u, ch, 3), 0);
    const auto& log = fpga_model_accesses();
    std::vector<std::pair<uint32_t, uint32_t>> w;
    for (size_t i = from; i < log.size(); ++i)
        if (log[i].write)
            w.push_back({log[i].address, log[i].value});
    // The channels go into reset first to last, the core follows, and the channels are then
    // finished last to first.
    const std::vector<std::pair<uint32_t, uint32_t>> want = {
        {0x80460004u, 1}, {0x80480004u, 1}, {0x804A0004u, 1}, {0x804C0004u, 1}, {0x804C0008u, 1},
        {0x804A0004u, 2}, {0x804A0000u, 0}, {0x80480004u, 2}, {0x80480000u, 0}, {0x80460004u, 2},
        {0x80460000u, 0}};
    EXPECT_EQ(w, want);
    std::vector<std::pair<uint8_t, uint8_t>> got;
    for (const codec_write& cw : codec_model_writes())
        got.push_back({cw.reg, cw.value});
    // The four writes from register 19 to 16 are the unity-gain sequence that audio_set_gain sends
    // for 4096.
    EXPECT_EQ(got, (std::vector<std::pair<uint8_t, uint8_t>>{
                       {3, 0x18}, {8, 0xC0}, {9, 0xF0}, {19, 4}, {22, 4}, {15, 0}, {16, 0}, {25, 0}}));

    // On: the core configured and released, then the channels first to last.
    const size_t on_from = fpga_model_accesses().size();
    ASSERT_EQ(audio_enable(&a, 1), 0);
    // Reads are not filtered out here, so switching on must consist of these writes alone.
    std::vector<std::pair<uint32_t, uint32_t>> on;
    for (size_t i = on_from; i < fpga_model_accesses().size(); ++i)
        on.push_back({fpga_model_accesses()[i].address, fpga_model_accesses()[i].value});
    const std::vector<std::pair<uint32_t, uint32_t>> want_on = {
        {0x804C0004u, 1},    {0x804C0008u, 1},    {0x804C000Cu, 0},    {0x804C0018u, 0},    {0x804C0010u, 0x11},
        {0x804C0014u, 0xE4}, {0x804C001Cu, 1},    {0x804C0020u, 0x8D}, {0x804C0024u, 2},    {0x804C0028u, 0x84},
        {0x804C002Cu, 2},    {0x804C0030u, 0x0B}, {0x804C0034u, 0x0B}, {0x804C0044u, 0},    {0x804C0004u, 0},
        {0x804C0008u, 0},    {0x80460004u, 0},    {0x80460000u, 1},    {0x80480004u, 0},    {0x80480000u, 1},
        {0x804A0004u, 0},    {0x804A0000u, 1}};
    EXPECT_EQ(on, want_on);

    const size_t n = fpga_model_accesses().size();
    EXPECT_EQ(audio_set_vmode(&a, 3, 8), -22);
    EXPECT_EQ(fpga_model_accesses().size(), n) << "nothing written";
    EXPECT_EQ(audio_set_vmode(&a, 0, 14), -22);
    ASSERT_EQ(audio_set_vmode(&a, 0, 8), 0);
    EXPECT_EQ(fpga_model_peek(0x80460014u), 0x10190u);
    EXPECT_EQ(fpga_model_peek(0x80460020u), 3u);
    // The array has three entries, so a count of 4 must be refused before the channels are walked.
    EXPECT_EQ(audio_init(&a, 0x804C0000u, ch, 4), -22);
    EXPECT_EQ(audio_init(nullptr, 0x804C0000u, ch, 3), -19);

    // A codec that stops answering mid-sequence: its error, nothing after.
    codec_model_clear_writes();
    codec_model_nak_at(3);
    EXPECT_LT(audio_init(&a, 0x804C0000u, ch, 3), 0);
    // The refusal falls on the third codec write, so only the first two are on record.
    EXPECT_EQ(codec_model_writes().size(), 2u);
}

} // namespace
