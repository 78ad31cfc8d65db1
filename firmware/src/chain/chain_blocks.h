#pragma once
// The block-driver calls the processing chains make: ISP, look-up table,
// multi-colour correction, video buffer, SDI outputs, timecode, audio, and
// the measurement set-up of white balance, exposure and defect pixels. Each
// driver module defines them; until it exists chain_block_standins.cpp
// answers for it.

#include <cstdint>

#include "isp/isp.h"
#include "chain/dpcc_tables.h"
#include "isp/isp_meas.h"
#include "isp/mcc.h"
#include "lut/lut.h"
#include "wire/settings.h"

struct lut_ctx;
struct mcc_ctx;
struct vidbuf_ctx;
struct vout_ctx;
struct timecode_ctx;
struct audio_ctx;
struct aexp_ctx;
struct chain_ctx;

// Instances of the drivers that keep one per chain or output.
vidbuf_ctx* vidbuf_instance(uint32_t chain);
vout_ctx* vout_instance(uint32_t output);          // 0, 1 the chains, 2 live monitor
timecode_ctx* timecode_instance(uint32_t output);  // 0, 1 the chains, 2 live monitor
audio_ctx* audio_instance();

// ---- ISP measurements and local corrections: isp/isp_meas.h; multi-colour
// correction: isp/mcc.h; look-up table: lut/lut.h; defect-pixel tables:
// chain/dpcc_tables.h ----


// ---- video buffer ----
int vidbuf_init(vidbuf_ctx* vb, uint32_t base, uint32_t width, uint32_t height);
int vidbuf_reset(vidbuf_ctx* vb);
int vidbuf_set_vmode_fps(vidbuf_ctx* vb, uint8_t vmode, uint8_t fps_index);
int vidbuf_set_genlock_offsets(vidbuf_ctx* vb, uint8_t vmode, uint8_t gmode, int16_t v, int16_t h);
int vidbuf_set_genlock_active(vidbuf_ctx* vb, uint8_t on);
int vidbuf_set_bayer_pattern(vidbuf_ctx* vb, uint8_t bayer);
int vidbuf_start(vidbuf_ctx* vb);
int vidbuf_stop(vidbuf_ctx* vb);

// ---- SDI outputs ----
int vout_init(vout_ctx* out, uint32_t base);
int vout_set_input_clock_stable(vout_ctx* out, uint8_t stable);
int vout_set_config(vout_ctx* out, uint8_t vmode);
int vout_set_vmode(vout_ctx* out, uint8_t vmode);
int vout_sdi_set_ranges(vout_ctx* out, int16_t range, int8_t white, int8_t black);

// ---- timecode ----
int timecode_init(timecode_ctx* tc, uint32_t base);
void timecode_irq(void* tc);
int timecode_set_vmode(timecode_ctx* tc, uint8_t vmode);

// ---- embedded audio ----
int audio_init(audio_ctx* a, uint32_t base, const uint32_t* channel_bases, uint32_t channels);
int audio_set_vmode(audio_ctx* a, uint32_t channel, uint8_t vmode);
int audio_set_gain(audio_ctx* a, uint32_t gain);
int audio_enable_micbias(audio_ctx* a, uint8_t on);
int audio_enable(audio_ctx* a, uint8_t on);

// ---- measurements and their interrupt callbacks ----
int chain_wb_measurement(chain_ctx* chain, uint32_t mode, uint32_t width, uint32_t height);
int chain_exposure_measurement(aexp_ctx* ae, uint32_t mode, uint32_t width, uint32_t height);
int chain_hist_measurement(aexp_ctx* ae, uint32_t mode, uint32_t width, uint32_t height);
// ISP interrupt callbacks (records: isp_wb_result, isp_hist_result,
// isp_exposure_result).
int chain_awb_done_cb(void* chain, const void* record, uint32_t status);
int chain_histogram_done_cb(void* ae, const void* record, uint32_t status);
int chain_exposure_done_cb(void* ae, const void* record, uint32_t status);
