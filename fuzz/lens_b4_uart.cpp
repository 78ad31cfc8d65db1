// B4 lens bytes: whatever a lens (or noise) puts on the third UART, in
// chunks between 10 ms ticks, while the driver identifies and polls, plus
// position and direction commands from the main loop. Beyond the sanitizers:
// the receive count stays within its buffer, the multi maps within their six
// entries, the state within the machine, and every position read stays in
// its axis range.
//
// Input: steps; op byte (low 2 bits): 0 inject n bytes, 1 advance n ms,
// 2 a command, 3 a receive-error event.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/board.h"
#include "board/board_standins.h"
#include "board/sys_access.h"
#include "board/uart.h"
#include "console/console_itf.h"
#include "host/board_models.h"
#include "host/host_platform.h"
#include "lens/b4_lens.h"

namespace {

#define check(cond)                                                                   \
    do {                                                                              \
        if (!(cond)) {                                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                  \
        }                                                                             \
    } while (0)

constexpr uint64_t TICKS_PER_MS = 100000;

void invariants()
{
    check(b4lens_record()->rx_count <= B4_FRAME_MAX);
    check(b4lens_multi_count(0) <= B4_MULTI_MAP && b4lens_multi_count(1) <= B4_MULTI_MAP);
    check(b4lens_state() <= 6);
    uint16_t v = 0;
    if (sys_access_get_lens_driver_position(&v, 1) == 0)
        check(v <= 100);
    if (sys_access_get_lens_driver_position(&v, 2) == 0)
        check(v <= (g_lens_driver_state.fine_focus ? 1000 : 100));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    board_models_reset();
    board_layer_reset();
    for (unsigned i = 0; i < CONSOLE_COUNT; i++)
        console_itf_unregister_device(i);
    console_itf_set_tracer(CONSOLE_COUNT, CONSOLE_COUNT);
    b4lens_reset();
    g_lens_driver_state = lens_driver_state{};
    board_init();
    b4lens_driver_setup_device();
    sys_access_lens_driver_init(SYS_DEV_B4_LENS);
    size_t at = 0;
    uint32_t steps = 0;
    while (at < size && steps++ < 400) {
        uint8_t op = data[at++];
        uint8_t n = at < size ? data[at++] : 0;
        switch (op & 3) {
        case 0: {
            size_t len = n % 32;
            if (len > size - at)
                len = size - at;
            uart_model_inject(UART_B4MOUNT, data + at, len);
            at += len;
            host_clock_advance(TICKS_PER_MS / 2);
            break;
        }
        case 1:
            host_clock_advance((1 + n % 40) * TICKS_PER_MS);
            break;
        case 2:
            if (op & 4)
                sys_access_set_lens_driver_direction(static_cast<int16_t>(n) - 128, 1);
            else
                sys_access_set_lens_driver_position(n, static_cast<uint8_t>(1 + (op >> 3) % 3));
            g_lens_driver_state.fine_focus = (op >> 5) & 1;
            break;
        default:
            uart_model_inject_error(UART_B4MOUNT, n);
            host_clock_advance(TICKS_PER_MS);
            break;
        }
        invariants();
    }
    b4lens_reset();
    return 0;
}
