#pragma once
// A motor-drive lens with an iris for auto exposure's tests, in the lens
// controller's slot: it answers the requests the lens facade issues. The
// iris moves on the virtual clock at a rate set by the iris axis speed
// (speed x 10 positions per second); switches make it busy (-16), never
// stop, or report stopped at once. A watchdog spy in the link's slot notes
// when each ping came.

#include <cstring>
#include <vector>

#include "board/board_records.h"
#include "board/sys_access.h"
#include "device/device.h"
#include "host/host_platform.h"

namespace iris_test {

constexpr uint8_t IRIS_MOTOR = 3;
// Fine-iris positions count tenths.
constexpr uint16_t IRIS_TOP = 10000;

struct iris_lens {
    device dev;
    lens_driver_state record{};      // as the controller holds it
    double position = 500;           // 0..IRIS_TOP
    uint16_t target = 500;
    uint64_t last_ticks = 0;
    bool moving = false;
    bool busy = false;               // every request answers -16
    bool never_stops = false;
    bool stops_at_once = false;
    std::vector<uint16_t> moves;     // iris targets asked for
    std::vector<lens_driver_state> settings_sent;
    uint32_t stops = 0;

    iris_lens() { dev = device{0, DEV_FLAG_NO_LOCK, do_read, do_write, do_ioctl, nullptr, nullptr, this}; }
    iris_lens(const iris_lens&) = delete;

    static iris_lens* of(device* d) { return static_cast<iris_lens*>(d->priv); }

    // Brings the position up to now.
    void advance()
    {
        const uint64_t now = host_clock_ticks();
        const double seconds = static_cast<double>(now - last_ticks) / 100e6;
        last_ticks = now;
        if (!moving || never_stops)
            return;
        const double step = seconds * record.iris.speed * 10.0;
        if (position < target)
            position = position + step >= target ? target : position + step;
        else
            position = position - step <= target ? target : position - step;
        if (position == target)
            moving = false;
    }

    uint16_t where()
    {
        advance();
        return static_cast<uint16_t>(position);
    }

    static int do_read(device* d, void* buffer, uint32_t length, uint32_t motor)
    {
        iris_lens* l = of(d);
        if (l->busy)
            return -16;
        if (motor != IRIS_MOTOR || length != 2)
            return -22;
        const uint16_t p = l->where();
        memcpy(buffer, &p, 2);
        return 0;
    }
    static int do_write(device* d, const void* buffer, uint32_t length, uint32_t motor)
    {
        iris_lens* l = of(d);
        if (l->busy)
            return -16;
        if (motor != IRIS_MOTOR || length != 2)
            return -22;
        l->advance();
        uint16_t p;
        memcpy(&p, buffer, 2);
        l->moves.push_back(p);
        l->target = p > IRIS_TOP ? IRIS_TOP : p;
        if (l->stops_at_once) {
            l->position = l->target;
            l->moving = false;
        } else {
            l->moving = l->target != static_cast<uint16_t>(l->position) || l->never_stops;
        }
        return 0;
    }
    static int do_ioctl(device* d, uint32_t code, void* arg, uint32_t length)
    {
        iris_lens* l = of(d);
        if (code == DEV_IOCTL_OPEN) {
            d->flags |= DEV_FLAG_OPEN;
            return 0;
        }
        if (code == DEV_IOCTL_CLOSE) {
            d->flags &= ~DEV_FLAG_OPEN;
            return 0;
        }
        if (l->busy)
            return -16;
        switch (code) {
        case LENS_IOCTL_INITIALIZED:
            if (length != 4)
                return -22;
            *static_cast<uint32_t*>(arg) = 1u << (IRIS_MOTOR - 1);
            return 0;
        case LENS_IOCTL_MOTOR_MOVING: {
            uint32_t* m = static_cast<uint32_t*>(arg);
            l->advance();
            *m = *m == IRIS_MOTOR && l->moving ? 1 : 0;
            return 0;
        }
        case LENS_IOCTL_STOP_MOTOR:
            l->advance();
            l->moving = false;
            l->target = static_cast<uint16_t>(l->position);
            ++l->stops;
            return 0;
        case DEV_IOCTL_SET_SETTINGS:
            if (length != sizeof(lens_driver_state))
                return -22;
            l->advance();
            memcpy(&l->record, arg, sizeof l->record);
            l->settings_sent.push_back(l->record);
            return 0;
        case DEV_IOCTL_GET_SETTINGS:
            if (length != sizeof(lens_driver_state))
                return -22;
            memcpy(arg, &l->record, sizeof l->record);
            return 0;
        default:
            return 0;
        }
    }
};

// Pings of the watchdog through the link, with their virtual time.
struct watchdog_spy {
    device dev;
    std::vector<uint64_t> pings;
    watchdog_spy() { dev = device{0, DEV_FLAG_NO_LOCK, nullptr, nullptr, do_ioctl, nullptr, nullptr, this}; }
    watchdog_spy(const watchdog_spy&) = delete;
    static int do_ioctl(device* d, uint32_t code, void*, uint32_t)
    {
        if (code == DEV_IOCTL_OPEN)
            d->flags |= DEV_FLAG_OPEN;
        if (code == SYS_IOCTL_WATCHDOG)
            static_cast<watchdog_spy*>(d->priv)->pings.push_back(host_clock_ticks());
        return 0;
    }
    uint64_t longest_gap_ms(uint64_t from, uint64_t to) const
    {
        uint64_t last = from;
        uint64_t gap = 0;
        for (uint64_t t : pings) {
            if (t - last > gap)
                gap = t - last;
            last = t;
        }
        if (to - last > gap)
            gap = to - last;
        return gap / 100000;
    }
};

}  // namespace iris_test
