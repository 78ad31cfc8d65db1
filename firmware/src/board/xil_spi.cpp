// SPI wrapper (polled, the sensor's bus).
#include "base/errors.h"
#include "board/bus_lock.h"
#include "board/xil_hal.h"
#include "board_hal.h"

namespace {
struct spi_bus {
    volatile uint32_t busy;
};
spi_bus spi_buses[XIL_SPI_BUSES];
}

// Picks the fastest clock that does not exceed the request. k = 1 leaves the base undivided and k
// = 7 divides it by 64. A request for a third of the base fails at k = 2 (a half) and settles on k
// = 3 (a quarter). Zero means even a 64th is too fast.
uint8_t xil_spi_prescaler_for(uint32_t clock_hz)
{
    for (uint8_t k = 1; k <= 7; ++k) {
        if ((HAL_SPI_BASE_HZ >> (k - 1)) <= clock_hz)
            return k;
    }
    return 0;
}

int xil_spi_init(uint32_t bus, uint32_t clock_hz)
{
    if (bus >= XIL_SPI_BUSES)
        return -FW_ENODEV;
    if (hal_spi_ready(bus))
        return 0;
    // The divider is chosen before the controller is touched, so an unusable clock leaves it
    // uninitialised.
    uint8_t k = xil_spi_prescaler_for(clock_hz);
    if (k == 0)
        return -FW_EINVAL;
    if (hal_spi_init(bus) != HAL_OK)
        return -FW_ENODEV;
    if (hal_spi_self_test(bus) != HAL_OK
        || hal_spi_set_options(bus, HAL_SPI_OPT_MASTER | HAL_SPI_OPT_FORCE_SS | HAL_SPI_OPT_MANUAL_START) != HAL_OK
        || hal_spi_set_prescaler(bus, k) != HAL_OK)
        return -FW_EIO;
    spi_buses[bus].busy = 0;
    return 0;
}

// Sends and receives len bytes under the bus flag. recv goes to the HAL unchecked, while a null
// send is refused unless len is 0.
int xil_spi_transfer_buffer(uint32_t bus, const uint8_t* send, uint8_t* recv, uint32_t len)
{
    if (bus >= XIL_SPI_BUSES || !hal_spi_ready(bus))
        return -FW_ENODEV;
    spi_bus& b = spi_buses[bus];
    if (!bus_try_take(&b.busy))
        return -FW_EBUSY;
    int rc = 0;
    if (send == nullptr && len > 0)
        rc = -FW_EINVAL;
    else if (hal_spi_transfer(bus, send, recv, len) != HAL_OK)
        rc = -FW_EIO;
    bus_release(&b.busy);
    return rc;
}

void xil_spi_reset()
{
    for (spi_bus& b : spi_buses)
        b.busy = 0;
}

// The definition is in xil_i2c.cpp; the signature here must match it.
void xil_i2c_reset();

void xil_buses_reset()
{
    xil_i2c_reset();
    xil_spi_reset();
}

uint32_t xil_spi_check_is_used(uint32_t bus)
{
    return bus < XIL_SPI_BUSES ? spi_buses[bus].busy : 0;
}
