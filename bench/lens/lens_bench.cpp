// Ratios against a baseline measured in the same run:
// - one 10 ms tick (virtual time, the timer interrupt, the heartbeat, the B4
//   step) with a lens in its steady poll, against the same tick with an
//   empty B4 step (no UART started: the machine only waits);
// - the same with the unit's Send and Recv records at DBG (the worst step:
//   a packet step that logs its frame), against the same baseline.
// In virtual time: ticks per position refresh, and ticks from b4cmd_set to
// the command's frame on the wire.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "board/board.h"
#include "board/board_standins.h"
#include "board/sys_access.h"
#include "console/console_itf.h"
#include "eventlog/eventlog.h"
#include "host/board_models.h"
#include "host/host_platform.h"
#include "host/lens_models.h"
#include "lens/b4_lens.h"

namespace {

constexpr uint64_t TICK = 1000000;   // 10 ms of the 100 MHz clock

uint8_t log_storage[1 << 20];

double now_us()
{
    using namespace std::chrono;
    return duration_cast<duration<double, std::micro>>(steady_clock::now().time_since_epoch()).count();
}

void report(const char* what, double us, const char* base, double base_us)
{
    std::printf("%-40s %9.3f us   %-28s %9.3f us   ratio %6.2f\n", what, us, base, base_us,
                base_us > 0 ? us / base_us : 0.0);
}

void fresh(bool lens)
{
    board_models_reset();
    board_layer_reset();
    for (unsigned i = 0; i < CONSOLE_COUNT; i++)
        console_itf_unregister_device(i);
    console_itf_set_tracer(CONSOLE_COUNT, CONSOLE_COUNT);
    b4lens_reset();
    event_log_init(log_storage, sizeof log_storage);
    board_init();
    b4lens_driver_setup_device();
    if (lens) {
        b4_lens_model_attach();
        sys_access_lens_driver_init(SYS_DEV_B4_LENS);
        for (int i = 0; i < 200 && b4lens_state() < 5; ++i)
            host_clock_advance(TICK);
    }
}

// Mean time of one tick over n ticks; keeps the unit at DBG when asked.
double ticks(int n, bool dbg)
{
    double total = 0;
    for (int i = 0; i < n; ++i) {
        if (dbg) {
            event_unit_level_b4_lens_driver = EVENT_LEVEL_DBG;
            if (the_event_log.full || the_event_log.capacity - the_event_log.used < 4096)
                event_log_init(log_storage, sizeof log_storage);
        }
        double t = now_us();
        host_clock_advance(TICK);
        total += now_us() - t;
    }
    return total / n;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    int rounds = smoke ? 3 : 15;
    int n = smoke ? 200 : 3000;

    std::vector<double> empty, poll, dbg;
    for (int r = 0; r < rounds; ++r) {
        fresh(false);
        empty.push_back(ticks(n, false));
        fresh(true);
        poll.push_back(ticks(n, false));
        fresh(true);
        dbg.push_back(ticks(n, true));
    }
    if (b4lens_state() < 5) {
        std::fprintf(stderr, "lens_bench: the lens was never identified\n");
        return 1;
    }
    report("tick, steady poll", median(poll), "tick, empty B4 step", median(empty));
    report("tick, frame records at DBG", median(dbg), "tick, empty B4 step", median(empty));

    // Virtual time: ticks between successive polls of the positions.
    fresh(true);
    b4_lens_model_clear_frames();
    for (int i = 0; i < 300; ++i)
        host_clock_advance(TICK);
    std::vector<uint64_t> polls;
    for (const b4_frame_entry& f : b4_lens_model_frames())
        if (!f.from_lens && f.bytes.size() >= 2 && f.bytes[1] == 0x60)
            polls.push_back(f.ticks);
    if (polls.size() < 2) {
        std::fprintf(stderr, "lens_bench: no steady poll\n");
        return 1;
    }
    double per_refresh = static_cast<double>(polls.back() - polls.front()) / (polls.size() - 1) / TICK;
    // Both polls carry the three positions: each one refreshes them.
    std::printf("%-40s %9.2f ticks\n", "position refresh", per_refresh / 2);

    // Virtual time: a focus command from b4cmd_set to its frame, over many phases.
    std::vector<double> latency;
    for (int k = 0; k < 40; ++k) {
        host_clock_advance(TICK / 7);
        while (b4lens_cmd_slot()->free == 0)
            host_clock_advance(TICK);
        b4_lens_model_clear_frames();
        uint64_t start = host_clock_ticks();
        if (sys_access_set_lens_driver_position(static_cast<uint16_t>(k % 100), 2) != 0)
            continue;
        for (int i = 0; i < 100; ++i) {
            bool seen = false;
            for (const b4_frame_entry& f : b4_lens_model_frames())
                seen = seen || (!f.from_lens && f.bytes.size() >= 2 && f.bytes[1] == 0x22);
            if (seen)
                break;
            host_clock_advance(TICK / 10);
        }
        for (const b4_frame_entry& f : b4_lens_model_frames())
            if (!f.from_lens && f.bytes.size() >= 2 && f.bytes[1] == 0x22) {
                latency.push_back(static_cast<double>(f.ticks - start) / TICK);
                break;
            }
    }
    if (latency.empty()) {
        std::fprintf(stderr, "lens_bench: no command reached the wire\n");
        return 1;
    }
    std::sort(latency.begin(), latency.end());
    std::printf("%-40s %9.2f ticks median, %.2f worst\n", "b4cmd_set to frame on the wire",
                latency[latency.size() / 2], latency.back());
    b4_lens_model_detach();
    return 0;
}
