// Weak defaults of the lens set-up until the lens drivers exist: no B4
// device is registered and no motor-drive controller answers.
#include "lens/lens_setup.h"

#include "base/errors.h"

#define LENS_WEAK __attribute__((weak))

LENS_WEAK int lens_driver_setup_device(lens_driver_state*)
{
    return -FW_ENODEV;
}
