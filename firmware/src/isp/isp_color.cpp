/*
 * Holds two RGB-to-YCbCr matrices, scaled by 4096, and copies the chosen one out; an unknown
 * colour space leaves the buffer untouched.
 */
#include "isp/isp.h"

#include "base/errors.h"

// The Y row sums to unity, 871 + 2929 + 296 = 4096.
const int16_t color_conv_rec709[9] = {871, 2929, 296, -468, -1578, 2048, 2048, -1859, -187};
const int16_t color_conv_rec2020[9] = {1076, 2777, 243, -571, -1475, 2048, 2048, -1882, -164};

int isp_get_color_conv_matrix_for_color_space(uint32_t color_space, int16_t* out)
{
    if (out == nullptr)
        return -FW_EINVAL;
    const int16_t* m = color_space == ISP_COLOR_SPACE_BT709    ? color_conv_rec709
                       : color_space == ISP_COLOR_SPACE_BT2020 ? color_conv_rec2020
                                                               : nullptr;
    if (m == nullptr)
        return -FW_EINVAL;
    for (int i = 0; i < 9; ++i)
        out[i] = m[i];
    return 0;
}
