// The ISP driver core on the FPGA and ISP models: contexts, callback
// registration, the interrupt mask with its pause, the interrupt handler
// through the real GIC path, and the video-mode geometry. Expected register
// sequences are typed from the register map.
#include "isp_fixture.h"

#include "board/board.h"
#include "board/xil_hal.h"
#include "chain/chain.h"
#include "host/clock_models.h"
#include "host/host_platform.h"
#include "platform.h"

namespace {

using namespace isp_test;

// Byte offsets added to ISP0 or ISP1: the interrupt mask, the status as seen through that mask,
// and the clear register, where a written 1 drops the matching status bit. Bit n stands for source
// n in all three.
constexpr uint32_t IMSC = 0x05bc, MIS = 0x05c4, ICR = 0x05c8;

class IspCore : public IspTest {};

// Init works on the software context alone, so the access log has to stay empty to the end. The
// two optional blocks differ when given as 0: the gain block stays 0, while the defect block falls
// back to the ISP's own base. Index 2 and a null output pointer are both refused with -22.
TEST_F(IspCore, InitFillsTheContextAndTouchesNoRegister)
{
    isp_ctx* ctx = nullptr;
    ASSERT_EQ(isp_init(1, ISP1, 0, 0, &ctx), 0);
    EXPECT_EQ(ctx, isp1) << "one static context per index";
    EXPECT_EQ(ctx->index, 1);
    EXPECT_EQ(ctx->base, ISP1);
    EXPECT_EQ(ctx->gain_block, 0u);
    EXPECT_EQ(ctx->defect_block, ISP1) << "no defect block given: the ISP's own";
    // A fresh context starts with two white balance results to throw away, the same number a
    // colour change sets.
    EXPECT_EQ(ctx->skip_count, 2u);
    ASSERT_EQ(isp_init(0, ISP0, SENSOR_ITF, DEFECT_BLOCK, &ctx), 0);
    EXPECT_EQ(ctx->gain_block, SENSOR_ITF);
    EXPECT_EQ(ctx->defect_block, DEFECT_BLOCK);
    EXPECT_EQ(isp_init(2, ISP0, 0, 0, &ctx), -22);
    EXPECT_EQ(isp_init(0, ISP0, 0, 0, nullptr), -22);
    EXPECT_TRUE(same_accesses({}));
}

// The error code tells the cases apart: -14 for a null context, -22 for a source above 19, a null
// callback or a null user pointer, and -16 for a slot already taken. A taken slot has to be
// released before another callback can go in. Source 19 is the last valid one and 20 the first
// refused.
TEST_F(IspCore, RegistrationChecksItsArgumentsAndKeepsTheFirstCallback)
{
    recorder a, b;
    EXPECT_EQ(isp_register_irq_handler(nullptr, 4, recorder::callback, &a), -14);
    EXPECT_EQ(isp_register_irq_handler(isp0, 20, recorder::callback, &a), -22);
    EXPECT_EQ(isp_register_irq_handler(isp0, 4, nullptr, &a), -22);
    EXPECT_EQ(isp_register_irq_handler(isp0, 4, recorder::callback, nullptr), -22);
    ASSERT_EQ(isp_register_irq_handler(isp0, 19, recorder::callback, &a), 0);
    EXPECT_EQ(isp_register_irq_handler(isp0, 19, recorder::callback, &b), -16);
    EXPECT_EQ(isp0->handlers[19].user, &a) << "the first callback stays";
    EXPECT_EQ(isp_release_irq_handler(isp0, 20), -22);
    ASSERT_EQ(isp_release_irq_handler(isp0, 19), 0);
    EXPECT_EQ(isp_register_irq_handler(isp0, 19, recorder::callback, &b), 0);
    EXPECT_EQ(isp0->handlers[19].user, &b);
    EXPECT_TRUE(same_accesses({}));
}

// The first call reads the mask register and keeps what it finds: 0x100 with bit 4 added gives
// 0x110. The second call works from the mask held in software, so it writes 0x010 with no further
// read.
TEST_F(IspCore, EnableAndDisableWhileRunning)
{
    fpga_model_poke(ISP0 + IMSC, 0x100);   // a source the hardware has on
    ASSERT_EQ(isp_enable_irq(isp0, 4), 0);
    ASSERT_EQ(isp_disable_irq(isp0, 8), 0);
    EXPECT_TRUE(same_accesses({R(ISP0 + IMSC, 0x100), W(ISP0 + IMSC, 0x110), W(ISP0 + IMSC, 0x010)}));
    EXPECT_EQ(isp_active_interrupts(), 0x10u);

    // A shift past bit 31 would be undefined: refused before any access.
    start_log();
    EXPECT_EQ(isp_enable_irq(isp0, 20), -22);
    EXPECT_EQ(isp_disable_irq(isp0, 32), -22);
    EXPECT_EQ(isp_enable_irq(nullptr, 4), -14);
    EXPECT_TRUE(same_accesses({}));
}

// The mask goes to 0 before the status is cleared. In the other order a source still unmasked
// could set its bit again between the two writes and hold the line. Resume needs one write, the
// saved mask, here 1 << 18 = 0x40000.
TEST_F(IspCore, PauseAndResumeAreExactWriteSequences)
{
    ASSERT_EQ(isp_enable_irq(isp0, 18), 0);
    start_log();
    ASSERT_EQ(isp_pause_all_active_interrupts(isp0), 0);
    EXPECT_TRUE(isp_interrupts_paused());
    ASSERT_EQ(isp_resume_all_active_interrupts(isp0), 0);
    EXPECT_FALSE(isp_interrupts_paused());
    EXPECT_TRUE(same_accesses({W(ISP0 + IMSC, 0), W(ISP0 + ICR, 0xffffffffu), W(ISP0 + IMSC, 0x40000)}));
    EXPECT_EQ(isp_pause_all_active_interrupts(nullptr), -14);
    EXPECT_EQ(isp_resume_all_active_interrupts(nullptr), -14);
}

// During a pause, enable and disable edit the saved mask and leave the registers alone: 0x4
// becomes 0x14 and then 0x4 again. The resume then writes that value in a single access.
TEST_F(IspCore, WhilePausedOnlyTheSavedMaskChanges)
{
    ASSERT_EQ(isp_enable_irq(isp0, 2), 0);
    ASSERT_EQ(isp_pause_all_active_interrupts(isp0), 0);
    start_log();
    ASSERT_EQ(isp_enable_irq(isp0, 4), 0);
    ASSERT_EQ(isp_disable_irq(isp0, 4), 0);
    EXPECT_TRUE(same_accesses({}));
    EXPECT_EQ(isp_active_interrupts(), 0x4u) << "enable then disable leaves the mask as it was";
    ASSERT_EQ(isp_resume_all_active_interrupts(isp0), 0);
    EXPECT_TRUE(same_accesses({W(ISP0 + IMSC, 0x4)}));
}

// The saved mask is shared by both contexts, so a source enabled through isp0 also appears on ISP1
// at its resume. Sources 4, 15 and 18 give 0x10 + 0x8000 + 0x40000 = 0x48010 on each.
TEST_F(IspCore, ResumeEnablesOnBothIspsWhatWasEnabledDuringThePause)
{
    // As the chain set-up does it: both paused, callbacks' sources enabled
    // on chain 0 only, start-up resumes both.
    ASSERT_EQ(isp_pause_all_active_interrupts(isp0), 0);
    ASSERT_EQ(isp_pause_all_active_interrupts(isp1), 0);
    for (uint32_t s : {4u, 15u, 18u})
        ASSERT_EQ(isp_enable_irq(isp0, s), 0);
    start_log();
    ASSERT_EQ(isp_resume_all_active_interrupts(isp0), 0);
    ASSERT_EQ(isp_resume_all_active_interrupts(isp1), 0);
    EXPECT_TRUE(same_accesses({W(ISP0 + IMSC, 0x48010), W(ISP1 + IMSC, 0x48010)}));
}

// Raw status 0x21 seen through mask 0x30 leaves 0x20. The output starts at 1 so that a call which
// wrote nothing would show. A null output is refused before the register is read, hence the single
// read in the log.
TEST_F(IspCore, StatusReadsTheMaskedStatus)
{
    uint32_t st = 1;
    fpga_model_poke(ISP1 + IMSC, 0x30);
    isp_model_complete(1, 0x21, nullptr);
    ASSERT_EQ(isp_irq_status(isp1, &st), 0);
    EXPECT_EQ(st, 0x20u);
    EXPECT_EQ(isp_irq_status(isp1, nullptr), -22);
    EXPECT_TRUE(same_accesses({R(ISP1 + MIS, 0x20)}));
}

// ---- interrupt handler ----

class IspIrq : public IspTest {
protected:
    void SetUp() override
    {
        IspTest::SetUp();
        connect_interrupts();
        // Restarting the log after the interrupts are connected keeps accesses made during set-up
        // out of the exact sequences the tests compare.
        start_log();
    }
    // Sources unmasked on an ISP's mask register, as a resume leaves them.
    static void unmask(uint32_t base, uint32_t mask) { fpga_model_poke(base + IMSC, mask); }
};

// Shared between note_source, which appends to it, and the dispatch test, which has to empty it
// before raising an interrupt.
std::vector<uint32_t> order;
// The user pointer leads to the source's own number, so one callback can serve every source and
// still record which one fired.
int note_source(void* user, const void*, uint32_t)
{
    order.push_back(static_cast<uint32_t>(*static_cast<const uint32_t*>(user)));
    return 0;
}

// Every source gets a callback and all twenty status bits are raised at once, so a missing number
// in the order means the handler skips that source, not that nobody registered for it.
TEST_F(IspIrq, DispatchVisitsTheSourcesInOrderAndClearsExactlyTheWordRead)
{
    // The context holds pointers into this array after the test body ends, so it has static
    // storage.
    static uint32_t ids[ISP_IRQ_SOURCES];
    order.clear();
    for (uint32_t s = 0; s < ISP_IRQ_SOURCES; ++s) {
        ids[s] = s;
        ASSERT_EQ(isp_register_irq_handler(isp1, s, note_source, &ids[s]), 0);
    }
    // With the initial count of 2, the result of source 4 would be discarded and 4 would be
    // missing from the order below.
    isp1->skip_count = 0;
    unmask(ISP1, 0xffffffffu);
    isp_model_complete(1, 0xfffff, nullptr);
    interrupt_point();
    EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 18, 19}));
    for (uint32_t s = 0; s < ISP_IRQ_SOURCES; ++s) {
        // Sources 8 to 11, 16 and 17 are not even counted, although their bits were set and
        // callbacks were registered.
        const bool never = (s >= 8 && s <= 11) || s == 16 || s == 17;
        EXPECT_EQ(isp1->handlers[s].count, never ? 0u : 1u) << "source " << s;
    }
    const accesses got = logged();
    ASSERT_FALSE(got.empty());
    // The status read comes first and the clear last, with the same word. Reads of the measurement
    // registers fall between them, so only the two ends are compared here.
    EXPECT_EQ(got.front(), R(ISP1 + MIS, 0xfffff));
    EXPECT_EQ(got.back(), W(ISP1 + ICR, 0xfffff));
    EXPECT_EQ(isp_model_raw_status(1), 0u);
    EXPECT_FALSE(isp_model_line_held(1));
}

// Bits 8 and 16 make 0x10100. They still have to be written to the clear register, as a bit left
// set and unmasked would keep the line held and bring the handler straight back.
TEST_F(IspIrq, NeverDispatchedBitsAreClearedWithoutACallback)
{
    recorder r;
    for (uint32_t s : {8u, 16u})
        ASSERT_EQ(isp_register_irq_handler(isp0, s, recorder::callback, &r), 0);
    unmask(ISP0, 0xffffffffu);
    isp_model_complete(0, 0x10100, nullptr);
    interrupt_point();
    EXPECT_TRUE(r.calls.empty());
    EXPECT_TRUE(same_accesses({R(ISP0 + MIS, 0x10100), W(ISP0 + ICR, 0x10100)}));
    EXPECT_FALSE(isp_model_line_held(0));
}

// The callback receives the whole status word, 0x3, and not just its own bit 0, so it can see
// which other sources were raised in the same pass.
TEST_F(IspIrq, OrdinarySourcesGetANullRecordAndTheStatusWord)
{
    recorder r;
    ASSERT_EQ(isp_register_irq_handler(isp0, 0, recorder::callback, &r), 0);
    unmask(ISP0, 0x3);
    isp_model_complete(0, 0x3, nullptr);
    interrupt_point();
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_TRUE(r.calls[0].record.empty());
    EXPECT_EQ(r.calls[0].status, 0x3u);
    EXPECT_EQ(isp0->handlers[1].count, 1u) << "counted without a callback";
}

// The handler returns before its status read while interrupts are paused, and also on a null
// context. The log restarts after the pause because the pause itself writes registers.
TEST_F(IspIrq, APausedHandlerTouchesNothing)
{
    ASSERT_EQ(isp_pause_all_active_interrupts(isp0), 0);
    start_log();
    isp_irq_handler(isp0);
    isp_irq_handler(nullptr);
    EXPECT_TRUE(same_accesses({}));
}

// The skip count falls by one per result, 2 to 1 to 0, and the third result is the first to reach
// the callback. A discarded result still raises the source's count, which is why three frames give
// a count of 3 but one call.
TEST_F(IspIrq, TwoWhiteBalanceResultsAreDiscardedAfterEachChange)
{
    recorder r(sizeof(isp_wb_result));
    ASSERT_EQ(isp_register_irq_handler(isp0, ISP_IRQ_WB_DONE, recorder::callback, &r), 0);
    unmask(ISP0, 0x10);
    auto frame = [] {
        isp_model_complete(0, 0x10, nullptr);
        interrupt_point();
    };
    frame();
    frame();
    EXPECT_TRUE(r.calls.empty()) << "init set the skip count to 2";
    frame();
    EXPECT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(isp0->handlers[ISP_IRQ_WB_DONE].count, 3u);

    const int32_t identity[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    const int16_t offsets[3] = {0, 0, 0};
    // Each of these setters puts the skip count back to 2, so that results measured before the
    // change took effect do not reach the callback.
    const std::function<int()> changes[] = {
        [&] { return isp_set_wb_gains(isp0, 256, 256, 256); },
        [&] { return isp_set_red_gain(isp0, 300); },
        [&] { return isp_set_color_correction(isp0, identity); },
        [&] { return isp_set_color_correction_offset(isp0, offsets); },
    };
    // Each round starts with the count at 0, left there by the round before, so the two discarded
    // frames can only come from the setter just called.
    for (const auto& change : changes) {
        r.calls.clear();
        ASSERT_EQ(change(), 0);
        frame();
        frame();
        EXPECT_TRUE(r.calls.empty());
        frame();
        EXPECT_EQ(r.calls.size(), 1u);
    }
}

// The register values have bits set outside the fields, to show that each field is masked. The
// count keeps 26 bits, and the top byte of the means and the top half of 0x0528 are dropped. The
// means are stored as bits 23-16, then 7-0, then 15-8, each shifted left by 4: 0xa5 becomes 0xa50,
// stored low byte first as 50 0a.
TEST_F(IspIrq, WhiteBalanceRecordFromItsRegisterBits)
{
    recorder r(sizeof(isp_wb_result));
    ASSERT_EQ(isp_register_irq_handler(isp0, ISP_IRQ_WB_DONE, recorder::callback, &r), 0);
    isp0->skip_count = 0;
    fpga_model_poke(ISP0 + 0x0510, 0x80000002u);   // type 2 - 1, measuring
    fpga_model_poke(ISP0 + 0x0528, 0xffff8001u);
    fpga_model_poke(ISP0 + 0x052c, 0x817f10feu);
    isp_model_results res{};
    res.wb_white_count = 0xffffffffu;
    res.wb_means = 0xffa5c3f1u;
    unmask(ISP0, 0x10);
    isp_model_complete(0, 0x10, &res);
    interrupt_point();
    ASSERT_EQ(r.calls.size(), 1u);
    const std::vector<uint8_t> expected = {
        0xff, 0xff, 0xff, 0x03,   // count, 26 bits
        0x50, 0x0a,               // 0xa5 << 4
        0x10, 0x0f,               // 0xf1 << 4
        0x30, 0x0c,               // 0xc3 << 4
        0x00, 0x00,
        0x81, 0x00, 0x80, 0x00, 0x7f, 0x00, 0x01, 0x00, 0x10, 0x00, 0xfe, 0x00,
        0x03, 0x00, 0x00, 0x00,   // type 3
    };
    EXPECT_EQ(r.calls[0].record, expected);
    EXPECT_EQ(r.calls[0].status, 0x10u);
    // The whole record is read before the clear, so the status bit stays set until the results
    // have been taken.
    EXPECT_TRUE(same_accesses({R(ISP0 + MIS, 0x10), R(ISP0 + 0x0510, 0x80000002u), R(ISP0 + 0x0540, 0xffffffffu),
                               R(ISP0 + 0x0544, 0xffa5c3f1u), R(ISP0 + 0x0528, 0xffff8001u),
                               R(ISP0 + 0x052c, 0x817f10feu), W(ISP0 + ICR, 0x10)}));
}

// In 0xfffffead the low three bits give mode 5 and the seven bits above them give 0x55. A bin
// keeps its low 20 bits, so 0xfff80001 is reported as 0x80001. An exposure mean keeps its low byte
// shifted left by 4, so 0x80 becomes 0x800. The exposure type is the register field plus one.
TEST_F(IspIrq, HistogramAndExposureRecordsFromTheirRegisterBits)
{
    recorder hist(sizeof(isp_hist_result)), exposure(sizeof(isp_exposure_result));
    ASSERT_EQ(isp_register_irq_handler(isp0, ISP_IRQ_HIST_DONE, recorder::callback, &hist), 0);
    ASSERT_EQ(isp_register_irq_handler(isp0, ISP_IRQ_EXPOSURE_DONE, recorder::callback, &exposure), 0);
    fpga_model_poke(ISP0 + 0x2400, 0xfffffeadu);   // step 0x55, mode 5
    fpga_model_poke(ISP0 + 0x2600, 0x80000001u);   // type 2
    isp_model_results res{};
    for (uint32_t k = 0; k < 16; ++k)
        res.hist_bins[k] = 0xfff80001u + k;
    for (uint32_t k = 0; k < 25; ++k)
        res.exposure_means[k] = 0xabcdef80u + k;
    unmask(ISP0, 0x48000);
    isp_model_complete(0, 0x48000, &res);
    interrupt_point();

    ASSERT_EQ(hist.calls.size(), 1u);
    const std::vector<uint8_t>& h = hist.calls[0].record;
    for (uint32_t k = 0; k < 16; ++k)
        EXPECT_EQ(le32(h, 4 * k), 0x80001u + k) << "bin " << k;
    EXPECT_EQ(le32(h, 64), 0x55u);
    // The mode follows the step at byte 68. The three bytes after it have to be zero, so no stale
    // memory reaches the callback.
    EXPECT_EQ(std::vector<uint8_t>(h.begin() + 68, h.end()), (std::vector<uint8_t>{5, 0, 0, 0}));

    ASSERT_EQ(exposure.calls.size(), 1u);
    const std::vector<uint8_t>& e = exposure.calls[0].record;
    for (uint32_t k = 0; k < 25; ++k)
        EXPECT_EQ(le32(e, 4 * k), (0x80u + k) << 4) << "mean " << k;
    EXPECT_EQ(std::vector<uint8_t>(e.begin() + 100, e.end()), (std::vector<uint8_t>{2, 0, 0, 0}));

    // Source 15 is served in full before source 18. In both, the results are read first and the
    // configuration register after them.
    accesses want{R(ISP0 + MIS, 0x48000)};
    for (uint32_t k = 0; k < 16; ++k)
        want.push_back(R(ISP0 + 0x2414 + 4 * k, 0xfff80001u + k));
    want.push_back(R(ISP0 + 0x2400, 0xfffffeadu));
    for (uint32_t k = 0; k < 25; ++k)
        want.push_back(R(ISP0 + 0x2614 + 4 * k, 0xabcdef80u + k));
    want.push_back(R(ISP0 + 0x2600, 0x80000001u));
    want.push_back(W(ISP0 + ICR, 0x48000));
    EXPECT_TRUE(same_accesses(want));
}

// A failed read costs only the fields it would have filled. The count, read earlier, is still 7,
// the callback still runs, the histogram source in the same pass is still served, and the clear
// still ends the pass. Without that clear the line would stay held.
TEST_F(IspIrq, AFailingResultReadStillEndsInTheClear)
{
    fault_device fault;
    fault.install();
    fault.fail('r', ISP0 + 0x0544);
    recorder wb(sizeof(isp_wb_result)), hist(sizeof(isp_hist_result));
    ASSERT_EQ(isp_register_irq_handler(isp0, ISP_IRQ_WB_DONE, recorder::callback, &wb), 0);
    ASSERT_EQ(isp_register_irq_handler(isp0, ISP_IRQ_HIST_DONE, recorder::callback, &hist), 0);
    isp0->skip_count = 0;
    isp_model_results res{};
    res.wb_means = 0x00ffffffu;
    res.wb_white_count = 7;
    res.hist_bins[3] = 9;
    unmask(ISP0, 0x8010);
    isp_model_complete(0, 0x8010, &res);
    interrupt_point();
    ASSERT_EQ(wb.calls.size(), 1u);
    EXPECT_EQ(le32(wb.calls[0].record, 0), 7u);
    EXPECT_EQ(le16(wb.calls[0].record, 4) | le16(wb.calls[0].record, 6) | le16(wb.calls[0].record, 8), 0)
        << "the failed means read leaves zeros";
    ASSERT_EQ(hist.calls.size(), 1u);
    // Bin 3 starts at byte 4 * 3 = 12 of the record.
    EXPECT_EQ(le32(hist.calls[0].record, 12), 9u);
    EXPECT_EQ(logged().back(), W(ISP0 + ICR, 0x8010));
    EXPECT_FALSE(isp_model_line_held(0));

    // The run of bins failing as a whole: zero bins, still cleared.
    fault.fail('r', ISP0 + 0x2414 + 4 * 3);
    hist.calls.clear();
    start_log();
    isp_model_complete(0, 0x8000, &res);
    interrupt_point();
    ASSERT_EQ(hist.calls.size(), 1u);
    EXPECT_EQ(le32(hist.calls[0].record, 12), 0u);
    EXPECT_EQ(logged().back(), W(ISP0 + ICR, 0x8000));
}

// Chain 1 registers only white balance, yet the shared mask enables the
// histogram and exposure sources on it too.
TEST_F(IspIrq, MeasurementSourcesWithoutACallbackAreCountedAndCleared)
{
    recorder wb(sizeof(isp_wb_result));
    ASSERT_EQ(isp_register_irq_handler(isp1, ISP_IRQ_WB_DONE, recorder::callback, &wb), 0);
    // The pause comes first so that the enables through isp0 change only the shared mask. The
    // resume then writes 0x48010 to ISP1, which turns on sources 15 and 18 there with no callback
    // behind them.
    ASSERT_EQ(isp_pause_all_active_interrupts(isp1), 0);
    for (uint32_t s : {4u, 15u, 18u})
        ASSERT_EQ(isp_enable_irq(isp0, s), 0);
    ASSERT_EQ(isp_resume_all_active_interrupts(isp1), 0);
    start_log();
    isp_model_complete(1, 0x48000, nullptr);
    interrupt_point();
    EXPECT_EQ(isp1->handlers[ISP_IRQ_HIST_DONE].count, 1u);
    EXPECT_EQ(isp1->handlers[ISP_IRQ_EXPOSURE_DONE].count, 1u);
    EXPECT_TRUE(wb.calls.empty());
    EXPECT_EQ(logged().back(), W(ISP1 + ICR, 0x48000));
    EXPECT_FALSE(isp_model_line_held(1));
}

// The line is held only while a status bit is set and unmasked. An event pending when the pause
// begins is lost to the pause's clear, while one that arrives during the pause stays in the raw
// status and is delivered once that ISP's own mask is written again.
TEST_F(IspIrq, TheLineFollowsStatusAndMask)
{
    isp_model_complete(0, 0x10, nullptr);
    EXPECT_FALSE(isp_model_line_held(0)) << "masked";
    ASSERT_EQ(isp_pause_all_active_interrupts(isp0), 0);
    EXPECT_EQ(isp_model_raw_status(0), 0u) << "the pause clears every status bit";
    isp_model_complete(0, 0x10, nullptr);
    ASSERT_EQ(isp_enable_irq(isp0, 4), 0);
    ASSERT_EQ(isp_resume_all_active_interrupts(isp1), 0);
    EXPECT_FALSE(isp_model_line_held(0)) << "resumed on the other ISP only";
    ASSERT_EQ(isp_resume_all_active_interrupts(isp0), 0);
    // The resume itself is an interrupt point: the handler ran and cleared.
    interrupt_point();
    EXPECT_EQ(isp_model_raw_status(0), 0u);
    EXPECT_EQ(isp0->handlers[4].count, 1u);
}

// ---- geometry ----

constexpr uint32_t ACQ_PROP = 0x0404, BLC_CTRL = 0x2700, CTRL = 0x0400;

// The writes isp_set_vmode makes for an ISP based at b, in order. They place a 1920 x 1080 window
// in the middle of a 1936 x 1088 input: (1936 - 1920) / 2 = 8 across and (1088 - 1080) / 2 = 4
// down. The same window goes to two register groups. 0xfffffc38 is -968 in two's complement, minus
// half of 1936, and 544 is half of 1088.
accesses geometry(uint32_t b)
{
    return {W(b + 0x0410, 1936), W(b + 0x0414, 1088), W(b + 0x0408, 0),    W(b + 0x040c, 0),
            W(b + 0x1204, 0xfffffc38u), W(b + 0x1208, 544), W(b + 0x120c, 1888), W(b + 0x1210, 1888),
            W(b + 0x059c, 1920), W(b + 0x05a0, 1080), W(b + 0x0594, 8),    W(b + 0x0598, 4),
            W(b + 0x2310, 1920), W(b + 0x2314, 1080), W(b + 0x2308, 8),    W(b + 0x230c, 4),
            W(b + 0x05a4, 4)};
}

// Modes 3 and 13 are accepted while their neighbours 2 and 14 are refused. The acquisition
// properties are changed by read and write back: 0xbf becomes 0xd8 in the low byte, with the Bayer
// field in bits 3-4 and the flip in bit 16 kept. The control register is written last, after all
// the geometry.
TEST_F(IspCore, VideoModeProgramsTheFixedGeometry)
{
    for (uint32_t mode : {3u, 8u, 13u}) {
        fpga_model_poke(ISP1 + ACQ_PROP, 0x000100bfu);
        fpga_model_poke(ISP1 + BLC_CTRL, 0x71);
        start_log();
        ASSERT_EQ(isp_set_vmode(isp1, mode), 0) << mode;
        accesses want{R(ISP1 + ACQ_PROP, 0x000100bfu), W(ISP1 + ACQ_PROP, 0x000100d8u)};
        for (const reg_access& a : geometry(ISP1))
            want.push_back(a);
        want.push_back(R(ISP1 + BLC_CTRL, 0x71));
        want.push_back(W(ISP1 + BLC_CTRL, 0x31));
        want.push_back(W(ISP1 + CTRL, 0x697));
        EXPECT_TRUE(same_accesses(want)) << "mode " << mode;
    }
}

// A return of -22 does not mean the registers are untouched. The mode is rejected only after the
// geometry has been written and BLC_CTRL read, so just the last two writes are missing.
TEST_F(IspCore, AnUnknownVideoModeGetsTheGeometryAndThenMinus22)
{
    for (uint32_t mode : {2u, 14u}) {
        fpga_model_poke(ISP0 + ACQ_PROP, 0);
        start_log();
        EXPECT_EQ(isp_set_vmode(isp0, mode), -22);
        accesses want{R(ISP0 + ACQ_PROP, 0), W(ISP0 + ACQ_PROP, 0x40)};
        for (const reg_access& a : geometry(ISP0))
            want.push_back(a);
        want.push_back(R(ISP0 + BLC_CTRL, 0));
        EXPECT_TRUE(same_accesses(want)) << "mode " << mode;
    }
    EXPECT_EQ(isp_set_vmode(nullptr, 8), -14);
}

// The ninth geometry write fails once with -5. The eight before it stay in effect, nothing follows
// it, and the device's own error code is returned. The failed write does not appear in the log.
TEST_F(IspCore, AFailingGeometryWriteStopsTheSequenceThere)
{
    fault_device fault;
    fault.install();
    fault.fail('w', ISP0 + 0x059c, 1, -5);
    start_log();
    EXPECT_EQ(isp_set_vmode(isp0, 8), -5);
    accesses want{R(ISP0 + ACQ_PROP, 0), W(ISP0 + ACQ_PROP, 0x40)};
    for (const reg_access& a : geometry(ISP0)) {
        if (a.address == ISP0 + 0x059c)
            break;
        want.push_back(a);
    }
    EXPECT_TRUE(same_accesses(want));
    EXPECT_EQ(fault.failures, 1u);
}

// Bayer occupies bits 3-4, so value 2 turns 0xffffffff into 0xfffffff7. The flip is bit 16, set
// for 1 and cleared for 0. Each setter reads the register and changes only its own field, and a
// refused value causes no access at all.
TEST_F(IspCore, BayerAndFlipAreFieldsOfTheAcquisitionProperties)
{
    fpga_model_poke(ISP0 + ACQ_PROP, 0xffffffffu);
    ASSERT_EQ(isp_set_bayer(isp0, 2), 0);
    ASSERT_EQ(isp_set_horizontal_flip(isp0, 0), 0);
    ASSERT_EQ(isp_set_horizontal_flip(isp0, 1), 0);
    EXPECT_EQ(isp_set_bayer(isp0, 4), -22);
    EXPECT_EQ(isp_set_horizontal_flip(isp0, 2), -22);
    EXPECT_EQ(isp_set_bayer(nullptr, 0), -14);
    EXPECT_TRUE(same_accesses({R(ISP0 + ACQ_PROP, 0xffffffffu), W(ISP0 + ACQ_PROP, 0xfffffff7u),
                               R(ISP0 + ACQ_PROP, 0xfffffff7u), W(ISP0 + ACQ_PROP, 0xfffefff7u),
                               R(ISP0 + ACQ_PROP, 0xfffefff7u), W(ISP0 + ACQ_PROP, 0xfffffff7u)}));
}

// Release drops the callbacks along with the base address, so a context has to go through isp_init
// and registration again before it is used.
TEST_F(IspCore, ReleaseZeroesTheContext)
{
    recorder r;
    ASSERT_EQ(isp_register_irq_handler(isp0, 3, recorder::callback, &r), 0);
    ASSERT_EQ(isp_release(isp0), 0);
    EXPECT_EQ(isp0->base, 0u);
    EXPECT_EQ(isp0->handlers[3].callback, nullptr);
    EXPECT_EQ(isp_release(nullptr), -14);
}

// The six limits are packed one byte each: entries 1 and 3 make 0x80 and 0x01 into 0x8001, and
// entries 0, 2, 4 and 5 make 0x817f10fe.
TEST_F(IspCore, WhiteBalanceLimitsPackAndUnpack)
{
    const uint16_t limits[6] = {0x81, 0x80, 0x7f, 0x01, 0x10, 0xfe};
    uint32_t ref = 0, thresh = 0;
    isp_wb_pack_limits(limits, &ref, &thresh);
    EXPECT_EQ(ref, 0x8001u);
    EXPECT_EQ(thresh, 0x817f10feu);
    uint16_t back[6] = {};
    // Unpacking ignores the upper half of the first word, so a value read from the register with
    // other bits set there gives the same limits.
    isp_wb_unpack_limits(0xffff0000u | ref, thresh, back);
    EXPECT_EQ(std::vector<uint16_t>(back, back + 6), std::vector<uint16_t>(limits, limits + 6));
}

} // namespace

namespace {

using namespace isp_test;

// The chain set-up wires both ISP lines to the real handler with each
// chain's context; start-up's resume enables on both what was enabled while
// paused.
TEST_F(IspTest, ChainSetUpDeliversBothIspsInterruptsToTheirContexts)
{
    ASSERT_EQ(init_cpu_device(), 0);
    chain_reset_state();
    ASSERT_EQ(xil_i2c_ps_init(0, 400000), 0);
    codec_model_attach(); // the audio set-up programs it
    ASSERT_EQ(chain_init(), 0);
    EXPECT_TRUE(isp_interrupts_paused());
    EXPECT_EQ(host_irq_priority(IRQ_LINE_ISP0), 17 * 8);
    EXPECT_EQ(host_irq_priority(IRQ_LINE_ISP1), 17 * 8);
    // Enabled through chain 0 alone while both ISPs are paused. The shared mask carries it to
    // chain 1, so the resume has to leave 0x10 in both mask registers.
    ASSERT_EQ(isp_enable_irq(g_chain[0].isp, ISP_IRQ_WB_DONE), 0);
    ASSERT_EQ(chain_resume_isp_interrupts(), 0);
    EXPECT_EQ(fpga_model_peek(ISP0 + 0x05bc), 0x10u);
    EXPECT_EQ(fpga_model_peek(ISP1 + 0x05bc), 0x10u);
    // The ISPs are raised one at a time, so a line wired to the other chain's context would leave
    // this chain's count at 0.
    for (uint32_t n = 0; n < 2; ++n) {
        isp_model_complete(n, 0x10, nullptr);
        interrupt_point();
        EXPECT_EQ(g_chain[n].isp->handlers[ISP_IRQ_WB_DONE].count, 1u) << "chain " << n;
        // The count goes from 2 to 1 here, and the result is counted by the handler all the same.
        EXPECT_EQ(g_chain[n].isp->skip_count, 1u) << "the first result after set-up is discarded";
        EXPECT_FALSE(isp_model_line_held(n));
    }
}

} // namespace
