#pragma once
// Stand-ins for the modules the main loop calls before those modules exist:
// the event log. Each keeps the real name,
// signature and documented default so that its module replaces it by
// deleting the stand-in here.

#include <cstddef>
#include <cstdint>

#include "chain/chain.h"
#include "link/rproc_facade.h"
#include "settings/settings.h"

// ---- event log ----
constexpr uint8_t EVENT_LEVEL_INF = 30;
extern uint8_t event_unit_level_main;
int event_log_init(uint8_t *storage, uint32_t capacity);
void event_log_main_run_cmd(uint32_t console, const char *line);

// ---- product ----
#include "product/product.h"
