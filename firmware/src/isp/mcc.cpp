// Multi-colour correction of both chains.
#include "isp/mcc.h"

#include <cstring>

#include "base/errors.h"
#include "board/hw_access.h"
#include "isp/isp.h"

// Two layers drive the colour correction. The isp_mcc_* calls turn arguments into register
// accesses relative to an ISP's base, and the mcc_* calls add one context per chain that remembers
// the operating mode and so how many segments may be touched. mcc_init_drv hands out a context
// from this array and must come first, since calls that reach the hardware refuse a context
// without an ISP. Control then runs from a mcc_* call through its checks to the matching register
// call.
mcc_ctx sMcc_ctx[2];

namespace {

int segments_of(uint8_t mode)
{
    static const int counts[4] = {12, 16, 24, 32};
    return mode <= 3 ? counts[mode] : 0;
}

// A zeroed context fails here too, so a released one is refused until mcc_init_drv fills in its
// ISP again.
int check(const mcc_ctx* ctx)
{
    if (ctx == nullptr || ctx->isp == nullptr)
        return -FW_EFAULT;
    return 0;
}

} // namespace

// ---- register level ----

int isp_mcc_enable(isp_ctx* ctx, uint8_t on)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    uint32_t control = 0;
    int rc = hw_access_read_reg(0, ctx->base + ISP_MCC_CONTROL, &control);
    // Only bit 0 changes; the other bits are written back as read, and a failed read writes
    // nothing.
    if (rc == 0)
        rc = hw_access_write_reg(0, ctx->base + ISP_MCC_CONTROL, on ? control | 1u : control & ~1u);
    return rc;
}

int isp_mcc_set_opmode(isp_ctx* ctx, uint8_t mode)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (mode > 3)
        return -FW_EINVAL;
    return hw_access_write_reg(0, ctx->base + ISP_MCC_OPMODE, mode);
}

int isp_mcc_get_opmode(isp_ctx* ctx, uint8_t* out)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (out == nullptr)
        return -FW_EINVAL;
    uint32_t mode = 0;
    const int rc = hw_access_read_reg(0, ctx->base + ISP_MCC_OPMODE, &mode);
    // Three bits are kept, so values 4 to 7 can come back; mcc_get_opmode refuses them.
    if (rc == 0)
        *out = static_cast<uint8_t>(mode & 0x7);
    return rc;
}

int isp_mcc_set(isp_ctx* ctx, uint32_t segment, uint32_t saturation, int32_t hue)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (segment >= MCC_MAX_SEGMENTS || saturation > 0xffff || hue < -32768 || hue > 32767)
        return -FW_EINVAL;
    // The mask keeps a negative hue out of the saturation half: saturation 0x0100 with hue -1
    // gives 0x0100ffff.
    const uint32_t word = (saturation << 16) | (static_cast<uint32_t>(hue) & 0xffff);
    return hw_access_write_reg(0, ctx->base + ISP_MCC_SEGMENTS + 4 * segment, word);
}

int isp_mcc_get(isp_ctx* ctx, uint32_t segment, uint32_t* saturation, int32_t* hue)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (segment >= MCC_MAX_SEGMENTS || saturation == nullptr || hue == nullptr)
        return -FW_EINVAL;
    uint32_t word = 0;
    const int rc = hw_access_read_reg(0, ctx->base + ISP_MCC_SEGMENTS + 4 * segment, &word);
    if (rc == 0) {
        *saturation = word >> 16;
        *hue = static_cast<int16_t>(word & 0xffff);
    }
    return rc;
}

// ---- driver ----

int mcc_init_drv(uint32_t index, isp_ctx* isp, mcc_ctx** out)
{
    if (index > 1 || out == nullptr)
        return -FW_EINVAL;
    mcc_ctx* ctx = &sMcc_ctx[index];
    std::memset(ctx, 0, sizeof *ctx);
    ctx->isp = isp;
    ctx->state = MCC_STATE_READY;
    *out = ctx;
    // The context is already handed out at this point, so a failed read returns its error but
    // leaves the context with mode 0.
    uint8_t mode = 0;
    const int rc = isp_mcc_get_opmode(isp, &mode);
    if (rc == 0)
        ctx->mode = mode;
    return rc;
}

int mcc_release_drv(mcc_ctx* ctx)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    std::memset(ctx, 0, sizeof *ctx);
    return 0;
}

int mcc_enable(mcc_ctx* ctx, uint8_t on)
{
    const int rc = check(ctx);
    return rc != 0 ? rc : isp_mcc_enable(ctx->isp, on);
}

int mcc_get_opmode(mcc_ctx* ctx, uint8_t* out)
{
    int rc = check(ctx);
    if (rc != 0)
        return rc;
    if (out == nullptr)
        return -FW_EINVAL;
    uint8_t mode = 0;
    rc = isp_mcc_get_opmode(ctx->isp, &mode);
    if (rc != 0)
        return rc;
    // A mode the driver does not know leaves the context as it was.
    if (mode > 3)
        return -FW_EFAULT;
    ctx->mode = mode;
    *out = mode;
    return 0;
}

int mcc_set_opmode(mcc_ctx* ctx, uint8_t mode)
{
    int rc = check(ctx);
    if (rc != 0)
        return rc;
    if (mode > 3)
        return -FW_EINVAL;
    // The remembered mode follows only a successful write, so the segment limit keeps matching the
    // hardware.
    rc = isp_mcc_set_opmode(ctx->isp, mode);
    if (rc == 0)
        ctx->mode = mode;
    return rc;
}

int mcc_get_no_segments(mcc_ctx* ctx)
{
    return ctx != nullptr ? segments_of(ctx->mode) : 0;
}

int mcc_set(mcc_ctx* ctx, uint32_t segment, uint32_t saturation, int32_t hue)
{
    const int rc = check(ctx);
    if (rc != 0)
        return rc;
    // In mode 1 segments 0 to 15 pass and 16 is refused, although the register call would take up
    // to 31.
    if (ctx->mode > 3 || segment >= static_cast<uint32_t>(segments_of(ctx->mode)))
        return -FW_EINVAL;
    return isp_mcc_set(ctx->isp, segment, saturation, hue);
}

int mcc_get(mcc_ctx* ctx, uint32_t segment, uint32_t* saturation, int32_t* hue)
{
    const int rc = check(ctx);
    if (rc != 0)
        return rc;
    if (saturation == nullptr || hue == nullptr || segment >= static_cast<uint32_t>(segments_of(ctx->mode)))
        return -FW_EINVAL;
    return isp_mcc_get(ctx->isp, segment, saturation, hue);
}
