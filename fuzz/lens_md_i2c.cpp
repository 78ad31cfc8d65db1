// Motor-drive controller answers: every register read returns the next two
// input bytes, and the input decides which writes are not acknowledged.
// The driver probes, reads the lens record back, homes and moves. Beyond
// the sanitizers: motor numbers read back are 0..4 and distinct-or-zero
// features follow, positions read stay within the axis range, and homing
// ends (it runs on the virtual clock).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/board.h"
#include "board/sys_access.h"
#include "console/console_itf.h"
#include "host/board_models.h"
#include "host/host_platform.h"
#include "lens/lens_driver.h"
#include "settings/settings.h"

namespace {

#define check(cond)                                                                   \
    do {                                                                              \
        if (!(cond)) {                                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                  \
        }                                                                             \
    } while (0)

const uint8_t* in;
size_t in_size;
size_t in_at;
uint32_t transfers;

uint8_t next()
{
    return in_at < in_size ? in[in_at++] : 0x01;
}

int32_t dev_write(void*, const uint8_t*, uint32_t len)
{
    // One byte in 16 of the input's choosing is a NAK.
    if ((++transfers & 15) == 0 && (next() & 0x80))
        return -1;
    return static_cast<int32_t>(len);
}

int32_t dev_read(void*, uint8_t* data, uint32_t len)
{
    for (uint32_t i = 0; i < len; ++i)
        data[i] = next();
    return static_cast<int32_t>(len);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    board_models_reset();
    board_layer_reset();
    for (unsigned i = 0; i < CONSOLE_COUNT; i++)
        console_itf_unregister_device(i);
    console_itf_set_tracer(CONSOLE_COUNT, CONSOLE_COUNT);
    lens_driver_reset();
    in = data;
    in_size = size;
    in_at = 0;
    transfers = 0;
    led_expander_model_attach();
    board_init();
    bus_model_attach(BUS_I2C_PL, 0, 0x22, bus_device_model{dev_write, dev_read, nullptr, nullptr});
    lens_driver_state s{};
    if (lens_driver_setup_device(&s) == 0) {
        if (sys_access_get_lens_driver_settings(&s) == 0) {
            for (uint8_t m : {s.focus_motor, s.zoom_motor, s.iris_motor, s.filter_motor})
                check(m <= 4);
        }
        sys_access_set_lens_driver_settings(&s);
        uint64_t before = host_clock_ticks();
        sys_access_lens_driver_init(SYS_DEV_LENS_DRIVER);
        // Four motors, 60 s each at most, and 2 s of abort each.
        check(host_clock_ticks() - before <= 4ull * 63000 * 100000);
        for (uint8_t m = 1; m <= 4; ++m) {
            uint16_t v = 0;
            if (sys_access_get_lens_driver_position(&v, m) == 0)
                check(v <= 1000);
            sys_access_set_lens_driver_position(static_cast<uint16_t>(next() % 120), m);
            sys_access_lens_driver_stop_motor(m);
        }
    }
    bus_model_detach(BUS_I2C_PL, 0, 0x22);
    led_expander_model_detach();
    lens_driver_reset();
    return 0;
}
