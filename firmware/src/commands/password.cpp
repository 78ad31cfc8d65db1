#include "commands/password.h"

#include <cstddef>
#include <cstring>

#ifndef LUMIVANT_SERVICE_PASSWORD_BYTES
// Only builds that compile the firmware sources outside the firmware's own
// tree (benchmarks) come here: they get the setting's default.
#define LUMIVANT_SERVICE_PASSWORD_BYTES 0x4b, 0x64, 0x35, 0x38, 0x4d, 0x76, 0x32
#endif

namespace {

// Given by the build as a list of byte values, so no character of the
// setting can change the meaning of this source.
constexpr char service_password[] = {LUMIVANT_SERVICE_PASSWORD_BYTES, '\0'};
constexpr size_t service_password_length = sizeof(service_password) - 1;

const char *const password_rows[] = {"factory_reset", "invtry_erase", "userfuse_w"};

} // namespace

bool password_matches(const char *typed)
{
    return typed != nullptr && is_checked_password(typed, strlen(typed));
}

bool is_checked_password(const char *text, size_t len)
{
    if (text == nullptr || len != service_password_length)
        return false;
    // Every byte compared, whatever the first difference.
    unsigned char diff = 0;
    for (size_t i = 0; i < service_password_length; i++)
        diff |= static_cast<unsigned char>(text[i] ^ service_password[i]);
    return diff == 0;
}

bool command_takes_password(const char *row_name)
{
    if (row_name == nullptr)
        return false;
    for (const char *row : password_rows) {
        if (strcmp(row, row_name) == 0)
            return true;
    }
    return false;
}
