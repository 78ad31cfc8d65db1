#pragma once
// The IMX421 image sensor: programmed over SPI bus 1 (bytes sent least
// significant bit first), read out through the FPGA's sensor interface.
// Gain, exposure and flip changes from auto exposure wait for the sensor's
// communication period, which raises GIC line 128.

#include <cstdint>

struct device;
struct isi_itf_device;

struct imx_setup_state {
    uint8_t fps_index;
    uint32_t gain;                          // x1000
    uint32_t exposure;                      // us
    uint8_t comm_irq_enabled;
    volatile uint32_t pending_gain_exposure;
    uint32_t pending_gain;
    uint32_t pending_exposure;
    volatile uint32_t pending_flip_count;
    uint8_t pending_flip;
};

struct imx_row {
    uint8_t chip;
    uint8_t reg;
    uint8_t value;
};

constexpr uint32_t IMX_SPI_BUS = 1;
constexpr uint32_t IMX_STATIC_ROWS = 131;
constexpr uint32_t IMX_10BIT_ROWS = 9;
constexpr uint32_t IMX_12BIT_ROWS = 10;
constexpr uint32_t IMX_GAIN_MIN = 1000;
constexpr uint32_t IMX_GAIN_MID = 16000;
constexpr uint32_t IMX_GAIN_MAX = 160000;
constexpr uint32_t IMX_EXPOSURE_MIN = 5;
constexpr uint32_t IMX_MIN_ISO = 80;
constexpr uint32_t IMX_MAX_WRITE = 32;

// Sensor interface block and its registers.
constexpr uint32_t SENSOR_ITF_BASE = 0x80500000u;
constexpr uint32_t SITF_VSTART = 0x020;
constexpr uint32_t SITF_READOUT = 0x080;
constexpr uint32_t SITF_POWER_A = 0x100;
constexpr uint32_t SITF_POWER_B = 0x104;
constexpr uint32_t SITF_PRE_POWER = 0x108;
constexpr uint32_t SITF_COMM_IRQ = 0x114;

extern const imx_row imx_config_static[IMX_STATIC_ROWS];
extern const imx_row imx_config_10bit[IMX_10BIT_ROWS];
extern const imx_row imx_config_12bit[IMX_12BIT_ROWS];

extern imx_setup_state imx_setup;
extern device imx_device;
extern isi_itf_device isi_device;

// Registers the sensor with the facade and its communication-period interrupt.
int imx_setup_device();
void imx_comm_period_irq(void* ctx);
// Vertical start line of an exposure; -22 for an exposure outside 5..max.
int exposure2verstart(uint8_t fps_index, uint32_t exposure, uint32_t* vstart);
// The gain register value (0.1 dB steps, 0..480) of a gain x1000.
uint32_t imx_gain_code(uint32_t gain);
// Bit order on the wire.
uint8_t imx_bit_reverse(uint8_t b);
// Back to the power-on state (tests).
void imx_reset_state();
