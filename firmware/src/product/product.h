#pragma once
// The product layer: camera start-up once board and link are up, the
// once-a-second heartbeat (watchdog ping, temperature guard), the per-pass
// chain work, the status LEDs and the orderly stop when Linux closes the link.

#include <cstdint>

using heartbeat_func_t = int (*)();

// Shutdown above this, restart below the other (degrees Celsius).
constexpr float PRODUCT_OVERTEMP_C = 90.0f;
constexpr float PRODUCT_RESTART_C = 70.0f;
// What a failed temperature read counts as: over temperature.
constexpr float PRODUCT_FAILED_READ_C = 91.0f;

int product_init(heartbeat_func_t* out);
int dorniket_heartbeat_cb();
int product_do_temperature_monitoring();
int set_status_led();
int command_execute();
int command_done(int result);
[[noreturn]] void product_exit();

// LED patterns.
int product_led_genlock_error();
int product_led_overtemp();

// Back to the state of a fresh start (tests).
void product_reset_state();
