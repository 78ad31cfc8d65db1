#pragma once
// Until the command modules land: the build strings and the password-row
// list under the names they will have. Deleted by the merge with them.

constexpr char FW_PLATFORM_NAME[] = "dorniket_kx";
constexpr char FW_VERSION[] = "v1.7.6";
constexpr char FW_RELEASE_DATE[] = "Tue Oct 6 19:03:36 2026 +0200";

bool command_takes_password(const char *row_name);
