#pragma once
// The ISP drivers on the board models: the FPGA device in slot 0 with the
// model's ordered reg_access log, a comparison of that log with a table typed
// from the register map, a device that fails one chosen access, the ISP
// interrupt model, and callbacks that record what they were given.

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "host/isp_model.h"
#include "isp/isp.h"

namespace isp_test {

constexpr uint32_t ISP0 = 0x80400000u;
constexpr uint32_t ISP1 = 0x80420000u;
constexpr uint32_t SENSOR_ITF = 0x80500000u;
constexpr uint32_t DEFECT_BLOCK = 0x80520000u;

// One register reg_access as the FPGA model saw it.
struct reg_access {
    char op;   // 'r' or 'w'
    uint32_t address;
    uint32_t value;
    bool operator==(const reg_access& o) const { return op == o.op && address == o.address && value == o.value; }
};
inline reg_access R(uint32_t address, uint32_t value) { return reg_access{'r', address, value}; }
inline reg_access W(uint32_t address, uint32_t value) { return reg_access{'w', address, value}; }

using accesses = std::vector<reg_access>;

inline std::string describe(const accesses& list)
{
    std::string out;
    char line[64];
    for (const reg_access& a : list) {
        snprintf(line, sizeof line, "  %c 0x%08" PRIx32 " 0x%08" PRIx32 "\n", a.op, a.address, a.value);
        out += line;
    }
    return out.empty() ? "  (none)\n" : out;
}

// What the model logged since the last clear.
inline accesses logged()
{
    accesses out;
    for (const fpga_access& a : fpga_model_accesses())
        out.push_back(reg_access{a.write ? 'w' : 'r', a.address, a.value});
    return out;
}

// The whole logged sequence must be exactly the expected one.
inline ::testing::AssertionResult same_accesses(const accesses& expected)
{
    const accesses got = logged();
    if (got == expected)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected accesses:\n"
                                         << describe(expected) << "logged accesses:\n"
                                         << describe(got);
}

// A device for slot 0 that forwards to the board's FPGA device and fails
// the n-th reg_access (1 = the first) of one kind to one address with an error.
// A run of words covering the address counts as an reg_access to it and fails
// as a whole, reaching no register.
struct fault_device {
    device dev;
    char op = 0;          // 'r' or 'w'; 0 fails nothing
    uint32_t address = 0;
    uint32_t nth = 1;
    int error = -5;
    uint32_t seen = 0;
    uint32_t failures = 0;
    // Every address asked for, in order, even ones the model would refuse.
    std::vector<uint32_t> asked;

    fault_device() { dev = device{0, DEV_FLAG_NO_LOCK, do_read, do_write, do_ioctl, nullptr, nullptr, this}; }
    fault_device(const fault_device&) = delete;

    // Replaces the FPGA device in slot 0.
    void install()
    {
        hw_access_unregister_device(0);
        EXPECT_EQ(hw_access_register_device(0, &dev), 0);
    }
    void fail(char kind, uint32_t at, uint32_t n = 1, int err = -5)
    {
        op = kind;
        address = at;
        nth = n;
        error = err;
        seen = 0;
        failures = 0;
    }

    static fault_device* of(device* d) { return static_cast<fault_device*>(d->priv); }

    bool hits(char kind, uint32_t arg, uint32_t length)
    {
        if (op != kind || address < arg || address - arg >= (length == 0 ? 4 : length))
            return false;
        if (++seen != nth)
            return false;
        ++failures;
        return true;
    }

    static int do_read(device* d, void* buffer, uint32_t length, uint32_t arg)
    {
        fault_device* f = of(d);
        f->asked.push_back(arg);
        if (f->hits('r', arg, length))
            return f->error;
        device* fpga = board_fpga_device();
        return fpga->read(fpga, buffer, length, arg);
    }
    static int do_write(device* d, const void* buffer, uint32_t length, uint32_t arg)
    {
        fault_device* f = of(d);
        f->asked.push_back(arg);
        if (f->hits('w', arg, length))
            return f->error;
        device* fpga = board_fpga_device();
        return fpga->write(fpga, buffer, length, arg);
    }
    static int do_ioctl(device* d, uint32_t code, void* arg, uint32_t length)
    {
        if (code == DEV_IOCTL_OPEN)
            d->flags |= DEV_FLAG_OPEN;
        if (code == DEV_IOCTL_CLOSE)
            d->flags &= ~DEV_FLAG_OPEN;
        device* fpga = board_fpga_device();
        return fpga->ioctl(fpga, code, arg, length);
    }
};

// A callback that keeps a copy of every record it was given.
struct recorder {
    struct call {
        std::vector<uint8_t> record;   // empty for a null record
        uint32_t status;
    };
    size_t record_size = 0;            // bytes to copy from a record
    std::vector<call> calls;
    int result = 0;

    explicit recorder(size_t size = 0) : record_size(size) {}

    static int callback(void* user, const void* record, uint32_t status)
    {
        recorder* r = static_cast<recorder*>(user);
        call c{{}, status};
        if (record != nullptr) {
            const uint8_t* p = static_cast<const uint8_t*>(record);
            c.record.assign(p, p + r->record_size);
        }
        r->calls.push_back(c);
        return r->result;
    }
};

// Little-endian fields of a recorded record.
inline uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
inline uint16_t le16(const std::vector<uint8_t>& b, size_t at)
{
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// Board models reset, interrupt controller and FPGA device up, both ISP
// contexts as the chain set-up makes them (chain 0 with the sensor
// interface as gain block), the reg_access log on and empty.
class IspTest : public BoardTest {
protected:
    isp_ctx* isp0 = nullptr;
    isp_ctx* isp1 = nullptr;

    void SetUp() override
    {
        BoardTest::SetUp();
        isp_reset_state();
        ASSERT_EQ(xil_intc_init(), 0);
        ASSERT_EQ(init_fpga_device(), 0);
        ASSERT_EQ(isp_init(0, ISP0, SENSOR_ITF, DEFECT_BLOCK, &isp0), 0);
        ASSERT_EQ(isp_init(1, ISP1, 0, DEFECT_BLOCK, &isp1), 0);
        start_log();
    }

    void TearDown() override
    {
        fpga_model_log(false);
        isp_reset_state();
        BoardTest::TearDown();
    }

    static void start_log()
    {
        fpga_model_clear_log();
        fpga_model_log(true);
    }

    // The real interrupt path: isp_irq_handler on lines 136 and 137 at the
    // chain set-up's priority, through the board's GIC entry.
    void connect_interrupts()
    {
        ASSERT_EQ(xil_intc_register_interrupt(IRQ_LINE_ISP0, isp_irq_handler, isp0, IRQ_PRIO_ISP,
                                              XIL_INTC_LEVEL_HIGH),
                  0);
        ASSERT_EQ(xil_intc_register_interrupt(IRQ_LINE_ISP1, isp_irq_handler, isp1, IRQ_PRIO_ISP,
                                              XIL_INTC_LEVEL_HIGH),
                  0);
    }

    // Lets pending interrupts in.
    static void interrupt_point() { plat_interrupt_point(); }
};

} // namespace isp_test
