// Power-on of every board model at once.
#include "host/board_models.h"

#include "host/host_platform.h"
#include "host/isp_model.h"

// Returns the host models to their reset state by calling each group's own reset, detach or forget
// function in a fixed order. Nothing is attached again here, so callers attach the devices they
// need afterwards.
void gic_models_reset();
void bus_models_reset();
void uart_models_reset();
void fpga_models_reset();
void lens_models_forget();
void isp_block_models_reset();
void clock_models_reset();

void board_models_reset()
{
    sensor_model_detach();
    host_platform_reset();
    lens_models_forget();
    gic_models_reset();
    bus_models_reset();
    uart_models_reset();
    fpga_models_reset();
    clock_models_reset();
    isp_models_reset();
    isp_block_models_reset();
}

