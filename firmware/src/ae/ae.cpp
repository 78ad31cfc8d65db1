/*
 * Defines the one shared auto-exposure context; it starts zeroed, so with mode 0.
 */
#include "ae/ae.h"

aexp_ctx g_aexp;
