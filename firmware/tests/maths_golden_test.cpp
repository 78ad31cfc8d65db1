// Recomputes every golden table that gen_maths_tables.py wrote into the build
// tree and compares each entry exactly (floats by bit pattern). The same
// tables run natively and under qemu-arm, so both builds must agree with the
// reference, and so with each other.

#include "maths/maths.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#ifndef MATHS_TABLE_DIR
#error "MATHS_TABLE_DIR must name the generated table directory"
#endif

namespace {

struct Table {
    std::string name;
    std::string func;
    std::vector<int64_t> args; // decimal integers, or float bit patterns
    std::vector<uint32_t> words;
    size_t rows = 0;
};

float as_float(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

uint32_t as_bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

std::string table_path(const std::string &file)
{
    return std::string(MATHS_TABLE_DIR) + "/" + file;
}

std::vector<std::string> table_files()
{
    std::vector<std::string> files;
    FILE *f = std::fopen(table_path("index.txt").c_str(), "r");
    if (!f)
        return files;
    char line[256];
    while (std::fgets(line, sizeof(line), f)) {
        line[std::strcspn(line, "\r\n")] = '\0';
        if (line[0])
            files.emplace_back(line);
    }
    std::fclose(f);
    return files;
}

// Reads the header; the data only when the table is for `func`.
bool load_table(const std::string &file, const char *func, unsigned words_per_row, Table &t)
{
    FILE *f = std::fopen(table_path(file).c_str(), "r");
    if (!f) {
        ADD_FAILURE() << "cannot open " << table_path(file);
        return false;
    }
    t = Table{};
    t.name = file;
    static char line[16384];
    bool ok = false;
    while (std::fgets(line, sizeof(line), f)) {
        if (line[0] == '#')
            continue;
        if (std::strncmp(line, "func ", 5) == 0) {
            line[std::strcspn(line, "\r\n")] = '\0';
            t.func = line + 5;
            if (t.func != func)
                break;
        } else if (std::strncmp(line, "args", 4) == 0) {
            char *p = line + 4;
            for (;;) {
                char *end;
                const long long v = std::strtoll(p, &end, 0);
                if (end == p)
                    break;
                t.args.push_back(v);
                p = end;
            }
        } else if (std::strncmp(line, "data ", 5) == 0) {
            t.rows = std::strtoul(line + 5, nullptr, 10);
            t.words.reserve(t.rows * words_per_row);
            while (t.words.size() < t.rows * words_per_row && std::fgets(line, sizeof(line), f)) {
                char *p = line;
                for (unsigned k = 0; k < words_per_row; k++) {
                    char *end;
                    t.words.push_back(static_cast<uint32_t>(std::strtoul(p, &end, 16)));
                    if (end == p)
                        ADD_FAILURE() << file << ": short row: " << line;
                    p = end;
                }
            }
            ok = t.words.size() == t.rows * words_per_row;
            if (!ok)
                ADD_FAILURE() << file << ": truncated table";
            break;
        }
    }
    std::fclose(f);
    return ok && t.func == func;
}

// What one table needs between rows: the spline with its borrowed arrays,
// the knee record.
struct Context {
    sm_cubic_spline spline;
    uint16_t x[SM_SPLINE_MAX_SAMPLES];
    uint16_t y[SM_SPLINE_MAX_SAMPLES];
    sm_knee_param knee;
};

struct GoldenFunc {
    const char *name;
    unsigned n_in;
    unsigned n_out;
    bool float_out;
    bool (*setup)(const Table &, Context &);
    void (*run)(const Table &, Context &, const uint32_t *in, uint32_t *out);
};

uint8_t u8arg(const Table &t, size_t i)
{
    return static_cast<uint8_t>(t.args.at(i));
}

int iarg(const Table &t, size_t i)
{
    return static_cast<int>(t.args.at(i));
}

float farg(const Table &t, size_t i)
{
    return as_float(static_cast<uint32_t>(t.args.at(i)));
}

bool no_setup(const Table &, Context &)
{
    return true;
}

bool spline_setup(const Table &t, Context &c)
{
    const size_t n = static_cast<size_t>(t.args.at(0));
    if (n > SM_SPLINE_MAX_SAMPLES || t.args.size() != 1 + 2 * n)
        return false;
    for (size_t i = 0; i < n; i++) {
        c.x[i] = static_cast<uint16_t>(t.args[1 + i]);
        c.y[i] = static_cast<uint16_t>(t.args[1 + n + i]);
    }
    return sm_cubic_spline_interpolation_reset(&c.spline) == 0 &&
           sm_cubic_spline_interpolation_set_samples(&c.spline, c.x, c.y,
                                                     static_cast<unsigned>(n)) == 0 &&
           sm_cubic_spline_interpolation_calc_init(&c.spline) == 0;
}

bool knee_setup(const Table &t, Context &c)
{
    return sm_init_knee_function(&c.knee, static_cast<unsigned>(t.args.at(0)),
                                 static_cast<unsigned>(t.args.at(1))) == 0;
}

using F1 = float (*)(float);

template <F1 fn>
void run_float1(const Table &, Context &, const uint32_t *in, uint32_t *out)
{
    out[0] = as_bits(fn(as_float(in[0])));
}

using F2 = float (*)(float, float);

template <F2 fn>
void run_float2(const Table &, Context &, const uint32_t *in, uint32_t *out)
{
    out[0] = as_bits(fn(as_float(in[0]), as_float(in[1])));
}

const GoldenFunc golden_funcs[] = {
    {"fastlog2", 1, 1, true, no_setup, run_float1<fastlog2>},
    {"fastlog", 1, 1, true, no_setup, run_float1<fastlog>},
    {"fastln", 1, 1, true, no_setup, run_float1<fastln>},
    {"fastpow2", 1, 1, true, no_setup, run_float1<fastpow2>},
    {"fastpow", 2, 1, true, no_setup, run_float2<fastpow>},
    {"sin_f", 1, 1, true, no_setup, run_float1<sin_f>},
    {"cos_f", 1, 1, true, no_setup, run_float1<cos_f>},
    {"tan_f", 1, 1, true, no_setup, run_float1<tan_f>},
    {"min_f", 2, 1, true, no_setup, run_float2<min_f>},
    {"max_f", 2, 1, true, no_setup, run_float2<max_f>},
    {"sm_gamma", 1, 1, false, no_setup,
     [](const Table &t, Context &, const uint32_t *in, uint32_t *out) {
         out[0] = sm_gamma(in[0], iarg(t, 0), iarg(t, 1), iarg(t, 2), iarg(t, 3), iarg(t, 4),
                           iarg(t, 5), iarg(t, 6), u8arg(t, 7), u8arg(t, 8));
     }},
    {"sm_degamma", 1, 1, false, no_setup,
     [](const Table &t, Context &, const uint32_t *in, uint32_t *out) {
         out[0] = sm_degamma(in[0], iarg(t, 0), iarg(t, 1), iarg(t, 2), iarg(t, 3), iarg(t, 4),
                             iarg(t, 5), iarg(t, 6), u8arg(t, 7), u8arg(t, 8));
     }},
    {"sm_gamma_float", 1, 1, false, no_setup,
     [](const Table &t, Context &, const uint32_t *in, uint32_t *out) {
         out[0] = sm_gamma_float(in[0], u8arg(t, 0), u8arg(t, 1), farg(t, 2), farg(t, 3),
                                 farg(t, 4), farg(t, 5), farg(t, 6), farg(t, 7));
     }},
    {"sm_pq", 1, 1, false, no_setup,
     [](const Table &t, Context &, const uint32_t *in, uint32_t *out) {
         out[0] = sm_pq(in[0], u8arg(t, 0), u8arg(t, 1), iarg(t, 2));
     }},
    {"sm_pq_by_brightness", 2, 1, false, no_setup,
     [](const Table &t, Context &, const uint32_t *in, uint32_t *out) {
         out[0] = sm_pq(in[0], u8arg(t, 0), u8arg(t, 1), static_cast<int32_t>(in[1]));
     }},
    {"sm_hlg", 1, 1, false, no_setup,
     [](const Table &t, Context &, const uint32_t *in, uint32_t *out) {
         out[0] = sm_hlg(in[0], u8arg(t, 0), u8arg(t, 1));
     }},
    {"sm_slog3", 1, 1, false, no_setup,
     [](const Table &t, Context &, const uint32_t *in, uint32_t *out) {
         out[0] = sm_slog3(in[0], u8arg(t, 0), u8arg(t, 1), iarg(t, 2));
     }},
    {"sm_init_knee_function", 2, 6, false, no_setup,
     [](const Table &, Context &, const uint32_t *in, uint32_t *out) {
         sm_knee_param k{};
         out[0] = static_cast<uint32_t>(sm_init_knee_function(&k, in[0], in[1]));
         out[1] = as_bits(k.a);
         out[2] = as_bits(k.b);
         out[3] = as_bits(k.c);
         out[4] = as_bits(k.point);
         out[5] = k.slope;
     }},
    {"sm_knee_gain_function", 1, 1, false, knee_setup,
     [](const Table &t, Context &c, const uint32_t *in, uint32_t *out) {
         uint32_t v = 0xDEADBEEF;
         const int rc = sm_knee_gain_function(&c.knee, in[0], &v, u8arg(t, 2), u8arg(t, 3));
         out[0] = rc == 0 ? v : static_cast<uint32_t>(rc);
     }},
    {"spline", 1, 1, false, spline_setup,
     [](const Table &, Context &c, const uint32_t *in, uint32_t *out) {
         uint16_t v = 0xBEEF;
         const int rc = sm_cubic_spline_interpolation_calc(&c.spline, in[0], &v);
         out[0] = rc == 0 ? v : static_cast<uint32_t>(rc);
     }},
    {"sm_linear", 1, 1, false, no_setup,
     [](const Table &t, Context &, const uint32_t *in, uint32_t *out) {
         out[0] = sm_linear(in[0], iarg(t, 0), iarg(t, 1), iarg(t, 2), u8arg(t, 3), u8arg(t, 4));
     }},
    {"sqrt_u32", 1, 1, false, no_setup,
     [](const Table &, Context &, const uint32_t *in, uint32_t *out) { out[0] = sqrt_u32(in[0]); }},
    {"sqrt_u16", 1, 1, false, no_setup,
     [](const Table &, Context &, const uint32_t *in, uint32_t *out) { out[0] = sqrt_u16(in[0]); }},
};

const GoldenFunc &golden_func(const char *name)
{
    for (const auto &g : golden_funcs) {
        if (std::strcmp(g.name, name) == 0)
            return g;
    }
    std::abort();
}

std::string words_text(const uint32_t *w, unsigned n, bool show_float)
{
    std::string s;
    char buf[64];
    for (unsigned k = 0; k < n; k++) {
        if (show_float)
            std::snprintf(buf, sizeof(buf), "%s0x%08" PRIx32 " (%.9g)", k ? " " : "", w[k],
                          static_cast<double>(as_float(w[k])));
        else
            std::snprintf(buf, sizeof(buf), "%s0x%" PRIx32 " (%" PRId32 ")", k ? " " : "", w[k],
                          static_cast<int32_t>(w[k]));
        s += buf;
    }
    return s;
}

bool same_output(const GoldenFunc &g, uint32_t want, uint32_t got)
{
    if (want == got)
        return true;
    // Which NaN an invalid operation makes differs between x86 and ARM.
    return g.float_out && std::isnan(as_float(want)) && std::isnan(as_float(got));
}

// Compares every table of one function; returns the number of tables seen.
size_t check_tables(const char *func)
{
    const GoldenFunc &g = golden_func(func);
    const unsigned width = g.n_in + g.n_out;
    size_t seen = 0;
    for (const auto &file : table_files()) {
        Table t;
        if (!load_table(file, func, width, t))
            continue;
        seen++;
        Context ctx{};
        if (!g.setup(t, ctx)) {
            ADD_FAILURE() << t.name << ": set-up failed";
            continue;
        }
        size_t mismatches = 0;
        std::string first;
        uint32_t got[8];
        for (size_t r = 0; r < t.rows; r++) {
            const uint32_t *in = &t.words[r * width];
            const uint32_t *want = in + g.n_in;
            g.run(t, ctx, in, got);
            bool same = true;
            for (unsigned k = 0; k < g.n_out; k++)
                same = same && same_output(g, want[k], got[k]);
            if (same)
                continue;
            if (++mismatches <= 5) {
                first += "\n  in " + words_text(in, g.n_in, g.float_out && g.n_in < 3) +
                         "\n    want " + words_text(want, g.n_out, g.float_out) + "\n    got  " +
                         words_text(got, g.n_out, g.float_out);
            }
        }
        EXPECT_EQ(mismatches, 0u) << t.name << " (" << t.rows << " entries), first:" << first;
    }
    return seen;
}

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
    EXPECT_GT(check_tables(GetParam().func), 0u) << "no table for " << GetParam().func
                                                 << " in " << MATHS_TABLE_DIR;
}

std::string case_name(const ::testing::TestParamInfo<GoldenCase> &info)
{
    return info.param.func;
}

INSTANTIATE_TEST_SUITE_P(
    Tables, MathsGolden,
    ::testing::Values(GoldenCase{"fastlog2"}, GoldenCase{"fastlog"}, GoldenCase{"fastln"},
                      GoldenCase{"fastpow2"}, GoldenCase{"fastpow"}, GoldenCase{"sin_f"},
                      GoldenCase{"cos_f"}, GoldenCase{"tan_f"}, GoldenCase{"min_f"},
                      GoldenCase{"max_f"}, GoldenCase{"sm_gamma"}, GoldenCase{"sm_degamma"},
                      GoldenCase{"sm_gamma_float"}, GoldenCase{"sm_pq"},
                      GoldenCase{"sm_pq_by_brightness"}, GoldenCase{"sm_hlg"},
                      GoldenCase{"sm_slog3"}, GoldenCase{"sm_init_knee_function"},
                      GoldenCase{"sm_knee_gain_function"}, GoldenCase{"spline"},
                      GoldenCase{"sm_linear"}, GoldenCase{"sqrt_u32"}, GoldenCase{"sqrt_u16"}),
    case_name);

// The FIR runs each table as one sequence: its output depends on the history.
TEST(MathsGoldenFir, EverySequenceMatchesTheReference)
{
    size_t seen = 0;
    for (const auto &file : table_files()) {
        Table t;
        if (!load_table(file, "sm_fir_filter", 2, t))
            continue;
        seen++;
        const int taps = static_cast<int>(t.args.at(0));
        ASSERT_EQ(t.args.size(), static_cast<size_t>(taps) + 1) << t.name;
        std::vector<int32_t> coeff(t.args.begin() + 1, t.args.end());
        std::vector<int32_t> in(t.rows);
        std::vector<int32_t> out(t.rows, 0x5A5A5A5A);
        for (size_t r = 0; r < t.rows; r++)
            in[r] = static_cast<int32_t>(t.words[2 * r]);
        ASSERT_EQ(sm_fir_filter(coeff.data(), taps, in.data(), static_cast<int>(t.rows), out.data()),
                  0)
            << t.name;
        size_t mismatches = 0;
        for (size_t r = 0; r < t.rows; r++) {
            if (static_cast<uint32_t>(out[r]) != t.words[2 * r + 1] && ++mismatches <= 5)
                ADD_FAILURE() << t.name << " sample " << r << ": in " << in[r] << " want "
                              << static_cast<int32_t>(t.words[2 * r + 1]) << " got " << out[r];
        }
        EXPECT_EQ(mismatches, 0u) << t.name;
    }
    EXPECT_GT(seen, 0u);
}

} // namespace
