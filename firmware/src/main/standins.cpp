#include "main/standins.h"

#include <cstring>

#include "base/errors.h"
#include "console/console_itf.h"
#include "platform.h"

core_settings g_core_settings = {
    SETTINGS_MAGIC_BEGIN, 0, SETTINGS_VERSION, 115200, 115200, 1, 0, 0, 1, 0, 0, '\'', 0, {},
    0, SETTINGS_MAGIC_END,
};

void core_settings_defaults(core_settings *s)
{
    char name[sizeof s->device_name];
    memcpy(name, s->device_name, sizeof name);
    memset(s, 0, sizeof *s);
    s->magic_begin = SETTINGS_MAGIC_BEGIN;
    s->version = SETTINGS_VERSION;
    s->rs232_baud = 115200;
    s->rs485_baud = 115200;
    s->rs485_address = 1;
    s->rs485_termination = 1;
    s->quote_char = '\'';
    memcpy(s->device_name, name, sizeof name);
    s->magic_end = SETTINGS_MAGIC_END;
}

uint32_t g_chain_index;
namespace {
bool chains_linked;
}

bool settings_chains_linked()
{
    return chains_linked;
}

void settings_set_chains_linked(bool linked)
{
    chains_linked = linked;
}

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
    if (heartbeat != nullptr)
        *heartbeat = nullptr;
    return 0;
}
