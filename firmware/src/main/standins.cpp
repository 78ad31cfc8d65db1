/*
 * Empty event log bodies: nothing is stored, and initialising reports success.
 */
#include "main/standins.h"


uint8_t event_unit_level_main = EVENT_LEVEL_INF;

int event_log_init(uint8_t *, uint32_t)
{
    return 0;
}

void event_log_main_run_cmd(uint32_t, const char *)
{
}
