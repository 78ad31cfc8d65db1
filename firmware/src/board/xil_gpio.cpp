// AXI GPIO wrapper: channel 1 of block 0 carries the RS485 control pins.
#include "board/xil_hal.h"

#include "base/errors.h"
#include "board_hal.h"

namespace {
constexpr uint32_t GPIO_BLOCKS = 1;
constexpr uint32_t GPIO_PINS = 32;
}

int xil_axi_gpio_init(uint32_t block)
{
    if (block >= GPIO_BLOCKS)
        return -FW_ENODEV;
    if (hal_gpio_ready(block))
        return 0;
    if (hal_gpio_init(block) != HAL_OK)
        return -FW_ENODEV;
    hal_gpio_set_direction(block, 0xFFFFFFFFu);
    return 0;
}

int xil_axi_gpio_set_pin_direction(uint32_t block, uint32_t pin, uint32_t direction)
{
    if (block >= GPIO_BLOCKS || !hal_gpio_ready(block))
        return -FW_ENODEV;
    if (pin >= GPIO_PINS)
        return -FW_EINVAL;
    uint32_t was_on = plat_irq_save();
    uint32_t dir = hal_gpio_get_direction(block);
    dir = (dir & ~(1u << pin)) | ((direction & 1u) << pin);
    hal_gpio_set_direction(block, dir);
    plat_irq_restore(was_on);
    return 0;
}

int xil_axi_gpio_get_pin(uint32_t block, uint32_t pin, uint8_t* out)
{
    int rc = xil_axi_gpio_init(block);
    if (rc != 0)
        return rc;
    if (pin >= GPIO_PINS || out == nullptr)
        return -FW_EINVAL;
    *out = static_cast<uint8_t>((hal_gpio_read(block) >> pin) & 1u);
    return 0;
}

int xil_axi_gpio_set_pin(uint32_t block, uint32_t pin, uint32_t value)
{
    int rc = xil_axi_gpio_init(block);
    if (rc != 0)
        return rc;
    if (pin >= GPIO_PINS)
        return -FW_EINVAL;
    // The UART interrupt releases the RS485 driver enable on the same word:
    // a read-modify-write it could split would lose one of the two changes.
    uint32_t was_on = plat_irq_save();
    uint32_t data = hal_gpio_read(block);
    data = (data & ~(1u << pin)) | ((value ? 1u : 0u) << pin);
    hal_gpio_write(block, data);
    plat_irq_restore(was_on);
    return 0;
}
