// The IMX421 driver and the sensor facade on the SPI sensor model: the
// frame-rate set-up as the sensor sees it, gain codes, exposure, the
// communication-period interrupt and the facade's errors.
#include <cmath>

#include "board_fixture.h"
#include "gain_codes.h"
#include "host/memory_console.h"
#include "sensor/imx421.h"
#include "sensor/imx_profiles.h"
#include "sensor/isi_access.h"
#include "settings/settings.h"

namespace {

// Calls the sensor facade and checks both sides of the driver beneath it: SPI transfers and power
// events as the sensor model logs them, and register writes to the sensor interface. Tests that
// depend on frame timing set the frame rate first, because exposure limits and vertical starts
// follow from it. Paired gain and exposure and flip requests are then only stored, with the
// interrupt enabled at offset 0x114, and take effect when the handler runs. What is pending is
// kept in the global imx_setup, which is reset before each test.
constexpr uint32_t SITF = 0x80500000u;

// Brings up only the interrupt controller, the two register devices and one SPI bus, without the
// chains or a Linux end, so a failure here points at the sensor code.
class SensorTest : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        sensor_model_attach();
        ASSERT_EQ(xil_intc_init(), 0);
        ASSERT_EQ(init_fpga_device(), 0);
        ASSERT_EQ(init_cpu_device(), 0);
        ASSERT_EQ(xil_spi_init(1, 13500000), 0);
        imx_reset_state();
        // Has to come before imx_setup_device, because the facade answers -16 when its slot is
        // still taken.
        isi_access_forget_device();
        ASSERT_EQ(imx_setup_device(), 0);
    }

    void TearDown() override
    {
        isi_access_forget_device();
        sensor_model_detach();
        BoardTest::TearDown();
    }

    // Returns the writes to the interface's 0x200-byte window in the order they were made; reads
    // and other blocks are left out. Passing an earlier log size as from skips what happened
    // before it.
    static std::vector<fpga_access> itf_writes(size_t from = 0)
    {
        std::vector<fpga_access> out;
        const auto& all = fpga_model_accesses();
        for (size_t i = from; i < all.size(); ++i)
            if (const fpga_access& a = all[i]; a.write && a.address >= SITF && a.address < SITF + 0x200)
                out.push_back(a);
        return out;
    }

    // Sets both supply switches directly, without the pre-power step and the 1 ms waits of the
    // driver's own sequence.
    static void power()
    {
        fpga_model_poke(SITF + 0x100, 1);
        fpga_model_poke(SITF + 0x104, 1);
    }
};

TEST_F(SensorTest, GainCodeOverTheWholeRangeMatchesTheReference)
{
    // The reference table holds only the gains at which the code changes. Walking it alongside the
    // rising gain keeps code at the last entry reached, so each of the 159001 gains has an
    // expected value.
    size_t next = 0;
    uint32_t code = 0;
    for (uint32_t g = 1000; g <= 160000; ++g) {
        // The index is checked before the entry is read, so the walk stops at the end of the table
        // and the last code stays valid up to 160000.
        while (next < sizeof kGainCodeStarts / sizeof kGainCodeStarts[0] && kGainCodeStarts[next].gain <= g)
            code = kGainCodeStarts[next++].code;
        ASSERT_EQ(imx_gain_code(g), code) << g;
    }
}

TEST_F(SensorTest, FrameRateSetUpPowersTheSensorThenProgramsItAndItsInterface)
{
    // The two cases differ in bit depth, and so in the number of depth rows, the codes and the
    // margin. The line at offset 0x024 is the frame length less the margin: 1250 - 21 = 1229 and
    // 1280 - 29 = 1251.
    struct Case {
        uint8_t index;
        size_t depth_rows;
        uint32_t depth_code;
        uint32_t word_code;
        uint32_t margin;
        uint32_t frame_length;
        uint32_t line_length;
    } cases[] = {{2, 10, 2, 0x33, 21, 1250, 1980}, {28, 9, 1, 0x23, 29, 1280, 175}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.index));
        // Attaching the model anew and resetting the driver gives the second case a cold start
        // with empty logs. Otherwise it would see the transfers and power events of the first.
        sensor_model_detach();
        sensor_model_attach();
        imx_reset_state();
        fpga_model_log(true);
        const size_t from = fpga_model_accesses().size();
        const uint64_t start = host_clock_ticks();
        ASSERT_EQ(isi_access_set_fps(0, c.index), 0);
        const Case& t = c;

        // Power: off, pre-power, A after 1 ms, B after 1 ms more, then SPI.
        const auto& p = sensor_model_power_timeline();
        ASSERT_GE(p.size(), 6u);
        // Both supplies are switched off first, so the sequence begins from a known state whatever
        // was on before.
        EXPECT_EQ(p[0].what, sensor_power_event::power_a);
        EXPECT_EQ(p[0].value, 0u);
        EXPECT_EQ(p[1].what, sensor_power_event::power_b);
        EXPECT_EQ(p[2].what, sensor_power_event::pre_power);
        EXPECT_EQ(p[3].what, sensor_power_event::power_a);
        EXPECT_EQ(p[3].ticks - p[2].ticks, TICKS_PER_MS);
        EXPECT_EQ(p[4].what, sensor_power_event::power_b);
        EXPECT_EQ(p[4].ticks - p[3].ticks, TICKS_PER_MS);
        EXPECT_EQ(p[5].what, sensor_power_event::first_transfer);
        EXPECT_EQ(sensor_model_unpowered_transfers(), 0u);

        const auto& x = sensor_model_transfers();
        // One write into standby, the static table, the frame and line lengths, the depth rows,
        // and one write out of standby. The static rows start at index 1, so x[IMX_STATIC_ROWS] is
        // the last of them.
        ASSERT_EQ(x.size(), 1 + IMX_STATIC_ROWS + 2 + c.depth_rows + 1);
        EXPECT_EQ(x[0].chip, 2);
        EXPECT_EQ(x[0].data, std::vector<uint8_t>{1});
        EXPECT_EQ(x[1].chip, 2);
        EXPECT_EQ(x[1].reg, 0x0C);
        EXPECT_EQ(x[IMX_STATIC_ROWS].chip, 25);
        EXPECT_EQ(x[IMX_STATIC_ROWS].reg, 0x28);
        const sensor_transfer& frame = x[1 + IMX_STATIC_ROWS];
        EXPECT_EQ(frame.reg, 0xD4);
        // Sent low byte first in three bytes: 1250 = 0x04E2 goes out as E2 04 00. The line length
        // takes two, so 1980 = 0x07BC goes out as BC 07.
        EXPECT_EQ(frame.data, (std::vector<uint8_t>{static_cast<uint8_t>(t.frame_length),
                                                    static_cast<uint8_t>(t.frame_length >> 8), 0}));
        const sensor_transfer& line = x[2 + IMX_STATIC_ROWS];
        EXPECT_EQ(line.reg, 0xD8);
        EXPECT_EQ(line.data, (std::vector<uint8_t>{static_cast<uint8_t>(t.line_length),
                                                   static_cast<uint8_t>(t.line_length >> 8)}));
        EXPECT_EQ(x[3 + IMX_STATIC_ROWS].reg, 0xE2);
        // Leaving standby has to be the last transfer, so the sensor does not start running on
        // partly written settings.
        EXPECT_EQ(x.back().chip, 2);
        EXPECT_EQ(x.back().reg, 0x00);
        EXPECT_EQ(x.back().data, std::vector<uint8_t>{0});
        EXPECT_EQ(sensor_model_reg(2, 0xD4), static_cast<uint8_t>(t.frame_length));

        // The interface after the 50 ms wait, in order.
        std::vector<std::pair<uint32_t, uint32_t>> regs;
        // Zero means that no interface write has been seen yet; the first match stores its time
        // for the wait checks below.
        uint64_t first_itf = 0;
        // Offsets 0x100, 0x104 and 0x108 belong to the power sequence, which runs before the SPI
        // transfers, so they are kept out of the ordered list.
        for (const fpga_access& a : itf_writes(from))
            if (a.address != SITF + 0x100 && a.address != SITF + 0x104 && a.address != SITF + 0x108) {
                if (first_itf == 0)
                    first_itf = a.ticks;
                regs.emplace_back(a.address - SITF, a.value);
            }
        // Compared as a sequence, so a missing, extra or swapped write fails. Enabling the
        // interrupt at 0x114 comes last, after the timing it depends on is in place.
        const std::vector<std::pair<uint32_t, uint32_t>> expected = {
            {0x138, 1}, {0x13C, 1}, {0x140, 0}, {0x144, 255}, {0x148, 255}, {0x10C, 1}, {0x084, 0},
            {0x130, 0}, {0x128, 0}, {0x080, 0}, {0x124, c.depth_code}, {0x134, c.word_code},
            {0x010, t.frame_length}, {0x014, t.line_length}, {0x018, 34}, {0x01C, 42}, {0x020, 1},
            {0x024, t.frame_length - c.margin}, {0x028, 24}, {0x02C, 24}, {0x030, 27}, {0x034, 1114},
            {0x060, 1}, {0x064, 1}, {0x088, 100}, {0x08C, 101}, {0x114, 1}};
        EXPECT_EQ(regs, expected);
        EXPECT_GE(first_itf - x.back().ticks, 50 * TICKS_PER_MS);
        // The sum of the waits: 1 ms before each of the two supplies and 50 ms after the last
        // transfer.
        EXPECT_GE(first_itf - start, 52 * TICKS_PER_MS);
        fpga_model_log(false);
    }
}

TEST_F(SensorTest, FrameRateSetUpRefusesAbove37AndLeavesAStreamingSensorAlone)
{
    EXPECT_EQ(isi_access_set_fps(0, 38), -95);
    // The index is checked before the sensor is powered or written to, so a refused rate leaves no
    // trace.
    EXPECT_TRUE(sensor_model_transfers().empty());
    ASSERT_EQ(isi_access_start(0), 0);
    // With the sensor streaming the call reports success but does nothing: no transfers and no
    // power events. A new rate needs the stream stopped first.
    EXPECT_EQ(isi_access_set_fps(0, 2), 0);
    EXPECT_TRUE(sensor_model_transfers().empty());
    EXPECT_TRUE(sensor_model_power_timeline().empty());
}

TEST_F(SensorTest, AFailedRowOfTheStaticTableEndsTheSetUp)
{
    sensor_model_fail_transfer(40);
    EXPECT_EQ(isi_access_set_fps(0, 2), -14);
    // The failed transfer is itself logged, so exactly 40 entries mean the driver neither retried
    // nor carried on with the next row.
    EXPECT_EQ(sensor_model_transfers().size(), 40u);
    EXPECT_EQ(fpga_model_peek(SITF + 0x010), 0u) << "the interface is not programmed";
}

TEST_F(SensorTest, DeferredPairsOnAndOffTheGrid)
{
    ASSERT_EQ(isi_access_set_fps(0, 2), 0);
    power();
    // 30 frames per second: frame length 1250, 12 bit (M = 1229), longest
    // exposure 33333 us. Worked out by hand: v = 1229 - (e - 5) * 1250 / 33333
    // (1 .. 1228), reached a = 33333 * (1229 - v) / 1250 + 5, gain g * e / a
    // (1000 .. 160000), code = 200 * log10(gain / 1000) + 0.5.
    struct Case {
        uint32_t gain, exposure;
        uint32_t vertical_start, code;
    } cases[] = {
        {2000, 31, 1228, 60},     // the one exposure the grid hits: the gain stays
        {1000, 33333, 1, 1},      // reaches 32751: gain 1017
        {2000, 33333, 1, 62},     // gain 2035
        {2000, 16779, 600, 60},   // reaches 16778: gain 2000 after the division
        {2000, 16778, 601, 60},   // reaches 16751: gain 2003
        {2000, 100, 1226, 75},    // reaches 84: gain 2380
        {2000, 5, 1228, 0},       // reaches 31: gain 322, held at 1000
    };
    // Exposure moves in steps of one line, 33333 / 1250 or about 26.7 us, and gain makes up the
    // remainder. For 2000 and 100 us: 95 * 1250 / 33333 = 3, so the start is 1226; that reaches
    // 33333 * 3 / 1250 + 5 = 84 us, and 2000 * 100 / 84 = 2380 gives code 75.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.gain << " / " << c.exposure);
        ASSERT_EQ(isi_access_set_gain_exposure(0, c.gain, c.exposure), 0);
        gic_model_raise(IRQ_LINE_SENSOR);
        plat_interrupt_point();
        EXPECT_EQ(fpga_model_peek(SITF + 0x020), c.vertical_start);
        EXPECT_EQ(sensor_model_reg(7, 0x14), c.code & 0xFF);
        EXPECT_EQ(sensor_model_reg(7, 0x15), c.code >> 8);
        uint32_t g = 0, e = 0;
        isi_access_get_gain(0, &g);
        isi_access_get_exposure(0, &e);
        // Callers read back what they asked for, not the corrected gain written to the sensor.
        // Otherwise repeated reading and setting would let the values drift.
        EXPECT_EQ(g, c.gain) << "the requested gain is recorded";
        EXPECT_EQ(e, c.exposure);
    }
}

TEST_F(SensorTest, TheCommunicationPeriodAppliesAFlipAndSwitchesItselfOff)
{
    ASSERT_EQ(isi_access_set_fps(0, 2), 0);
    power();
    ASSERT_EQ(isi_access_set_flip(0, 1), 0);
    EXPECT_EQ(fpga_model_peek(SITF + 0x114), 1u);
    gic_model_raise(IRQ_LINE_SENSOR);
    plat_interrupt_point();
    EXPECT_EQ(sensor_model_reg(4, 0x04), 1u);
    // A flip has two halves, one in the sensor and one in the interface. Both change in the same
    // interrupt, so they stay in step with each other.
    EXPECT_EQ(fpga_model_peek(SITF + 0x080), 2u);
    EXPECT_EQ(fpga_model_peek(SITF + 0x114), 0u);
    EXPECT_EQ(imx_setup.pending_flip_count, 0u);
}

TEST_F(SensorTest, TheInterfaceRaisesTheFrameInterruptAtItsFrameRate)
{
    ASSERT_EQ(isi_access_set_fps(0, 2), 0);
    ASSERT_EQ(isi_access_start(0), 0);
    power();
    ASSERT_EQ(isi_access_set_gain_exposure(0, 2000, 10000), 0);
    // 1250 x 1980 clocks at 74.25 MHz: 33.3 ms.
    advance_ms(40);
    // Together the two steps cover 80 ms, more than two periods of 33.3 ms, so a frame start falls
    // inside them whatever the phase. No interrupt is raised by hand here; it comes from the
    // programmed timing.
    advance_ms(40);
    EXPECT_GE(sensor_model_frames(), 1u);
    EXPECT_EQ(imx_setup.pending_gain_exposure, 0u);
    EXPECT_EQ(fpga_model_peek(SITF + 0x114), 0u);
}

TEST_F(SensorTest, ABusyBusPutsThePairOffToTheNextPeriod)
{
    ASSERT_EQ(isi_access_set_fps(0, 2), 0);
    ASSERT_EQ(isi_access_start(0), 0);
    power();
    ASSERT_EQ(isi_access_set_gain_exposure(0, 2000, 33333), 0);
    // 77 is a marker that differs from the 1 this exposure produces, so the register shows whether
    // the handler has written it.
    fpga_model_poke(SITF + 0x020, 77);
    // The period begins while a console write holds the bus: the interrupt
    // comes in the middle of that transfer and leaves the bus alone.
    host_irq_raise(IRQ_LINE_SENSOR);
    const uint8_t data = 0x01;
    // The raised interrupt is delivered during this write. The write must still return its full
    // count of 1, undisturbed by the handler.
    ASSERT_EQ(isi_access_write(0, &data, 1, 0x0230), 1);
    EXPECT_EQ(fpga_model_peek(SITF + 0x020), 77u);
    EXPECT_EQ(imx_setup.pending_gain_exposure, 1u);
    // The interrupt stays enabled because the pair is still pending; switching it off here would
    // leave the request waiting for good.
    EXPECT_EQ(fpga_model_peek(SITF + 0x114), 1u);
    // The next period applies it.
    gic_model_raise(IRQ_LINE_SENSOR);
    plat_interrupt_point();
    EXPECT_EQ(fpga_model_peek(SITF + 0x020), 1u);
    EXPECT_EQ(imx_setup.pending_gain_exposure, 0u);
}

TEST_F(SensorTest, AnInterruptDuringTheRequestSeesTheWholePair)
{
    ASSERT_EQ(isi_access_set_fps(0, 2), 0);
    power();
    // Pending before the request: it must not run while the pair is half
    // written, and when it runs it applies the whole pair once.
    host_irq_raise(IRQ_LINE_SENSOR);
    // The request has to keep the handler out until both values are stored. If it ran in between,
    // it could combine the new gain with the old exposure and clear the pending flag too early.
    ASSERT_EQ(isi_access_set_gain_exposure(0, 4000, 5), 0);
    plat_interrupt_point();
    EXPECT_EQ(imx_setup.pending_gain_exposure, 0u);
    // 1228 is the start for 5 us, so the handler used the new exposure and not an earlier one.
    EXPECT_EQ(fpga_model_peek(SITF + 0x020), 1228u);
    uint32_t g = 0;
    isi_access_get_gain(0, &g);
    EXPECT_EQ(g, 4000u);
}

TEST_F(SensorTest, DirectGainAndExposureAndTheRanges)
{
    ASSERT_EQ(isi_access_set_fps(0, 3), 0);
    power();
    // At index 3 the longest exposure is 20833 us, 1/48 s. The values just outside 5 and 20833 are
    // refused, and the upper limit itself is accepted.
    EXPECT_EQ(isi_access_set_exposure(0, 4), -22);
    EXPECT_EQ(isi_access_set_exposure(0, 20834), -22);
    EXPECT_EQ(isi_access_set_exposure(0, 20833), 0);
    uint32_t lo = 0, mid = 0, hi = 0;
    EXPECT_EQ(isi_access_get_gain_range(0, &lo, &mid, &hi), 0);
    EXPECT_EQ(lo, 1000u);
    EXPECT_EQ(mid, 16000u);
    EXPECT_EQ(hi, 160000u);
    EXPECT_EQ(isi_access_get_exposure_range(0, &lo, &hi), 0);
    EXPECT_EQ(lo, 5u);
    EXPECT_EQ(hi, 20833u);
    EXPECT_EQ(isi_access_get_min_iso(0, &lo), 0);
    EXPECT_EQ(lo, 80u);
    EXPECT_EQ(isi_access_set_vmode(0, 8), -22);
}

TEST_F(SensorTest, TheProfileListing)
{
    memory_console con;
    // Frees slot 0 so that the memory console can take it and collect the listing as text.
    console_itf_unregister_device(0);
    ASSERT_EQ(console_itf_register_device(0, &con.dev), 0);
    g_core_settings.calibration_profile = 0;
    ASSERT_EQ(isi_access_print_profiles(0, console_itf_get_file(0)), 0);
    EXPECT_EQ(con.written, "0= Tungsten 2800(2800K)\n1= Tungsten 3200(3200K)\n2= TL84(4200K)\n3= Flash(5000K)\n"
                           "4= D55(5500K)\n5= D60(6000K)\n6= D65(6500K)\n7= Shady(7500K)\n"
                           "8= Cloudy(8500K)\n9= Blue Sky(10000K)\n");
    EXPECT_EQ(isi_access_print_profiles(1, console_itf_get_file(0)), -19);
    // con is a local, so it has to leave the console table before it goes out of scope.
    console_itf_unregister_device(0);
}

// The codes tell the causes apart: -16 for a slot already taken, -19 for no device at that index
// and -22 for a bad argument.
TEST_F(SensorTest, FacadeErrors)
{
    uint32_t v = 0;
    EXPECT_EQ(isi_access_register_device(0, &isi_device), -16);
    EXPECT_EQ(isi_access_set_gain(1, 2000), -19);
    EXPECT_EQ(isi_access_get_gain(0, nullptr), -22);
    EXPECT_EQ(isi_access_get_gain_range(0, nullptr, nullptr, nullptr), -22);
    EXPECT_EQ(isi_access_get_exposure_range(0, nullptr, nullptr), -22);
    EXPECT_EQ(isi_access_available(0), 1);
    EXPECT_EQ(isi_access_available(1), 0);
    EXPECT_EQ(isi_access_get_num_calibration_profiles(0), 2);
    EXPECT_EQ(isi_access_get_num_profiles(0), 10);
    EXPECT_EQ(isi_access_get_default_profile_id(0), 6);
    EXPECT_EQ(isi_access_unregister_device(0), 0);
    EXPECT_EQ(isi_access_available(0), 0);
    EXPECT_EQ(isi_access_get_gain(0, &v), -19);
    // The null pointer is not what is reported: the missing device is found first, so the answer
    // is -19 and not -22.
    EXPECT_EQ(isi_access_get_profile(0, 0, nullptr), -19);
    // A record without profile calls.
    isi_itf_device bare{&imx_device, nullptr, nullptr, nullptr, nullptr};
    // The slot is free again after the unregister above, so this registration succeeds where the
    // one at the top of the test got -16.
    ASSERT_EQ(isi_access_register_device(0, &bare), 0);
    EXPECT_EQ(isi_access_get_num_profiles(0), -22);
    const color_profile* p = nullptr;
    // A missing profile call is reported differently by the two functions: the count gives -22,
    // while fetching a profile gives -95, the code also used for an unsupported frame rate.
    EXPECT_EQ(isi_access_get_profile(0, 0, &p), -95);
}

} // namespace
