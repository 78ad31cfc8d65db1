#pragma once
// Embedded audio: the FPGA audio core, one channel block per SDI output and
// the codec on PS I2C bus 0 (0x18) that digitises the microphone input.

#include <cstdint>

struct audio_ctx {
    uint32_t core;
    uint32_t channels[3];
    uint32_t count;
};

constexpr uint8_t AUDIO_CODEC_I2C = 0x18;

audio_ctx* audio_instance();

int audio_init(audio_ctx* a, uint32_t core_base, const uint32_t* channel_bases, uint32_t count);
int audio_enable(audio_ctx* a, uint8_t on);
int audio_set_vmode(audio_ctx* a, uint32_t channel, uint8_t vmode);
// Codec input gain, 4.12 fixed point (4096 = 0 dB); the codec is the board's
// only one, the record is not needed.
int audio_set_gain(audio_ctx* a, uint32_t gain);
int audio_enable_micbias(audio_ctx* a, uint8_t on);
