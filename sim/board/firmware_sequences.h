// The firmware's request sequences, played by a scripted firmware end to a
// recorder that runs on another thread or in another process: its settings
// file writer and reader (chunks of 488 bytes), and single requests. Each
// waits, bounded, for its answers (a worker's answer included).
#pragma once

#include "scripted_firmware.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Payload of RPMSG_CONFIG_INFO (no value) or of _LOAD and _OPEN (value:
// offset or size), the name NUL-terminated.
std::vector<uint8_t> config_request(const std::string& name, bool persistent);
std::vector<uint8_t> config_request(const std::string& name, bool persistent, uint32_t value);

// One request: its answer's status, or -1 when none came in time.
int32_t ask(ScriptedFirmware& firmware, uint16_t id, const std::vector<uint8_t>& payload = {},
            LinkMessage* answer = nullptr, int timeout_ms = 5000);

// OPEN with the size, SAVE chunks of 488 bytes, ACTIVATE: every status in
// order (-1 for a missing answer); stops after the first failure.
std::vector<int32_t> save_file(ScriptedFirmware& firmware, const std::string& name, const std::string& content,
                               bool persistent = false, int timeout_ms = 5000);

// INFO, then LOADs by offset until the size is in: 0 with the content, or
// the first failing status (-1 for a missing answer).
int32_t load_file(ScriptedFirmware& firmware, const std::string& name, std::string& content,
                  bool persistent = false, int timeout_ms = 5000);

} // namespace sim
