#pragma once
// A scene in front of the camera for the ISP model's measurements: 25 zone
// brightnesses (12-bit codes at the reference exposure) with a fixed spread
// inside each zone, and the raw sensor colour of the illuminant. Rendering
// it with the exposure and white-balance gains the hardware holds gives the
// histogram, zone means and white-balance means of one frame; clipping at
// the 12-bit full scale. Deterministic.

#include <cstdint>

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
};

// grey, dark, bright, backlit, tungsten; false for another name.
bool scene_by_name(const char* name, scene_spec* out);
// Every zone at one level, neutral colour.
scene_spec scene_uniform(uint32_t level);
scene_spec scene_scaled(const scene_spec& s, uint32_t num, uint32_t den);
void scene_render(const scene_spec& scene, const scene_exposure& e, isp_model_results* out);
