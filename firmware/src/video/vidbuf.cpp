// Video buffer driver: register sequences of the timing set-up, the genlock
// phase offset and the run/reset controls.
#include "video/vidbuf.h"

#include "base/errors.h"
#include "board/hw_access.h"
#include "board/sys_access.h"
#include "video/video_modes.h"

namespace {

vidbuf_ctx buffers[2];

int wr(const vidbuf_ctx* vb, uint32_t offset, uint32_t value)
{
    return hw_access_write_reg(0, vb->base + offset, value);
}

struct reg_value {
    uint32_t offset;
    uint32_t value;
};

int write_all(const vidbuf_ctx* vb, const reg_value* list, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        const int rc = wr(vb, list[i].offset, list[i].value);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Sensor-interface word-width codes; -1 for a width the block cannot take.
int width_code(uint16_t width)
{
    switch (width) {
    case 8: return 0;
    case 10: return 1;
    case 12: return 2;
    case 16: return 3;
    case 3: return 4;
    case 4: return 5;
    case 5: return 6;
    case 6: return 7;
    default: return -1;
    }
}

// Reads the table without a range check, so callers have to validate the mode first.
bool interlaced_out(uint8_t vmode)
{
    return (video_timings_video_out.row[vmode - VMODE_FIRST][0] & 0xFF) == 0;
}

} // namespace

vidbuf_ctx* vidbuf_instance(uint32_t chain)
{
    return chain < 2 ? &buffers[chain] : nullptr;
}

// Fills the record without touching the hardware. It has to come before the other calls: the base
// is part of each register address, and the size sets the active window in vidbuf_set_vmode_fps.
int vidbuf_init(vidbuf_ctx* vb, uint32_t base, uint32_t width, uint32_t height)
{
    if (vb == nullptr)
        return -FW_ENODEV;
    vb->base = base;
    vb->width = width;
    vb->height = height;
    return 0;
}

// The mode, the index and the word width are all checked before the first register write, so a
// rejected combination leaves the running timing alone.
int vidbuf_set_vmode_fps(vidbuf_ctx* vb, uint8_t vmode, uint8_t fps_index)
{
    if (vb == nullptr)
        return -FW_ENODEV;
    if (vmode < VMODE_FIRST || vmode > VMODE_LAST || fps_index >= FPS_INDEX_COUNT)
        return -FW_EOPNOTSUPP;
    const video_timing_sensor_itf& itf = video_timings_sensor_itf[fps_index];
    const int code = width_code(itf.width);
    if (code < 0 || itf.width > itf.bits)
        return -FW_EINVAL;
    // The buffer always runs a progressive frame: interlaced modes take the
    // row of their progressive form.
    uint8_t row_mode = vmode;
    if (vmode == 10)
        row_mode = 9;
    else if (vmode == 11)
        row_mode = 8;
    else if (vmode == 12)
        row_mode = 13;
    const uint16_t* w = video_timings_video_out.row[row_mode - VMODE_FIRST];
    const uint32_t line_end = w[10];
    const uint32_t sample_end = w[12];

    // The bayer pattern register keeps what the flip set.
    const reg_value head[] = {{0x0C8, 0}, {0x0E4, 1}, {0x0C4, 0}, {0x0CC, 0}, {0x0D0, 0}, {0x0D4, 1}, {0x0DC, 0}};
    // Register 0x0C8 is 0 while the timing words change and returns to 1 in the tail list, after
    // they are all written.
    int rc = write_all(vb, head, sizeof head / sizeof head[0]);
    for (uint32_t i = 0; rc == 0 && i < 8; ++i)
        rc = wr(vb, 0x010 + 4 * i, w[1 + i]);
    const reg_value tail[] = {
        {0x040, line_end - vb->height + 1}, {0x044, line_end}, {0x048, sample_end - vb->width},
        {0x04C, sample_end}, {0x060, w[13]}, {0x064, w[14]}, {0x0C8, 1}, {0x004, 0},
        {0x32C, static_cast<uint32_t>(code)},
    };
    if (rc == 0)
        rc = write_all(vb, tail, sizeof tail / sizeof tail[0]);
    if (rc == 0) {
        // A word narrower than its container writes its width less 3, so width 6 gives 3. The
        // subtraction cannot go below 0, because width_code accepts nothing under 3.
        if (itf.width < itf.bits) {
            rc = wr(vb, 0x370, 3);
            if (rc == 0)
                rc = wr(vb, 0x374, itf.width - 3u);
        } else {
            rc = wr(vb, 0x370, 0);
        }
    }
    return rc;
}

int vidbuf_start(vidbuf_ctx* vb)
{
    if (vb == nullptr)
        return -FW_ENODEV;
    // vidbuf_reset leaves 0x308 at 1; it is cleared here last, after the three run registers are
    // set. vidbuf_stop does not touch it.
    const reg_value seq[] = {{0x300, 1}, {0x208, 1}, {0x204, 1}, {0x308, 0}};
    return write_all(vb, seq, 4);
}

int vidbuf_stop(vidbuf_ctx* vb)
{
    if (vb == nullptr)
        return -FW_ENODEV;
    const reg_value seq[] = {{0x300, 0}, {0x208, 0}, {0x204, 0}};
    return write_all(vb, seq, 3);
}

int vidbuf_reset(vidbuf_ctx* vb)
{
    if (vb == nullptr)
        return -FW_ENODEV;
    int rc = wr(vb, 0x008, 0xFFFFFFFFu);
    if (rc != 0)
        return rc;
    // Blocks the caller for 10 ms with all bits of 0x008 set before they are cleared again.
    sys_access_system_delay_ms(10);
    const reg_value seq[] = {{0x008, 0}, {0x308, 1}, {0x334, 0}};
    return write_all(vb, seq, 3);
}

int vidbuf_set_bayer_pattern(vidbuf_ctx* vb, uint8_t pattern)
{
    if (vb == nullptr)
        return -FW_ENODEV;
    return wr(vb, 0x0D8, pattern);
}

int vidbuf_set_genlock_active(vidbuf_ctx* vb, uint8_t active)
{
    if (vb == nullptr)
        return -FW_ENODEV;
    return wr(vb, 0x13C, active);
}

// Calculates only, without register access. The caller's offsets are added to a fixed correction
// for the output and reference types, and the sum becomes a sample count from the frame start. On
// failure *out is not written.
int vidbuf_genlock_offset_value(uint8_t vmode, uint8_t gmode, int16_t vertical, int16_t horizontal, uint32_t* out)
{
    if (vmode < VMODE_FIRST || vmode > VMODE_LAST || out == nullptr)
        return -FW_EOPNOTSUPP;
    const uint32_t i = vmode - VMODE_FIRST;
    const bool ref_interlaced = gmode_is_interlaced(gmode) == 1;
    const bool out_interlaced = interlaced_out(vmode);
    int32_t V = 0, H = 0;
    if (gmode == 0 || gmode == 2) {
        V = genlock_offset_vertical_crosslock_black_burst[i];
        H = genlock_offset_horizontal_crosslock_black_burst[i];
    } else if (ref_interlaced == out_interlaced) {
        V = genlock_offset_vertical;
        H = genlock_offset_horizontal[i];
    } else if (ref_interlaced) {
        // The table names put the output first and the reference second: this is a progressive
        // output on an interlaced reference.
        V = genlock_offset_vertical_crosslock_prog_to_int;
        H = genlock_offset_horizontal_crosslock_prog_to_int[i];
    } else {
        V = genlock_offset_vertical_crosslock_int_to_prog;
        H = genlock_offset_horizontal_crosslock_int_to_prog[i];
    }
    const int32_t v = static_cast<int16_t>(vertical + V);
    const int32_t h = static_cast<int16_t>(horizontal + H);
    const int32_t T = sdi_timings[i].total_samples;
    // Mode 8 with a progressive reference and zero offsets gives 2640 * -5 - 750 = -13950. Adding
    // one frame of 2640 * 1125 samples turns it into 2956050, the same phase counted forward.
    int32_t value = T * v + h;
    while (value < 0)
        value += T * sdi_timings[i].total_lines;
    // Doubled only after the wrap: mode 11 with an interlaced reference outside gmodes 0 and 2 and
    // zero offsets gives 2957455, then 5914910.
    if (out_interlaced)
        value *= 2;
    *out = static_cast<uint32_t>(value);
    return 0;
}

int vidbuf_set_genlock_offsets(vidbuf_ctx* vb, uint8_t vmode, uint8_t gmode, int16_t vertical, int16_t horizontal)
{
    if (vb == nullptr)
        return -FW_ENODEV;
    uint32_t value = 0;
    const int rc = vidbuf_genlock_offset_value(vmode, gmode, vertical, horizontal, &value);
    return rc != 0 ? rc : wr(vb, 0x080, value);
}
