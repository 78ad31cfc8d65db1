#include "host/scene_model.h"

#include <cstring>

namespace {

// Samples per zone, evenly from 85 % to 115 % of its level, each worth
// SAMPLE_WEIGHT pixels in the histogram.
constexpr uint32_t SAMPLES = 16;
constexpr uint32_t SAMPLE_WEIGHT = 256;
constexpr uint32_t WHITE_COUNT = 100000;

uint32_t clip(uint64_t v)
{
    return v > SCENE_FULL_SCALE ? SCENE_FULL_SCALE : static_cast<uint32_t>(v);
}

}  // namespace

scene_spec scene_uniform(uint32_t level)
{
    scene_spec s{};
    for (uint32_t& z : s.zone)
        z = level;
    s.colour[0] = s.colour[1] = s.colour[2] = 1000;
    return s;
}

scene_spec scene_scaled(const scene_spec& in, uint32_t num, uint32_t den)
{
    scene_spec s = in;
    for (uint32_t& z : s.zone)
        z = den == 0 ? 0 : static_cast<uint32_t>(uint64_t{z} * num / den);
    return s;
}

bool scene_by_name(const char* name, scene_spec* out)
{
    if (name == nullptr || out == nullptr)
        return false;
    if (strcmp(name, "grey") == 0) {
        *out = scene_uniform(1000);
    } else if (strcmp(name, "dark") == 0) {
        *out = scene_uniform(120);
    } else if (strcmp(name, "bright") == 0) {
        *out = scene_uniform(3600);
    } else if (strcmp(name, "backlit") == 0) {
        // Bright sky over the top row and the sides, a darker subject below.
        *out = scene_uniform(500);
        for (uint32_t z = 0; z < 5; ++z)
            out->zone[z] = 3000;
        out->zone[5] = out->zone[9] = 2000;
    } else if (strcmp(name, "tungsten") == 0) {
        *out = scene_uniform(900);
        out->colour[0] = 1800;
        out->colour[1] = 1000;
        out->colour[2] = 450;
    } else {
        return false;
    }
    return true;
}

void scene_render(const scene_spec& scene, const scene_exposure& e, isp_model_results* out)
{
    memset(out, 0, sizeof *out);
    const uint64_t exposure = uint64_t{e.time} * e.gain / 1000 * e.aperture / 1000;
    uint64_t white = 0;
    for (uint32_t z = 0; z < 25; ++z) {
        const uint64_t level = uint64_t{scene.zone[z]} * exposure / SCENE_REFERENCE_EXPOSURE;
        uint64_t zone_sum = 0;
        for (uint32_t k = 0; k < SAMPLES; ++k) {
            const uint32_t v = clip(level * (850 + 20 * k) / 1000);
            uint32_t bin = v / 256;
            out->hist_bins[bin > 15 ? 15 : bin] += SAMPLE_WEIGHT;
            zone_sum += v;
        }
        const uint32_t mean = static_cast<uint32_t>(zone_sum / SAMPLES);
        out->exposure_means[z] = mean >> 4;
        white += mean;
    }
    white /= 25;
    uint32_t means[3];
    for (int c = 0; c < 3; ++c)
        means[c] = clip(white * scene.colour[c] / 1000 * e.wb[c] / 256) >> 4;
    out->wb_white_count = WHITE_COUNT;
    out->wb_means = means[0] | means[2] << 8 | means[1] << 16;
}
