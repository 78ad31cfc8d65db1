#pragma once
// What the LUT and ISP block tests share: the FPGA model's access log
// compared as a whole sequence, the golden tables gen_maths_tables.py
// writes, and a device in FPGA slot 0 that fails one chosen access.

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/hw_access.h"
#include "device/device.h"
#include "host/board_models.h"

#ifndef MATHS_TABLE_DIR
#error "MATHS_TABLE_DIR must name the generated table directory"
#endif

namespace isp_blocks {

struct access {
    char op;   // 'r' or 'w'
    uint32_t address;
    uint32_t value;
};

// The model's log only grows: a clear remembers where it stood.
inline size_t& log_mark()
{
    static size_t mark = 0;
    return mark;
}

inline void clear_log()
{
    fpga_model_log(true);
    log_mark() = fpga_model_accesses().size();
}

// Accesses since the last clear.
inline std::vector<fpga_access> accesses()
{
    const auto& all = fpga_model_accesses();
    const size_t from = log_mark() <= all.size() ? log_mark() : 0;
    return std::vector<fpga_access>(all.begin() + static_cast<long>(from), all.end());
}

inline std::string text(const std::vector<access>& list)
{
    std::string s;
    char line[64];
    for (const access& a : list) {
        std::snprintf(line, sizeof line, "  %c 0x%08" PRIx32 " 0x%08" PRIx32 "\n", a.op, a.address, a.value);
        s += line;
    }
    return s;
}

inline std::vector<access> log()
{
    std::vector<access> out;
    for (const fpga_access& a : accesses())
        out.push_back({a.write ? 'w' : 'r', a.address, a.value});
    return out;
}

// The whole sequence since the last clear, nothing more.
inline void expect_log(const std::vector<access>& want)
{
    const std::vector<access> got = log();
    bool same = got.size() == want.size();
    for (size_t i = 0; same && i < got.size(); ++i)
        same = got[i].op == want[i].op && got[i].address == want[i].address && got[i].value == want[i].value;
    EXPECT_TRUE(same) << "expected:\n" << text(want) << "got:\n" << text(got);
}

// Words of a golden table: rows of (index, word), in index order.
inline std::vector<uint32_t> golden(const std::string& name)
{
    std::vector<uint32_t> out;
    const std::string path = std::string(MATHS_TABLE_DIR) + "/" + name + ".tbl";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        ADD_FAILURE() << "no golden table " << path;
        return out;
    }
    char line[16384];
    bool data = false;
    while (std::fgets(line, sizeof line, f)) {
        if (!data) {
            data = std::strncmp(line, "data ", 5) == 0;
            continue;
        }
        char* end = nullptr;
        std::strtoul(line, &end, 16);
        out.push_back(static_cast<uint32_t>(std::strtoul(end, nullptr, 16)));
    }
    std::fclose(f);
    return out;
}

// Stands in for the FPGA device in slot 0, passes every access on to it and
// fails the n-th access of one kind whose run starts at one address.
struct fault_device {
    device dev{};
    char op = 0;
    uint32_t address = 0;
    uint32_t nth = 0;
    int error = 0;
    uint32_t seen = 0;

    fault_device() { dev = device{0, DEV_FLAG_NO_LOCK, do_read, do_write, do_ioctl, nullptr, nullptr, this}; }
    fault_device(const fault_device&) = delete;

    void fail(char kind, uint32_t at, uint32_t n, int rc)
    {
        op = kind;
        address = at;
        nth = n;
        error = rc;
        seen = 0;
    }
    void install() { ASSERT_EQ(hw_access_register_device(0, &dev), 0); }
    void remove() { ASSERT_EQ(hw_access_register_device(0, board_fpga_device()), 0); }

    static fault_device* of(device* d) { return static_cast<fault_device*>(d->priv); }
    bool hit(char kind, uint32_t at)
    {
        return kind == op && at == address && ++seen == nth;
    }
    static int do_read(device* d, void* buffer, uint32_t length, uint32_t at)
    {
        if (of(d)->hit('r', at))
            return of(d)->error;
        device* f = board_fpga_device();
        return f->read(f, buffer, length, at);
    }
    static int do_write(device* d, const void* buffer, uint32_t length, uint32_t at)
    {
        if (of(d)->hit('w', at))
            return of(d)->error;
        device* f = board_fpga_device();
        return f->write(f, buffer, length, at);
    }
    static int do_ioctl(device* d, uint32_t code, void*, uint32_t)
    {
        if (code == DEV_IOCTL_OPEN)
            d->flags |= DEV_FLAG_OPEN;
        return 0;
    }
};

} // namespace isp_blocks
