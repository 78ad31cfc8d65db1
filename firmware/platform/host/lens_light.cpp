// Light through a lens model's iris, in the scene's aperture units
// (x1000): f/5.66 (the marked f/5.6, three whole stops wider than f/16)
// lets 1000 through, f/16 125, f/4 2000. Each lens model turns its own iris
// state into an f-number through its characteristic; this file holds the
// shared part.
#include <cmath>

#include "host/lens_models.h"

uint32_t lens_model_light(double fnumber_x10)
{
    if (!(fnumber_x10 > 0))
        return LENS_MODEL_NO_IRIS_LIGHT;
    const double light = 3200000.0 / (fnumber_x10 * fnumber_x10);
    return light >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(light + 0.5);
}

double lens_model_fnumber(const lens_iris_point* points, size_t count, double x)
{
    if (points == nullptr || count == 0)
        return 0;
    if (count == 1 || x >= points[count - 1].x)
        return points[count - 1].fnumber_x10;
    const auto stops = [](const lens_iris_point& a, const lens_iris_point& b, double at) {
        if (b.x == a.x)
            return b.fnumber_x10;
        const double k = (at - a.x) / (b.x - a.x);
        return std::exp(std::log(a.fnumber_x10) + k * (std::log(b.fnumber_x10) - std::log(a.fnumber_x10)));
    };
    // Short of the narrowest entry the iris keeps closing at the rate of
    // the first step.
    if (x <= points[0].x)
        return stops(points[0], points[1], x);
    for (size_t i = 0; i + 1 < count; ++i)
        if (x <= points[i + 1].x)
            return stops(points[i], points[i + 1], x);
    return points[count - 1].fnumber_x10;
}
