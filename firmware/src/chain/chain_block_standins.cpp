// Weak defaults of the block drivers until each exists: every call succeeds
// and touches no register, and the instances are placeholders the chain records can point at.
#include "chain/chain_blocks.h"

#define BLOCK_WEAK __attribute__((weak))

namespace {
struct placeholder {
    uint32_t words[4];
};
placeholder vidbufs[2];
placeholder vouts[3];
placeholder timecodes[3];
placeholder audio;

template <typename T>
T* as(void* p)
{
    return static_cast<T*>(p);
}
} // namespace

BLOCK_WEAK vidbuf_ctx* vidbuf_instance(uint32_t chain)
{
    return chain < 2 ? as<vidbuf_ctx>(&vidbufs[chain]) : nullptr;
}
BLOCK_WEAK vout_ctx* vout_instance(uint32_t output)
{
    return output < 3 ? as<vout_ctx>(&vouts[output]) : nullptr;
}
BLOCK_WEAK timecode_ctx* timecode_instance(uint32_t output)
{
    return output < 3 ? as<timecode_ctx>(&timecodes[output]) : nullptr;
}
BLOCK_WEAK audio_ctx* audio_instance()
{
    return as<audio_ctx>(&audio);
}

BLOCK_WEAK int vidbuf_init(vidbuf_ctx*, uint32_t, uint32_t, uint32_t) { return 0; }
BLOCK_WEAK int vidbuf_reset(vidbuf_ctx*) { return 0; }
BLOCK_WEAK int vidbuf_set_vmode_fps(vidbuf_ctx*, uint8_t, uint8_t) { return 0; }
BLOCK_WEAK int vidbuf_set_genlock_offsets(vidbuf_ctx*, uint8_t, uint8_t, int16_t, int16_t) { return 0; }
BLOCK_WEAK int vidbuf_set_genlock_active(vidbuf_ctx*, uint8_t) { return 0; }
BLOCK_WEAK int vidbuf_set_bayer(vidbuf_ctx*, uint8_t) { return 0; }
BLOCK_WEAK int vidbuf_start(vidbuf_ctx*) { return 0; }
BLOCK_WEAK int vidbuf_stop(vidbuf_ctx*) { return 0; }

BLOCK_WEAK int vout_init(vout_ctx*, uint32_t) { return 0; }
BLOCK_WEAK int vout_set_clock_stable(vout_ctx*, uint8_t) { return 0; }
BLOCK_WEAK int vout_set_config(vout_ctx*, uint8_t) { return 0; }
BLOCK_WEAK int vout_set_vmode(vout_ctx*, uint8_t) { return 0; }
BLOCK_WEAK int vout_sdi_set_ranges(vout_ctx*, int16_t, int8_t, int8_t) { return 0; }

BLOCK_WEAK int timecode_init(timecode_ctx*, uint32_t) { return 0; }
BLOCK_WEAK void timecode_irq(void*) {}
BLOCK_WEAK int timecode_set_vmode(timecode_ctx*, uint8_t) { return 0; }

BLOCK_WEAK int audio_init(audio_ctx*, uint32_t, const uint32_t*, uint32_t) { return 0; }
BLOCK_WEAK int audio_set_vmode(audio_ctx*, uint32_t, uint8_t) { return 0; }
BLOCK_WEAK int audio_set_gain(audio_ctx*, uint32_t) { return 0; }
BLOCK_WEAK int audio_enable_micbias(audio_ctx*, uint8_t) { return 0; }
BLOCK_WEAK int audio_enable(audio_ctx*, uint8_t) { return 0; }

