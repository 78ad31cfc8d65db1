/*
 * Builds the payloads of the settings requests and plays whole file transfers through a scripted
 * firmware. Both transfers go through ask, which waits for one answer before the next request
 * leaves, so chunks stay in order. The timeout applies to each answer, not to the transfer as a
 * whole.
 */
#include "firmware_sequences.h"

#include "wire/rpmsg.h"

namespace sim {

namespace {

constexpr size_t kChunk = 488;

// Lowest byte first: 488 (0x1e8) is appended as e8 01 00 00.
void putU32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

} // namespace

std::vector<uint8_t> config_request(const std::string& name, bool persistent)
{
    std::vector<uint8_t> p{static_cast<uint8_t>(persistent ? 1 : 0), 0, 0, 0};
    p.insert(p.end(), name.begin(), name.end());
    p.push_back(0);
    return p;
}

// The flag is byte 0, padded to four bytes; the value fills bytes 4 to 7 and the name starts at
// byte 8.
std::vector<uint8_t> config_request(const std::string& name, bool persistent, uint32_t value)
{
    std::vector<uint8_t> p{static_cast<uint8_t>(persistent ? 1 : 0), 0, 0, 0};
    putU32(p, value);
    p.insert(p.end(), name.begin(), name.end());
    p.push_back(0);
    return p;
}

int32_t ask(ScriptedFirmware& firmware, uint16_t id, const std::vector<uint8_t>& payload, LinkMessage* answer,
            int timeout_ms)
{
    const int tag = firmware.request(id, payload);
    if (tag < 0)
        return -1;
    LinkMessage got;
    if (!firmware.answer(tag, got, timeout_ms))
        return -1;
    // Reached only when an answer came, so after a timeout the caller's message is unchanged.
    if (answer != nullptr)
        *answer = got;
    return got.status;
}

std::vector<int32_t> save_file(ScriptedFirmware& firmware, const std::string& name, const std::string& content,
                               bool persistent, int timeout_ms)
{
    std::vector<int32_t> statuses;
    statuses.push_back(ask(firmware, wire::RPMSG_CONFIG_OPEN,
                           config_request(name, persistent, static_cast<uint32_t>(content.size())), nullptr,
                           timeout_ms));
    // back() always has an element, since the OPEN status is already in. 1000 bytes go out as 488,
    // 488 and 24, giving five statuses with OPEN and ACTIVATE; empty content sends no chunk.
    for (size_t at = 0; statuses.back() == 0 && at < content.size(); at += kChunk) {
        const std::string part = content.substr(at, kChunk);
        statuses.push_back(ask(firmware, wire::RPMSG_CONFIG_SAVE, std::vector<uint8_t>(part.begin(), part.end()),
                               nullptr, timeout_ms));
    }
    if (statuses.back() == 0)
        statuses.push_back(ask(firmware, wire::RPMSG_CONFIG_ACTIVATE, {}, nullptr, timeout_ms));
    return statuses;
}

int32_t load_file(ScriptedFirmware& firmware, const std::string& name, std::string& content, bool persistent,
                  int timeout_ms)
{
    content.clear();
    LinkMessage info;
    int32_t status = ask(firmware, wire::RPMSG_CONFIG_INFO, config_request(name, persistent), &info, timeout_ms);
    if (status != 0)
        return status;
    // The size is read from bytes 8 to 11, so a shorter answer cannot be decoded.
    if (info.bytes.size() < 12)
        return -1;
    const uint32_t size = static_cast<uint32_t>(info.bytes[8]) | static_cast<uint32_t>(info.bytes[9]) << 8 |
                          static_cast<uint32_t>(info.bytes[10]) << 16 | static_cast<uint32_t>(info.bytes[11]) << 24;
    while (content.size() < size) {
        LinkMessage chunk;
        status = ask(firmware, wire::RPMSG_CONFIG_LOAD,
                     config_request(name, persistent, static_cast<uint32_t>(content.size())), &chunk, timeout_ms);
        if (status != 0)
            return status;
        // Data starts at byte 8. An answer without data would leave the offset where it is and
        // repeat the same request forever.
        if (chunk.bytes.size() <= 8)
            return -1;
        content.append(chunk.bytes.begin() + 8, chunk.bytes.end());
    }
    return 0;
}

} // namespace sim
