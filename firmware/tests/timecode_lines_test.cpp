// The timecode driver on its interrupt lines, driven by the output timing
// model on the virtual clock, beside the ISP interrupt under the board's
// priority groups.
#include "board_fixture.h"
#include "host/clock_models.h"
#include "video/timecode.h"

namespace {

constexpr uint32_t LIVE_TC = 0x80560000u;
constexpr uint32_t PLAY_TC = 0x805C0000u;
constexpr uint32_t MON_TC = 0x80620000u;
constexpr uint32_t LIVE_OUT = 0x80540000u;
constexpr uint32_t PLAY_OUT = 0x805A0000u;
constexpr uint32_t MON_OUT = 0x80600000u;

// The handlers are plain functions that cannot see the fixture, so they record through this
// pointer. SetUp aims it at the running test's calls vector, and it is valid only while that
// fixture lives.
std::vector<std::string>* order;

void traced_timecode(void* tc)
{
    order->push_back("tc");
    timecode_irq(tc);
}

// Advancing the clock 50 ms in here guarantees a pulse of the 25p output, whose period is 40 ms.
// The level drops last: the line is registered level-high, so returning with it still high would
// raise the same interrupt again.
void isp_handler(void*)
{
    order->push_back("isp start");
    // A frame pulse of the timecode block arrives while the ISP runs.
    host_clock_advance(50 * TICKS_PER_MS);
    order->push_back("isp end");
    gic_model_set_level(IRQ_LINE_ISP0, false);
}

class TimecodeLinesTest : public BoardTest {
protected:
    std::vector<std::string> calls;

    void SetUp() override
    {
        BoardTest::SetUp();
        order = &calls;
        ASSERT_EQ(xil_intc_init(), 0);
        ASSERT_EQ(init_cpu_device(), 0);
        ASSERT_EQ(init_fpga_device(), 0);
        *timecode_get_live_mon_ctx() = timecode_ctx{};
        output_timing_model_attach();
    }

    void TearDown() override
    {
        output_timing_model_detach();
        BoardTest::TearDown();
    }

    static void run_ms(uint64_t ms)
    {
        for (uint64_t i = 0; i < ms; ++i)
            host_clock_advance(TICKS_PER_MS);
    }
};

TEST_F(TimecodeLinesTest, BlocksCountAtTheirOutputsRates)
{
    struct c { uint8_t vmode; uint8_t code; uint64_t ms; uint32_t word; };
    // The word holds frames in its low byte and seconds in the next, as decimal digits. For mode
    // 13, 600 pulses in pairs make 300 counts, at 30 a second 10 s, so 0x1000. In the last row
    // 2000 ms at 30 gives 60 frames, 2 s.
    const c cases[] = {
        {4, 0x05, 1000, 0x00000100},    // 25p: 25 frames a second
        {11, 0x03, 1000, 0x00000100},   // 50i: 50 fields, counted in pairs
        {13, 0x2C, 10010, 0x00001000},  // 59.94p: 600 frames in 10.01 s, pairs
        {3, 0x04, 2000, 0x00000200},
    };
    for (const c& k : cases) {
        SCOPED_TRACE(int(k.vmode));
        // Each case gets a fresh board. GoogleTest has already run SetUp once and runs TearDown
        // again at the end, so both must tolerate two calls in a row.
        SetUp();
        timecode_ctx* live = timecode_instance(0);
        ASSERT_EQ(timecode_init(live, LIVE_TC), 0);
        ASSERT_EQ(timecode_set_vmode(live, k.vmode), 0);
        ASSERT_EQ(xil_intc_register_interrupt(IRQ_LINE_TIMECODE0, timecode_irq, live, IRQ_PRIO_TIMECODE,
                                              XIL_INTC_LEVEL_HIGH),
                  0);
        fpga_model_poke(LIVE_OUT + 0x100, k.code);
        // The extra millisecond takes in the last pulse, due right at the end, and is far shorter
        // than the shortest pulse period here, about 16.7 ms, so no further pulse can slip in.
        run_ms(k.ms + 1);
        EXPECT_EQ(timecode_word(live), k.word);
        EXPECT_EQ(fpga_model_peek(LIVE_TC + 0x24) & 0x00FFFFFFu, k.word) << "the block shows it";
        EXPECT_EQ(fpga_model_peek(LIVE_TC + 0x0C), 0u) << "every pulse acknowledged";
        TearDown();
    }
}

TEST_F(TimecodeLinesTest, LiveMonitorFollowsAndPlaybackRunsOnItsOwnLine)
{
    timecode_ctx* live = timecode_instance(0);
    timecode_ctx* play = timecode_instance(1);
    timecode_ctx* mon = timecode_get_live_mon_ctx();
    ASSERT_EQ(timecode_init(live, LIVE_TC), 0);
    ASSERT_EQ(timecode_init(play, PLAY_TC), 0);
    ASSERT_EQ(timecode_init(mon, MON_TC), 0);
    for (timecode_ctx* t : {live, play, mon})
        ASSERT_EQ(timecode_set_vmode(t, 4), 0);
    ASSERT_EQ(xil_intc_register_interrupt(IRQ_LINE_TIMECODE0, timecode_irq, live, IRQ_PRIO_TIMECODE,
                                          XIL_INTC_LEVEL_HIGH), 0);
    // The monitor block gets no handler of its own, so its count and its acknowledged status below
    // have to come from the handlers registered here.
    ASSERT_EQ(xil_intc_register_interrupt(IRQ_LINE_TIMECODE1, timecode_irq, play, IRQ_PRIO_TIMECODE,
                                          XIL_INTC_LEVEL_HIGH), 0);
    fpga_model_poke(LIVE_OUT + 0x100, 0x05);
    fpga_model_poke(MON_OUT + 0x100, 0x05);
    // All three instances count at 25, so 30 pulses read as one second and 5 frames, 0x105.
    fpga_model_poke(PLAY_OUT + 0x100, 0x04);   // playback at 30
    run_ms(1001);
    EXPECT_EQ(timecode_word(live), 0x00000100u);
    EXPECT_EQ(timecode_word(mon), 0x00000100u);
    EXPECT_EQ(fpga_model_peek(MON_TC + 0x24), 0x00000100u);
    EXPECT_EQ(fpga_model_peek(MON_TC + 0x0C), 0u) << "its status acknowledged from the handlers";
    EXPECT_EQ(timecode_word(play), 0x00000105u) << "30 pulses counted at rate 25";
}

TEST_F(TimecodeLinesTest, TheTimecodeWaitsForARunningIspHandlerAndGoesFirstWhenBothPend)
{
    timecode_ctx* live = timecode_instance(0);
    ASSERT_EQ(timecode_init(live, LIVE_TC), 0);
    ASSERT_EQ(timecode_set_vmode(live, 4), 0);
    ASSERT_EQ(xil_intc_register_interrupt(IRQ_LINE_TIMECODE0, traced_timecode, live, IRQ_PRIO_TIMECODE,
                                          XIL_INTC_LEVEL_HIGH), 0);
    ASSERT_EQ(xil_intc_register_interrupt(IRQ_LINE_ISP0, isp_handler, nullptr, IRQ_PRIO_ISP, XIL_INTC_LEVEL_HIGH),
              0);
    fpga_model_poke(LIVE_OUT + 0x100, 0x05);
    run_ms(1);
    // Both pending: the timecode's better priority goes first.
    fpga_model_poke(LIVE_TC + 0x0C, 1);
    gic_model_set_level(IRQ_LINE_TIMECODE0, true);
    gic_model_set_level(IRQ_LINE_ISP0, true);
    // The pulse behind calls[3] does not fall in this millisecond itself but in the 50 ms that the
    // ISP handler adds.
    run_ms(1);
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "tc");
    EXPECT_EQ(calls[1], "isp start");
    // In the same priority group it does not preempt the ISP handler: the
    // pulse during it is served after it ends.
    EXPECT_EQ(calls[2], "isp end");
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[3], "tc");
}

} // namespace
