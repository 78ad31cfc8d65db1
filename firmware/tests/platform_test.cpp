// The host model of the core: interrupt delivery at interrupt points in
// priority order, masking at the CPU, at the line and by priority, nesting
// with a board-style entry, raises from other threads, the virtual clock.

#include <string>
#include <thread>

#include "host/host_platform.h"
#include "platform.h"

#include <gtest/gtest.h>

namespace {

std::string order;

void record(void *ctx)
{
    order += static_cast<char>(reinterpret_cast<uintptr_t>(ctx));
}

class Platform : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_platform_reset();
        order.clear();
    }

    void line(unsigned id, uint8_t priority, char name)
    {
        host_irq_connect(id, record, reinterpret_cast<void *>(static_cast<uintptr_t>(name)));
        host_irq_set_priority(id, priority);
        host_irq_enable(id);
    }
};

TEST_F(Platform, PendingLinesWaitForAnInterruptPointThenGoByPriority)
{
    line(30, 0x80, 'a');
    line(31, 0x10, 'b');
    line(32, 0x80, 'c');
    line(33, 0x40, 'd');
    for (unsigned id : {32u, 30u, 33u, 31u})
        host_irq_raise(id);
    EXPECT_EQ(order, ""); // raising alone delivers nothing
    plat_interrupt_point();
    EXPECT_EQ(order, "bdac"); // equal priorities: lower id first
    plat_interrupt_point();
    EXPECT_EQ(order, "bdac");
}

TEST_F(Platform, MaskedCpuDefersEverything)
{
    line(30, 0x10, 'a');
    uint32_t outer = plat_irq_save();
    uint32_t inner = plat_irq_save();
    host_irq_raise(30);
    EXPECT_EQ(plat_clock(), 0u); // a time read is an interrupt point
    plat_irq_restore(inner);     // still masked by the outer section
    EXPECT_EQ(order, "");
    EXPECT_TRUE(host_irq_pending(30));
    plat_irq_restore(outer);     // unmasking delivers
    EXPECT_EQ(order, "a");
    EXPECT_FALSE(host_irq_pending(30));
}

TEST_F(Platform, DisabledLineStaysPendingUntilEnabled)
{
    line(30, 0x10, 'a');
    host_irq_disable(30);
    host_irq_raise(30);
    plat_interrupt_point();
    EXPECT_EQ(order, "");
    host_irq_enable(30);
    EXPECT_EQ(order, "a");
}

TEST_F(Platform, PriorityMaskHoldsBackLowerPriorities)
{
    line(30, 0x40, 'a');
    line(31, 0x20, 'b');
    host_irq_set_priority_mask(0x30);
    host_irq_raise(30);
    host_irq_raise(31);
    plat_interrupt_point();
    EXPECT_EQ(order, "b");
    host_irq_set_priority_mask(0xff);
    EXPECT_EQ(order, "ba");
}

TEST_F(Platform, SpuriousWhenNothingIsDeliverable)
{
    EXPECT_EQ(host_irq_acknowledge(), HOST_IRQ_SPURIOUS);
    line(30, 0x10, 'a');
    host_irq_disable(30);
    host_irq_raise(30);
    EXPECT_EQ(host_irq_acknowledge(), HOST_IRQ_SPURIOUS);
}

// Handlers run with the CPU masked: an interrupt point inside one lets
// nothing in, whatever its priority.
unsigned depth_seen;
bool inner_in_interrupt;
void outer_handler(void *)
{
    depth_seen = host_irq_depth();
    inner_in_interrupt = plat_in_interrupt();
    host_irq_raise(31);
    plat_interrupt_point();
    order += 'A';
}

TEST_F(Platform, DefaultEntryDoesNotNest)
{
    host_irq_connect(30, outer_handler, nullptr);
    host_irq_set_priority(30, 0x80);
    host_irq_enable(30);
    line(31, 0x00, 'b');
    EXPECT_FALSE(plat_in_interrupt());
    host_irq_raise(30);
    plat_interrupt_point();
    EXPECT_EQ(order, "Ab");
    EXPECT_EQ(depth_seen, 1u);
    EXPECT_TRUE(inner_in_interrupt);
    EXPECT_FALSE(plat_in_interrupt());
}

// A board layer's entry that unmasks the CPU during the handler: only
// higher priorities than the running one get in.
void nesting_entry()
{
    uint32_t id = host_irq_acknowledge();
    if (id == HOST_IRQ_SPURIOUS)
        return;
    order += '<';
    uint32_t state = plat_irq_save();
    plat_irq_restore(0); // unmask: an interrupt point
    record(reinterpret_cast<void *>(static_cast<uintptr_t>('0' + id - 30)));
    plat_irq_restore(state);
    host_irq_end(id);
    order += '>';
}

void raise_others()
{
    order += 'r';
    host_irq_raise(31); // same priority: must wait
    host_irq_raise(32); // higher: preempts
    plat_interrupt_point();
}

TEST_F(Platform, BoardEntryNestsByRunningPriority)
{
    host_irq_set_entry(nesting_entry);
    line(30, 0x40, 'z');
    line(31, 0x40, 'x');
    line(32, 0x10, 'y');
    // inside the handler of line 30, with the CPU unmasked
    host_irq_raise(30);
    uint32_t id = host_irq_acknowledge();
    ASSERT_EQ(id, 30u);
    EXPECT_EQ(host_irq_running_priority(), 0x40);
    raise_others(); // 32 preempts, 31 (same priority) waits
    EXPECT_EQ(order, "r<2>");
    host_irq_end(id);
    EXPECT_EQ(host_irq_running_priority(), 0xff);
    plat_interrupt_point();
    EXPECT_EQ(order, "r<2><1>");
}

// With a line of priority 0x88 running under the nesting entry, which
// raised priority gets in at once: only a better group priority, the bits
// above the binary point.
TEST_F(Platform, BinaryPointGroupsPrioritiesForPreemption)
{
    struct row {
        uint8_t binary_point;
        uint8_t priority;
        bool preempts;
    } rows[] = {
        {0, 0x80, true},  {2, 0x80, true},  // groups of 2 and 8: 0x80 is better
        {3, 0x80, false}, {3, 0x87, false}, // 0x80-0x8f share a group
        {3, 0x88, false}, {3, 0x70, true},  {3, 0x00, true},
        {7, 0x00, false}, // no group bits: nothing preempts
    };
    for (const row &r : rows) {
        host_platform_reset();
        order.clear();
        host_irq_set_entry(nesting_entry);
        host_irq_set_binary_point(r.binary_point);
        line(30, 0x88, 'z');
        line(31, r.priority, 'x');
        host_irq_raise(30);
        ASSERT_EQ(host_irq_acknowledge(), 30u);
        host_irq_raise(31);
        plat_interrupt_point();
        EXPECT_EQ(order, r.preempts ? "<1>" : "")
            << "binary point " << int(r.binary_point) << " priority " << int(r.priority);
        host_irq_end(30);
        plat_interrupt_point();
        EXPECT_EQ(order, "<1>");
    }
}

// Grouping changes only preemption: acknowledge takes the best full
// priority among pending lines, and the mask compares full priorities.
TEST_F(Platform, AcknowledgeAndMaskUseTheFullPriority)
{
    host_irq_set_binary_point(3);
    line(30, 0x8c, 'a');
    line(31, 0x88, 'b');
    line(32, 0x84, 'c');
    line(33, 0x90, 'd');
    host_irq_set_priority_mask(0x88);
    for (unsigned id : {30u, 31u, 32u, 33u})
        host_irq_raise(id);
    plat_interrupt_point();
    EXPECT_EQ(order, "c");
    host_irq_set_priority_mask(0xff);
    EXPECT_EQ(order, "cbad");
}

unsigned level_calls;
void level_handler(void *)
{
    // the source is serviced on the third call
    if (++level_calls == 3)
        host_irq_set_level(60, false);
}

TEST_F(Platform, LevelLineComesBackUntilItsSourceLetsGo)
{
    level_calls = 0;
    host_irq_connect(60, level_handler, nullptr);
    host_irq_set_priority(60, 0x30);
    host_irq_enable(60);
    host_irq_set_level(60, true);
    plat_interrupt_point();
    EXPECT_EQ(level_calls, 3u);
    EXPECT_FALSE(host_irq_pending(60));

    // a level that came and went while the CPU was masked leaves nothing behind
    level_calls = 0;
    uint32_t irq = plat_irq_save();
    host_irq_set_level(60, true);
    host_irq_set_level(60, false);
    plat_irq_restore(irq);
    EXPECT_EQ(level_calls, 0u); // released before it could be taken
}

TEST_F(Platform, RaisesFromHostThreadsAreDeliveredOnTheFirmwareThread)
{
    std::thread::id handler_thread;
    static std::thread::id *seen;
    seen = &handler_thread;
    host_irq_connect(50, [](void *) { *seen = std::this_thread::get_id(); }, nullptr);
    host_irq_set_priority(50, 0x10);
    host_irq_enable(50);
    std::thread io([] { host_irq_raise(50); });
    io.join();
    plat_wait_for_interrupt();
    EXPECT_EQ(handler_thread, std::this_thread::get_id());
}

TEST_F(Platform, VirtualClockCountsAt100MHzAndWraps)
{
    EXPECT_EQ(plat_clock(), 0u);
    plat_delay_us(25);
    EXPECT_EQ(plat_clock(), 2500u);
    host_clock_set(0xfffffff0u);
    EXPECT_EQ(plat_clock(), 0xfffffff0u);
    uint32_t before = plat_clock();
    host_clock_advance(0x20);
    uint32_t after = plat_clock();
    EXPECT_EQ(after, 0x10u);
    EXPECT_EQ(after - before, 0x20u); // differences survive the wrap
    EXPECT_GT(host_clock_ticks(), 0xffffffffull);
}

struct tick_model {
    uint64_t next = 1000000; // every 10 ms
    unsigned ticks = 0;
};

void tick_observer(uint64_t now, void *ctx)
{
    tick_model *m = static_cast<tick_model *>(ctx);
    while (now >= m->next) {
        m->ticks++;
        m->next += 1000000;
        host_irq_raise(68);
    }
}

TEST_F(Platform, DelaysDriveTimeModelsAndTheirInterrupts)
{
    tick_model model;
    ASSERT_EQ(host_clock_observe(tick_observer, &model), 0);
    line(68, 0x50, 't');
    plat_delay_us(35000);
    EXPECT_EQ(model.ticks, 3u);
    EXPECT_EQ(order, "ttt"); // each delivered at its own step, none merged
    plat_wait_for_interrupt();  // nothing pending: moves time on by one step
    EXPECT_EQ(host_clock_ticks(), 3500000u + HOST_WFI_STEP_TICKS);
    host_clock_unobserve(tick_observer, &model);
    host_clock_advance(2000000);
    EXPECT_EQ(model.ticks, 3u);
}

} // namespace
