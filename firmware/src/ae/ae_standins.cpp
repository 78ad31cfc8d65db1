// Weak defaults of the iris support of auto exposure: without a motor-drive
// lens there is no iris table to build and nothing to calibrate.
#include "ae/ae.h"

#define AE_WEAK __attribute__((weak))

AE_WEAK int chain_iris_calibration(aexp_ctx*)
{
    return 0;
}
