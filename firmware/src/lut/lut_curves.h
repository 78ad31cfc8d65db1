#pragma once
// Sample curves of the look-up tables as the chain settings keep them.

#include <cstdint>

#include "wire/settings.h"

using lut_sample_curve = wire::lut_sample_curve;

// 24 samples of the gamma curve (all parameters in thousandths); -22 for null.
int lut_init_gamma(lut_sample_curve* curve, int threshold, int lin_contrast, int lin_brightness,
                   int contrast, int inv_gamma, int brightness);
// The straight line from 0 to 65535; -22 for null.
int lut_init_linear(lut_sample_curve* curve);
