#pragma once
// What the link needs from modules that arrive later: the product's orderly
// stop. It has a weak default in link_standins.cpp that the owning module
// replaces by defining the same function.

#include <cstdint>

// Stops the camera and ends the firmware; does not return.
[[noreturn]] void product_exit();
