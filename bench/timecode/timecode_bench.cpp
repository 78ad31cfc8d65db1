// The timecode interrupt of one frame on the live block, which also advances
// the live monitor, against the register accesses it cannot do without (read
// the status, write both time words, acknowledge, read the monitor's status)
// made bare through hw_access in the same run. Printed as nanoseconds per
// frame and as the ratio to that baseline.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "board/hw_access.h"
#include "host/board_models.h"
#include "video/timecode.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint32_t LIVE = 0x80560000u;
constexpr uint32_t MONITOR = 0x80620000u;

volatile uint32_t sink;

template <typename F>
double ns_per_frame(uint32_t frames, F&& body)
{
    auto t0 = clock_type::now();
    for (uint32_t f = 0; f < frames; ++f)
        body(f);
    auto t1 = clock_type::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / frames;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
    const uint32_t frames = smoke ? 2000 : 2000000;

    board_models_reset();
    if (init_fpga_device() != 0) {
        fprintf(stderr, "timecode_bench: no FPGA register device\n");
        return 1;
    }
    timecode_ctx* live = timecode_instance(0);
    timecode_ctx* mon = timecode_get_live_mon_ctx();
    if (timecode_init(live, LIVE) != 0 || timecode_init(mon, MONITOR) != 0 || timecode_set_vmode(live, 3) != 0 ||
        timecode_set_vmode(mon, 3) != 0) {
        fprintf(stderr, "timecode_bench: timecode set-up failed\n");
        return 1;
    }

    const double bare = ns_per_frame(frames, [&](uint32_t f) {
        uint32_t v = 0;
        hw_access_write_reg(0, LIVE + TIMECODE_STATUS, 1);   // the frame pulse
        hw_access_read_reg(0, LIVE + TIMECODE_STATUS, &v);
        hw_access_write_reg(0, LIVE + TIMECODE_WORD, f);
        hw_access_write_reg(0, MONITOR + TIMECODE_WORD, f);
        hw_access_write_reg(0, LIVE + TIMECODE_ACK, 1);
        hw_access_read_reg(0, MONITOR + TIMECODE_STATUS, &v);
        sink = v;
    });
    const double irq = ns_per_frame(frames, [&](uint32_t) {
        hw_access_write_reg(0, LIVE + TIMECODE_STATUS, 1);   // the frame pulse
        timecode_irq(live);
    });

    // The interrupt must have counted every frame, on both blocks.
    const uint32_t seconds = frames / 30;
    uint8_t h = 0, m = 0, s = 0;
    uint32_t shown = 0;
    timecode_get_time(mon, &h, &m, &s);
    if (static_cast<uint32_t>(h) * 3600 + m * 60u + s != seconds % 86400 ||
        hw_access_read_reg(0, MONITOR + TIMECODE_WORD, &shown) != 0 || shown != timecode_word(mon)) {
        fprintf(stderr, "timecode_bench: the live monitor lost a frame\n");
        return 1;
    }

    printf("timecode interrupt, %u frames (live block with the live monitor)\n", frames);
    printf("%-44s %8.2f ns/frame  %6.2fx baseline\n", "bare register accesses through hw_access", bare, 1.0);
    printf("%-44s %8.2f ns/frame  %6.2fx baseline\n", "timecode_irq", irq, bare > 0 ? irq / bare : 0.0);
    return 0;
}
