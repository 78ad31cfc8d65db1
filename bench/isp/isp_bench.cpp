// What one frame's ISP interrupt costs on the live chain: white balance,
// histogram and exposure pending together, the skip count run out, the
// model's level line taken by the board's GIC entry into isp_irq_handler,
// and callbacks that copy their records. The baseline is a plain function
// making the same register reads and the one clear write through hw_access.
// Also prints register accesses and heap allocations per frame; an
// allocation fails the run, since the handler runs in interrupt context.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/board.h"
#include "board/hw_access.h"
#include "board/xil_hal.h"
#include "host/board_models.h"
#include "host/isp_model.h"
#include "isp/isp.h"
#include "platform.h"

#include "alloc_counter.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint32_t ISP = 0x80400000u;
constexpr uint32_t SOURCES = (1u << ISP_IRQ_WB_DONE) | (1u << ISP_IRQ_HIST_DONE) | (1u << ISP_IRQ_EXPOSURE_DONE);

isp_wb_result wb_copy;
isp_hist_result hist_copy;
isp_exposure_result exposure_copy;
unsigned long delivered;

int copy_wb(void*, const void* record, uint32_t)
{
    memcpy(&wb_copy, record, sizeof wb_copy);
    ++delivered;
    return 0;
}
int copy_hist(void*, const void* record, uint32_t)
{
    memcpy(&hist_copy, record, sizeof hist_copy);
    ++delivered;
    return 0;
}
int copy_exposure(void*, const void* record, uint32_t)
{
    memcpy(&exposure_copy, record, sizeof exposure_copy);
    ++delivered;
    return 0;
}

// The handler's register work, made directly.
void direct_frame()
{
    uint32_t v = 0, status = 0;
    static uint32_t bins[16], means[25];
    hw_access_read_reg(0, ISP + ISP_MIS, &status);
    hw_access_read_reg(0, ISP + ISP_WB_PROP, &v);
    hw_access_read_reg(0, ISP + ISP_WB_WHITE_CNT, &v);
    hw_access_read_reg(0, ISP + ISP_WB_MEANS, &v);
    hw_access_read_reg(0, ISP + ISP_WB_REF, &v);
    hw_access_read_reg(0, ISP + ISP_WB_THRESH, &v);
    hw_access_read(0, ISP + ISP_HIST_BIN0, bins, sizeof bins);
    hw_access_read_reg(0, ISP + ISP_HIST_PROP, &v);
    hw_access_read(0, ISP + ISP_EXP_MEAN0, means, sizeof means);
    hw_access_read_reg(0, ISP + ISP_EXP_CTRL, &v);
    hw_access_write_reg(0, ISP + ISP_ICR, SOURCES);
}

template <typename F>
double ns_per_frame(uint32_t frames, F&& frame)
{
    auto t0 = clock_type::now();
    for (uint32_t i = 0; i < frames; ++i)
        frame();
    auto t1 = clock_type::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / frames;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
    const uint32_t frames = smoke ? 200 : 200000;

    // The counter must see an allocation, or its zero below means nothing.
    const uint64_t probe_before = bench_allocations();
    // Through volatile pointers, so that the compiler cannot drop the pairs.
    int* volatile probe_object = new int(1);
    delete probe_object;
    void* volatile probe_block = malloc(8);
    free(probe_block);
    const unsigned long probe = bench_allocations() - probe_before;
    if (probe != 2) {
        fprintf(stderr, "isp_bench: the allocation counter does not count (%lu)\n", probe);
        return 1;
    }

    board_models_reset();
    isp_reset_state();
    isp_ctx* isp = nullptr;
    if (xil_intc_init() != 0 || init_fpga_device() != 0 || isp_init(0, ISP, 0x80500000u, 0x80520000u, &isp) != 0 ||
        isp_register_irq_handler(isp, ISP_IRQ_WB_DONE, copy_wb, &wb_copy) != 0 ||
        isp_register_irq_handler(isp, ISP_IRQ_HIST_DONE, copy_hist, &hist_copy) != 0 ||
        isp_register_irq_handler(isp, ISP_IRQ_EXPOSURE_DONE, copy_exposure, &exposure_copy) != 0 ||
        xil_intc_register_interrupt(IRQ_LINE_ISP0, isp_irq_handler, isp, IRQ_PRIO_ISP, XIL_INTC_LEVEL_HIGH) != 0) {
        fprintf(stderr, "isp_bench: set-up failed\n");
        return 1;
    }
    isp_model_results results{};
    for (uint32_t k = 0; k < 16; ++k)
        results.hist_bins[k] = 1000 + k;
    for (uint32_t k = 0; k < 25; ++k)
        results.exposure_means[k] = 100 + k;

    // Baseline: the sources stay masked, so no interrupt comes; the model
    // does the same work for the raise and the clear.
    const double base = ns_per_frame(frames, [&] {
        isp_model_complete(0, SOURCES, &results);
        direct_frame();
    });

    for (uint32_t s : {ISP_IRQ_WB_DONE, ISP_IRQ_HIST_DONE, ISP_IRQ_EXPOSURE_DONE})
        isp_enable_irq(isp, s);
    isp->skip_count = 0;
    const uint64_t accesses_before = fpga_model_access_count();
    const uint64_t allocations_before = bench_allocations();
    const double subject = ns_per_frame(frames, [&] {
        isp_model_complete(0, SOURCES, &results);
        plat_interrupt_point();
    });
    const unsigned long allocations = bench_allocations() - allocations_before;
    const double accesses = static_cast<double>(fpga_model_access_count() - accesses_before) / frames;

    printf("ISP interrupt of one frame on chain 0 (white balance, histogram, exposure), %u frames\n", frames);
    printf("%-48s %9.1f ns/frame  %6.2fx baseline\n", "same reads and clear through hw_access", base, 1.0);
    printf("%-48s %9.1f ns/frame  %6.2fx baseline\n", "GIC entry, isp_irq_handler, three callbacks", subject,
           base > 0 ? subject / base : 0.0);
    printf("register accesses per frame: %.1f\n", accesses);
    printf("heap allocations per frame: %.3f\n", static_cast<double>(allocations) / frames);

    if (delivered != 3ul * frames || hist_copy.bins[15] != 1015 || exposure_copy.means[24] != (124u << 4) ||
        isp_model_raw_status(0) != 0) {
        fprintf(stderr, "isp_bench: not every frame reached its callbacks (%lu of %lu)\n", delivered,
                3ul * frames);
        return 1;
    }
    if (allocations != 0) {
        fprintf(stderr, "isp_bench: the interrupt path allocated %lu times\n", allocations);
        return 1;
    }
    return 0;
}
