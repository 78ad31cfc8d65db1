// Weak defaults of the hooks in link_standins.h.
#include "link/link_standins.h"

#include <cstdlib>

#include "base/errors.h"
#include "console/console_itf.h"
#include "console/output.h"

#define LINK_WEAK __attribute__((weak))

LINK_WEAK void product_exit()
{
    fputs("product_exit: link closed by Linux, stopping\n", trace_error);
    exit(0);
}

