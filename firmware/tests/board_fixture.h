/*
 * Gives the board tests a known starting state and a device whose behaviour a test can script. The
 * board layer keeps its state in globals that outlive a test, so BoardTest resets them in SetUp
 * and clears the consoles, models and layer again in TearDown. A test that needs a device of its
 * own fills in the results and answers of a fake_device, registers its dev member with the code
 * under test and then inspects the recorded calls. The device's priv pointer leads the static
 * callbacks back to the object that holds the script.
 */
#pragma once
// The board layer on its host models, reset before every test, and a fake
// device that records the requests it gets and answers scripted results.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/board_standins.h"
#include "settings/settings.h"
#include "board/hw_access.h"
#include "board/sys_access.h"
#include "board/tick_timer.h"
#include "board/uart.h"
#include "board/xil_hal.h"
#include "board_hal.h"
#include "console/console_itf.h"
#include "device/device.h"
#include "host/board_models.h"
#include "host/host_platform.h"
#include "link/rproc.h"

// One tick of the host clock is therefore 10 ns, and 250 us come to 25000 ticks.
constexpr uint64_t TICKS_PER_MS = 100000;

struct fake_device {
    struct call {
        char op;           // 'r' read, 'w' write, 'i' ioctl
        uint32_t code;     // ioctl code, or the read/write argument
        uint32_t length;
        std::vector<uint8_t> data;  // bytes handed in
    };
    device dev;
    std::vector<call> calls;
    // A code with no entry succeeds with 0.
    std::map<uint32_t, int> results;                     // ioctl code -> result
    std::map<uint32_t, std::vector<uint8_t>> answers;    // ioctl code -> bytes written back
    // When set, it decides the result alone and the two maps above are ignored; the call is still
    // recorded first.
    std::function<int(uint32_t code, void* arg, uint32_t length)> on_ioctl;
    // A negative value also keeps read_answer from being copied out.
    int read_result = 0;
    int write_result = 0;
    std::vector<uint8_t> read_answer;

    fake_device() { dev = device{0, 0, do_read, do_write, do_ioctl, nullptr, nullptr, this}; }
    // A copy would carry a priv that still points at the first object, so its calls would be
    // recorded there.
    fake_device(const fake_device&) = delete;

    // Gives the ioctl codes in call order and skips reads and writes, for tests that check a
    // sequence of requests.
    std::vector<uint32_t> codes() const
    {
        std::vector<uint32_t> out;
        for (const call& c : calls)
            if (c.op == 'i')
                out.push_back(c.code);
        return out;
    }

    static fake_device* of(device* d) { return static_cast<fake_device*>(d->priv); }

    static int do_read(device* d, void* buffer, uint32_t length, uint32_t arg)
    {
        fake_device* f = of(d);
        // Recorded before the result is chosen, so failing calls are listed too.
        f->calls.push_back({'r', arg, length, {}});
        // Copies no more than the shorter of request and answer; the rest of the caller's buffer
        // keeps its old bytes.
        if (f->read_result >= 0 && buffer != nullptr && !f->read_answer.empty())
            std::memcpy(buffer, f->read_answer.data(), std::min<size_t>(length, f->read_answer.size()));
        return f->read_result;
    }

    static int do_write(device* d, const void* buffer, uint32_t length, uint32_t arg)
    {
        fake_device* f = of(d);
        const uint8_t* p = static_cast<const uint8_t*>(buffer);
        f->calls.push_back({'w', arg, length, std::vector<uint8_t>(p, p + length)});
        return f->write_result;
    }

    static int do_ioctl(device* d, uint32_t code, void* arg, uint32_t length)
    {
        fake_device* f = of(d);
        std::vector<uint8_t> in;
        // The bytes are copied before an answer can overwrite them, because the same buffer serves
        // for input and output.
        if (arg != nullptr)
            in.assign(static_cast<uint8_t*>(arg), static_cast<uint8_t*>(arg) + length);
        f->calls.push_back({'i', code, length, in});
        // The flag changes before the result is chosen, so it changes even when a test scripts an
        // error for the request.
        if (code == DEV_IOCTL_OPEN)
            d->flags |= DEV_FLAG_OPEN;
        if (code == DEV_IOCTL_CLOSE)
            d->flags &= ~DEV_FLAG_OPEN;
        if (f->on_ioctl)
            return f->on_ioctl(code, arg, length);
        // Looking with count first avoids operator[] adding an entry for a code that was never
        // scripted.
        int rc = f->results.count(code) ? f->results[code] : 0;
        auto it = f->answers.find(code);
        if (rc >= 0 && it != f->answers.end() && arg != nullptr)
            std::memcpy(arg, it->second.data(), std::min<size_t>(length, it->second.size()));
        return rc;
    }
};

// Keeps host byte order, since do_ioctl copies the bytes straight into the caller's uint32_t.
inline std::vector<uint8_t> u32_bytes(uint32_t v)
{
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The consoles let go of their devices before the models and the layer beneath them are
        // reset.
        for (unsigned i = 0; i < CONSOLE_COUNT; i++)
            console_itf_unregister_device(i);
        // CONSOLE_COUNT is one past the last console index, so it names no console.
        console_itf_set_tracer(CONSOLE_COUNT, CONSOLE_COUNT);
        board_models_reset();
        board_layer_reset();
        // The link connects its interrupt line once per power-on.
        rproc_reset();
        // Neither of the revisions that board_init sets, 1 and 2, so a test can tell that
        // detection has run.
        set_revision_hw(0);
        g_lens_driver_state = lens_driver_state{};
        for (int a = 0; a < 4; ++a)
            lens_set_stored_position(static_cast<lens_stored_axis>(a), 0);
        system_set_aperture(0);
    }

    void TearDown() override
    {
        // Devices local to a test are gone once its body returns, so no console may keep a pointer
        // to one.
        for (unsigned i = 0; i < CONSOLE_COUNT; i++)
            console_itf_unregister_device(i);
        board_models_reset();
        board_layer_reset();
    }

    static void advance_ms(uint64_t ms) { host_clock_advance(ms * TICKS_PER_MS); }
    static uint64_t now_ms() { return host_clock_ticks() / TICKS_PER_MS; }
};
