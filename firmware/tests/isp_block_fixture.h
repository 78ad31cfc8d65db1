#pragma once
// What the LUT and ISP block tests add to the ISP fixture: the golden
// tables gen_maths_tables.py writes, and short names for the access log.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "isp_fixture.h"

#ifndef MATHS_TABLE_DIR
#error "MATHS_TABLE_DIR must name the generated table directory"
#endif

namespace isp_blocks {

using access = isp_test::reg_access;

inline void clear_log()
{
    fpga_model_clear_log();
    fpga_model_log(true);
}

// With the virtual time of each access.
inline const std::vector<fpga_access>& accesses()
{
    return fpga_model_accesses();
}

inline std::vector<access> log()
{
    return isp_test::logged();
}

// The whole sequence since the last clear, nothing more.
inline void expect_log(const std::vector<access>& want)
{
    EXPECT_TRUE(isp_test::same_accesses(want));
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
    static char line[16384];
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

// The ISP fixture's failing device, and the board's FPGA device back.
struct fault_device : isp_test::fault_device {
    void remove()
    {
        hw_access_unregister_device(0);
        EXPECT_EQ(hw_access_register_device(0, board_fpga_device()), 0);
    }
};

} // namespace isp_blocks
