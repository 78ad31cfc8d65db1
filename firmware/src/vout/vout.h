#pragma once
// SDI output calls of the settings: the output driver's own header.

#include "video/vout.h"
