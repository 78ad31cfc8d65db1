/*
 * Controls the image sensor over SPI and the FPGA's sensor interface through register writes, both
 * reached by way of the imx_device callbacks. A mode is set with set_fps while the stream is
 * closed; it powers the sensor up, loads the tables and stores the mode index that later exposure
 * sums depend on. Gain and exposure can be written at once, or parked together in imx_setup, as
 * flips are, until the communication-period interrupt applies them. That interrupt then switches
 * itself off, and the next parked request switches it on again.
 */
#include "sensor/imx421.h"

#include <cmath>
#include <cstring>

#include "base/core_arith.h"
#include "base/errors.h"
#include "board/hw_access.h"
#include "board/sys_access.h"
#include "board/xil_hal.h"
#include "device/device.h"
#include "platform.h"
#include "sensor/imx_profiles.h"
#include "sensor/isi_access.h"
#include "video/video_modes.h"

#define ROW(c, r, v) {c, r, v}
// Re-asserts standby: the rows the sensor's own documentation fills in.
#define STANDBY ROW(2, 0x00, 0x01)
#define STANDBY5 STANDBY, STANDBY, STANDBY, STANDBY, STANDBY
#define STANDBY25 STANDBY5, STANDBY5, STANDBY5, STANDBY5, STANDBY5

// The rows add up to 4 + 5 * 25 + 1 + 1 = 131. If one is removed without lowering IMX_STATIC_ROWS,
// the array is padded with zero rows, which write_rows would send to the sensor as well.
const imx_row imx_config_static[IMX_STATIC_ROWS] = {
    ROW(2, 0x0C, 0x01),
    ROW(7, 0x14, 0xF0),
    ROW(7, 0x15, 0x00),
    ROW(4, 0x04, 0x00),
    STANDBY25, STANDBY25, STANDBY25, STANDBY25, STANDBY25, STANDBY,
    ROW(25, 0x28, 0x01),
};

const imx_row imx_config_10bit[IMX_10BIT_ROWS] = {
    {2, 0xE2, 0x18}, {2, 0xE3, 0x14}, {2, 0xE5, 0x28}, {4, 0x00, 0x04}, {6, 0x30, 0x00},
    {7, 0x44, 0x33}, {7, 0xC0, 0x00}, {7, 0xC1, 0x00}, {24, 0x34, 0x34},
};

const imx_row imx_config_12bit[IMX_12BIT_ROWS] = {
    {2, 0xE2, 0x10}, {2, 0xE3, 0x0C}, {2, 0xE5, 0x1C}, {4, 0x00, 0x24}, {6, 0x0C, 0x08},
    {6, 0x14, 0x08}, {6, 0x30, 0x01}, {7, 0x44, 0x32}, {7, 0xC0, 0x00}, {7, 0xC1, 0x00},
};

// Mode index 37 holds until set_fps succeeds. Gain and exposure read as 0 until a first value has
// been written.
imx_setup_state imx_setup = {37, 0, 0, 0, 0, 0, 0, 0, 0};

namespace {

constexpr uint8_t CHIP_STANDBY = 2;
constexpr uint8_t REG_STANDBY = 0x00;
constexpr uint8_t REG_FRAME_LENGTH = 0xD4;
constexpr uint8_t REG_LINE_LENGTH = 0xD8;
constexpr uint8_t CHIP_GAIN = 7;
constexpr uint8_t REG_GAIN_LOW = 0x14;
constexpr uint8_t REG_GAIN_HIGH = 0x15;
constexpr uint8_t CHIP_READOUT = 4;
constexpr uint8_t REG_READOUT = 0x04;
// Indexed by the flip value 0..3. The sensor gets the value itself while the interface gets this
// code, in which 1 and 2 change places.
constexpr uint8_t READOUT_CODE[4] = {0, 2, 1, 3};

int sitf_write(uint32_t offset, uint32_t value)
{
    return hw_access_write_reg(0, SENSOR_ITF_BASE + offset, value);
}

// One SPI write: the data length, or the bus's error.
int spi_write(uint8_t chip, uint8_t reg, const uint8_t* data, uint32_t length)
{
    // Keeps the data within the wire buffer, which has two more bytes for chip and register.
    if (length > IMX_MAX_WRITE)
        return -FW_EINVAL;
    uint8_t wire[IMX_MAX_WRITE + 2];
    wire[0] = imx_bit_reverse(chip);
    wire[1] = imx_bit_reverse(reg);
    for (uint32_t i = 0; i < length; ++i)
        wire[2 + i] = imx_bit_reverse(data[i]);
    const int rc = xil_spi_transfer_buffer(IMX_SPI_BUS, wire, nullptr, length + 2);
    return rc < 0 ? rc : static_cast<int>(length);
}

// Folds the result into 0 or -FW_EFAULT, so the bus's own error code is lost here.
int spi_write_byte(uint8_t chip, uint8_t reg, uint8_t value)
{
    return spi_write(chip, reg, &value, 1) == 1 ? 0 : -FW_EFAULT;
}

// The transfer runs both ways at once: the first two bytes received belong to the chip and
// register bytes going out, so the answer starts at recv[2]. The 0xFF bytes just keep the clock
// running.
int spi_read(uint8_t chip, uint8_t reg, uint8_t* data, uint32_t length)
{
    if (length > IMX_MAX_WRITE)
        return -FW_EINVAL;
    uint8_t send[IMX_MAX_WRITE + 2];
    uint8_t recv[IMX_MAX_WRITE + 2] = {};
    send[0] = imx_bit_reverse(chip);
    send[1] = imx_bit_reverse(reg);
    memset(send + 2, 0xFF, length);
    const int rc = xil_spi_transfer_buffer(IMX_SPI_BUS, send, recv, length + 2);
    if (rc < 0)
        return rc;
    for (uint32_t i = 0; i < length; ++i)
        data[i] = imx_bit_reverse(recv[2 + i]);
    return static_cast<int>(length);
}

void power_off()
{
    sitf_write(SITF_POWER_A, 0);
    sitf_write(SITF_POWER_B, 0);
}

// The code is split over two registers: a gain of 160000 gives 441, or 0x1B9, sent as 0xB9 and
// then 0x01.
int write_gain(uint32_t gain)
{
    const uint32_t d = imx_gain_code(gain);
    int rc = spi_write_byte(CHIP_GAIN, REG_GAIN_LOW, static_cast<uint8_t>(d & 0xFF));
    if (rc == 0)
        rc = spi_write_byte(CHIP_GAIN, REG_GAIN_HIGH, static_cast<uint8_t>(d >> 8));
    return rc;
}

// Writes at once, without waiting for the interrupt. The stored gain changes after both writes
// succeed, so a query does not report a gain that failed.
int set_gain(uint32_t gain)
{
    if (gain < IMX_GAIN_MIN || gain > IMX_GAIN_MAX)
        return -FW_EINVAL;
    const int rc = write_gain(gain);
    if (rc == 0)
        imx_setup.gain = gain;
    return rc;
}

// The same exposure gives another start line in another mode, so this relies on fps_index being
// that of the running mode.
int set_exposure(uint32_t exposure)
{
    uint32_t v = 0;
    int rc = exposure2verstart(imx_setup.fps_index, exposure, &v);
    if (rc != 0)
        return rc;
    rc = sitf_write(SITF_VSTART, v);
    if (rc == 0)
        imx_setup.exposure = exposure;
    return rc;
}

// The frame period in microseconds: a rate of 50 gives 20000. A result of 0 makes
// exposure2verstart refuse every exposure.
uint32_t max_exposure(uint8_t fps_index)
{
    uint16_t rate = 0;
    get_framerate_from_fps(fps_index, &rate);
    return div_or_zero(1000000u, static_cast<uint32_t>(rate));
}

// Lines at the end of the frame that exposure cannot use. The timing registers, exposure2verstart
// and the interrupt's reverse sum all subtract this same margin and must stay in step.
uint32_t bit_depth_margin(uint16_t bits)
{
    return bits == 10 ? 29 : 21;
}

// Equal width and depth are accepted before the switch, so a 10-bit mode with width 10 yields 0.
// On an error out is left untouched.
int word_code(uint16_t bits, uint16_t width, uint32_t* out)
{
    if (width == bits) {
        *out = 0;
        return 0;
    }
    switch (width) {
    case 3: *out = 0x03; return 0;
    case 4: *out = 0x13; return 0;
    case 5: *out = 0x23; return 0;
    case 6: *out = 0x33; return 0;
    case 8: *out = 0x43; return 0;
    default: return -FW_EINVAL;
    }
}

int write_rows(const imx_row* rows, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        const int rc = spi_write_byte(rows[i].chip, rows[i].reg, rows[i].value);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Powers the sensor up from scratch, loads its registers over SPI, then programs the interface to
// match. The SPI steps are chained through rc, so the first failure skips the rest.
int set_fps(uint8_t index)
{
    // While streaming, the request is ignored but still returns 0; the stream must be closed first
    // for a new mode to take hold.
    if (imx_device.flags & DEV_FLAG_OPEN)
        return 0;
    if (index >= FPS_INDEX_COUNT)
        return -FW_EOPNOTSUPP;
    const video_timing_sensor_itf& t = video_timings_sensor_itf[index];

    // Starting from power off gives every mode change the same sequence: pre-power, A, then B, a
    // millisecond apart.
    power_off();
    sitf_write(SITF_PRE_POWER, 1);
    sys_access_system_delay_ms(1);
    sitf_write(SITF_POWER_A, 1);
    sys_access_system_delay_ms(1);
    sitf_write(SITF_POWER_B, 1);

    // The sensor is held in standby while its tables load and is released by the matching write of
    // 0 after the last one.
    int rc = spi_write_byte(CHIP_STANDBY, REG_STANDBY, 1);
    if (rc == 0)
        rc = write_rows(imx_config_static, IMX_STATIC_ROWS);
    if (rc == 0) {
        // Low byte first, with the third byte fixed at 0: a length of 0x1234 goes out as 0x34,
        // 0x12, 0x00.
        const uint8_t frame[3] = {static_cast<uint8_t>(t.frame_length), static_cast<uint8_t>(t.frame_length >> 8), 0};
        rc = spi_write(CHIP_STANDBY, REG_FRAME_LENGTH, frame, 3) == 3 ? 0 : -FW_EFAULT;
    }
    if (rc == 0) {
        const uint8_t line[2] = {static_cast<uint8_t>(t.line_length), static_cast<uint8_t>(t.line_length >> 8)};
        rc = spi_write(CHIP_STANDBY, REG_LINE_LENGTH, line, 2) == 2 ? 0 : -FW_EFAULT;
    }
    if (rc == 0)
        rc = t.bits == 10 ? write_rows(imx_config_10bit, IMX_10BIT_ROWS) : write_rows(imx_config_12bit, IMX_12BIT_ROWS);
    if (rc == 0)
        rc = spi_write_byte(CHIP_STANDBY, REG_STANDBY, 0);
    if (rc != 0)
        return rc;
    sys_access_system_delay_ms(50);

    static const uint32_t fixed[][2] = {
        {0x138, 1}, {0x13C, 1}, {0x140, 0}, {0x144, 255}, {0x148, 255},
        {0x10C, 1}, {0x084, 0}, {0x130, 0}, {0x128, 0}, {0x080, 0},
    };
    for (const auto& r : fixed)
        sitf_write(r[0], r[1]);
    uint32_t depth = 0, code = 0;
    if (t.bits == 10)
        depth = 1;
    else if (t.bits == 12)
        depth = 2;
    else
        return -FW_EINVAL;
    if (word_code(t.bits, t.width, &code) != 0)
        return -FW_EINVAL;
    const uint32_t m = t.frame_length - bit_depth_margin(t.bits);
    const uint32_t timing[][2] = {
        {0x124, depth}, {0x134, code}, {0x010, t.frame_length}, {0x014, t.line_length},
        {0x018, 34}, {0x01C, 42}, {0x020, 1}, {0x024, m}, {0x028, 24}, {0x02C, 24},
        {0x030, 27}, {0x034, 1114}, {0x060, 1}, {0x064, 1}, {0x088, 100}, {0x08C, 101},
    };
    for (const auto& r : timing)
        sitf_write(r[0], r[1]);
    if (!imx_setup.comm_irq_enabled) {
        sitf_write(SITF_COMM_IRQ, 1);
        imx_setup.comm_irq_enabled = 1;
    }
    // Stored last, so exposure sums keep using the old mode's timing if anything above fails.
    imx_setup.fps_index = index;
    return 0;
}

void enable_comm_irq_if_needed()
{
    // The flag goes up before the register is written. The interrupt may fire straight after that
    // write and clear the flag; raising it afterwards would leave it stuck at 1, and later
    // requests would no longer switch the interrupt on.
    if (!imx_setup.comm_irq_enabled) {
        imx_setup.comm_irq_enabled = 1;
        sitf_write(SITF_COMM_IRQ, 1);
    }
}

// Returns 0 before the values are checked; the interrupt drops those out of range. A second
// request before the interrupt replaces the first.
int defer_gain_exposure(uint32_t gain, uint32_t exposure)
{
    // The interrupt must never see half a request.
    xil_intc_disable_interrupt(IRQ_LINE_SENSOR);
    imx_setup.pending_gain = gain;
    imx_setup.pending_exposure = exposure;
    // Set to 1 rather than counted up, so several requests in one period lead to a single update
    // with the newest values.
    plat_atomic_xchg(&imx_setup.pending_gain_exposure, 1);
    xil_intc_enable_interrupt(IRQ_LINE_SENSOR);
    enable_comm_irq_if_needed();
    return 0;
}

// Works like the gain and exposure request. A flip above 3 is accepted here and discarded by the
// interrupt.
int defer_flip(uint8_t flip)
{
    xil_intc_disable_interrupt(IRQ_LINE_SENSOR);
    imx_setup.pending_flip = flip;
    plat_atomic_xchg(&imx_setup.pending_flip_count, 1);
    xil_intc_enable_interrupt(IRQ_LINE_SENSOR);
    enable_comm_irq_if_needed();
    return 0;
}

// From here until close, the open flag turns set_fps into a no-op.
void open_streaming()
{
    imx_device.flags |= DEV_FLAG_OPEN;
    static const uint32_t regs[] = {0x004, 0x00C, 0x12C, 0x06C, 0x14C, 0x008, 0x11C, 0x120};
    for (uint32_t r : regs)
        sitf_write(r, 1);
}

// This also cuts the sensor's power, and set_fps is what restores it, so a mode has to be set
// again before the next open.
void close_streaming()
{
    imx_device.flags &= ~DEV_FLAG_OPEN;
    power_off();
    static const uint32_t regs[] = {0x004, 0x14C, 0x008, 0x00C, 0x11C, 0x120};
    for (uint32_t r : regs)
        sitf_write(r, 0);
}

bool u32_arg(void* data, uint32_t length)
{
    return data != nullptr && length == sizeof(uint32_t);
}

// Replies to a bad argument differ by code: setters of gain and exposure return -FW_ENOMEM,
// GET_GAIN returns -FW_EINVAL, while the range, ISO and flip requests return 0 and do nothing.
// Callers of the range queries therefore cannot tell from the result whether their buffer was
// filled.
int imx_ioctl(device*, uint32_t code, void* data, uint32_t length)
{
    uint32_t* words = static_cast<uint32_t*>(data);
    switch (code) {
    case ISI_IOCTL_OPEN:
        open_streaming();
        return 0;
    case ISI_IOCTL_CLOSE:
        close_streaming();
        return 0;
    case ISI_IOCTL_POWER_OFF:
        if (imx_device.flags & DEV_FLAG_OPEN)
            power_off();
        return 0;
    case ISI_IOCTL_GET_GAIN:
        if (!u32_arg(data, length))
            return -FW_EINVAL;
        *words = imx_setup.gain;
        return 0;
    case ISI_IOCTL_SET_GAIN:
        return u32_arg(data, length) ? set_gain(*words) : -FW_ENOMEM;
    case ISI_IOCTL_GAIN_RANGE:
        if (data != nullptr && length == 3 * sizeof(uint32_t)) {
            words[0] = IMX_GAIN_MIN;
            words[1] = IMX_GAIN_MID;
            words[2] = IMX_GAIN_MAX;
        }
        return 0;
    case ISI_IOCTL_GET_EXPOSURE:
        if (!u32_arg(data, length))
            return -FW_ENOMEM;
        *words = imx_setup.exposure;
        return 0;
    case ISI_IOCTL_SET_EXPOSURE:
        return u32_arg(data, length) ? set_exposure(*words) : -FW_ENOMEM;
    case ISI_IOCTL_EXPOSURE_RANGE:
        if (data != nullptr && length == 2 * sizeof(uint32_t)) {
            words[0] = IMX_EXPOSURE_MIN;
            // The upper limit follows the current mode, so it has to be queried again after
            // set_fps.
            words[1] = max_exposure(imx_setup.fps_index);
        }
        return 0;
    case ISI_IOCTL_SET_GAIN_EXPOSURE:
        if (data == nullptr || length != 2 * sizeof(uint32_t))
            return -FW_ENOMEM;
        return defer_gain_exposure(words[0], words[1]);
    case ISI_IOCTL_SET_FLIP:
        if (data != nullptr && length == 1)
            return defer_flip(*static_cast<uint8_t*>(data));
        return 0;
    case ISI_IOCTL_MIN_ISO:
        if (u32_arg(data, length))
            *words = IMX_MIN_ISO;
        return 0;
    case ISI_IOCTL_SET_FPS:
        if (data == nullptr || length != 1)
            return -FW_EINVAL;
        return set_fps(*static_cast<uint8_t*>(data));
    default:
        return -FW_EINVAL;
    }
}

// The argument packs the chip into bits 8..15 and the register into the low byte: 0x0714 addresses
// chip 7, register 0x14.
int imx_write(device*, const void* data, uint32_t length, uint32_t arg)
{
    if (data == nullptr && length > 0)
        return -FW_EINVAL;
    return spi_write(static_cast<uint8_t>(arg >> 8), static_cast<uint8_t>(arg), static_cast<const uint8_t*>(data),
                     length);
}

int imx_read(device*, void* data, uint32_t length, uint32_t arg)
{
    if (data == nullptr && length > 0)
        return -FW_EINVAL;
    return spi_read(static_cast<uint8_t>(arg >> 8), static_cast<uint8_t>(arg), static_cast<uint8_t*>(data), length);
}

int imx_notify(device* dev, uint32_t, const void*, uint32_t)
{
    return dev == nullptr ? -FW_ENODEV : 0;
}

} // namespace

device imx_device = {0, 0, imx_read, imx_write, imx_ioctl, nullptr, imx_notify, &imx_setup};
isi_itf_device isi_device = {&imx_device, imx_get_num_calibration, imx_get_num_profiles, imx_get_default_profile,
                             imx_get_profile};

// Swaps nibbles, then pairs, then single bits: 0x02 becomes 0x20, 0x80 and finally 0x40. Applying
// it twice restores the byte, so sending and receiving share it.
uint8_t imx_bit_reverse(uint8_t b)
{
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    b = static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
    return b;
}

// Turns the ratio into tenths of a decibel, rounded to nearest: 1000 gives 0 and 16000 gives 241.
uint32_t imx_gain_code(uint32_t gain)
{
    const double db10 = 20.0 * std::log10(static_cast<double>(gain) / 1000.0) * 10.0 + 0.5;
    // A gain of 0 has a logarithm of minus infinity and ends here; the negated test would catch a
    // NaN too, before the cast.
    if (!(db10 > 0.0))
        return 0;
    if (db10 >= 480.0)
        return 480;
    return static_cast<uint32_t>(db10);
}

int exposure2verstart(uint8_t fps_index, uint32_t exposure, uint32_t* vstart)
{
    if (fps_index >= FPS_INDEX_COUNT || vstart == nullptr)
        return -FW_EINVAL;
    const uint32_t max = max_exposure(fps_index);
    if (exposure < IMX_EXPOSURE_MIN || exposure > max || max == 0)
        return -FW_EINVAL;
    const video_timing_sensor_itf& t = video_timings_sensor_itf[fps_index];
    const int64_t length = t.frame_length;
    const int64_t m = length - bit_depth_margin(t.bits);
    const int64_t q = (static_cast<int64_t>(exposure - IMX_EXPOSURE_MIN) * length) / max;
    int64_t v = m - q;
    // Keeps the line within 1..m - 1. The shortest exposure has q = 0 and would land on m itself,
    // so it is moved one line earlier.
    if (v < 1)
        v = 1;
    if (v >= m)
        v = m - 1;
    *vstart = static_cast<uint32_t>(v);
    return 0;
}

// Applies parked requests during the sensor's communication period. Leaving early on a busy bus
// keeps both the requests and the interrupt enable, so nothing is lost.
void imx_comm_period_irq(void*)
{
    // Another user holds the bus: the interrupt comes again next period.
    if (xil_spi_check_is_used(IMX_SPI_BUS))
        return;
    imx_setup_state& s = imx_setup;
    if (s.pending_gain_exposure) {
        const uint32_t g = s.pending_gain;
        const uint32_t e = s.pending_exposure;
        uint32_t v = 0;
        if (exposure2verstart(s.fps_index, e, &v) == 0) {
            const video_timing_sensor_itf& t = video_timings_sensor_itf[s.fps_index];
            const uint64_t max = max_exposure(s.fps_index);
            const uint64_t length = t.frame_length;
            const uint64_t lines = length - v - bit_depth_margin(t.bits);
            uint64_t a = max * lines / length + IMX_EXPOSURE_MIN;
            if (a > max)
                a = max;
            uint64_t gain = g;
            if (a != e) {
                // The grid missed the request: the gain makes up the brightness.
                gain = static_cast<uint64_t>(g) * e / a;
                if (gain < IMX_GAIN_MIN)
                    gain = IMX_GAIN_MIN;
                if (gain > IMX_GAIN_MAX)
                    gain = IMX_GAIN_MAX;
            }
            // The range test is on the requested gain, since the adjusted one is already clamped.
            // If the gain write fails, the exposure is left alone too.
            if (g >= IMX_GAIN_MIN && g <= IMX_GAIN_MAX && write_gain(static_cast<uint32_t>(gain)) == 0) {
                // Stores the values as requested, not as adjusted, so queries return what the
                // caller set.
                s.gain = g;
                if (sitf_write(SITF_VSTART, v) == 0)
                    s.exposure = e;
            }
        }
        uint32_t n;
        do {
            // Takes one off the count without going below 0, and tries again if it changed in
            // between. This happens for refused or failed requests too, so they are not repeated
            // each period.
            n = s.pending_gain_exposure;
        } while (n != 0 && !__atomic_compare_exchange_n(&s.pending_gain_exposure, &n, n - 1, false,
                                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    }
    if (s.pending_flip_count) {
        const uint8_t f = s.pending_flip;
        if (f <= 3 && spi_write(CHIP_READOUT, REG_READOUT, &f, 1) == 1)
            sitf_write(SITF_READOUT, READOUT_CODE[f]);
        uint32_t n;
        do {
            n = s.pending_flip_count;
        } while (n != 0 && !__atomic_compare_exchange_n(&s.pending_flip_count, &n, n - 1, false,
                                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    }
    // Nothing is left to do, so the interrupt stays off until the next parked request finds the
    // flag at 0 and enables it.
    sitf_write(SITF_COMM_IRQ, 0);
    s.comm_irq_enabled = 0;
}

// If registering the device fails, the interrupt is not registered.
int imx_setup_device()
{
    const int rc = isi_access_register_device(0, &isi_device);
    if (rc != 0)
        return rc;
    return xil_intc_register_interrupt(IRQ_LINE_SENSOR, imx_comm_period_irq, &isi_device, IRQ_PRIO_SENSOR,
                                       XIL_INTC_RISING_EDGE);
}

void imx_reset_state()
{
    // Must match the initial value of imx_setup above.
    imx_setup = imx_setup_state{37, 0, 0, 0, 0, 0, 0, 0, 0};
    imx_device.flags = 0;
    imx_device.busy = 0;
}
