// Embedded audio driver: core and channel register sequences, the channels'
// frame-rate codes and the codec's gain and microphone bias.
#include "video/audio.h"

#include "base/errors.h"
#include "board/hw_access.h"
#include "board/xil_hal.h"
#include "maths/maths.h"
#include "video/video_modes.h"

namespace {

audio_ctx audio;

// Indexed by vmode - VMODE_FIRST, so the order has to follow the mode numbers: mode 8 reads entry
// 5, 0x10190.
constexpr uint32_t RATE_CODE[VMODE_COUNT] = {0x10170, 0x10150, 0x10130, 0x10120, 0x10160, 0x10190,
                                             0x101B0, 0x10070, 0x10050, 0x10060, 0x101A0};

int wr(uint32_t address, uint32_t value)
{
    return hw_access_write_reg(0, address, value);
}

int codec(uint8_t reg, uint8_t value)
{
    return xil_i2c_ps_write_reg(0, AUDIO_CODEC_I2C, reg, 1, &value, 1);
}

struct codec_value {
    uint8_t reg;
    uint8_t value;
};

// Stops at the first negative result and leaves the registers written so far changed. A result
// above 0 counts as success and is returned as 0.
int codec_all(const codec_value* list, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        const int rc = codec(list[i].reg, list[i].value);
        if (rc < 0)
            return rc;
    }
    return 0;
}

// Halves away from zero; both callers pass values at or above 0.
uint8_t round_half_up(float v)
{
    return static_cast<uint8_t>(v + 0.5f);
}

} // namespace

audio_ctx* audio_instance()
{
    return &audio;
}

int audio_init(audio_ctx* a, uint32_t core_base, const uint32_t* channel_bases, uint32_t count)
{
    if (a == nullptr)
        return -FW_ENODEV;
    if (count < 1 || count > 3 || channel_bases == nullptr)
        return -FW_EINVAL;
    a->core = core_base;
    // audio_enable walks the channels by this count, so the record is filled before the call
    // below.
    a->count = count;
    for (uint32_t i = 0; i < count; ++i) {
        a->channels[i] = channel_bases[i];
        const int rc = wr(a->channels[i] + 0x04, 1);
        if (rc != 0)
            return rc;
    }
    int rc = audio_enable(a, 0);
    if (rc != 0)
        return rc;
    // The gain registers get the same values as the unity case of audio_set_gain, and register 25
    // the off value of audio_enable_micbias. A repeated init therefore discards an earlier gain
    // and bias setting.
    const codec_value setup[] = {{3, 0x18}, {8, 0xC0}, {9, 0xF0}, {19, 0x04},
                                 {22, 0x04}, {15, 0x00}, {16, 0x00}, {25, 0x00}};
    return codec_all(setup, sizeof setup / sizeof setup[0]);
}

// Both directions first write 1 to core registers 0x04 and 0x08. Switching on clears the two with
// the last table entries, after the other core registers are set, and only then starts the
// channels. A failed write returns at once and leaves the sequence half done.
int audio_enable(audio_ctx* a, uint8_t on)
{
    if (a == nullptr)
        return -FW_ENODEV;
    int rc = wr(a->core + 0x04, 1);
    if (rc == 0)
        rc = wr(a->core + 0x08, 1);
    if (rc != 0)
        return rc;
    if (on) {
        const uint32_t config[][2] = {{0x0C, 0},    {0x18, 0}, {0x10, 0x11}, {0x14, 0xE4}, {0x1C, 1},
                                      {0x20, 0x8D}, {0x24, 2}, {0x28, 0x84}, {0x2C, 2},    {0x30, 0x0B},
                                      {0x34, 0x0B}, {0x44, 0}, {0x04, 0},    {0x08, 0}};
        for (const auto& c : config) {
            rc = wr(a->core + c[0], c[1]);
            if (rc != 0)
                return rc;
        }
        for (uint32_t i = 0; i < a->count; ++i) {
            rc = wr(a->channels[i] + 0x04, 0);
            if (rc == 0)
                rc = wr(a->channels[i] + 0x00, 1);
            if (rc != 0)
                return rc;
        }
        return 0;
    }
    // Off: the channels from the last to the first; the core stays in reset.
    for (uint32_t i = a->count; i-- > 0;) {
        rc = wr(a->channels[i] + 0x04, 2);
        if (rc == 0)
            rc = wr(a->channels[i] + 0x00, 0);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Switches off the audio of all channels, not just the given one, and leaves it off until
// audio_enable(a, 1) is called.
int audio_set_vmode(audio_ctx* a, uint32_t channel, uint8_t vmode)
{
    if (a == nullptr)
        return -FW_ENODEV;
    if (channel >= a->count)
        return -FW_EINVAL;
    audio_enable(a, 0);
    const uint32_t base = a->channels[channel];
    int rc = wr(base + 0x18, 8);
    if (rc != 0)
        return rc;
    if (vmode < VMODE_FIRST || vmode > VMODE_LAST)
        return -FW_EINVAL;
    rc = wr(base + 0x14, RATE_CODE[vmode - VMODE_FIRST]);
    return rc != 0 ? rc : wr(base + 0x20, 3);
}

// Registers 15 and 16 amplify, 19 and 22 attenuate. Each branch also writes the neutral value to
// the pair it does not use, so an earlier setting cannot add to the new one.
int audio_set_gain(audio_ctx*, uint32_t gain)
{
    const float g = static_cast<float>(gain) / 4096.0f;
    if (g > 1000.0f)
        return -FW_EINVAL;
    if (g == 1.0f) {
        const codec_value unity[] = {{19, 0x04}, {22, 0x04}, {15, 0}, {16, 0}};
        return codec_all(unity, 4);
    }
    const float db = 20.0f * fastlog(g);
    if (db > 0.0f) {
        // Half-decibel steps: +6 dB gives 12, and the cap of 127 stands for 63.5 dB.
        const uint8_t n = round_half_up(min_f(2.0f * db, 127.0f));
        const codec_value amp[] = {{19, 0x04}, {22, 0x04}, {15, n}, {16, n}};
        return codec_all(amp, 4);
    }
    const uint8_t n = round_half_up(min_f(db / -1.5f, 8.0f));
    // The step count sits above bit 2, which stays set: -6 dB is 4 steps of 1.5 dB and gives 0x24.
    // Zero steps give 0x04, the neutral value, and the cap of 8 steps gives 0x44.
    const uint8_t level = static_cast<uint8_t>(((n << 3) | 4) & 0xFC);
    const codec_value att[] = {{15, 0}, {16, 0}, {19, level}, {22, level}};
    return codec_all(att, 4);
}

int audio_enable_micbias(audio_ctx*, uint8_t on)
{
    return codec(25, on ? 0x80 : 0x00);
}
