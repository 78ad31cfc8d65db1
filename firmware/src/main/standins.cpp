#include "main/standins.h"

#include "console/console_itf.h"
#include "console/output.h"
#include "settings/rtcnt.h"

uint8_t event_unit_level_main = EVENT_LEVEL_INF;

int event_log_init(uint8_t *, uint32_t)
{
    return 0;
}

void event_log_main_run_cmd(uint32_t, const char *)
{
}

int product_init(heartbeat_func_t *heartbeat)
{
    rtcnt_init(0);
    const int rc = load_settings();
    if (rc != 0)
        fprintf(trace_error, "ERROR: load settings failed (%d)\n", rc);
    if (heartbeat != nullptr)
        *heartbeat = nullptr;
    return 0;
}
