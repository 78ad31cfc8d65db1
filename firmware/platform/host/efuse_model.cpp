/*
 * Backs the firmware's two eFuse driver calls with one shared state that host-side code can
 * preset, make fail and inspect. Programming merges bits into the array and, when a path is set,
 * writes the whole array to that file. The cache copy is left alone by programming, so a cached
 * read keeps returning the old value until the model is opened again from its file.
 */
#include "host/efuse_model.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "commands/efuse.h"

namespace {

constexpr uint32_t EFUSE_FAILED = 1;

struct model {
    uint32_t array[EFUSE_USER_COUNT];
    uint32_t cache[EFUSE_USER_COUNT];
    std::string path;
    bool fail_read;
    bool fail_program;
    unsigned reads;
    unsigned programs;
} m;

bool save()
{
    if (m.path.empty())
        return true;
    // Writing a side file and renaming it over the real one keeps the previous contents intact
    // when a write fails halfway.
    const std::string tmp = m.path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (f == nullptr)
        return false;
    uint8_t bytes[EFUSE_USER_COUNT * 4];
    // Shifting fixes the byte order whatever the host uses: 0x11223344 is stored as 44 33 22 11.
    for (unsigned i = 0; i < EFUSE_USER_COUNT; ++i)
        for (unsigned b = 0; b < 4; ++b)
            bytes[4 * i + b] = static_cast<uint8_t>(m.array[i] >> (8 * b));
    const bool ok = fwrite(bytes, 1, sizeof bytes, f) == sizeof bytes;
    // The file is closed before ok is looked at, so it is closed on both paths, and buffered data
    // that fails to reach the disk is noticed here.
    if (fclose(f) != 0 || !ok)
        return false;
    return rename(tmp.c_str(), m.path.c_str()) == 0;
}

} // namespace

void efuse_model_reset()
{
    m = model{};
}

int efuse_model_open(const char *path)
{
    efuse_model_reset();
    if (path == nullptr)
        return 0;
    m.path = path;
    FILE *f = fopen(path, "rb");
    if (f == nullptr)
        return save() ? 0 : -1;
    uint8_t bytes[EFUSE_USER_COUNT * 4] = {};
    const size_t n = fread(bytes, 1, sizeof bytes, f);
    fclose(f);
    if (n != sizeof bytes)
        return -1;
    for (unsigned i = 0; i < EFUSE_USER_COUNT; ++i) {
        m.array[i] = static_cast<uint32_t>(bytes[4 * i]) | (static_cast<uint32_t>(bytes[4 * i + 1]) << 8) |
                     (static_cast<uint32_t>(bytes[4 * i + 2]) << 16) | (static_cast<uint32_t>(bytes[4 * i + 3]) << 24);
        m.cache[i] = m.array[i];
    }
    return 0;
}

uint32_t efuse_model_value(unsigned fuse)
{
    return fuse < EFUSE_USER_COUNT ? m.array[fuse] : 0;
}

void efuse_model_set(unsigned fuse, uint32_t value)
{
    if (fuse < EFUSE_USER_COUNT)
        m.array[fuse] = m.cache[fuse] = value;
}

void efuse_model_fail_read(bool fail)
{
    m.fail_read = fail;
}

void efuse_model_fail_program(bool fail)
{
    m.fail_program = fail;
}

unsigned efuse_model_reads()
{
    return m.reads;
}

unsigned efuse_model_programs()
{
    return m.programs;
}

uint32_t XilSKey_ZynqMp_EfusePs_ReadUserFuse(uint32_t *value, uint8_t fuse, uint8_t read_option)
{
    // Counted before the checks, so refused calls show up in the total too.
    ++m.reads;
    if (value == nullptr || fuse >= EFUSE_USER_COUNT || read_option > EFUSE_READ_ARRAY || m.fail_read)
        return EFUSE_FAILED;
    *value = read_option == EFUSE_READ_ARRAY ? m.array[fuse] : m.cache[fuse];
    return 0;
}

uint32_t XilSKey_ZynqMp_EfusePs_Write(efuse_user_write *record)
{
    ++m.programs;
    if (record == nullptr || m.fail_program)
        return EFUSE_FAILED;
    // Snapshot for undoing the merge when the save fails, so a call that reports failure leaves
    // the array as it was.
    uint32_t before[EFUSE_USER_COUNT];
    memcpy(before, m.array, sizeof before);
    // Blowing a fuse only ever sets bits.
    for (unsigned i = 0; i < EFUSE_USER_COUNT; ++i) {
        if (!record->program_user_fuse[i])
            continue;
        const uint8_t *b = record->user_fuse_value[i];
        // OR keeps bits already set: 0x0F programmed with 0x30 gives 0x3F.
        m.array[i] |= static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                      (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
    }
    if (!save()) {
        memcpy(m.array, before, sizeof before);
        return EFUSE_FAILED;
    }
    return 0;
}
