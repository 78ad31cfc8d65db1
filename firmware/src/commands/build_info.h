#pragma once
// Fixed identity of this firmware build. Deliberately constants rather than
// the compiler's date and time, so `version` and the event log's system
// record are the same bytes in every build of one release.

constexpr char FW_PLATFORM_NAME[] = "dorniket_kx";
constexpr char FW_VERSION[] = "v1.7.6";
constexpr char FW_RELEASE_DATE[] = "Tue Oct 6 19:03:36 2026 +0200";
constexpr char FW_BUILD_DATE[] = "2026-10-08 14:40:26";
