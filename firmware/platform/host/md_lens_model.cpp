// The motor-drive lens controller on PL I2C bus 0 at 0x22: 16-bit registers
// behind a 16-bit address, both big-endian. Homing and moves take virtual
// time; after every write the chip id reads 0x0000 for a few reads while the
// controller takes the write.
#include <cstring>
#include <map>

#include "host/board_models.h"
#include "host/host_platform.h"
#include "host/lens_models.h"
#include "platform.h"
#include "host/model_history.h"

namespace {

constexpr uint64_t TICKS_PER_MS = PLAT_CLOCK_HZ / 1000;
constexpr uint16_t CHIP_ID = 0x4D44;

// Homing and travel are kept as deadlines in clock ticks. Nothing runs in the background: each
// read compares the deadline with the current time.
struct motor_state {
    uint64_t homing_done = 0;   // homing runs until then
    bool homing = false;
    uint16_t homing_value = 0;
    uint64_t move_done = 0;
    // Where the motor really is: it travels evenly from `from` (raw) at
    // move_start to `to` at move_done. Until the first move or stop, where
    // its position register says.
    bool placed = false;
    double from = 0;
    double to = 0;
    uint64_t move_start = 0;
};

struct md_model {
    bool attached = false;
    std::map<uint16_t, uint16_t> regs;
    std::map<uint16_t, uint16_t> eeprom;
    uint16_t pointer = 0;
    uint32_t homing_ms = 1000;
    uint32_t busy_reads = 2;
    // Chip id reads still to answer 0x0000; write_reg reloads it from busy_reads and read_reg
    // counts it down.
    uint32_t busy_left = 0;
    motor_state motors[4];
    md_lens_faults faults;
    std::vector<md_write_entry> writes;
    std::map<uint16_t, uint32_t> reads;
    FILE* log = nullptr;
};

md_model md;

// The power-on register map, also what writing 0 to 0xA800 restores. Each motor has value, minimum
// and maximum two addresses apart, so motor index 2 has its position at 0x0620 and its range at
// 0x0622 and 0x0624. Values start at their minimum.
std::map<uint16_t, uint16_t> defaults()
{
    std::map<uint16_t, uint16_t> r;
    r[0x0004] = 0x0102;
    r[0x000A] = CHIP_ID;
    r[0x000E] = 0x000F;
    r[0x0506] = 0;
    for (uint16_t i = 0; i < 4; ++i) {
        r[static_cast<uint16_t>(0x0600 + 4 * i)] = 0;
        r[static_cast<uint16_t>(0x0602 + 4 * i)] = 0;
        // position, speed, step mode, torque: value, min, max
        const uint16_t bases[4] = {0x0610, 0x0640, 0x0660, 0x0690};
        const uint16_t mins[4] = {1000, 0, 0, 0};
        const uint16_t maxs[4] = {3000, 1000, 16, 255};
        for (int p = 0; p < 4; ++p) {
            uint16_t b = static_cast<uint16_t>(bases[p] + 8 * i);
            r[b] = mins[p];
            r[static_cast<uint16_t>(b + 2)] = mins[p];
            r[static_cast<uint16_t>(b + 4)] = maxs[p];
        }
    }
    r[0x0700] = 0xFFFF;
    r[0x0708] = 0x4312;   // focus 2, zoom 1, iris 3, filter 4
    r[0x070C] = 0;
    r[0x070E] = 0;
    for (uint16_t i = 0; i < 9; ++i) {
        r[static_cast<uint16_t>(0x0800 + 4 * i)] = 0;
        r[static_cast<uint16_t>(0x0802 + 4 * i)] = 0;
    }
    r[0xA800] = 0;
    return r;
}

// Maps a homing register to its motor index, or -1: 0x0608 gives 2, while 0x060A is that motor's
// stop register and gives -1.
int motor_of_homing(uint16_t reg)
{
    if (reg >= 0x0600 && reg < 0x0610 && (reg - 0x0600) % 4 == 0)
        return (reg - 0x0600) / 4;
    return -1;
}

// The range runs past 0x0610 to take in 0x060E, the last stop register; 0x0610 itself is a
// position register and fails the remainder test.
int motor_of_stop(uint16_t reg)
{
    if (reg >= 0x0602 && reg < 0x0612 && (reg - 0x0602) % 4 == 0)
        return (reg - 0x0602) / 4;
    return -1;
}

// Matches only the position value, not its limits: 0x0618 gives 1, 0x061A gives -1.
int motor_of_position(uint16_t reg)
{
    if (reg >= 0x0610 && reg < 0x0630 && (reg - 0x0610) % 8 == 0)
        return (reg - 0x0610) / 8;
    return -1;
}

// Where the motor is at `now`, interpolated between from and to. A 10 ms move from 1000 to 2000
// stands at 1500 after 5 ms, although the position register already reads 2000.
double physical_raw(int motor, uint64_t now)
{
    const motor_state& m = md.motors[motor];
    if (!m.placed)
        return md.regs[static_cast<uint16_t>(0x0610 + 8 * motor)];
    // The second test keeps the divisor below above zero. A stop sets move_done to 0, so a stopped
    // motor takes this return too.
    if (now >= m.move_done || m.move_done <= m.move_start)
        return m.to;
    const double k = static_cast<double>(now - m.move_start) / static_cast<double>(m.move_done - m.move_start);
    return m.from + (m.to - m.from) * k;
}

// Bit i stands for motor index i, but never_stops counts from 1: a value of 3 holds bit 2
// (0x0004), and 0 holds none.
uint16_t moving_bits(uint64_t now)
{
    uint16_t bits = 0;
    for (int i = 0; i < 4; ++i)
        if (now < md.motors[i].move_done || md.faults.never_stops == i + 1)
            bits = static_cast<uint16_t>(bits | 1u << i);
    return bits;
}

// A register read as the bus sees it. It has side effects: it counts the read, uses up busy
// answers and settles a finished homing. Tests that only want to look use md_lens_model_reg.
uint16_t read_reg(uint16_t reg)
{
    uint64_t now = host_clock_ticks();
    ++md.reads[reg];
    if (reg == 0x000A) {
        if (md.faults.ready_stuck >= 0)
            return static_cast<uint16_t>(md.faults.ready_stuck);
        // With busy_reads at 2, the first two reads after a write give 0x0000 and the third gives
        // the chip id. Reads of other registers do not use up the count.
        if (md.busy_left > 0) {
            --md.busy_left;
            return 0x0000;
        }
        return md.regs[reg];
    }
    if (reg == 0x0506)
        return moving_bits(now);
    int h = motor_of_homing(reg);
    if (h >= 0) {
        motor_state& m = md.motors[h];
        // Homing ends only when somebody reads the register after the deadline; the homing_fails
        // setting at that moment decides the result, which then stays until an abort or another
        // homing run changes it.
        if (m.homing) {
            if (md.faults.homing_stuck || now < m.homing_done)
                return 1;
            m.homing = false;
            m.homing_value = md.faults.homing_fails ? 3 : 2;
        }
        return m.homing_value;
    }
    return md.regs[reg];
}

void write_reg(uint16_t reg, uint16_t value)
{
    uint64_t now = host_clock_ticks();
    history_append(md.writes, {now, reg, value});
    if (md.log != nullptr)
        std::fprintf(md.log, "md %10.3f ms: [%04x] <- %04x\n", static_cast<double>(now) / TICKS_PER_MS, reg, value);
    // Reloaded, not added to, so writes in a row do not pile up busy reads. It applies to every
    // register, including an abort that is ignored.
    md.busy_left = md.busy_reads;
    int h = motor_of_homing(reg);
    if (h >= 0) {
        motor_state& m = md.motors[h];
        // The homing state lives in motor_state and the register map is left alone. Writing 1
        // during a run restarts the full time; values other than 0 and 1 change nothing.
        if (value == 1) {
            m.homing = true;
            m.homing_done = now + md.homing_ms * TICKS_PER_MS;
        } else if (value == 0 && !md.faults.abort_ignored) {
            m.homing = false;
            m.homing_value = 0;
        }
        return;
    }
    int s = motor_of_stop(reg);
    if (s >= 0) {
        if (value == 1) {
            motor_state& m = md.motors[s];
            // The position has to be taken before placed and move_done change, because
            // physical_raw depends on both. The position register is not touched and still reads
            // the last commanded value.
            m.to = m.from = physical_raw(s, now);
            m.placed = true;
            m.move_done = 0;
        }
        return;
    }
    int p = motor_of_position(reg);
    if (p >= 0) {
        uint16_t old = md.regs[reg];
        uint32_t delta = old > value ? old - value : value - old;
        uint16_t speed = md.regs[static_cast<uint16_t>(0x0640 + 8 * p)];
        // Raw steps per millisecond grow with the speed setting.
        uint64_t per_ms = 1 + speed / 10;
        motor_state& m = md.motors[p];
        // Taken before the move fields are overwritten, so a command given during travel starts
        // from where the motor is and does not jump.
        m.from = physical_raw(p, now);
        m.to = value;
        m.placed = true;
        m.move_start = now;
        // The extra millisecond makes even a move of zero steps show as moving. With delta 2000
        // and speed 100, per_ms is 11 and the move takes 181 + 1 = 182 ms.
        m.move_done = now + (delta / per_ms + 1) * TICKS_PER_MS;
        md.regs[reg] = value;
        return;
    }
    if (reg == 0xA800) {
        if (value == 0)
            md.regs = defaults();
        else if (value == 1)
            md.eeprom = md.regs;
        else if (value == 2)
            md.regs = md.eeprom;
        // Stored after the map may have been replaced, otherwise the restored or loaded map would
        // hide the command just written.
        md.regs[0xA800] = value;
        // The registers may have changed as a whole, so each motor is again taken to stand where
        // its position register says.
        for (motor_state& m : md.motors)
            m.placed = false;
        return;
    }
    md.regs[reg] = value;
}

// Two or three bytes only set the register pointer for a following read; four or more also write
// one register, and bytes past the fourth are ignored. A refused transfer leaves the pointer as it
// was.
int32_t dev_write(void*, const uint8_t* data, uint32_t len)
{
    if (len < 2)
        return -1;
    uint16_t reg = static_cast<uint16_t>(data[0] << 8 | data[1]);
    if (md.faults.nak_reg == reg)
        return -1;
    md.pointer = reg;
    if (len >= 4)
        write_reg(reg, static_cast<uint16_t>(data[2] << 8 | data[3]));
    return static_cast<int32_t>(len);
}

// Returns one register per transfer, high byte first, with zeros after the second byte. The
// pointer does not advance, so repeated reads poll the same register.
int32_t dev_read(void*, uint8_t* data, uint32_t len)
{
    if (md.faults.nak_reg == md.pointer)
        return -1;
    uint16_t v = read_reg(md.pointer);
    if (len >= 1)
        data[0] = static_cast<uint8_t>(v >> 8);
    if (len >= 2)
        data[1] = static_cast<uint8_t>(v);
    for (uint32_t i = 2; i < len; ++i)
        data[i] = 0;
    return static_cast<int32_t>(len);
}

} // namespace

// Starts from power-on state with the EEPROM equal to the defaults, and drops earlier faults,
// writes and read counts. The log stream is kept.
void md_lens_model_attach()
{
    md.regs = defaults();
    md.eeprom = md.regs;
    md.pointer = 0;
    md.homing_ms = 1000;
    md.busy_reads = 2;
    md.busy_left = 0;
    for (motor_state& m : md.motors)
        m = motor_state{};
    md.faults = md_lens_faults{};
    md.writes.clear();
    md.reads.clear();
    bus_device_model model{dev_write, dev_read, nullptr, nullptr};
    bus_model_attach(BUS_I2C_PL, 0, 0x22, model);
    md.attached = true;
}

void md_lens_model_detach()
{
    if (md.attached)
        bus_model_detach(BUS_I2C_PL, 0, 0x22);
    md.attached = false;
}

// Looks at a register without counting a read or using up a busy answer. Homing registers give the
// map's value here, not the running state that read_reg reports.
uint16_t md_lens_model_reg(uint16_t reg)
{
    if (reg == 0x0506)
        return moving_bits(host_clock_ticks());
    return md.regs[reg];
}

// Sets the map directly: no history entry, no busy reads and no travel time. A position set this
// way puts the motor there at once.
void md_lens_model_set_reg(uint16_t reg, uint16_t value)
{
    md.regs[reg] = value;
    const int p = motor_of_position(reg);
    if (p >= 0)
        md.motors[p].placed = false;
}

uint32_t md_lens_model_light()
{
    // The nibble counts motors from 1: 0x4312 gives 3, so index 2 is used. 0 or a value above 4
    // means no iris motor.
    const uint32_t motor = md.regs[0x0708] >> 8 & 0xF;
    if (!md.attached || motor < 1 || motor > 4)
        return LENS_MODEL_NO_IRIS_LIGHT;
    const int i = static_cast<int>(motor) - 1;
    const double min = md.regs[static_cast<uint16_t>(0x0612 + 8 * i)];
    const double max = md.regs[static_cast<uint16_t>(0x0614 + 8 * i)];
    if (max <= min)
        return LENS_MODEL_NO_IRIS_LIGHT;
    // Raw 2500 in a range of 1000 to 3000 gives 75, or 25 once inverted. Positions outside the
    // range are clamped first.
    double position = (physical_raw(i, host_clock_ticks()) - min) * 100.0 / (max - min);
    position = position < 0 ? 0 : position > 100 ? 100 : position;
    if (md.regs[0x070C] & 0x4)
        position = 100 - position;
    // The table falls from the narrowest f-number at the highest position;
    // the characteristic runs towards the widest, so x = -position.
    lens_iris_point points[9];
    size_t n = 0;
    // Slots with f-number 0 are unused and skipped. The default table is all zero, so the light
    // stays at the no-iris value until entries are written.
    for (uint16_t k = 0; k < 9; ++k) {
        const uint16_t f = md.regs[static_cast<uint16_t>(0x0800 + 4 * k)];
        if (f != 0)
            points[n++] = {-static_cast<double>(md.regs[static_cast<uint16_t>(0x0802 + 4 * k)]), static_cast<double>(f)};
    }
    if (n == 0)
        return LENS_MODEL_NO_IRIS_LIGHT;
    return lens_model_light(lens_model_fnumber(points, n, -position));
}

// Applies from the next homing start; a run in progress keeps its deadline.
void md_lens_model_set_homing_ms(uint32_t ms)
{
    md.homing_ms = ms;
}

void md_lens_model_set_busy_reads(uint32_t reads)
{
    md.busy_reads = reads;
}

// The reference is to the live settings, so a change acts on the next transfer;
// md_lens_model_attach resets them.
md_lens_faults& md_lens_model_faults()
{
    return md.faults;
}

const std::vector<md_write_entry>& md_lens_model_writes()
{
    return md.writes;
}

void md_lens_model_clear_writes()
{
    md.writes.clear();
}

uint32_t md_lens_model_reads(uint16_t reg)
{
    return md.reads[reg];
}

uint16_t md_lens_model_eeprom(uint16_t reg)
{
    return md.eeprom[reg];
}

void md_lens_model_log(FILE* out)
{
    md.log = out;
}

// Leaves the bus alone, unlike md_lens_model_detach; with attached false, a later detach makes no
// bus call either.
void md_lens_model_forget()
{
    md.attached = false;
    md.log = nullptr;
}
