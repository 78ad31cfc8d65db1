#pragma once
// Reply endings the console commands share. A query run for the settings
// dump (g_print_mode) prints its value alone: no OK, no error line.

#include <cinttypes>
#include <cstdint>

#include "chain/chain.h"
#include "console/command.h"
#include "console/output.h"

// Ends a query's reply; 0, so that a dump can return it.
inline int end_query(console_file* out)
{
    if (!g_print_mode)
        print_command_ok(out);
    return 0;
}

inline int query_failed(console_file* out, int rc)
{
    if (!g_print_mode)
        print_command_errmsg(out, nullptr, rc);
    return rc;
}

// One value on its own line, then the end of the query.
inline int print_int_query(console_file* out, int value)
{
    fprintf(out, "%d\n", value);
    return end_query(out);
}

// One unsigned value on its own line, then the end of the query.
inline int print_u32_query(console_file* out, uint32_t value)
{
    fprintf(out, "%" PRIu32 "\n", value);
    return end_query(out);
}

// The chain the commands act on, read at every call: the dispatcher flips
// it for the second run of a chain-linked row. False for an index no chain
// has.
inline bool selected_chain(uint32_t* n)
{
    if (g_chain_index >= CHAIN_COUNT)
        return false;
    *n = g_chain_index;
    return true;
}
