// The interrupt controller wrapper and its nested handler on the GIC model.
#include <vector>

#include "board_fixture.h"
#include "board_hal.h"

namespace {

// Drives the interrupt controller wrapper against a modelled GIC and checks what it programs,
// which calls it refuses and the order in which nested handlers run. A typical test registers
// record() with a source as its argument, raises lines on the model and calls
// plat_interrupt_point(), where pending interrupts are delivered. record() then writes the start,
// depth and end of the run to the log that the fixture publishes through log_. Registration has to
// follow xil_intc_init(); before it the call answers -19.
struct irq_log {
    std::vector<std::string> events;
    std::vector<uint32_t> depth;
};
// record() gets nothing but its own argument, so it finds the running fixture's log here. Null
// between tests, so no handler may run then.
irq_log* log_;

struct source {
    const char* name;
    uint32_t line;
    // Runs between the start and end marks, so a test can raise further lines from inside a
    // handler. Empty when the marks are enough.
    std::function<void()> body;
};

// Whatever nests inside the body shows up between this handler's "+" and "-". depth grows once per
// start and not at the end, so depth[i] belongs to the i-th "+" event.
void record(void* arg)
{
    source* s = static_cast<source*>(arg);
    log_->events.push_back(std::string(s->name) + "+");
    log_->depth.push_back(in_interrupt());
    if (s->body)
        s->body();
    log_->events.push_back(std::string(s->name) + "-");
}

class IntcTest : public BoardTest {
protected:
    irq_log log;
    void SetUp() override
    {
        BoardTest::SetUp();
        log_ = &log;
    }
    void TearDown() override
    {
        log_ = nullptr;
        BoardTest::TearDown();
    }
};

TEST_F(IntcTest, InitRoutesNothingAndOpensTheMask)
{
    // Bit 0 is set beforehand so the check below proves that init takes it away: 0x3 becomes 0x2.
    for (uint32_t id : {32u, 100u, 194u})
        hal_gic_set_targets(id, 0x3);
    ASSERT_EQ(xil_intc_init(), 0);
    for (uint32_t id : {32u, 100u, 194u})
        EXPECT_EQ(gic_model_targets(id), 0x2) << id;
    // With binary point 3 the upper four bits of the priority byte decide preemption, which the
    // nesting tests rely on.
    EXPECT_EQ(gic_model_binary_point(), 3u);
    // A priority value must be below the mask to pass, so 0xFF admits even level 31, whose byte is
    // 0xF8.
    EXPECT_EQ(hal_gic_get_priority_mask(), 0xFFu);
    EXPECT_FALSE(host_irq_cpu_masked());
    EXPECT_EQ(xil_intc_init(), 0);  // already up
}

TEST_F(IntcTest, InitFailures)
{
    gic_model_set_present(false);
    EXPECT_EQ(xil_intc_init(), -19);
    // The controller is present again, so the second failure can only come from its init step.
    gic_model_set_present(true);
    gic_model_fail_init(true);
    EXPECT_EQ(xil_intc_init(), -13);
}

TEST_F(IntcTest, RegisterBeforeInitIsNoDevice)
{
    source s{"a", 100, nullptr};
    // Line, handler and priority would be accepted after init, so -19 comes from the missing init
    // alone.
    EXPECT_EQ(xil_intc_register_interrupt(100, record, &s, 8, 3), -19);
}

TEST_F(IntcTest, PriorityByteSensitivityAndRouting)
{
    ASSERT_EQ(xil_intc_init(), 0);
    // The priority byte is the level times 8: 4 gives 0x20, 17 gives 0x88 and 31 gives 0xF8.
    // Sensitivity 1 is level and 3 is rising edge.
    struct row {
        uint32_t line, prio;
        uint8_t sens, byte;
    } rows[] = {{65, 0, 3, 0x00}, {68, 4, 3, 0x20}, {125, 8, 3, 0x40}, {128, 2, 3, 0x10},
                {136, 17, 1, 0x88}, {140, 16, 1, 0x80}, {141, 31, 1, 0xF8}};
    source s{"a", 0, nullptr};
    for (const row& r : rows) {
        ASSERT_EQ(xil_intc_register_interrupt(r.line, record, &s, r.prio, r.sens), 0) << r.line;
        uint8_t p = 0, t = 0;
        hal_gic_get_priority_trigger(r.line, &p, &t);
        EXPECT_EQ(p, r.byte) << r.line;
        EXPECT_EQ(t, r.sens) << r.line;
        // Init cleared this target bit, so registration has to route the line to this core itself.
        EXPECT_EQ(gic_model_targets(r.line) & 1, 1) << r.line;
        EXPECT_TRUE(host_irq_enabled(r.line)) << r.line;
    }
}

TEST_F(IntcTest, RefusedArguments)
{
    ASSERT_EQ(xil_intc_init(), 0);
    source s{"a", 0, nullptr};
    // Each refused call breaks one rule: priority above 31, line above 194, or no handler.
    EXPECT_EQ(xil_intc_register_interrupt(100, record, &s, 32, 3), -22);
    EXPECT_EQ(xil_intc_register_interrupt(195, record, &s, 8, 3), -22);
    EXPECT_EQ(xil_intc_register_interrupt(100, nullptr, &s, 8, 3), -22);
    EXPECT_EQ(xil_intc_registered_count(), 0u);
    // Both upper limits are inclusive.
    EXPECT_EQ(xil_intc_register_interrupt(194, record, &s, 31, 1), 0);
}

TEST_F(IntcTest, SeventeenthLineIsRefusedAndTheFirstSixteenWork)
{
    ASSERT_EQ(xil_intc_init(), 0);
    std::vector<source> sources;
    sources.reserve(17);
    for (uint32_t i = 0; i < 17; ++i)
        sources.push_back({"s", 100 + i, nullptr});
    // The controller is handed pointers to the elements, so the vector must not grow from here on.
    for (uint32_t i = 0; i < 16; ++i)
        ASSERT_EQ(xil_intc_register_interrupt(100 + i, record, &sources[i], 8, 3), 0);
    EXPECT_EQ(xil_intc_register_interrupt(116, record, &sources[16], 8, 3), -28);
    for (uint32_t i = 0; i < 17; ++i)
        gic_model_raise(100 + i);
    // One interrupt point drains the whole queue: 16 handlers with two events each make the 32
    // below.
    plat_interrupt_point();
    EXPECT_EQ(log.events.size(), 32u);  // sixteen handlers ran, the 17th line never reached the core
    EXPECT_TRUE(host_irq_pending(116));
}

TEST_F(IntcTest, HigherPriorityNestsLowerWaits)
{
    ASSERT_EQ(xil_intc_init(), 0);
    source tick{"tick", 68, nullptr};
    source uart{"uart", 125, nullptr};
    source isp{"isp", 136, nullptr};
    source sensor{"sensor", 128, nullptr};
    // Inside the UART handler: a tick (higher) preempts at once, an ISP
    // interrupt (lower) and another UART one (equal) wait until it ends.
    bool first = true;
    uart.body = [&] {
        // The UART handler runs twice because it raises its own line; the flag keeps the second
        // run from raising everything again.
        if (first) {
            first = false;
            // The tick is raised last, so running first cannot be due to order of arrival.
            gic_model_raise(136);
            gic_model_raise(125);
            gic_model_raise(68);
            plat_interrupt_point();
        }
        log.events.push_back("uart-body-end");
    };
    tick.body = [&] {
        // The log holds "uart+" and "tick+" at this point, so its size is 2 and the sensor is
        // raised.
        if (log.events.size() < 3) {
            gic_model_raise(128);
            plat_interrupt_point();
        }
    };
    ASSERT_EQ(xil_intc_register_interrupt(68, record, &tick, 4, 3), 0);
    ASSERT_EQ(xil_intc_register_interrupt(125, record, &uart, 8, 3), 0);
    ASSERT_EQ(xil_intc_register_interrupt(136, record, &isp, 17, 3), 0);
    ASSERT_EQ(xil_intc_register_interrupt(128, record, &sensor, 2, 3), 0);
    gic_model_raise(125);
    plat_interrupt_point();
    // Levels 8, 4 and 2 stack up to depth 3 and unwind. The repeated UART at 8 then goes before
    // the ISP at 17.
    std::vector<std::string> expected = {"uart+", "tick+", "sensor+", "sensor-", "tick-", "uart-body-end",
                                         "uart-", "uart+", "uart-body-end", "uart-", "isp+", "isp-"};
    EXPECT_EQ(log.events, expected);
    EXPECT_EQ(log.depth[0], 1u);  // uart
    EXPECT_EQ(log.depth[1], 2u);  // tick inside it
    EXPECT_EQ(log.depth[2], 3u);  // sensor inside the tick
    // Depth, mask and running priority must all be back at rest; an interrupt that was not ended
    // would show here.
    EXPECT_EQ(in_interrupt(), 0u);
    EXPECT_EQ(hal_gic_get_priority_mask(), 0xFFu);
    EXPECT_EQ(hal_gic_running_priority(), 0xFFu);
}

// Binary point 3: priorities 16 (0x80) and 17 (0x88) are one group, so the
// better one waits for the running one; 14 (0x70) is a better group and nests.
TEST_F(IntcTest, OnlyABetterGroupNests)
{
    ASSERT_EQ(xil_intc_init(), 0);
    source isp{"isp", 136, nullptr};
    source timecode{"timecode", 140, nullptr};
    source high{"high", 128, nullptr};
    bool first = true;
    isp.body = [&] {
        // This handler runs again in the second half, where it must raise nothing.
        if (!first)
            return;
        first = false;
        gic_model_raise(140);
        plat_interrupt_point();
        // Separates the two interrupt points: no timecode event before this mark means that 0x80
        // did not preempt 0x88.
        log.events.push_back("isp-mid");
        gic_model_raise(128);
        plat_interrupt_point();
    };
    ASSERT_EQ(xil_intc_register_interrupt(136, record, &isp, 17, 3), 0);
    ASSERT_EQ(xil_intc_register_interrupt(140, record, &timecode, 16, 3), 0);
    ASSERT_EQ(xil_intc_register_interrupt(128, record, &high, 14, 3), 0);
    gic_model_raise(136);
    plat_interrupt_point();
    EXPECT_EQ(log.events, (std::vector<std::string>{"isp+", "isp-mid", "high+", "high-", "isp-",
                                                    "timecode+", "timecode-"}));
    EXPECT_EQ(log.depth, (std::vector<uint32_t>{1, 2, 1}));

    // Both pending at once: the better full priority is taken first.
    log.events.clear();
    log.depth.clear();
    // The worse priority is raised first, so arrival order cannot explain the result.
    gic_model_raise(136);
    gic_model_raise(140);
    plat_interrupt_point();
    EXPECT_EQ(log.events, (std::vector<std::string>{"timecode+", "timecode-", "isp+", "isp-"}));
    EXPECT_EQ(log.depth, (std::vector<uint32_t>{1, 1}));
    EXPECT_EQ(hal_gic_running_priority(), 0xFFu);
}

TEST_F(IntcTest, DisabledLineIsDeferredUntilEnabled)
{
    ASSERT_EQ(xil_intc_init(), 0);
    source s{"u", 125, nullptr};
    ASSERT_EQ(xil_intc_register_interrupt(125, record, &s, 8, 3), 0);
    ASSERT_EQ(xil_intc_disable_interrupt(125), 0);
    gic_model_raise(125);
    plat_interrupt_point();
    EXPECT_TRUE(log.events.empty());
    // Enabling must deliver the kept interrupt itself, since no interrupt point follows.
    ASSERT_EQ(xil_intc_enable_interrupt(125), 0);
    EXPECT_EQ(log.events, (std::vector<std::string>{"u+", "u-"}));
}

TEST_F(IntcTest, CpuMaskDefersEverything)
{
    ASSERT_EQ(xil_intc_init(), 0);
    source s{"t", 68, nullptr};
    ASSERT_EQ(xil_intc_register_interrupt(68, record, &s, 4, 3), 0);
    uint32_t state = plat_irq_save();
    gic_model_raise(68);
    plat_interrupt_point();
    EXPECT_TRUE(log.events.empty());
    // Restoring the mask is a delivery point too: the two events below appear without another
    // plat_interrupt_point().
    plat_irq_restore(state);
    EXPECT_EQ(log.events.size(), 2u);
}

TEST_F(IntcTest, SpuriousIdCallsNothingAndEnds)
{
    ASSERT_EQ(xil_intc_init(), 0);
    source s{"t", 68, nullptr};
    ASSERT_EQ(xil_intc_register_interrupt(68, record, &s, 4, 3), 0);
    uint32_t state = plat_irq_save();
    // The value 1 serves only as a non-null instance; null takes the assertion path.
    xil_intc_handler(reinterpret_cast<void*>(1));  // nothing pending: acknowledge answers 1023
    plat_irq_restore(state);
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(hal_gic_running_priority(), 0xFFu);
    EXPECT_EQ(in_interrupt(), 0u);
}

TEST_F(IntcTest, NullInstanceRaisesTheAssertion)
{
    xil_intc_handler(nullptr);
    const char* file = nullptr;
    int line = 0;
    ASSERT_TRUE(hal_assert_reported(&file, &line));
    EXPECT_STREQ(file, "../src/board/xil_intc.c");
    EXPECT_EQ(line, 101);
}

TEST_F(IntcTest, LevelLineStaysPendingWhileHeld)
{
    ASSERT_EQ(xil_intc_init(), 0);
    int runs = 0;
    source s{"isp", 136, nullptr};
    s.body = [&] {
        // One raised level gives three runs, because the line is pending again after each end
        // until the handler drops it.
        if (++runs == 3)
            gic_model_set_level(136, false);  // the source lets go
    };
    ASSERT_EQ(xil_intc_register_interrupt(136, record, &s, 17, 1), 0);
    gic_model_set_level(136, true);
    plat_interrupt_point();
    EXPECT_EQ(runs, 3);
    EXPECT_FALSE(host_irq_pending(136));
}

TEST_F(IntcTest, InInterruptOnlyInsideHandlers)
{
    ASSERT_EQ(xil_intc_init(), 0);
    // Neither 0 nor 1, so a handler that did not run cannot pass.
    uint32_t seen = 99;
    source s{"t", 68, nullptr};
    s.body = [&] { seen = in_interrupt(); };
    ASSERT_EQ(xil_intc_register_interrupt(68, record, &s, 4, 3), 0);
    EXPECT_EQ(in_interrupt(), 0u);
    gic_model_raise(68);
    plat_interrupt_point();
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(in_interrupt(), 0u);
}

// The platform answers from the handler's own count: inside nested handlers,
// and also when the handler is entered as the exception vector would, not
// from an interrupt point.
TEST_F(IntcTest, PlatformInInterruptFollowsTheHandlerCount)
{
    ASSERT_EQ(xil_intc_init(), 0);
    std::vector<std::pair<uint32_t, bool>> seen;
    auto look = [&] { seen.push_back({in_interrupt(), plat_in_interrupt()}); };
    source tick{"tick", 68, look};
    source uart{"uart", 125, nullptr};
    uart.body = [&] {
        look();
        gic_model_raise(68);
        plat_interrupt_point();
        look();
    };
    ASSERT_EQ(xil_intc_register_interrupt(68, record, &tick, 4, 3), 0);
    ASSERT_EQ(xil_intc_register_interrupt(125, record, &uart, 8, 3), 0);
    gic_model_raise(125);
    uint32_t state = plat_irq_save();
    // Called with the core masked, yet the tick still gets in from the UART body, so the handler
    // must open the mask while a body runs.
    xil_intc_handler(reinterpret_cast<void*>(1));
    plat_irq_restore(state);
    // The looks are UART before the tick, the tick itself, then UART again with the count back at
    // 1.
    std::vector<std::pair<uint32_t, bool>> expected = {{1, true}, {2, true}, {1, true}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(in_interrupt(), 0u);
    EXPECT_FALSE(plat_in_interrupt());
}

}  // namespace
