// I2C wrappers: the programmable-logic AXI IIC buses (motor-drive lens) and
// the polled processing-system buses (LED expander, clock chips).
#include <cstring>

#include "base/errors.h"
#include "board/bus_lock.h"
#include "board/xil_hal.h"
#include "board_hal.h"

namespace {

// The struct holds one lock flag for one bus. The transfer functions pass its address to
// bus_try_take and bus_release, so a second caller gets -FW_EBUSY instead of mixing its bytes into
// a running transfer.
struct i2c_bus {
    volatile uint32_t busy;
};

// Both kinds of bus count from 0, so each has its own array: a transfer on PL bus 0 does not make
// PS bus 0 busy.
i2c_bus pl_buses[XIL_I2C_BUSES];
i2c_bus ps_buses[XIL_I2C_BUSES];

// Register address bytes, most significant first.
void put_reg(uint8_t* out, uint32_t reg, uint32_t reg_len)
{
    // With reg 0x1234 and reg_len 2, i = 0 shifts by 8 and stores 0x12, then i = 1 shifts by 0 and
    // stores 0x34. A reg_len of 0 stores nothing. The size of out is not known here, so callers
    // must check reg_len against XIL_I2C_MAX_REG_LEN first.
    for (uint32_t i = 0; i < reg_len; ++i)
        out[i] = static_cast<uint8_t>(reg >> (8 * (reg_len - 1 - i)));
}

void wait_ps_idle(uint32_t bus)
{
    // Returns only once the HAL reports the bus idle. The callers still hold the bus flag here, so
    // others are refused during the wait.
    while (hal_i2c_ps_bus_busy(bus))
        plat_interrupt_point();
}

}  // namespace

// ---- programmable logic ----

int xil_i2c_pl_init(uint32_t bus)
{
    if (bus >= XIL_I2C_BUSES)
        return -FW_ENODEV;
    // A bus that is ready returns before the flag is cleared below, so a repeated init cannot
    // release a bus in the middle of a transfer.
    if (hal_i2c_ready(HAL_I2C_PL, bus))
        return 0;
    if (hal_i2c_init(HAL_I2C_PL, bus) != HAL_OK)
        return -FW_ENODEV;
    if (hal_i2c_self_test(HAL_I2C_PL, bus) != HAL_OK)
        return -FW_EIO;
    if (hal_i2c_start(HAL_I2C_PL, bus) != HAL_OK)
        return -FW_EACCES;
    pl_buses[bus].busy = 0;
    return 0;
}

// Sends the register address as one transfer and reads the data as a second, each ended by a stop.
// A negative HAL count becomes -FW_ENODEV and a short count -FW_ENXIO, so a caller can tell a
// failed transfer from an incomplete one.
int xil_i2c_pl_read_reg(uint32_t bus, uint8_t dev, uint32_t reg, uint32_t reg_len,
                        uint8_t* buf, uint16_t len)
{
    if (bus >= XIL_I2C_BUSES || !hal_i2c_ready(HAL_I2C_PL, bus))
        return -FW_ENODEV;
    i2c_bus& b = pl_buses[bus];
    if (!bus_try_take(&b.busy))
        return -FW_EBUSY;
    // From here on the flag is held, so errors go into rc and fall through to bus_release. An
    // early return would leave the bus busy for later callers.
    int rc = 0;
    if (reg_len > XIL_I2C_MAX_REG_LEN || (buf == nullptr && len > 0)) {
        rc = -FW_EINVAL;
    } else {
        uint8_t addr[XIL_I2C_MAX_REG_LEN];
        put_reg(addr, reg, reg_len);
        // Without a register address nothing is sent; sent is then 0, equals reg_len, and the read
        // goes ahead from wherever the device stands.
        int32_t sent = reg_len ? hal_i2c_pl_send(bus, dev, addr, reg_len, HAL_I2C_STOP) : 0;
        if (sent < 0)
            rc = -FW_ENODEV;
        else if (static_cast<uint32_t>(sent) != reg_len)
            rc = -FW_ENXIO;
        else {
            int32_t got = hal_i2c_pl_recv(bus, dev, buf, len, HAL_I2C_STOP);
            if (got < 0)
                rc = -FW_ENODEV;
            else if (static_cast<uint32_t>(got) != len)
                rc = -FW_ENXIO;
        }
    }
    bus_release(&b.busy);
    return rc;
}

// Unlike the read, this sends the address and data as one frame with a single stop at the end, so
// the device sees them as one write.
int xil_i2c_pl_write_reg(uint32_t bus, uint8_t dev, uint32_t reg, uint32_t reg_len,
                         const uint8_t* buf, uint16_t len)
{
    if (bus >= XIL_I2C_BUSES || !hal_i2c_ready(HAL_I2C_PL, bus))
        return -FW_ENODEV;
    i2c_bus& b = pl_buses[bus];
    if (!bus_try_take(&b.busy))
        return -FW_EBUSY;
    int rc = 0;
    // Two address bytes and four data bytes make a frame of 6. A reg_len large enough to wrap this
    // sum is refused by its own test on the next line, before the frame is filled.
    uint32_t total = reg_len + len;
    if (reg_len > XIL_I2C_MAX_REG_LEN || total > XIL_I2C_MAX_WRITE || (buf == nullptr && len > 0)) {
        rc = -FW_EINVAL;
    } else {
        uint8_t frame[XIL_I2C_MAX_WRITE];
        put_reg(frame, reg, reg_len);
        // buf may be null when len is 0, so the copy is skipped then.
        if (len)
            std::memcpy(frame + reg_len, buf, len);
        int32_t sent = hal_i2c_pl_send(bus, dev, frame, total, HAL_I2C_STOP);
        if (sent < 0)
            rc = -FW_ENODEV;
        else if (static_cast<uint32_t>(sent) != total)
            rc = -FW_ENXIO;
    }
    bus_release(&b.busy);
    return rc;
}

// Gives a momentary view only: the flag can change right after the read, so a transfer must still
// rely on bus_try_take. An unknown bus reads as not used.
uint32_t xil_i2c_pl_check_is_used(uint32_t bus)
{
    return bus < XIL_I2C_BUSES ? pl_buses[bus].busy : 0;
}

// ---- processing system ----

int xil_i2c_ps_init(uint32_t bus, uint32_t clock_hz)
{
    if (bus >= XIL_I2C_BUSES)
        return -FW_ENODEV;
    // A ready bus keeps its present clock; the clock_hz of a repeated call is not applied.
    if (hal_i2c_ready(HAL_I2C_PS, bus))
        return 0;
    if (hal_i2c_init(HAL_I2C_PS, bus) != HAL_OK)
        return -FW_ENODEV;
    if (hal_i2c_self_test(HAL_I2C_PS, bus) != HAL_OK)
        return -FW_EIO;
    if (hal_i2c_set_clock(HAL_I2C_PS, bus, clock_hz) != HAL_OK)
        return -FW_EINVAL;
    ps_buses[bus].busy = 0;
    return 0;
}

// Follows the PL read, but the PS send reports a status and not a byte count, so a failure in
// either half becomes -FW_EFAULT.
int xil_i2c_ps_read_reg(uint32_t bus, uint8_t dev, uint32_t reg, uint32_t reg_len,
                        void* buf, uint16_t len)
{
    if (bus >= XIL_I2C_BUSES || !hal_i2c_ready(HAL_I2C_PS, bus))
        return -FW_ENODEV;
    i2c_bus& b = ps_buses[bus];
    if (!bus_try_take(&b.busy))
        return -FW_EBUSY;
    int rc = 0;
    if (reg_len > XIL_I2C_MAX_REG_LEN || (buf == nullptr && len > 0)) {
        rc = -FW_EINVAL;
    } else {
        uint8_t addr[XIL_I2C_MAX_REG_LEN];
        put_reg(addr, reg, reg_len);
        if (reg_len && hal_i2c_ps_send(bus, dev, addr, reg_len) != HAL_OK) {
            rc = -FW_EFAULT;
        } else {
            // The address must have left the bus before the receive starts.
            wait_ps_idle(bus);
            if (hal_i2c_ps_recv(bus, dev, static_cast<uint8_t*>(buf), len) != HAL_OK)
                rc = -FW_EFAULT;
        }
    }
    bus_release(&b.busy);
    return rc;
}

int xil_i2c_ps_write_reg(uint32_t bus, uint8_t dev, uint32_t reg, uint32_t reg_len,
                         const void* buf, uint16_t len)
{
    if (bus >= XIL_I2C_BUSES || !hal_i2c_ready(HAL_I2C_PS, bus))
        return -FW_ENODEV;
    i2c_bus& b = ps_buses[bus];
    if (!bus_try_take(&b.busy))
        return -FW_EBUSY;
    int rc = 0;
    uint32_t total = reg_len + len;
    if (reg_len > XIL_I2C_MAX_REG_LEN || total > XIL_I2C_MAX_WRITE || (buf == nullptr && len > 0)) {
        rc = -FW_EINVAL;
    } else {
        uint8_t frame[XIL_I2C_MAX_WRITE];
        put_reg(frame, reg, reg_len);
        if (len)
            std::memcpy(frame + reg_len, buf, len);
        // After a good send the bus is held until it is idle, so the next taker does not start on
        // top of this frame. A failed send releases it without waiting.
        if (hal_i2c_ps_send(bus, dev, frame, total) != HAL_OK)
            rc = -FW_EFAULT;
        else
            wait_ps_idle(bus);
    }
    bus_release(&b.busy);
    return rc;
}

// Clears the flags alone and leaves the controllers as they are. Call it when no transfer is
// running, since it would let a second caller onto a bus still in use.
void xil_i2c_reset()
{
    for (uint32_t i = 0; i < XIL_I2C_BUSES; ++i)
        pl_buses[i].busy = ps_buses[i].busy = 0;
}

uint32_t xil_i2c_ps_check_is_used(uint32_t bus)
{
    return bus < XIL_I2C_BUSES ? ps_buses[bus].busy : 0;
}
