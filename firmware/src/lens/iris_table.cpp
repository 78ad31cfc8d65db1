// Linear interpolation in the lens's iris table.
#include "lens/iris_table.h"

#include "base/core_arith.h"
#include "board/board_standins.h"

namespace {

// Converts between iris positions and f-numbers by finding the table step that holds the input and
// interpolating inside it. Both directions run the same search over two parallel falling columns
// with the roles swapped, and the one-argument forms apply them to the shared lens record. Inputs
// beyond the used entries, first to last, get the value of the nearest end.
constexpr uint32_t ENTRIES = 9;

// Interpolates y at x between (x0, y0) and (x1, y1), truncated; a flat
// step in x gives y1.
int32_t lerp(int32_t x, int32_t x1, int32_t y1, int32_t x0, int32_t y0)
{
    if (x0 == x1)
        return y1;
    // For example, position 75 between (100, 160) and (50, 80) gives 80 + 80 / 50 * 25 = 120.
    float v = static_cast<float>(y1) +
              static_cast<float>(y0 - y1) / static_cast<float>(x0 - x1) * static_cast<float>(x - x1);
    return trunc_sat_i32(v);
}

} // namespace

uint32_t position_to_fstop(const lens_driver_state* s, uint32_t position)
{
    const uint16_t* F = s->iris_fnumbers;
    const uint16_t* P = s->iris_positions;
    // Clamping the two indexes to 8 keeps a bad record from reading past the tables.
    uint32_t first = s->iris_table_first < ENTRIES ? s->iris_table_first : ENTRIES - 1;
    uint32_t last = s->iris_table_last < ENTRIES ? s->iris_table_last : ENTRIES - 1;
    if (position >= P[0])
        return F[first];
    uint32_t k = 1;
    while (k < ENTRIES && P[k] > position)
        ++k;
    if (k <= first)
        return F[first];
    // A search that runs off the end leaves k at 9, which is above last, so P[k] is not read.
    if (k > last)
        return F[last];
    int32_t v = lerp(static_cast<int32_t>(position), P[k], F[k], P[k - 1], F[k - 1]);
    return v < 0 ? 0 : static_cast<uint32_t>(v);
}

uint32_t fstop_to_position(const lens_driver_state* s, uint32_t aperture)
{
    const uint16_t* F = s->iris_fnumbers;
    const uint16_t* P = s->iris_positions;
    uint32_t first = s->iris_table_first < ENTRIES ? s->iris_table_first : ENTRIES - 1;
    uint32_t last = s->iris_table_last < ENTRIES ? s->iris_table_last : ENTRIES - 1;
    if (aperture >= F[0])
        return P[first];
    uint32_t k = 1;
    while (k < ENTRIES && F[k] > aperture)
        ++k;
    if (k <= first)
        return P[first];
    if (k > last)
        return P[last];
    int32_t v = lerp(static_cast<int32_t>(aperture), F[k], P[k], F[k - 1], P[k - 1]);
    if (v < 0)
        v = 0;
    if (v > 100)
        v = 100;
    return static_cast<uint32_t>(v);
}

uint32_t position_to_fstop(uint32_t position)
{
    return position_to_fstop(&g_lens_driver_state, position);
}

uint32_t fstop_to_position(uint32_t aperture)
{
    return fstop_to_position(&g_lens_driver_state, aperture);
}
