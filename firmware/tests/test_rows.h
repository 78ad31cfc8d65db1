#pragma once
// Command rows that only the test binary has (names start with "zz_" so
// they sort after every real command), and what their handlers saw.

#include <string>

struct test_row_log {
    int runs = 0;
    int argc = 0;
    bool argv_terminated = false;
    std::string seen;     // one letter per run of zz_chain: the chain index
    int chain_fail_on = -1;
    int value = 0;
};

extern test_row_log zz_log;
