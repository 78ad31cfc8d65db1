#pragma once
// What the main loop and the console spine reach of modules that live
// elsewhere; each module replaced its stand-in here by deleting it.

#include <cstddef>
#include <cstdint>

#include "chain/chain.h"
#include "link/rproc_facade.h"
#include "settings/settings.h"

// ---- product ----
#include "product/product.h"
