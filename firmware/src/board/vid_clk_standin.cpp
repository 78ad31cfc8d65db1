// Weak video-clock device until the clock and genlock chips have their
// driver: with no reference input it reports what the chips would say
// without one, so that reconfigurations run to the end.
#include "base/errors.h"
#include "board/board_records.h"
#include "board/board_standins.h"
#include "board/sys_access.h"
#include "device/device.h"

namespace {

constexpr int NO_REFERENCE_SIGNAL = 2;
constexpr uint8_t NO_REFERENCE = 0xFF;

int vid_clk_ioctl(device*, uint32_t code, void* arg, uint32_t length)
{
    switch (code) {
    case DEV_IOCTL_OPEN:
    case DEV_IOCTL_CLOSE:
        return 0;
    case VID_CLK_IOCTL_SET: {
        if (arg == nullptr || length != sizeof(vid_clk_request))
            return -FW_EINVAL;
        const vid_clk_request* req = static_cast<const vid_clk_request*>(arg);
        return req->genlock_mode == 1 ? NO_REFERENCE_SIGNAL : 0;
    }
    case VID_CLK_IOCTL_DETECTED_GMODE:
        if (arg == nullptr || length != 1)
            return -FW_EINVAL;
        *static_cast<uint8_t*>(arg) = NO_REFERENCE;
        return NO_REFERENCE_SIGNAL;
    case VID_CLK_IOCTL_TERMINATION:
        return 0;
    default:
        return -FW_EINVAL;
    }
}

device vid_clk_standin = {0, 0, nullptr, nullptr, vid_clk_ioctl, nullptr, nullptr, nullptr};

} // namespace

__attribute__((weak)) int init_vid_clk_device()
{
    return sys_access_register_device(SYS_DEV_VID_CLK, &vid_clk_standin);
}
