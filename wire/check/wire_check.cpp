// Compiles the wire headers in the firmware subset (no exceptions, no RTTI)
// in every build, so their static size checks hold on the core as well.
#include "wire/wire.h"

static_assert(wire::kCatalogueSize == 46, "every message id has an entry");
static_assert(wire::find_entry(wire::RPMSG_PING)->exact, "PING has an exact size");
