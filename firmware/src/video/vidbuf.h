#pragma once
// Video buffer blocks of the two chains: the timing generator that runs in
// step with the SDI output, its genlock phase, the sensor-interface word
// layout and the run and reset controls. The DMA side belongs to Linux.

#include <cstdint>

struct vidbuf_ctx {
    uint32_t base;
    uint32_t width;
    uint32_t height;
};

vidbuf_ctx* vidbuf_instance(uint32_t chain);

int vidbuf_init(vidbuf_ctx* vb, uint32_t base, uint32_t width, uint32_t height);
int vidbuf_set_vmode_fps(vidbuf_ctx* vb, uint8_t vmode, uint8_t fps_index);
int vidbuf_start(vidbuf_ctx* vb);
int vidbuf_stop(vidbuf_ctx* vb);
int vidbuf_reset(vidbuf_ctx* vb);
int vidbuf_set_bayer_pattern(vidbuf_ctx* vb, uint8_t pattern);
int vidbuf_set_genlock_active(vidbuf_ctx* vb, uint8_t active);
int vidbuf_set_genlock_offsets(vidbuf_ctx* vb, uint8_t vmode, uint8_t gmode, int16_t vertical, int16_t horizontal);
// The phase value the offsets give (also what vidbuf_set_genlock_offsets writes).
int vidbuf_genlock_offset_value(uint8_t vmode, uint8_t gmode, int16_t vertical, int16_t horizontal, uint32_t* out);
