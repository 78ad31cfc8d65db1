/*
 * Compares a row name, exactly and case-sensitively, with three fixed names.
 */
#include "eventlog/pending_cmds.h"

#include <cstring>

bool command_takes_password(const char *row_name)
{
    return strcmp(row_name, "factory_reset") == 0 || strcmp(row_name, "invtry_erase") == 0 ||
           strcmp(row_name, "userfuse_w") == 0;
}
