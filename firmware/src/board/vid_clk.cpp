// Video clock device: programs the genlock PLL and the clock generator for
// each change of video mode, frame rate or genlock setting, and decides from
// the FPGA reference detector whether the camera can lock to its reference.
#include "board/vid_clk.h"

#include "base/errors.h"
#include "board/board_records.h"
#include "board/board_standins.h"
#include "board/hw_access.h"
#include "board/sys_access.h"
#include "board/xil_hal.h"
#include "device/device.h"
#include "settings/settings.h"
#include "video/video_modes.h"

namespace {

constexpr uint8_t GENLOCK_PAGE_REG = 0x01;
constexpr uint8_t GENLOCK_ID0 = 0x02;
constexpr uint8_t GENLOCK_ID1 = 0x03;
constexpr uint8_t GENLOCK_STATUS = 0x0E;
constexpr uint8_t GENLOCK_CAL = 0x0F;
constexpr uint8_t STATUS_LOSS_OF_LOCK = 0x02;
constexpr uint8_t STATUS_HOLDOVER = 0x20;
constexpr uint8_t CAL_BUSY = 0x20;

constexpr uint32_t SYNC_OUT_REV1 = 0x140;
constexpr uint32_t TERMINATION_REV1 = 0x144;

// Lies outside the gmode tables, so it must be tested for before it is used as an index.
constexpr uint8_t NO_GMODE = 0xFF;

// The page starts at -1, which matches no real page, so the first register access selects one
// explicitly.
vid_clk_ctx ctx = {0xFF, 0xFF, 0xFF, 0, -1};
device vid_clk_dev = {0, 0, nullptr, nullptr, vid_clk_ioctl, nullptr, nullptr, &ctx};

// ---- genlock PLL: one-byte registers behind a page register ----

int genlock_write(vid_clk_ctx* c, uint32_t reg, uint8_t value)
{
    // The high byte of the register number is the page and the low byte the address within it:
    // 0x0302 is register 0x02 on page 3. The page write is skipped when that page is already
    // selected.
    const int32_t page = static_cast<int32_t>((reg >> 8) & 0xFF);
    if (page != c->page) {
        const uint8_t p = static_cast<uint8_t>(page);
        const int rc = xil_i2c_ps_write_reg(VID_CLK_I2C_BUS, VID_CLK_GENLOCK_I2C, GENLOCK_PAGE_REG, 1, &p, 1);
        if (rc < 0)
            return rc;
        // The page is remembered only after the chip accepted it, so a failed selection is
        // repeated on the next access.
        c->page = page;
    }
    const uint8_t v = value;
    return xil_i2c_ps_write_reg(VID_CLK_I2C_BUS, VID_CLK_GENLOCK_I2C, reg & 0xFF, 1, &v, 1);
}

// Status and identity live on page 0.
int genlock_read(vid_clk_ctx* c, uint8_t reg, uint8_t* out)
{
    if (c->page != 0) {
        const uint8_t p = 0;
        const int rc = xil_i2c_ps_write_reg(VID_CLK_I2C_BUS, VID_CLK_GENLOCK_I2C, GENLOCK_PAGE_REG, 1, &p, 1);
        if (rc < 0)
            return rc;
        c->page = 0;
    }
    return xil_i2c_ps_read_reg(VID_CLK_I2C_BUS, VID_CLK_GENLOCK_I2C, reg, 1, out, 1);
}

int genlock_write_list(vid_clk_ctx* c, const genlock_reg* regs, uint32_t count)
{
    // Stops at the first bus error; registers written up to then keep their new values.
    for (uint32_t i = 0; i < count; ++i) {
        const int rc = genlock_write(c, regs[i].reg, regs[i].value);
        if (rc < 0)
            return rc;
    }
    return 0;
}

// ---- clock generator: the chip needs 100 us after every access ----

int video_write(uint8_t reg, uint8_t value)
{
    const int rc = xil_i2c_ps_write_reg(VID_CLK_I2C_BUS, VID_CLK_VIDEO_I2C, reg, 1, &value, 1);
    if (rc >= 0)
        sys_access_system_delay_us(100);
    return rc;
}

int video_read(uint8_t reg, uint8_t* out)
{
    const int rc = xil_i2c_ps_read_reg(VID_CLK_I2C_BUS, VID_CLK_VIDEO_I2C, reg, 1, out, 1);
    if (rc >= 0)
        sys_access_system_delay_us(100);
    return rc;
}

// Changes only the bits in the mask. With old value 0x40, mask 0x03 and value 0xFE, the result is
// 0x40 | 0x02 = 0x42.
int video_modify(uint8_t reg, uint8_t mask, uint8_t value)
{
    uint8_t old = 0;
    const int rc = video_read(reg, &old);
    if (rc < 0)
        return rc;
    return video_write(reg, static_cast<uint8_t>((old & ~mask) | (value & mask)));
}

// Polls register 218 once a millisecond until none of the bits is set.
int video_wait_clear(uint8_t bits)
{
    // Gives up after 100 polls, a little over 100 ms with the waits inside video_read.
    for (uint32_t i = 0; i < 100; ++i) {
        sys_access_system_delay_ms(1);
        uint8_t v = 0;
        const int rc = video_read(218, &v);
        if (rc < 0)
            return rc;
        if ((v & bits) == 0)
            return 0;
    }
    return VID_CLK_VIDEO_PLL_FAILED;
}

int program_video_pll(const video_pll_reg* map)
{
    // The outputs stay off until the last step, so an error after this write leaves them off and
    // no half-configured clock gets out.
    int rc = video_write(230, 0x10);   // outputs off
    if (rc == 0)
        rc = video_write(241, 0xE5);   // loss-of-lock detection paused
    for (uint32_t i = 0; rc == 0 && i < VIDEO_PLL_ENTRIES; ++i) {
        const video_pll_reg& e = map[i];
        // Mask 0x00 marks a register to leave alone, 0xFF a plain write that needs no read, and
        // any other mask a change of some bits.
        if (e.mask == 0x00)
            continue;
        rc = e.mask == 0xFF ? video_write(e.reg, e.value) : video_modify(e.reg, e.mask, e.value);
    }
    if (rc == 0)
        rc = video_wait_clear(0x04);   // input clock present
    if (rc == 0)
        rc = video_modify(49, 0x80, 0x00);
    if (rc == 0)
        rc = video_write(246, 0x02);   // soft reset
    if (rc == 0) {
        sys_access_system_delay_ms(24);
        // Writes 0xE5 with bit 7 cleared, which ends the pause started above. It has to precede
        // the lock check below.
        rc = video_write(241, 0x65);
    }
    if (rc == 0)
        rc = video_wait_clear(0x15);   // locked
    if (rc != 0)
        return rc;
    // The results in registers 235 to 237 are copied to 45 to 47, where only the two low bits of
    // the last one are taken. Setting bit 7 of register 49, cleared before the reset, then puts
    // the copies to use. They are read after lock because they have no settled value before it.
    uint8_t cal[3] = {};
    for (uint32_t i = 0; i < 3; ++i) {
        rc = video_read(static_cast<uint8_t>(235 + i), &cal[i]);
        if (rc < 0)
            return rc;
    }
    rc = video_write(45, cal[0]);
    if (rc == 0)
        rc = video_write(46, cal[1]);
    if (rc == 0)
        rc = video_modify(47, 0x03, cal[2]);
    if (rc == 0)
        rc = video_modify(49, 0x80, 0x80);
    if (rc == 0)
        rc = video_write(230, 0x00);   // outputs on
    return rc;
}

// ---- output blocks: sync output and reference termination swap places on
// the second board revision ----

uint32_t sync_offset()
{
    // On revision 2, sync output is at 0x144 and termination at 0x140; on other revisions it is
    // the reverse. Go through these two functions instead of using the constants directly.
    return revision_hw() == 2 ? TERMINATION_REV1 : SYNC_OUT_REV1;
}

uint32_t termination_offset()
{
    return revision_hw() == 2 ? SYNC_OUT_REV1 : TERMINATION_REV1;
}

int write_both_outputs(uint32_t offset, uint32_t value)
{
    // The live output is written first; if that fails, the monitor output keeps its old value.
    int rc = hw_access_write_reg(0, VID_CLK_LIVE_OUT + offset, value);
    if (rc == 0)
        rc = hw_access_write_reg(0, VID_CLK_MONITOR_OUT + offset, value);
    return rc;
}

bool vmode_fractional(uint8_t vmode)
{
    // A non-zero high byte in the first timing column marks a fractional rate. The mode must be at
    // least VMODE_FIRST, which vid_clk_set checks before calling.
    return (video_timings_video_out.row[vmode - VMODE_FIRST][0] >> 8) != 0;
}

bool gmode_interlaced(uint8_t gmode)
{
    return gmode_is_interlaced(gmode) == 1;
}

struct detector_row {
    uint8_t line_code;
    uint8_t fractional;
    uint8_t double_rate;   // 2: either
    uint8_t vmode;
    uint8_t gmode;
};

// The first matching row wins, and a combination without a row, such as line code 14 with a
// fractional rate, is unsupported. The rate flag matters only for line codes 13 to 15.
constexpr detector_row DETECTOR[] = {
    {5, 1, 2, 100, 0},  {6, 0, 2, 100, 2},  {11, 0, 2, 10, 11}, {11, 1, 2, 12, 13}, {12, 0, 2, 11, 12},
    {13, 0, 0, 3, 4},   {13, 1, 0, 7, 8},   {13, 0, 1, 9, 10},  {13, 1, 1, 13, 14}, {14, 0, 0, 4, 5},
    {14, 0, 1, 8, 9},   {15, 0, 0, 5, 6},   {15, 1, 0, 6, 7},
};

// Video modes each gmode fits (bit n: video mode n).
constexpr uint16_t FITS[GENLOCK_GMODES] = {
    1u << 12 | 1u << 13, 1u << 12 | 1u << 13, 1u << 8 | 1u << 11, 1u << 8 | 1u << 11, 1u << 3,
    1u << 4,             1u << 5,             1u << 6,            1u << 7,            1u << 8 | 1u << 11,
    1u << 9 | 1u << 10,  1u << 9 | 1u << 10,  1u << 8 | 1u << 11, 1u << 12 | 1u << 13, 1u << 12 | 1u << 13,
};

int sync_outputs_for(uint8_t setting)
{
    // Setting 2 switches termination off before the sync output on, and leaves the sync output
    // alone if the first step fails.
    if (setting == 2) {
        const int rc = vid_clk_set_termination(0);
        return rc != 0 ? rc : vid_clk_set_sync_output(1);
    }
    // The registers are read before the sync output is switched off, so the 100 ms settling time
    // is spent only if the monitor output was on.
    uint32_t live = 0, monitor = 0;
    int rc = hw_access_read_reg(0, VID_CLK_LIVE_OUT + sync_offset(), &live);
    if (rc == 0)
        rc = hw_access_read_reg(0, VID_CLK_MONITOR_OUT + sync_offset(), &monitor);
    if (rc == 0)
        rc = vid_clk_set_sync_output(0);
    if (rc == 0 && (monitor & 1u))
        sys_access_system_delay_ms(100);
    return rc;
}

// Calibration, then lock (reference) or holdover (free run). Returns 0 or
// the pending status 5, a timeout 6 or a bus error.
int wait_genlock_pll(vid_clk_ctx* c, bool reference, uint8_t gmode, int pending)
{
    uint8_t v = 0;
    int rc = genlock_read(c, GENLOCK_CAL, &v);
    // Allows at most 50 polls of 10 ms, about half a second, for calibration.
    for (uint32_t i = 0; rc >= 0 && (v & CAL_BUSY) && i < 50; ++i) {
        sys_access_system_delay_ms(10);
        rc = genlock_read(c, GENLOCK_CAL, &v);
    }
    if (rc < 0)
        return rc;
    if (v & CAL_BUSY)
        return VID_CLK_GENLOCK_PLL_FAILED;
    if (reference)
        sys_access_system_delay_ms(100);

    // Standard-definition references never report lock: a re-read counts.
    const bool sd = reference && gmode <= 3;
    // Becomes true after the first repeated read, so a standard-definition reference waits at
    // least one 10 ms step unless lock shows at once.
    bool reread = false;
    uint8_t st = 0;
    rc = genlock_read(c, GENLOCK_STATUS, &st);
    if (rc < 0)
        return rc;
    auto locked = [&] { return !(st & STATUS_LOSS_OF_LOCK) || (sd && reread); };
    auto done = [&] { return reference ? locked() : (st & STATUS_HOLDOVER) != 0; };
    // The 1000 polls can take 10 seconds or more, so the watchdog is reset on every pass.
    for (uint32_t i = 0; !done() && i < 1000; ++i) {
        sys_access_system_delay_ms(10);
        sys_access_reset_watchdog();
        rc = genlock_read(c, GENLOCK_STATUS, &st);
        if (rc < 0)
            return rc;
        reread = true;
    }
    // Running out of polls is a failure only if the chip reports neither lock nor holdover.
    if (!done() && !locked() && !(st & STATUS_HOLDOVER))
        return VID_CLK_GENLOCK_PLL_FAILED;
    // Lock together with holdover means the PLL is not following the reference. For gmodes above 3
    // that is reported as unable to lock; standard definition gets five more seconds, in
    // one-second steps that keep the watchdog fed, and then continues.
    if (reference && locked() && pending == 0 && (st & STATUS_HOLDOVER)) {
        if (!sd)
            return VID_CLK_CANNOT_LOCK;
        for (uint32_t s = 0; s < 5; ++s) {
            sys_access_system_delay_ms(1000);
            sys_access_reset_watchdog();
        }
    }
    return pending;
}

int vid_clk_set(vid_clk_ctx* c, const vid_clk_request& req)
{
    // The fps index comes from a stored record: never index past the maps.
    if (req.fps_index >= VIDEO_PLL_FPS_INDEXES || req.video_mode < VMODE_FIRST || req.video_mode > VMODE_LAST)
        return -FW_EINVAL;
    // The request is recorded before any hardware access, so the context holds the wanted mode
    // even if programming fails. vid_clk_detect compares against it.
    c->fps_index = req.fps_index;
    c->video_mode = req.video_mode;
    c->genlock_setting = req.genlock_mode;
    const bool frac = vmode_fractional(req.video_mode);
    uint8_t detected_vmode = req.video_mode;
    uint8_t gmode = NO_GMODE;
    int pending = 0;

    if (c->genlock_pll_present) {
        int rc = sync_outputs_for(req.genlock_mode);
        if (rc != 0)
            return rc;
        // Free run is the default and is replaced only when a reference is present and fits the
        // video mode.
        const genlock_reg* list = frac ? genlock_freerun_frac : genlock_freerun;
        uint32_t count = GENLOCK_FREERUN_ENTRIES;
        bool reference = false;
        if (req.genlock_mode == 1) {
            uint8_t dv = 0, g = 0;
            rc = vid_clk_get_detected_vmode_gmode(&dv, &g);
            if (rc < 0)
                return rc;
            if (rc == 0) {
                detected_vmode = dv;
                gmode = g;
                rc = vid_clk_check_vmode_gmode_combination(req.video_mode, g);
            }
            // A missing or unfitting reference is not fatal: the camera is programmed for free
            // run, and this status is returned at the very end.
            pending = rc;
            if (rc == 0) {
                list = genlock_pll_tables[gmode];
                count = GENLOCK_REF_ENTRIES;
                reference = true;
            }
        }
        // Forgetting the page makes the first write select it again, whatever page the chip is on.
        c->page = -1;
        rc = genlock_write_list(c, genlock_preamble, 3);
        if (rc < 0)
            return rc;
        sys_access_system_delay_ms(300);
        rc = genlock_write_list(c, list, count);
        if (rc == 0)
            rc = genlock_write_list(c, genlock_postamble, 5);
        if (rc < 0)
            return rc;
        rc = wait_genlock_pll(c, reference, gmode, pending);
        // Only a bus error or a PLL failure stops here; with the other statuses the clock
        // generator is still programmed, so the camera has a video clock.
        if (rc < 0 || rc == VID_CLK_GENLOCK_PLL_FAILED)
            return rc;
        pending = rc;
    }

    const video_pll_reg* map = frac ? video_pll_tables_frac[req.fps_index] : video_pll_tables[req.fps_index];
    int rc = program_video_pll(map);
    if (rc != 0)
        return rc;
    // The register follows the detected reference even when it does not fit the video mode.
    // NO_GMODE is tested first so it never reaches the gmode lookup.
    rc = hw_access_write_reg(0, VID_CLK_REF_INTERLACED, gmode != NO_GMODE && gmode_interlaced(gmode) ? 4 : 0);
    if (rc != 0)
        return rc;
    if (pending != 0)
        return pending;
    // Cross lock means the reference belongs to another mode that still fits. Line code 12 without
    // fraction gives mode 11 and gmode 12, which fits mode 8 as well, so a request for mode 8
    // returns VID_CLK_CROSS_LOCKED.
    return req.genlock_mode == 1 && detected_vmode != req.video_mode ? VID_CLK_CROSS_LOCKED : VID_CLK_OK;
}

// Evaluates the reference against the last requested mode without programming anything. Before the
// first request the mode is 0xFF, so even a supported reference yields VID_CLK_NO_FIT. In that
// case the gmode is still reported.
int vid_clk_detect(vid_clk_ctx* c, uint8_t* out)
{
    uint8_t vmode = 0, gmode = 0;
    int rc = vid_clk_get_detected_vmode_gmode(&vmode, &gmode);
    if (rc != 0) {
        *out = NO_GMODE;
        return rc;
    }
    *out = gmode;
    rc = vid_clk_check_vmode_gmode_combination(c->video_mode, gmode);
    if (rc != 0)
        return rc;
    return vmode != c->video_mode ? VID_CLK_CROSS_LOCKED : VID_CLK_OK;
}

} // namespace

// Both outputs are optional and are written only when 0 is returned. Detector word 0x0D05 has the
// present bit set, line code 13, no fraction and a rate field of 2, so it selects mode 9 and gmode
// 10.
int vid_clk_get_detected_vmode_gmode(uint8_t* vmode, uint8_t* gmode)
{
    uint32_t word = 0;
    const int rc = hw_access_read_reg(0, VID_CLK_DETECTOR, &word);
    if (rc != 0)
        return rc;
    if (!(word & 1u))
        return VID_CLK_NO_REFERENCE;
    const uint8_t line = static_cast<uint8_t>((word >> 8) & 0xF);
    const uint8_t frac = (word >> 4) & 1u;
    const uint8_t dbl = ((word >> 1) & 3u) == 2 ? 1 : 0;
    for (const detector_row& r : DETECTOR) {
        if (r.line_code == line && r.fractional == frac && (r.double_rate == 2 || r.double_rate == dbl)) {
            if (vmode)
                *vmode = r.vmode;
            if (gmode)
                *gmode = r.gmode;
            return 0;
        }
    }
    return VID_CLK_UNSUPPORTED;
}

int vid_clk_check_vmode_gmode_combination(uint8_t vmode, uint8_t gmode)
{
    // Also catches NO_GMODE, which would index far past FITS.
    if (gmode >= GENLOCK_GMODES)
        return VID_CLK_UNSUPPORTED;
    // Gmode 10 has bits 9 and 10 set, so it fits these two modes and no other. The limit of 16
    // keeps the shift within the mask.
    return vmode < 16 && (FITS[gmode] >> vmode) & 1u ? VID_CLK_OK : VID_CLK_NO_FIT;
}

int vid_clk_set_sync_output(uint32_t on)
{
    return write_both_outputs(sync_offset(), on);
}

int vid_clk_set_termination(uint32_t on)
{
    return write_both_outputs(termination_offset(), on);
}

int vid_clk_ioctl(device* dev, uint32_t code, void* arg, uint32_t length)
{
    if (dev == nullptr || dev->priv == nullptr)
        return -FW_EINVAL;
    vid_clk_ctx* c = static_cast<vid_clk_ctx*>(dev->priv);
    switch (code) {
    case DEV_IOCTL_OPEN:
        dev->flags |= DEV_FLAG_OPEN;
        return 0;
    case DEV_IOCTL_CLOSE:
        dev->flags &= ~DEV_FLAG_OPEN;
        return 0;
    case VID_CLK_IOCTL_SET:
        // The length must match the struct exactly, so a change to vid_clk_request has to reach
        // every caller.
        if (arg == nullptr || length != sizeof(vid_clk_request))
            return -FW_EINVAL;
        return vid_clk_set(c, *static_cast<const vid_clk_request*>(arg));
    case VID_CLK_IOCTL_GET_STATUS: {
        if (arg == nullptr || length != sizeof(uint32_t))
            return -FW_EINVAL;
        uint8_t st = 0;
        const int rc = genlock_read(c, GENLOCK_STATUS, &st);
        if (rc < 0)
            return rc;
        // Bit 0 is lock, the inverse of the chip's loss-of-lock bit, and bit 1 is holdover: a
        // status of 0x20 gives 3, and 0x22 gives 2.
        const uint32_t status = ((st & STATUS_LOSS_OF_LOCK) ? 0u : 1u) | ((st & STATUS_HOLDOVER) ? 2u : 0u);
        *static_cast<uint32_t*>(arg) = status;
        return 0;
    }
    case VID_CLK_IOCTL_DETECT:
        if (arg == nullptr || length != 1)
            return -FW_EINVAL;
        return vid_clk_detect(c, static_cast<uint8_t*>(arg));
    case VID_CLK_IOCTL_SET_TERMINATION:
        if (arg == nullptr || length != 1)
            return -FW_EINVAL;
        return vid_clk_set_termination(*static_cast<const uint8_t*>(arg) != 0 ? 1 : 0);
    default:
        return -FW_EINVAL;
    }
}

int init_vid_clk_device()
{
    ctx = vid_clk_ctx{0xFF, 0xFF, 0xFF, 0, -1};
    vid_clk_dev.flags = 0;
    uint8_t id0 = 0, id1 = 0;
    // Both identity bytes must match. If a read fails or the values differ, the PLL counts as
    // absent and vid_clk_set skips all genlock steps, but the device is registered all the same.
    if (genlock_read(&ctx, GENLOCK_ID0, &id0) == 0 && genlock_read(&ctx, GENLOCK_ID1, &id1) == 0)
        ctx.genlock_pll_present = id0 == 0x42 && id1 == 0x53;
    return sys_access_register_device(SYS_DEV_VID_CLK, &vid_clk_dev);
}

vid_clk_ctx* vid_clk_context()
{
    return &ctx;
}
