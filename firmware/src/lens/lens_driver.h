#pragma once
// The motor-drive lens controller on PL I2C bus 0 at 0x22: up to four motors
// (focus, zoom, iris, filter), homed and moved in 0..100 (0..1000) units,
// each scaled into the raw range the controller reports for its motor.

#include <cstdint>

#include "board/board_records.h"

struct device;

constexpr uint32_t LENS_I2C_BUS = 0;
constexpr uint8_t LENS_I2C_ADDRESS = 0x22;
constexpr uint32_t LENS_MOTORS = 4;

// Controller registers.
constexpr uint16_t LD_REG_VERSION = 0x0004;
constexpr uint16_t LD_REG_CHIP_ID = 0x000A;
constexpr uint16_t LD_REG_FEATURES = 0x000E;
constexpr uint16_t LD_REG_MOVING = 0x0506;
constexpr uint16_t LD_REG_HOMING = 0x0600;
constexpr uint16_t LD_REG_STOP = 0x0602;
constexpr uint16_t LD_REG_POSITION = 0x0610;
constexpr uint16_t LD_REG_SPEED = 0x0640;
constexpr uint16_t LD_REG_STEP_MODE = 0x0660;
constexpr uint16_t LD_REG_TORQUE = 0x0690;
constexpr uint16_t LD_REG_MOTOR_FEATURES = 0x0700;
constexpr uint16_t LD_REG_AXIS_MAP = 0x0708;
constexpr uint16_t LD_REG_INVERT = 0x070C;
constexpr uint16_t LD_REG_AUTO_TORQUE = 0x070E;
constexpr uint16_t LD_REG_IRIS_TABLE = 0x0800;
constexpr uint16_t LD_REG_EEPROM = 0xA800;

// Reads of the chip-id register after a write before the controller counts
// as not ready, and the pause between them.
constexpr uint32_t LD_READY_READS = 50;
constexpr uint32_t LD_READY_PAUSE_US = 100;
constexpr uint32_t LD_HOMING_POLL_MS = 200;
constexpr uint32_t LD_HOMING_LIMIT_MS = 15000;
constexpr uint32_t LD_HOMING_LIMIT_TORQUE_MS = 60000;
// How long an abort after a failed homing is retried.
constexpr uint32_t LD_ABORT_LIMIT_MS = 2000;

struct lens_param_regs {
    uint16_t min;
    uint16_t max;
    uint16_t value;
};

struct lens_motor {
    uint8_t assigned;   // its own number while an axis uses it
    uint8_t homed;
    uint16_t range;     // 100, or 1000 for fine focus / fine iris
    uint16_t features;
    uint8_t invert;
    uint16_t homing;
    uint16_t stop;
    lens_param_regs position;
    lens_param_regs speed;
    lens_param_regs step_mode;
    lens_param_regs torque;
};

struct lens_driver {
    uint16_t chip_id;
    uint16_t version;
    uint16_t lens_features;
    lens_motor* motors[LENS_MOTORS];
};

int lens_driver_setup_device(lens_driver_state* state);
int lens_driver_read(uint16_t reg, uint16_t* out);
int lens_driver_write(uint16_t reg, uint16_t value);
int lens_driver_get(device* dev, void* out, uint32_t length, uint32_t motor);
int lens_driver_set(device* dev, const void* position, uint32_t length, uint32_t motor);
int lens_driver_ioctl(device* dev, uint32_t code, void* arg, uint32_t length);

// Status and tests.
device* lens_driver_device();
const lens_driver* lens_driver_context();
void lens_driver_reset();
