#pragma once
// A scene in front of the camera for the ISP model's measurements: 25 zone
// brightnesses (12-bit codes at the reference exposure) with a fixed spread
// inside each zone, and the raw sensor colour of the illuminant. Rendering
// it with the exposure and white-balance gains the hardware holds gives the
// histogram, zone means and white-balance means of one frame; clipping at
// the 12-bit full scale. Deterministic.

#include <cstdint>
#include <cstdio>

#include "host/isp_model.h"

// E units: time (us) x gain (x1000) x aperture (x1000) / 10^6.
constexpr uint32_t SCENE_REFERENCE_EXPOSURE = 10000;
constexpr uint32_t SCENE_FULL_SCALE = 4095;

struct scene_spec {
    uint32_t zone[25];      // row by row
    uint32_t colour[3];     // red, green, blue response to the scene's white, x1000
};

struct scene_exposure {
    uint32_t gain = 1000;        // x1000
    uint32_t time = 10000;       // us
    uint32_t aperture = 1000;    // x1000
    uint16_t wb[3] = {256, 256, 256};
    // The ISP's colour correction after the gains: Q12 matrix, row-major,
    // and offsets in 12-bit codes.
    int32_t ccm[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    int32_t offset[3] = {0, 0, 0};
};

// grey, dark, bright, backlit, tungsten, black; false for another name.
bool scene_by_name(const char* name, scene_spec* out);
// Every zone at one level, neutral colour.
scene_spec scene_uniform(uint32_t level);
scene_spec scene_scaled(const scene_spec& s, uint32_t num, uint32_t den);
void scene_render(const scene_spec& scene, const scene_exposure& e, isp_model_results* out);

// ---- closed loop on the board models ----
// What the hardware holds now: the sensor's gain code (0.1 dB steps), the
// integration time from the sensor interface's vertical start, frame
// length and depth over the frame time of the timing it holds (frame_us
// when it matches no frame rate), the white-balance gains of
// the chain (chain 0 in the sensor interface, chain 1 in its ISP), the
// colour-correction matrix and offsets of the chain's ISP (identity while
// the matrix reads all zero), and the aperture from the source (1000
// without one).
scene_exposure scene_hardware_exposure(uint32_t isp, uint32_t frame_us);

// Makes the frame clock render chain 0's scene (chain 1 sees a neutral one
// unless set) with what the hardware held `delay` frames before, and run at
// the frame rate of the sensor interface's timing (frame_us while it holds
// none). log, when
// not null, gets one line per frame in which gain, time, aperture or the
// white-balance gains changed.
void scene_model_attach(const scene_spec& chain0, uint32_t delay, uint32_t frame_us, FILE* log);
void scene_model_set(uint32_t isp, const scene_spec& scene);
void scene_model_set_aperture_source(uint32_t (*fn)(void* ctx), void* ctx);
void scene_model_detach();
