// Recomputes every golden table that gen_maths_tables.py wrote into the build
// tree and compares each entry exactly (floats by bit pattern). The same
// tables run natively and under qemu-arm, so both builds must agree with the
// reference, and so with each other.

#include "maths_golden.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct GoldenCase {
    const char *func;
};

void PrintTo(const GoldenCase &c, std::ostream *os)
{
    *os << c.func;
}

class MathsGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(MathsGolden, EveryEntryMatchesTheReference)
{
    const auto res = maths_golden::check_tables(GetParam().func);
    EXPECT_GT(res.tables, 0u);
    EXPECT_EQ(res.mismatches, 0u);
    EXPECT_TRUE(res.report.empty()) << res.report;
}

std::string case_name(const ::testing::TestParamInfo<GoldenCase> &info)
{
    return info.param.func;
}

std::vector<GoldenCase> all_cases()
{
    std::vector<GoldenCase> cases;
    for (const char *name : maths_golden::golden_names)
        cases.push_back(GoldenCase{name});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Tables, MathsGolden, ::testing::ValuesIn(all_cases()), case_name);

TEST(MathsGoldenFir, EverySequenceMatchesTheReference)
{
    const auto res = maths_golden::check_fir_tables();
    EXPECT_GT(res.tables, 0u);
    EXPECT_EQ(res.mismatches, 0u);
    EXPECT_TRUE(res.report.empty()) << res.report;
}

} // namespace
