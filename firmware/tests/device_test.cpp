// The device interface: open checks, the busy word (also with nested calls
// from the driver or an interrupt), the no-lock flag and notify.

#include <vector>

#include "base/errors.h"
#include "device/device.h"
#include "host/host_platform.h"
#include "platform.h"

#include <gtest/gtest.h>

namespace {

// A driver that records the calls that reach it and can call back into the device layer from
// inside an operation. A nested call is armed beforehand and disarmed just before it is made, so
// it happens once.
struct fake {
    device dev{};
    std::vector<uint32_t> calls;            // ioctl codes and 9000+ for writes
    std::vector<int> nested;                // results of calls made from inside
    uint32_t nested_code = 0;               // ioctl issued from inside an operation
    bool nest_write = false;
};

// Driver functions are handed only the device; priv leads back to the fake around it and must be
// set before the first call.
fake *self(device *dev)
{
    return static_cast<fake *>(dev->priv);
}

int fake_write(device *dev, const void *, uint32_t length, uint32_t)
{
    fake *f = self(dev);
    f->calls.push_back(9000);
    if (f->nest_write) {
        // Cleared before the nested write, because on a no-lock device that write enters this
        // function again and would otherwise nest without end.
        f->nest_write = false;
        f->nested.push_back(do_dev_write(dev, "x", 1, 0));
        f->nested.push_back(do_dev_read(dev, nullptr, 0, 0));
    }
    if (f->nested_code != 0) {
        uint32_t code = f->nested_code;
        f->nested_code = 0;
        f->nested.push_back(do_dev_ioctl(dev, code, nullptr, 0));
    }
    return static_cast<int>(length);
}

int fake_read(device *dev, void *, uint32_t length, uint32_t)
{
    self(dev)->calls.push_back(8000);
    return static_cast<int>(length);
}

int fake_ioctl(device *dev, uint32_t code, void *, uint32_t)
{
    fake *f = self(dev);
    f->calls.push_back(code);
    // The open flag that do_dev_read and do_dev_write depend on is kept here, in the driver's own
    // handling of the two requests.
    if (code == DEV_IOCTL_OPEN)
        dev->flags |= DEV_FLAG_OPEN;
    if (code == DEV_IOCTL_CLOSE)
        dev->flags &= ~DEV_FLAG_OPEN;
    if (code == 302 && f->nested_code != 0) { // a long delay, interrupted
        uint32_t nested = f->nested_code;
        f->nested_code = 0;
        f->nested.push_back(do_dev_ioctl(dev, nested, nullptr, 0));
    }
    return 0;
}

class Device : public ::testing::Test {
protected:
    fake f;
    void SetUp() override
    {
        host_platform_reset();
        f.dev.read = fake_read;
        f.dev.write = fake_write;
        f.dev.ioctl = fake_ioctl;
        f.dev.priv = &f;
    }
};

TEST_F(Device, ClosedDeviceRefusesTransfersButTakesRequests)
{
    EXPECT_EQ(do_dev_read(&f.dev, nullptr, 4, 0), -FW_EFAULT);
    EXPECT_EQ(do_dev_write(&f.dev, "abcd", 4, 0), -FW_EFAULT);
    EXPECT_EQ(do_dev_ioctl(&f.dev, 77, nullptr, 0), 0);
    // The refused read and write never reached the driver: only the request 77 was recorded.
    EXPECT_EQ(f.calls, (std::vector<uint32_t>{77}));
    EXPECT_EQ(do_dev_ioctl(&f.dev, DEV_IOCTL_OPEN, nullptr, 0), 0);
    EXPECT_EQ(do_dev_write(&f.dev, "abcd", 4, 0), 4);
    EXPECT_EQ(do_dev_read(&f.dev, nullptr, 3, 0), 3);
    EXPECT_EQ(f.dev.busy, 0u);
}

TEST_F(Device, MissingDeviceOrOperation)
{
    // Marked open so that the missing functions, and not the open check, decide the result.
    device empty{};
    empty.flags = DEV_FLAG_OPEN;
    EXPECT_EQ(do_dev_read(nullptr, nullptr, 0, 0), -FW_ENODEV);
    EXPECT_EQ(do_dev_write(nullptr, nullptr, 0, 0), -FW_ENODEV);
    EXPECT_EQ(do_dev_ioctl(nullptr, 0, nullptr, 0), -FW_ENODEV);
    EXPECT_EQ(do_dev_read(&empty, nullptr, 0, 0), -FW_ENODEV);
    EXPECT_EQ(do_dev_write(&empty, nullptr, 0, 0), -FW_ENODEV);
    EXPECT_EQ(do_dev_ioctl(&empty, 0, nullptr, 0), -FW_ENODEV);
    EXPECT_EQ(do_dev_notify_cb(&empty, 100, nullptr, 0), -FW_ENODEV);
    EXPECT_EQ(do_dev_notify_cb(nullptr, 100, nullptr, 0), -FW_ENODEV);
}

TEST_F(Device, NestedCallsFindTheDeviceBusy)
{
    f.dev.flags |= DEV_FLAG_OPEN;
    f.nest_write = true;
    // The outer write holds the busy word while the driver runs, so the write and the read made
    // from inside are both refused. The outer call still returns its own length.
    EXPECT_EQ(do_dev_write(&f.dev, "ab", 2, 0), 2);
    EXPECT_EQ(f.nested, (std::vector<int>{-FW_EBUSY, -FW_EBUSY}));
    EXPECT_EQ(f.dev.busy, 0u); // released after the outer call
    EXPECT_EQ(do_dev_write(&f.dev, "ab", 2, 0), 2);
}

TEST_F(Device, ShortReadsRunWhileBusyOthersDoNot)
{
    // The result expected from the nested request: 0 where it may run although the device is busy,
    // -FW_EBUSY where it is turned away.
    struct {
        uint32_t code;
        int result;
    } cases[] = {
        {DEV_IOCTL_CLOCK, 0},
        {DEV_IOCTL_TICKS_PER_SECOND, 0},
        {DEV_IOCTL_TEMPERATURE, 0},
        {DEV_IOCTL_RUNTIME_US, 0},
        {LENS_IOCTL_INITIALIZED, 0},
        {312, -FW_EBUSY},
        {DEV_IOCTL_CLOSE, -FW_EBUSY},
    };
    for (const auto &c : cases) {
        f.nested.clear();
        f.nested_code = c.code;
        // Code 302 makes the fake issue nested_code from inside the request.
        EXPECT_EQ(do_dev_ioctl(&f.dev, 302, nullptr, 0), 0); // the delay holds the word
        ASSERT_EQ(f.nested.size(), 1u);
        EXPECT_EQ(f.nested[0], c.result) << c.code;
        EXPECT_EQ(f.dev.busy, 0u) << c.code; // the nested call did not release it early
    }
}

std::vector<int> interrupt_results;
// The handler is connected with a null argument, so it finds its device here; the test must set
// this before it raises the interrupt.
device *interrupt_target;
void interrupt_handler(void *)
{
    interrupt_results.push_back(do_dev_ioctl(interrupt_target, DEV_IOCTL_CLOCK, nullptr, 0));
    interrupt_results.push_back(do_dev_ioctl(interrupt_target, 312, nullptr, 0));
}

int delay_ioctl(device *dev, uint32_t code, void *arg, uint32_t len)
{
    if (code == 302)
        plat_delay_us(20); // interrupts are taken during the wait
    return fake_ioctl(dev, code, arg, len);
}

// A cpu-device delay holds the busy word; an interrupt arriving meanwhile
// reads the clock but cannot update the runtime.
TEST_F(Device, InterruptDuringLongRequest)
{
    f.dev.ioctl = delay_ioctl;
    interrupt_target = &f.dev;
    interrupt_results.clear();
    host_irq_connect(40, interrupt_handler, nullptr);
    host_irq_set_priority(40, 0x20);
    host_irq_enable(40);
    // Raised before the request but taken during its wait. Taken any earlier, it would find the
    // device free and 312 would give 0.
    host_irq_raise(40);
    EXPECT_EQ(do_dev_ioctl(&f.dev, 302, nullptr, 0), 0);
    EXPECT_EQ(interrupt_results, (std::vector<int>{0, -FW_EBUSY}));
    EXPECT_EQ(f.dev.busy, 0u);
    // The clock request is logged ahead of 302 because delay_ioctl waits before it calls
    // fake_ioctl. The refused 312 never reached the driver.
    EXPECT_EQ(f.calls, (std::vector<uint32_t>{DEV_IOCTL_CLOCK, 302}));
}

TEST_F(Device, NoLockDevicesLetOverlappingAccessesThrough)
{
    f.dev.flags = DEV_FLAG_OPEN | DEV_FLAG_NO_LOCK;
    f.nest_write = true;
    EXPECT_EQ(do_dev_write(&f.dev, "ab", 2, 0), 2);
    // The nested calls return their own lengths, 1 for the write and 0 for the read, where a
    // locking device would give -FW_EBUSY twice.
    EXPECT_EQ(f.nested, (std::vector<int>{1, 0}));
    EXPECT_EQ(f.dev.busy, 0u);
}

int notified_event;
int notify_cb(device *, uint32_t event, const void *, uint32_t length)
{
    notified_event = static_cast<int>(event);
    // One more than the length, so the test can tell that the callback's own result came back: 4
    // gives 5.
    return static_cast<int>(length) + 1;
}

TEST_F(Device, NotifyPassesStraightThrough)
{
    f.dev.notify = notify_cb;
    // Set by hand as if an operation were running; a notify that needed the word would be refused.
    f.dev.busy = 1; // takes no lock
    EXPECT_EQ(do_dev_notify_cb(&f.dev, DEV_EVENT_TICK, nullptr, 4), 5);
    EXPECT_EQ(notified_event, static_cast<int>(DEV_EVENT_TICK));
}

} // namespace
