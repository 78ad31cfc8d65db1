// SDI output driver: short sequences of register writes from the video-mode
// tables and the chain's colour and range settings.
#include "video/vout.h"

#include "base/errors.h"
#include "board/hw_access.h"
#include "video/video_modes.h"

namespace {

// Each call turns its arguments into register writes at an output's base address, so vout_init
// must store that base first. Calls taking a video mode check it before using it as a table index,
// and a failed register access ends the sequence with its error code, leaving earlier writes in
// place. vout_set_vmode also writes the mode's plain payload identifier, so vout_set_vpid has to
// follow it for the colour, curve and range bits to last.
vout_ctx outputs[2];
vout_ctx vout_live_mon_ctx;

// SDI mode codes of the video modes 3..13.
constexpr uint8_t SDI_MODE_CODE[VMODE_COUNT] = {0x04, 0x05, 0x06, 0x0E, 0x0C, 0x25, 0x24, 0x02, 0x03, 0x0A, 0x2C};

bool vmode_ok(uint8_t vmode)
{
    return vmode >= VMODE_FIRST && vmode <= VMODE_LAST;
}

int wr(const vout_ctx* o, uint32_t offset, uint32_t value)
{
    return hw_access_write_reg(0, o->base + offset, value);
}

int rd(const vout_ctx* o, uint32_t offset, uint32_t* value)
{
    return hw_access_read_reg(0, o->base + offset, value);
}

struct reg_value {
    uint32_t offset;
    uint32_t value;
};

// Writes in list order, which matters where one register appears twice, as in vout_set_tpg_start.
int write_all(const vout_ctx* o, const reg_value* list, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        const int rc = wr(o, list[i].offset, list[i].value);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Codes 0-3 and 1020-1023 are reserved for SDI timing references, hence the limits 4 and 1019.
int16_t clamp10(int32_t v)
{
    // A settings record outside its ranges must not black out the picture.
    return static_cast<int16_t>(v < 4 ? 4 : v > 1019 ? 1019 : v);
}

} // namespace

// Any output above 2 gives null, which the other calls answer with -FW_ENODEV.
vout_ctx* vout_instance(uint32_t output)
{
    return output < 2 ? &outputs[output] : output == 2 ? &vout_live_mon_ctx : nullptr;
}

int vout_init(vout_ctx* out, uint32_t base)
{
    if (out == nullptr)
        return -FW_ENODEV;
    out->base = base;
    return 0;
}

int vout_set_config(vout_ctx* out, uint8_t vmode)
{
    if (out == nullptr)
        return -FW_ENODEV;
    if (!vmode_ok(vmode))
        return -FW_EOPNOTSUPP;
    uint32_t v = 0;
    const int rc = rd(out, VOUT_CONTROL, &v);
    if (rc != 0)
        return rc;
    // Replaces the low seven bits and sets bit 15; the clock bits 8 and 9 survive. For mode 3,
    // 0x0300 becomes 0x8304.
    return wr(out, VOUT_CONTROL, (v & ~0x7Fu) | SDI_MODE_CODE[vmode - VMODE_FIRST] | 0x8000u);
}

int vout_set_input_clock_stable(vout_ctx* out, uint8_t on)
{
    if (out == nullptr)
        return -FW_ENODEV;
    uint32_t v = 0;
    const int rc = rd(out, VOUT_CONTROL, &v);
    if (rc != 0)
        return rc;
    return wr(out, VOUT_CONTROL, on ? v | 0x300u : v & ~0x300u);
}

int vout_set_vmode(vout_ctx* out, uint8_t vmode)
{
    if (out == nullptr)
        return -FW_ENODEV;
    if (!vmode_ok(vmode))
        return -FW_EOPNOTSUPP;
    const uint16_t* w = video_timings_video_out.row[vmode - VMODE_FIRST];
    const sdi_timing& s = sdi_timings[vmode - VMODE_FIRST];
    // A zero low byte in word 0 marks an interlaced mode; the word itself is not written.
    const uint32_t interlaced = (w[0] & 0xFF) ? 0 : 1;
    // 0x0D4 is the register of vout_set_test_pattern, so a mode change overwrites an earlier
    // choice with 1.
    const reg_value fixed[] = {
        {0x0E4, 1}, {0x0B0, 0}, {0x0B4, 0}, {0x0B8, 0}, {0x0BC, 0}, {0x0C4, 0},
        {0x0CC, 1}, {0x0D0, 1}, {0x0D4, 1}, {0x0D8, 0}, {0x0DC, 1}, {0x0E0, interlaced},
    };
    // From here rc gates every later step, so the first failure skips all the remaining writes.
    int rc = write_all(out, fixed, sizeof fixed / sizeof fixed[0]);
    // Timing words into their registers: 1..8, 9..12, 13, 14, 17, 15, 18,
    // 16, 19..22, 23..26.
    for (uint32_t i = 0; rc == 0 && i < 8; ++i)
        rc = wr(out, 0x010 + 4 * i, w[1 + i]);
    for (uint32_t i = 0; rc == 0 && i < 4; ++i)
        rc = wr(out, 0x040 + 4 * i, w[9 + i]);
    const reg_value mid[] = {{0x060, w[13]}, {0x064, w[14]}, {0x070, w[17]}, {0x074, w[15]},
                             {0x078, w[18]}, {0x07C, w[16]}};
    if (rc == 0)
        rc = write_all(out, mid, sizeof mid / sizeof mid[0]);
    for (uint32_t i = 0; rc == 0 && i < 4; ++i)
        rc = wr(out, 0x030 + 4 * i, w[19 + i]);
    for (uint32_t i = 0; rc == 0 && i < 4; ++i)
        rc = wr(out, 0x050 + 4 * i, w[23 + i]);
    const reg_value sdi[] = {{0x090, s.f0}, {0x094, s.active_samples}, {0x098, s.total_lines},
                             {0x09C, s.total_samples}, {0x084, s.f5}, {0x088, s.f6},
                             {0x08C, s.f7}, {0x0A4, s.f4}, {0x0A8, 0}, {VOUT_PAYLOAD_ID, s.vpid}};
    if (rc == 0)
        rc = write_all(out, sdi, sizeof sdi / sizeof sdi[0]);
    return rc;
}

int vout_set_vpid(vout_ctx* out, uint8_t vmode, uint8_t color_space, uint8_t lut_mode, uint8_t fixed_curve,
                  int16_t sdi_range)
{
    if (out == nullptr)
        return -FW_ENODEV;
    if (!vmode_ok(vmode))
        return -FW_EOPNOTSUPP;
    if (sdi_range < 0 || sdi_range > 1 || color_space > 1)
        return -FW_EINVAL;
    const bool transfer = lut_mode == 2 || color_space == 1;
    // The curve counts only with lut_mode 2. Otherwise it is 0, which adds no bits, and an
    // out-of-range fixed_curve is ignored.
    const uint8_t curve = lut_mode == 2 ? fixed_curve : 0;
    if (transfer && curve > 3)
        return -FW_EINVAL;
    uint32_t id = sdi_timings[vmode - VMODE_FIRST].vpid;
    if (color_space == 1) {
        uint16_t rate = 0;
        get_framerate_from_vmode(vmode, &rate);
        const bool interlaced = (video_timings_video_out.row[vmode - VMODE_FIRST][0] & 0xFF) == 0;
        // The condition groups as (rate <= 30 || interlaced), so an interlaced mode takes 0x800000
        // at any rate.
        id |= rate <= 30 || interlaced ? 0x800000u : 0x200000u;
    }
    if (transfer) {
        // Not in numeric order: curve 1 sets bit 13 and curve 2 sets bit 12.
        constexpr uint32_t TRANSFER[4] = {0, 0x2000, 0x1000, 0x3000};
        id |= TRANSFER[curve];
    }
    // Range 1 clears bit 24; range 0 keeps whatever the table holds.
    if (sdi_range == 1)
        id &= ~0x1000000u;
    return wr(out, VOUT_PAYLOAD_ID, id);
}

int vout_sdi_set_ranges(vout_ctx* out, int16_t full_range, int8_t white, int8_t black)
{
    if (out == nullptr)
        return -FW_ENODEV;
    const bool full = full_range != 0;
    // Full range ignores both trims. Otherwise they shift only the first pair: black -70 gives -6,
    // held at 4, and white 100 gives 1040, held at 1019.
    const reg_value levels[] = {
        {0x108, static_cast<uint32_t>(full ? 4 : clamp10(64 + black))},
        {0x10C, static_cast<uint32_t>(full ? 1019 : clamp10(940 + white))},
        {0x110, full ? 4u : 64u},
        {0x114, full ? 1019u : 960u},
        {0x118, full ? 4u : 64u},
        {0x11C, full ? 1019u : 960u},
    };
    return write_all(out, levels, sizeof levels / sizeof levels[0]);
}

int vout_set_test_pattern(vout_ctx* out, uint8_t pattern)
{
    if (out == nullptr)
        return -FW_ENODEV;
    if (pattern > 1)
        return -FW_EINVAL;
    return wr(out, 0x0D4, pattern);
}

int vout_set_tpg_start(vout_ctx* out, uint8_t start)
{
    if (out == nullptr)
        return -FW_ENODEV;
    if (start == 0)
        return wr(out, 0x0C8, 0);
    // Writing 0 before 3 makes 0x0AC change even if it still holds 3 from an earlier start, since
    // stopping leaves it untouched.
    const reg_value seq[] = {{0x0C8, 1}, {0x0AC, 0}, {0x0AC, 3}};
    return write_all(out, seq, 3);
}
