// Host model of the image sensor on SPI bus 1 and of the frame timing of
// its interface block. The sensor keeps 256 register bytes per chip id; a
// transfer is {chip id, register, data...} with every byte sent least
// significant bit first, a chip id with bit 7 set reads. It has power only
// while both power registers of the interface are 1.
#include <cstring>

#include "host/board_models.h"
#include "host/host_platform.h"
#include "host/model_history.h"

namespace {

constexpr uint32_t ITF_FRAME_LENGTH = SENSOR_MODEL_ITF + 0x010;
constexpr uint32_t ITF_LINE_LENGTH = SENSOR_MODEL_ITF + 0x014;
constexpr uint32_t ITF_STREAM = SENSOR_MODEL_ITF + 0x004;
constexpr uint32_t ITF_POWER_A = SENSOR_MODEL_ITF + 0x100;
constexpr uint32_t ITF_POWER_B = SENSOR_MODEL_ITF + 0x104;
constexpr uint32_t ITF_PRE_POWER = SENSOR_MODEL_ITF + 0x108;
constexpr uint32_t ITF_COMM_IRQ = SENSOR_MODEL_ITF + 0x114;
constexpr unsigned LINE_SENSOR = 128;
constexpr uint64_t HOST_HZ = 100000000u;
constexpr uint64_t PIXEL_HZ = 74250000u;

// Exists from attach to detach. The bus, hook and clock callbacks use it without a null check, so
// they must be registered only while it exists.
struct sensor_state {
    bool attached = false;
    uint8_t regs[128][256] = {};
    std::vector<sensor_transfer> transfers;
    std::vector<sensor_power_entry> timeline;
    uint32_t unpowered = 0;
    // Set when a power register write finds the sensor powered; the first powered transfer clears
    // it and enters one mark in the timeline.
    bool awaiting_first = false;
    // Tick at which the next frame is due; 0 while the timing is stopped.
    uint64_t next_frame = 0;
    uint32_t frames = 0;
    // Transfers still to succeed before one fails; negative for no failure.
    int32_t fail_in = -1;
};
sensor_state* state;

// Mirrors the bit order, so the same function serves both directions: 0x02 becomes 0x40 and 0x40
// becomes 0x02.
uint8_t reverse(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1u << i))
            r |= static_cast<uint8_t>(0x80u >> i);
    return r;
}

bool powered()
{
    return fpga_model_peek(ITF_POWER_A) == 1 && fpga_model_peek(ITF_POWER_B) == 1;
}

int32_t transfer(void*, const uint8_t* send, uint8_t* recv, uint32_t len)
{
    sensor_state& s = *state;
    // With 2, two transfers pass and the third fails, leaving -1 so that later ones pass again.
    // The failed transfer is not recorded.
    if (s.fail_in >= 0 && s.fail_in-- == 0)
        return -1;
    // Power is sampled once here and holds for the whole transfer.
    sensor_transfer t{host_clock_ticks(), std::vector<uint8_t>(send, send + len), 0, 0, false, {}, powered()};
    if (recv)
        memset(recv, 0, len);
    if (!t.powered)
        ++s.unpowered;
    else if (s.awaiting_first) {
        s.awaiting_first = false;
        history_append(s.timeline, {t.ticks, sensor_power_event::first_transfer, 0});
    }
    // A shorter transfer names no register; it is still recorded, with chip and register 0.
    if (len >= 2) {
        // A first byte of 0x41 on the bus reverses to 0x82: a read of chip 2.
        const uint8_t id = reverse(send[0]);
        t.read = (id & 0x80) != 0;
        t.chip = id & 0x7F;
        t.reg = reverse(send[1]);
        // Eight bits wide, so a long transfer wraps from register 0xFF to 0x00, while t.reg keeps
        // the start.
        uint8_t reg = t.reg;
        for (uint32_t i = 2; i < len; ++i, ++reg) {
            if (t.read) {
                // Without power a read returns 0, and a write is recorded but changes no register.
                const uint8_t v = t.powered ? s.regs[t.chip][reg] : 0;
                if (recv)
                    recv[i] = reverse(v);
                t.data.push_back(v);
            } else {
                const uint8_t v = reverse(send[i]);
                t.data.push_back(v);
                if (t.powered) {
                    s.regs[t.chip][reg] = v;
                    if (t.chip == 2 && reg == 0x00)
                        history_append(s.timeline, {t.ticks, sensor_power_event::standby, v});
                }
            }
        }
    }
    // Added last, once the fields are decoded, because t is moved away here.
    history_append(s.transfers, std::move(t));
    return 0;
}

void power_write(uint32_t address, uint32_t value, void*)
{
    sensor_state& s = *state;
    const sensor_power_event what = address == ITF_PRE_POWER ? sensor_power_event::pre_power
                                    : address == ITF_POWER_A ? sensor_power_event::power_a
                                                             : sensor_power_event::power_b;
    history_append(s.timeline, {host_clock_ticks(), what, value});
    // Writing one of these registers again while the sensor is powered arms the mark again, so the
    // timeline can hold several first transfers.
    if (powered())
        s.awaiting_first = true;
}

uint64_t frame_ticks()
{
    // Lengths of 1125 and 2640 make 2970000 pixel clocks, which is 4000000 ticks or 40 ms. The
    // first factor is widened so that the product does not overflow 32 bits.
    const uint64_t clocks = static_cast<uint64_t>(fpga_model_peek(ITF_FRAME_LENGTH)) * fpga_model_peek(ITF_LINE_LENGTH);
    return clocks * HOST_HZ / PIXEL_HZ;
}

void observe(uint64_t now, void*)
{
    sensor_state& s = *state;
    const bool running = fpga_model_peek(ITF_COMM_IRQ) == 1 && fpga_model_peek(ITF_STREAM) == 1;
    const uint64_t period = frame_ticks();
    // A zero period must stop here, or the catch-up loop below would not end. Clearing the
    // deadline makes a restart begin with a full period.
    if (!running || period == 0) {
        s.next_frame = 0;
        return;
    }
    if (s.next_frame == 0) {
        s.next_frame = now + period;
        return;
    }
    if (now >= s.next_frame) {
        // A late call counts one frame and raises one interrupt however many periods passed, and
        // the deadline stays on its grid: due at 1000 with period 100, a call at 1250 moves it to
        // 1300.
        while (now >= s.next_frame)
            s.next_frame += period;
        ++s.frames;
        host_irq_raise(LINE_SENSOR);
    }
}

} // namespace

void sensor_model_attach()
{
    // Attaching again starts from fresh registers and histories, and does not leave a second
    // observer behind.
    sensor_model_detach();
    state = new sensor_state;
    state->attached = true;
    bus_model_attach(BUS_SPI, 1, 0, bus_device_model{nullptr, nullptr, transfer, nullptr});
    fpga_model_hook_write(ITF_PRE_POWER, power_write, nullptr);
    fpga_model_hook_write(ITF_POWER_A, power_write, nullptr);
    fpga_model_hook_write(ITF_POWER_B, power_write, nullptr);
    host_clock_observe(observe, nullptr);
}

void sensor_model_detach()
{
    if (state == nullptr)
        return;
    // The callbacks go before the state they use is deleted.
    host_clock_unobserve(observe, nullptr);
    bus_model_detach(BUS_SPI, 1, 0);
    fpga_model_hook_write(ITF_PRE_POWER, nullptr, nullptr);
    fpga_model_hook_write(ITF_POWER_A, nullptr, nullptr);
    fpga_model_hook_write(ITF_POWER_B, nullptr, nullptr);
    delete state;
    state = nullptr;
}

// Ignores bit 7 of the chip id and needs no power; the access is not recorded as a transfer.
uint8_t sensor_model_reg(uint8_t chip, uint8_t reg)
{
    return state ? state->regs[chip & 0x7F][reg] : 0;
}

// Sets the register directly, past the power check and the histories.
void sensor_model_set_reg(uint8_t chip, uint8_t reg, uint8_t value)
{
    if (state)
        state->regs[chip & 0x7F][reg] = value;
}

// The reference points into the model's state and ends with detach; copy the entries to keep them
// longer.
const std::vector<sensor_transfer>& sensor_model_transfers()
{
    static const std::vector<sensor_transfer> none;
    return state ? state->transfers : none;
}

void sensor_model_clear_transfers()
{
    // The power timeline and the count of unpowered transfers stay.
    if (state)
        state->transfers.clear();
}

uint32_t sensor_model_unpowered_transfers()
{
    return state ? state->unpowered : 0;
}

const std::vector<sensor_power_entry>& sensor_model_power_timeline()
{
    static const std::vector<sensor_power_entry> none;
    return state ? state->timeline : none;
}

bool sensor_model_powered()
{
    // Reads the interface registers, so it also answers while no sensor is attached.
    return powered();
}

// 0 fails the next transfer; a negative index cancels a failure still to come.
void sensor_model_fail_transfer(int32_t index)
{
    if (state)
        state->fail_in = index;
}

uint32_t sensor_model_frames()
{
    return state ? state->frames : 0;
}
