#pragma once
// The sensor facade: the rest of the firmware reaches the one registered
// sensor through these calls. The sensor id must be 0.

#include <cstdint>

struct color_profile;

int isi_access_get_exposure_range(uint32_t id, uint32_t* min, uint32_t* max);
int isi_access_get_min_iso(uint32_t id, uint32_t* iso);
int isi_access_get_num_calibration_profiles(uint32_t id);
int isi_access_get_num_profiles(uint32_t id);
int isi_access_get_default_profile_id(uint32_t id);
int isi_access_get_profile(uint32_t id, int index, const color_profile** out);
