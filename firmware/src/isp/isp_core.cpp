// ISP contexts, the interrupt mask with its pause, the interrupt handler
// that turns measurement registers into result records, and the fixed
// geometry of every video mode.
#include <cstring>

#include "base/errors.h"
#include "board/hw_access.h"
#include "isp/isp.h"

namespace {

constexpr uint32_t FPGA_DEV = 0;

// isp_init hands out pointers into this array, so they stay valid for the whole run; nothing is
// allocated or freed.
isp_ctx sIsp_ctx[2];
// One paused flag and one saved mask serve both ISPs: product start-up
// resumes both at once and every source enabled meanwhile becomes active on
// both.
volatile uint8_t sIsp_interrupts_paused;
// The mask that resume writes back. While paused the hardware mask is 0 and enable and disable
// edit only this copy.
volatile uint32_t sIsp_active_interrupts;

// Sources in the order the handler visits them; 8-11, 16 and 17 are never
// dispatched.
constexpr uint8_t DISPATCH_ORDER[] = {0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 18, 19};

constexpr uint32_t ACQ_PROP_CLEAR = 0x27;   // bits 0-2 and 5
constexpr uint32_t ACQ_PROP_SET = 0x40;     // bit 6
constexpr uint32_t ACQ_BAYER_SHIFT = 3;
constexpr uint32_t ACQ_BAYER_MASK = 0x3u << ACQ_BAYER_SHIFT;
constexpr uint32_t ACQ_HFLIP = 1u << 16;
constexpr uint32_t BLC_MODE_MASK = 0x60;    // bits 5-6
constexpr uint32_t BLC_MODE_VMODE = 0x20;
constexpr uint32_t ISP_CTRL_VMODE = 0x697;

int rd(const isp_ctx* ctx, uint32_t offset, uint32_t* v)
{
    return hw_access_read_reg(FPGA_DEV, ctx->base + offset, v);
}

int wr(const isp_ctx* ctx, uint32_t offset, uint32_t v)
{
    return hw_access_write_reg(FPGA_DEV, ctx->base + offset, v);
}

// Read-modify-write of the bits in mask.
int update(const isp_ctx* ctx, uint32_t offset, uint32_t mask, uint32_t bits)
{
    uint32_t v = 0;
    int rc = rd(ctx, offset, &v);
    // A failed read must stop here: v would still be 0, and writing it would clear every bit
    // outside mask.
    if (rc == 0)
        rc = wr(ctx, offset, (v & ~mask) | (bits & mask));
    return rc;
}

// Result reads in the handler: an error leaves the record's zeros.
uint32_t read_or_zero(const isp_ctx* ctx, uint32_t offset)
{
    uint32_t v = 0;
    return rd(ctx, offset, &v) == 0 ? v : 0;
}

// An enabled source may have no callback; its interrupt is still counted and cleared by the
// callers.
void call(isp_irq_slot& slot, const void* record, uint32_t status)
{
    if (slot.callback != nullptr)
        slot.callback(slot.user, record, status);
}

// Builds the record from five registers, then delivers or discards it. Means are 8-bit values
// scaled to 12 bits: a means word of 0x00804020 gives red 0x200, blue 0x400 and green 0x800.
void dispatch_wb(isp_ctx* ctx, uint32_t status)
{
    isp_wb_result r;
    memset(&r, 0, sizeof r);
    // Undoes the type - 1 that isp_wb_measurement stores in bits 30-31.
    r.type = static_cast<uint8_t>((read_or_zero(ctx, ISP_WB_PROP) >> 30) + 1);
    r.white_count = read_or_zero(ctx, ISP_WB_WHITE_CNT) & 0x03ffffffu;
    const uint32_t means = read_or_zero(ctx, ISP_WB_MEANS);
    r.green_mean = static_cast<uint16_t>(((means >> 16) & 0xffu) << 4);
    r.red_mean = static_cast<uint16_t>((means & 0xffu) << 4);
    r.blue_mean = static_cast<uint16_t>(((means >> 8) & 0xffu) << 4);
    const uint32_t ref = read_or_zero(ctx, ISP_WB_REF);
    const uint32_t thresh = read_or_zero(ctx, ISP_WB_THRESH);
    isp_wb_unpack_limits(ref, thresh, r.limits);
    isp_irq_slot& slot = ctx->handlers[ISP_IRQ_WB_DONE];
    // With skip_count at 2, two results are dropped and the third is the first to reach the
    // callback.
    const uint32_t skip = ctx->skip_count;
    if (skip != 0)
        ctx->skip_count = skip - 1;
    else
        call(slot, &r, status);
    // Discarded results count too, so this is the number of interrupts, not of deliveries.
    slot.count = slot.count + 1;
}

void dispatch_hist(isp_ctx* ctx, uint32_t status)
{
    isp_hist_result r;
    memset(&r, 0, sizeof r);
    // The bins are read in one block into a local array, so a failed read leaves all sixteen bins
    // of the record zero instead of partly filled.
    uint32_t bins[16] = {};
    if (hw_access_read(FPGA_DEV, ctx->base + ISP_HIST_BIN0, bins, sizeof bins) == 0)
        for (uint32_t k = 0; k < 16; ++k)
            r.bins[k] = bins[k] & 0x000fffffu;
    const uint32_t prop = read_or_zero(ctx, ISP_HIST_PROP);
    r.step = (prop >> 3) & 0x7fu;
    r.mode = static_cast<uint8_t>(prop & 0x7u);
    isp_irq_slot& slot = ctx->handlers[ISP_IRQ_HIST_DONE];
    call(slot, &r, status);
    slot.count = slot.count + 1;
}

void dispatch_exposure(isp_ctx* ctx, uint32_t status)
{
    isp_exposure_result r;
    memset(&r, 0, sizeof r);
    uint32_t means[25] = {};
    // Same block read as for the histogram. Each mean keeps its low 8 bits, scaled to 12: 0xab
    // becomes 0xab0.
    if (hw_access_read(FPGA_DEV, ctx->base + ISP_EXP_MEAN0, means, sizeof means) == 0)
        for (uint32_t k = 0; k < 25; ++k)
            r.means[k] = (means[k] << 4) & 0xff0u;
    // Bit 31 clear gives type 1, set gives type 2, the same numbers isp_exp_measurement takes.
    r.type = static_cast<uint8_t>((read_or_zero(ctx, ISP_EXP_CTRL) >> 31) + 1);
    isp_irq_slot& slot = ctx->handlers[ISP_IRQ_EXPOSURE_DONE];
    call(slot, &r, status);
    slot.count = slot.count + 1;
}

struct reg_value {
    uint32_t offset;
    uint32_t value;
};

// The geometry is the same for every mode: the sensor's 1936 x 1088 cut
// to 1920 x 1080 at (8, 4).
constexpr reg_value GEOMETRY[] = {
    {ISP_ACQ_H_SIZE, 1936},    {ISP_ACQ_V_SIZE, 1088},   {ISP_ACQ_H_OFFS, 0},       {ISP_ACQ_V_OFFS, 0},
    {ISP_LSC_XCENTER, 0xfffffc38u /* -968 */},           {ISP_LSC_YCENTER, 544},    {ISP_LSC_XSCALE, 1888},
    {ISP_LSC_YSCALE, 1888},    {ISP_OUT_H_SIZE, 1920},   {ISP_OUT_V_SIZE, 1080},    {ISP_OUT_H_OFFS, 8},
    {ISP_OUT_V_OFFS, 4},       {ISP_OUT2_H_SIZE, 1920},  {ISP_OUT2_V_SIZE, 1080},   {ISP_OUT2_H_OFFS, 8},
    {ISP_OUT2_V_OFFS, 4},      {ISP_OUT_MODE, 4},
};

} // namespace

// Only the low 8 bits of each limit are stored, so 300 would come back as 44. Entries 1 and 3 go
// to ref, the other four to thresh.
void isp_wb_pack_limits(const uint16_t limits[ISP_WB_LIMITS], uint32_t* ref, uint32_t* thresh)
{
    *ref = (static_cast<uint32_t>(limits[1] & 0xffu) << 8) | (limits[3] & 0xffu);
    *thresh = (static_cast<uint32_t>(limits[0] & 0xffu) << 24) | (static_cast<uint32_t>(limits[2] & 0xffu) << 16) |
              (static_cast<uint32_t>(limits[4] & 0xffu) << 8) | (limits[5] & 0xffu);
}

// Inverse of isp_wb_pack_limits for 8-bit limits. A ref of 0x1234 gives limits[1] = 0x12 and
// limits[3] = 0x34; a thresh of 0xaabbccdd gives entries 0, 2, 4 and 5 as 0xaa, 0xbb, 0xcc and
// 0xdd.
void isp_wb_unpack_limits(uint32_t ref, uint32_t thresh, uint16_t limits[ISP_WB_LIMITS])
{
    limits[0] = static_cast<uint16_t>((thresh >> 24) & 0xffu);
    limits[1] = static_cast<uint16_t>((ref >> 8) & 0xffu);
    limits[2] = static_cast<uint16_t>((thresh >> 16) & 0xffu);
    limits[3] = static_cast<uint16_t>(ref & 0xffu);
    limits[4] = static_cast<uint16_t>((thresh >> 8) & 0xffu);
    limits[5] = static_cast<uint16_t>(thresh & 0xffu);
}

// Sets up memory only and touches no register.
int isp_init(uint32_t index, uint32_t base, uint32_t gain_block, uint32_t defect_block, isp_ctx** out)
{
    if (index > 1 || out == nullptr)
        return -FW_EINVAL;
    isp_ctx* ctx = &sIsp_ctx[index];
    // This also empties the handler table, so callbacks must be registered after isp_init, and
    // again after a repeated one.
    memset(ctx, 0, sizeof *ctx);
    ctx->index = static_cast<uint8_t>(index);
    ctx->base = base;
    ctx->gain_block = gain_block;
    // A zero defect_block means the defect-pixel registers are addressed from the ISP block
    // itself.
    ctx->defect_block = defect_block != 0 ? defect_block : base;
    ctx->skip_count = 2;
    *out = ctx;
    return 0;
}

// Clears the base address along with the handlers, so the pointer must not be used for register
// access until isp_init has filled the context again. The interrupt mask is not changed here.
int isp_release(isp_ctx* ctx)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    memset(ctx, 0, sizeof *ctx);
    return 0;
}

int isp_register_irq_handler(isp_ctx* ctx, uint32_t source, isp_callback callback, void* user)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (source >= ISP_IRQ_SOURCES || callback == nullptr || user == nullptr)
        return -FW_EINVAL;
    isp_irq_slot& slot = ctx->handlers[source];
    // A non-null callback marks the slot as taken. Replacing a handler, even by the same one,
    // needs isp_release_irq_handler first.
    if (slot.callback != nullptr)
        return -FW_EBUSY;
    slot.user = user;
    slot.count = 0;
    // Stored after user and count, because call() takes a non-null callback as the sign that the
    // slot is filled.
    slot.callback = callback;
    return 0;
}

int isp_release_irq_handler(isp_ctx* ctx, uint32_t source)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (source >= ISP_IRQ_SOURCES)
        return -FW_EINVAL;
    isp_irq_slot& slot = ctx->handlers[source];
    // Cleared first, the reverse of registration, so the slot reads as empty before its user
    // pointer goes.
    slot.callback = nullptr;
    slot.user = nullptr;
    slot.count = 0;
    return 0;
}

// Needs no registered handler. While running, the bit is added to the mask read from this ISP's
// register; while paused, it is only noted in the saved mask and reaches the hardware on resume.
int isp_enable_irq(isp_ctx* ctx, uint32_t source)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (source >= ISP_IRQ_SOURCES)
        return -FW_EINVAL;
    const uint32_t bit = 1u << source;
    if (sIsp_interrupts_paused) {
        sIsp_active_interrupts = sIsp_active_interrupts | bit;
        return 0;
    }
    uint32_t mask = 0;
    int rc = rd(ctx, ISP_IMSC, &mask);
    if (rc != 0)
        return rc;
    mask |= bit;
    // A pause that began during the read owns the mask register now.
    if (!sIsp_interrupts_paused) {
        rc = wr(ctx, ISP_IMSC, mask);
        if (rc != 0)
            return rc;
    }
    sIsp_active_interrupts = mask;
    return 0;
}

int isp_disable_irq(isp_ctx* ctx, uint32_t source)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (source >= ISP_IRQ_SOURCES)
        return -FW_EINVAL;
    // Starts from the saved mask, not the register, which reads as 0 during a pause and would lose
    // the other sources.
    const uint32_t mask = sIsp_active_interrupts & ~(1u << source);
    if (!sIsp_interrupts_paused) {
        const int rc = wr(ctx, ISP_IMSC, mask);
        if (rc != 0)
            return rc;
    }
    sIsp_active_interrupts = mask;
    return 0;
}

int isp_pause_all_active_interrupts(isp_ctx* ctx)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    // Raised before the register writes, so that a handler entered in between returns at once and
    // enable and disable leave the mask register alone. It stays raised even if a write below
    // fails.
    sIsp_interrupts_paused = 1;
    // Masking comes before clearing. Events already latched are dropped by the clear, not
    // delivered after resume.
    int rc = wr(ctx, ISP_IMSC, 0);
    if (rc == 0)
        rc = wr(ctx, ISP_ICR, 0xffffffffu);
    return rc;
}

int isp_resume_all_active_interrupts(isp_ctx* ctx)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    // Must drop before the mask is written: an interrupt raised by that write would otherwise meet
    // a handler that returns without clearing it.
    sIsp_interrupts_paused = 0;
    return wr(ctx, ISP_IMSC, sIsp_active_interrupts);
}

int isp_irq_status(isp_ctx* ctx, uint32_t* out)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (out == nullptr)
        return -FW_EINVAL;
    return rd(ctx, ISP_MIS, out);
}

// Reads the masked status once, visits the sources set in it and clears them at the end. Callbacks
// run before the clear, and each gets the whole status word, not just its own bit.
void isp_irq_handler(void* arg)
{
    isp_ctx* ctx = static_cast<isp_ctx*>(arg);
    if (ctx == nullptr || sIsp_interrupts_paused)
        return;
    uint32_t status = 0;
    if (rd(ctx, ISP_MIS, &status) != 0 || status == 0)
        return;
    // Bits that are not in DISPATCH_ORDER get no callback or count, but the final write clears
    // them with the rest.
    for (uint8_t source : DISPATCH_ORDER) {
        if ((status & (1u << source)) == 0)
            continue;
        if (source == ISP_IRQ_WB_DONE) {
            dispatch_wb(ctx, status);
        } else if (source == ISP_IRQ_HIST_DONE) {
            dispatch_hist(ctx, status);
        } else if (source == ISP_IRQ_EXPOSURE_DONE) {
            dispatch_exposure(ctx, status);
        } else {
            isp_irq_slot& slot = ctx->handlers[source];
            call(slot, nullptr, status);
            slot.count = slot.count + 1;
        }
    }
    // Exactly the bits seen: a source that came up meanwhile stays pending.
    wr(ctx, ISP_ICR, status);
}

int isp_set_bayer(isp_ctx* ctx, uint32_t pattern)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (pattern > 3)
        return -FW_EINVAL;
    // Pattern 2 becomes 0x10 in bits 3-4; the flip in bit 16 of the same register is kept.
    return update(ctx, ISP_ACQ_PROP, ACQ_BAYER_MASK, pattern << ACQ_BAYER_SHIFT);
}

int isp_set_horizontal_flip(isp_ctx* ctx, uint32_t flip)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (flip > 1)
        return -FW_EINVAL;
    return update(ctx, ISP_ACQ_PROP, ACQ_HFLIP, flip != 0 ? ACQ_HFLIP : 0);
}

int isp_set_vmode(isp_ctx* ctx, uint32_t vmode)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    // Clears bits 0-2 and 5 and sets bit 6 in one write. Bayer pattern and flip lie outside the
    // mask, so a mode change keeps them.
    int rc = update(ctx, ISP_ACQ_PROP, ACQ_PROP_CLEAR | ACQ_PROP_SET, ACQ_PROP_SET);
    for (const reg_value& r : GEOMETRY) {
        if (rc != 0)
            return rc;
        rc = wr(ctx, r.offset, r.value);
    }
    uint32_t blc = 0;
    if (rc == 0)
        rc = rd(ctx, ISP_BLC_CTRL, &blc);
    if (rc != 0)
        return rc;
    // Every mode has the same geometry; an unknown one still gets it written.
    if (vmode < 3 || vmode > 13)
        return -FW_EINVAL;
    rc = wr(ctx, ISP_BLC_CTRL, (blc & ~BLC_MODE_MASK) | BLC_MODE_VMODE);
    // Written last and as a whole word, so it replaces earlier control bits. 0x697 includes bits 9
    // and 10, which isp_exp_measurement also sets.
    if (rc == 0)
        rc = wr(ctx, ISP_CTRL, ISP_CTRL_VMODE);
    return rc;
}

bool isp_interrupts_paused()
{
    return sIsp_interrupts_paused != 0;
}

uint32_t isp_active_interrupts()
{
    return sIsp_active_interrupts;
}

// Resets memory only; hardware masks and other registers keep their values. Contexts need isp_init
// again afterwards.
void isp_reset_state()
{
    memset(sIsp_ctx, 0, sizeof sIsp_ctx);
    sIsp_interrupts_paused = 0;
    sIsp_active_interrupts = 0;
}
