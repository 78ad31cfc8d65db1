// What a register access costs through hw_access and the FPGA register
// device, against a direct store into (and load from) the same model
// memory, measured in the same run. Printed as nanoseconds per access and
// as the ratio to the baseline.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "board/hw_access.h"
#include "board_hal.h"
#include "host/board_models.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint32_t BLOCK = 0x80500000u;   // a register block of the span
// 256 registers of 4 bytes cover 1024 bytes, from BLOCK to BLOCK + 0x3FC. ns_per_op divides by
// this count, so each body it times must make exactly WORDS accesses per round.
constexpr uint32_t WORDS = 256;

// Takes the sum of each load round, so that the sums are used and the adding stays in the timed
// loop.
volatile uint32_t sink;

// Calls body(r) for each round and returns the mean time of one access, not of one round. The loop
// and the lambda's own arithmetic are included for subject and baseline alike.
template <typename F>
double ns_per_op(uint32_t rounds, F&& body)
{
    auto t0 = clock_type::now();
    for (uint32_t r = 0; r < rounds; ++r)
        body(r);
    auto t1 = clock_type::now();
    double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
    // A smoke run divides by 50 * 256 = 12800 accesses, a full one by 5120000.
    return ns / (static_cast<double>(rounds) * WORDS);
}

void report(const char* what, double subject, double baseline)
{
    // A baseline of zero prints a ratio of 0.0 instead of dividing by it.
    printf("%-44s %8.2f ns/access  %6.1fx baseline\n", what, subject, baseline > 0 ? subject / baseline : 0.0);
}

}  // namespace

int main(int argc, char** argv)
{
    bool smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
    uint32_t rounds = smoke ? 50 : 20000;

    board_models_reset();
    if (init_fpga_device() != 0) {
        fprintf(stderr, "hw_access_bench: no FPGA register device\n");
        return 1;
    }
    // The byte offset of BLOCK in the span is divided by 4 because the pointer counts 32-bit
    // words. mem[i] is then the same register as address BLOCK + 4 * i.
    volatile uint32_t* mem = fpga_model_memory() + (BLOCK - FPGA_SPAN_BASE) / 4;

    double base_store = ns_per_op(rounds, [&](uint32_t r) {
        for (uint32_t i = 0; i < WORDS; ++i)
            mem[i] = r + i;
    });
    double base_load = ns_per_op(rounds, [&](uint32_t) {
        uint32_t acc = 0;
        for (uint32_t i = 0; i < WORDS; ++i)
            acc += mem[i];
        sink = acc;
    });
    double model_store = ns_per_op(rounds, [&](uint32_t r) {
        for (uint32_t i = 0; i < WORDS; ++i)
            hal_fpga_store(BLOCK + 4 * i, r + i);
    });
    double write_reg = ns_per_op(rounds, [&](uint32_t r) {
        for (uint32_t i = 0; i < WORDS; ++i)
            hw_access_write_reg(0, BLOCK + 4 * i, r + i);
    });
    double read_reg = ns_per_op(rounds, [&](uint32_t) {
        uint32_t acc = 0, v = 0;
        for (uint32_t i = 0; i < WORDS; ++i) {
            hw_access_read_reg(0, BLOCK + 4 * i, &v);
            acc += v;
        }
        sink = acc;
    });
    static uint32_t block[WORDS];
    // One call moves all 1024 bytes, yet the time is still divided by WORDS, so the figure
    // compares with the single-register rows. Only word 0 changes from round to round; it ends at
    // rounds - 1.
    double write_block = ns_per_op(rounds, [&](uint32_t r) {
        block[0] = r;
        hw_access_write(0, BLOCK, block, sizeof block);
    });

    // The values must have arrived: the benchmark measures real accesses.
    uint32_t v = 0;
    // v starts at 0 while block[0] is 49 after a smoke run and 19999 after a full one, so a read
    // that leaves v untouched also fails the check.
    hw_access_read_reg(0, BLOCK, &v);
    if (v != block[0]) {
        fprintf(stderr, "hw_access_bench: register window lost a write\n");
        return 1;
    }

    printf("FPGA register access, %u rounds of %u registers\n", rounds, WORDS);
    // Stores are set against the direct store and loads against the direct load; the two baselines
    // compare with themselves and show 1.0x.
    report("direct store into the model memory", base_store, base_store);
    report("platform store (one bus access)", model_store, base_store);
    report("hw_access_write_reg", write_reg, base_store);
    report("hw_access_write, 256-word block", write_block, base_store);
    report("direct load from the model memory", base_load, base_load);
    report("hw_access_read_reg", read_reg, base_load);
    return 0;
}
