// Compiles the wire headers in the firmware subset (no exceptions, no RTTI)
// in every build, so their static size checks hold on the core as well.
#include "wire/wire.h"

static_assert(wire::kCatalogueSize == 46, "every message id has an entry");
static_assert(wire::find_entry(wire::RPMSG_PING)->exact, "PING has an exact size");

static_assert(wire::kSettingsFileCount == 11, "settings, runtime, buffer count and four defect tables");
static_assert(wire::chain_settings::curve_offset(4, 3) == 2018, "last curve ends just before awb_enable");
