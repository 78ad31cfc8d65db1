#pragma once
// The 100 Hz tick timer (triple timer counter 0, GIC line 68).

#include <cstdint>

struct device;

int init_timer_devices();
void timer_irq_handler(void* dev);
device* board_timer_device();
