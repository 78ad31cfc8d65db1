// Timecode driver: BCD counting with drop-frame and frame-pair rules, the
// frame interrupts of the live and playback blocks, and the live monitor,
// which has no interrupt of its own and follows the live block.
#include "video/timecode.h"

#include "base/errors.h"
#include "board/hw_access.h"
#include "video/video_modes.h"

namespace {

timecode_ctx records[2];
timecode_ctx _live_mon_ctx;

int wr(const timecode_ctx* tc, uint32_t offset, uint32_t value)
{
    return hw_access_write_reg(0, tc->base + offset, value);
}

// 0x09 becomes 0x10 and 0x59 becomes 0x60. Nothing wraps here: timecode_inc compares the result
// with the BCD limit and clears the field.
uint8_t bcd_inc(uint8_t b)
{
    const uint8_t units = static_cast<uint8_t>((b & 0x0F) + 1);
    return units > 9 ? static_cast<uint8_t>(((b >> 4) + 1) << 4) : static_cast<uint8_t>((b & 0xF0) | units);
}

uint8_t to_bcd(uint8_t v)
{
    return static_cast<uint8_t>((v / 10) << 4 | (v % 10));
}

uint8_t from_bcd(uint8_t b)
{
    return static_cast<uint8_t>((b >> 4) * 10 + (b & 0x0F));
}

// Toggle and field mark after an advance.
void field_mark(timecode_ctx* tc)
{
    // Runs after timecode_inc, which still needs the toggle of the previous interrupt. The mark is
    // bit 15 at rate 60 and bit 31 at the other paired rates. Both lie above the highest BCD
    // values of seconds (0x59) and hours (0x23), so they can share the word with the time.
    if (tc->interlaced || tc->rate > 30) {
        tc->toggle = static_cast<uint8_t>(1 - tc->toggle);
        const uint32_t bit = tc->rate == 60 ? 1u << 15 : 1u << 31;
        tc->flags = tc->toggle ? (tc->flags | bit) : (tc->flags & ~bit);
    } else {
        tc->toggle = 0;
    }
}

} // namespace

timecode_ctx* timecode_instance(uint32_t output)
{
    return output < 2 ? &records[output] : output == 2 ? &_live_mon_ctx : nullptr;
}

timecode_ctx* timecode_get_live_mon_ctx()
{
    return &_live_mon_ctx;
}

// The fields are BCD already and only need shifting: 01:02:03 frame 04 gives 0x01020304.
uint32_t timecode_word(const timecode_ctx* tc)
{
    return static_cast<uint32_t>(tc->frames) | static_cast<uint32_t>(tc->seconds) << 8 |
           static_cast<uint32_t>(tc->minutes) << 16 | static_cast<uint32_t>(tc->hours) << 24;
}

// The base is stored first because each register write adds it. The count starts at 00:00:00 in
// mode 8, and hold is released only when all the writes succeed.
int timecode_init(timecode_ctx* tc, uint32_t base)
{
    if (tc == nullptr)
        return -FW_ENODEV;
    tc->base = base;
    int rc = wr(tc, TIMECODE_CONST, 0x02380006u);
    if (rc == 0)
        rc = timecode_set_time(tc, 0, 0, 0);
    if (rc == 0)
        rc = timecode_set_vmode(tc, 8);
    if (rc == 0)
        tc->hold = 0;
    return rc;
}

// The block is stopped while the digits change and started again afterwards. If the stop fails,
// the record keeps its old time. The toggle and the field mark are left as they are.
int timecode_set_time(timecode_ctx* tc, uint8_t hours, uint8_t minutes, uint8_t seconds)
{
    if (tc == nullptr)
        return -FW_ENODEV;
    // Hours past the day would put an impossible time on every output.
    if (hours > 23 || minutes > 59 || seconds > 59)
        return -FW_EINVAL;
    int rc = wr(tc, TIMECODE_RUN, 0);
    if (rc != 0)
        return rc;
    tc->frames = 0;
    tc->hours = to_bcd(hours);
    tc->minutes = to_bcd(minutes);
    tc->seconds = to_bcd(seconds);
    return wr(tc, TIMECODE_RUN, 1);
}

int timecode_get_time(timecode_ctx* tc, uint8_t* hours, uint8_t* minutes, uint8_t* seconds)
{
    if (tc == nullptr)
        return -FW_ENODEV;
    if (hours == nullptr || minutes == nullptr || seconds == nullptr)
        return -FW_EINVAL;
    *hours = from_bcd(tc->hours);
    *minutes = from_bcd(tc->minutes);
    *seconds = from_bcd(tc->seconds);
    return 0;
}

// Replaces the counting rules but keeps the time reached so far. The toggle restarts at 0, so the
// next interrupt advances the time.
int timecode_set_vmode(timecode_ctx* tc, uint8_t vmode)
{
    if (tc == nullptr)
        return -FW_ENODEV;
    uint16_t rate = 0;
    if (vmode < VMODE_FIRST || vmode > VMODE_LAST || get_framerate_from_vmode(vmode, &rate) != 0)
        return -FW_EINVAL;
    const uint16_t flags = video_timings_video_out.row[vmode - VMODE_FIRST][0];
    tc->flags = 0;
    tc->interlaced = (flags & 0xFF) ? 0 : 1;
    tc->drop_frame = (flags >> 8) ? 1 : 0;
    tc->rate = rate;
    tc->toggle = 0;
    const uint32_t il = tc->interlaced;
    // Mode 12, interlaced at rate 60, gives 0x6000F; mode 8, progressive at rate 50, gives
    // 0x60001.
    int rc = wr(tc, TIMECODE_MODE, 0x60001u | il << 1 | il << 2 | (rate % 30 == 0 ? 8u : 0u));
    if (rc == 0)
        rc = wr(tc, TIMECODE_ACK, 1);
    if (rc == 0)
        rc = wr(tc, TIMECODE_RUN, 1);
    return rc;
}

int timecode_set_hold(timecode_ctx* tc, uint8_t hold)
{
    if (tc == nullptr)
        return -FW_ENODEV;
    tc->hold = hold ? 1 : 0;
    return 0;
}

int timecode_get_hold(timecode_ctx* tc)
{
    return tc == nullptr ? 0 : tc->hold;
}

int timecode_inc(timecode_ctx* tc)
{
    if (tc == nullptr)
        return -FW_ENODEV;
    // Above 30 frames per second the time advances once per pair.
    if (tc->rate > 30 && tc->toggle == 1)
        return 0;
    tc->frames = bcd_inc(tc->frames);
    // The limits are BCD like the count. Rate 50 counts pairs, so its frames run from 0x00 to 0x24
    // and restart on reaching 0x25.
    const uint8_t rollover = tc->rate == 24 || tc->rate == 48 ? 0x24 : tc->rate == 25 || tc->rate == 50 ? 0x25 : 0x30;
    if (tc->frames < rollover)
        return 0;
    tc->frames = 0;
    tc->seconds = bcd_inc(tc->seconds);
    if (tc->seconds < 0x60)
        return 0;
    tc->seconds = 0;
    // With drop frame at rate 30, 00:00:59:29 is followed by 00:01:00:02, but 00:09:59:29 by
    // 00:10:00:00. The full hour needs no case of its own, since 0x60 also ends in 0.
    tc->minutes = bcd_inc(tc->minutes);
    // Drop frame: frames 00 and 01 are skipped at every minute but the tenth.
    if (tc->drop_frame && (tc->minutes & 0x0F) != 0)
        tc->frames = 2;
    if (tc->minutes < 0x60)
        return 0;
    tc->minutes = 0;
    tc->hours = bcd_inc(tc->hours);
    if (tc->hours >= 0x24)
        tc->hours = 0;
    return 0;
}

void timecode_irq(void* arg)
{
    timecode_ctx* tc = static_cast<timecode_ctx*>(arg);
    timecode_ctx* mon = &_live_mon_ctx;
    if (tc != nullptr && tc->base != 0) {
        uint32_t status = 0;
        if (hw_access_read_reg(0, tc->base + TIMECODE_STATUS, &status) == 0 && status != 0) {
            // The monitor advances with the live block but from its own record, so the two agree
            // only if both were given the same time and mode.
            const bool with_mon = tc->base == TIMECODE_LIVE_BASE && mon->base != 0;
            timecode_inc(tc);
            field_mark(tc);
            if (with_mon) {
                timecode_inc(mon);
                field_mark(mon);
            }
            // Hold stops the output, not the count: after release the next word jumps to the time
            // reached meanwhile. The live record's hold also covers the monitor's word.
            if (!tc->hold) {
                wr(tc, TIMECODE_WORD, timecode_word(tc) | tc->flags);
                if (with_mon)
                    wr(mon, TIMECODE_WORD, timecode_word(mon) | mon->flags);
            }
            wr(tc, TIMECODE_ACK, 1);
        }
    }
    // The live monitor raises no line of its own; an early interrupt comes
    // before its record has a base and must not touch address 0x0C.
    if (mon->base != 0) {
        uint32_t status = 0;
        if (hw_access_read_reg(0, mon->base + TIMECODE_STATUS, &status) == 0 && status != 0)
            wr(mon, TIMECODE_ACK, 1);
    }
}
